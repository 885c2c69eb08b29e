// Stands in for powercfg.exe and certutil.exe in the setup test's wine prefix, by the name it
// is started under: wine has no powercfg and a certutil that does nothing. Each run appends
// its arguments, one line, to %SystemRoot%\corvane-fake-tools.log; the certificate store is
// the list of thumbprints in %SystemRoot%\corvane-fake-certs.txt.
// Wine runs every process elevated; started as corvane-run-limited.exe it runs the rest of its
// command line with the limited half of its token, as a standard user's console would.
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string windows_file(const char* name) {
  wchar_t buf[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  return utf8(std::wstring(buf, n).c_str()) + "\\" + name;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The file's SHA-1 in lower-case hex, through the system's own crypto provider.
bool sha1_of(const std::wstring& path, std::string& hex) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
  BYTE digest[20];
  DWORD len = sizeof digest;
  const bool ok = CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) &&
                  CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
                  CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0);
  if (hash) CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  if (!ok) return false;
  char buf[3];
  hex.clear();
  for (DWORD i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return true;
}

std::vector<std::string> store() {
  std::vector<std::string> out;
  std::ifstream in(windows_file("corvane-fake-certs.txt"), std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

void save(const std::vector<std::string>& thumbs) {
  std::ofstream out(windows_file("corvane-fake-certs.txt"), std::ios::binary | std::ios::trunc);
  for (const auto& t : thumbs) out << t << "\n";
}

int certutil(const std::vector<std::wstring>& w, const std::vector<std::string>& a) {
  const auto n = a.size();
  if (n == 3 && a[0] == "-hashfile" && a[2] == "SHA1") {
    std::string hex;
    if (!sha1_of(w[1], hex)) {
      std::printf("CertUtil: -hashfile command FAILED: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)\r\n");
      return static_cast<int>(0x80070002u);
    }
    std::printf("SHA1 hash of %s:\r\n%s\r\nCertUtil: -hashfile command completed successfully.\r\n", a[1].c_str(),
                hex.c_str());
    return 0;
  }
  auto thumbs = store();
  if (n == 3 && a[0] == "-store" && a[1] == "TrustedPublisher") {
    if (std::find(thumbs.begin(), thumbs.end(), lower(a[2])) != thumbs.end()) {
      std::printf("TrustedPublisher\r\n================ Certificate 0 ================\r\nCert Hash(sha1): %s\r\n"
                  "CertUtil: -store command completed successfully.\r\n", a[2].c_str());
      return 0;
    }
    std::printf("CertUtil: -store command FAILED: 0x80092004 (-2146885628 CRYPT_E_NOT_FOUND)\r\n");
    return static_cast<int>(0x80092004u);
  }
  if (n == 4 && a[0] == "-f" && a[1] == "-addstore" && a[2] == "TrustedPublisher") {
    std::string hex;
    if (!sha1_of(w[3], hex)) {
      std::printf("CertUtil: -addstore command FAILED: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)\r\n");
      return static_cast<int>(0x80070002u);
    }
    if (std::find(thumbs.begin(), thumbs.end(), hex) == thumbs.end()) thumbs.push_back(hex);
    save(thumbs);
    std::printf("TrustedPublisher\r\nCertificate added to store.\r\nCertUtil: -addstore command completed successfully.\r\n");
    return 0;
  }
  if (n == 3 && a[0] == "-delstore" && a[1] == "TrustedPublisher") {
    const auto it = std::find(thumbs.begin(), thumbs.end(), lower(a[2]));
    if (it == thumbs.end()) {
      std::printf("CertUtil: -delstore command FAILED: 0x80092004 (-2146885628 CRYPT_E_NOT_FOUND)\r\n");
      return static_cast<int>(0x80092004u);
    }
    thumbs.erase(it);
    save(thumbs);
    std::printf("CertUtil: -delstore command completed successfully.\r\n");
    return 0;
  }
  std::printf("CertUtil: Unknown arguments.\r\n");
  return static_cast<int>(0x80070057u);
}

int powercfg(const std::vector<std::string>& a) {
  if (a.size() == 1 && lower(a[0]) == "/getactivescheme") {
    std::printf("Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n");
    return 0;
  }
  const bool value = a.size() == 5 && (lower(a[0]) == "/setacvalueindex" || lower(a[0]) == "/setdcvalueindex") &&
                     a[2] == "SUB_BUTTONS" && a[3] == "LIDACTION";
  const bool active = a.size() == 2 && lower(a[0]) == "/setactive";
  if (value || active) return 0;
  std::fprintf(stderr, "Invalid Parameters -- try \"/?\" for help\r\n");
  return 1;
}

// The command line after our own program name, as it was given.
std::wstring rest_of_command_line() {
  const wchar_t* p = GetCommandLineW();
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) {
    }
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

// Runs the rest of the command line with the limited token linked to our elevated one, with our
// standard handles, and ends with the program's exit code.
int run_limited() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &own)) return 90;
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  HANDLE token = own;
  if (!GetTokenInformation(own, TokenElevation, &e, sizeof e, &n)) return 91;
  if (e.TokenIsElevated != 0) {
    TOKEN_LINKED_TOKEN linked{};
    if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &n)) return 92;
    if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &token))
      return 93;
    CloseHandle(linked.LinkedToken);
  }
  std::wstring cmd = rest_of_command_line();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessAsUserW(token, nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "CreateProcessAsUserW failed: %lu\r\n", GetLastError());
    return 94;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 95;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> w;
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) {
    w.emplace_back(argv[i]);
    a.push_back(utf8(argv[i]));
  }
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string name = lower(utf8(std::wstring(self, n).c_str()));
  name = name.substr(name.find_last_of("\\/") + 1);
  {
    std::ofstream log(windows_file("corvane-fake-tools.log"), std::ios::binary | std::ios::app);
    log << name;
    for (const auto& s : a) log << " " << s;
    log << "\n";
  }
  if (name == "corvane-run-limited.exe") return run_limited();
  if (name == "certutil.exe") return certutil(w, a);
  if (name == "powercfg.exe") return powercfg(a);
  std::fprintf(stderr, "fake tool started as %s\r\n", name.c_str());
  return 1;
}
