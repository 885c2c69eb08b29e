// The wine tests' program for installer trust and start. Copies of it, signed or not, play both
// the agent (the certificate an installer must share) and the installers it starts:
//   probe trust FILE              the publisher check of FILE against this program
//   probe start FILE FOLDER...    the whole start, with FOLDER... as the allowed folders
//   probe fetch URL               one HTTPS GET: "status SIZE" or the error text
//   probe add-root DER-FILE       trusts a test root certificate on this wine prefix
//   probe /P ...                  run as an installer: writes its arguments and working folder
//                                 to the file of its own path with ".ran" appended
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform-windows/updates/installer_start.hpp"
#include "platform-windows/updates/installer_trust.hpp"
#include "platform-windows/updates/web_client.hpp"
#include "platform-windows/win.hpp"

namespace w = cv::platform::win;

namespace {

int report(const std::string& line, int code) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return code;
}

int record_run(const std::vector<std::wstring>& args) {
  auto self = w::own_program_path();
  if (!self) return 2;
  std::wstring cwd(MAX_PATH, L'\0');
  cwd.resize(::GetCurrentDirectoryW(MAX_PATH, cwd.data()));
  std::string text;
  for (std::size_t i = 1; i < args.size(); ++i) text += "arg " + w::from_wide(args[i]) + "\n";
  text += "cwd " + w::from_wide(cwd) + "\n";
  const std::wstring out = *self + L".ran";
  w::Handle f(::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return 2;
  DWORD wrote = 0;
  ::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  return 0;
}

int add_root(const std::wstring& der_path) {
  std::ifstream in(std::filesystem::path(der_path), std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) return report("cannot read the certificate", 2);
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return report(w::last_os_error("CertOpenStore").display(), 2);
  const BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                     nullptr);
  const auto error = w::last_os_error("CertAddEncodedCertificateToStore");
  ::CertCloseStore(store, 0);
  return ok ? report("root added", 0) : report(error.display(), 2);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  ::LocalFree(argv);
  if (args.size() >= 2 && args[1] == L"/P") return record_run(args);
  if (args.size() < 3) return report("usage: probe trust|start|fetch|add-root ARG...", 2);
  const std::wstring& cmd = args[1];
  if (cmd == L"add-root") return add_root(args[2]);
  if (cmd == L"fetch") {
    auto client = w::make_win_web_client("Corvane/0.0.0-test");
    auto r = client->http_get(w::from_wide(args[2]));
    if (!r) return report(r.error().display(), 1);
    return report("status " + std::to_string(r->status) + " " + std::to_string(r->body.size()), 0);
  }
  auto self = w::own_program_path();
  if (!self) return report(self.error().display(), 2);
  if (cmd == L"trust") {
    auto held = w::hold_unchanged(args[2]);
    if (!held) return report(held.error().display(), 1);
    auto r = w::check_same_publisher(held->get(), args[2], *self);
    return r ? report("trusted", 0) : report(r.error().display(), 1);
  }
  if (cmd == L"start") {
    w::InstallerPlaces places;
    places.reference = *self;
    places.folders.assign(args.begin() + 3, args.end());
    auto r = w::start_trusted_installer(w::from_wide(args[2]), places);
    return r ? report("started", 0) : report(r.error().display(), 1);
  }
  return report("unknown command", 2);
}
