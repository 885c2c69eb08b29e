// The camera section on Windows: a page-file-backed mapping in the global namespace. Whoever
// creates it grants Local System, Local Service (the camera service that loads the virtual
// camera source) and the agent's user only: any other user could otherwise read the webcam's
// pictures, inject their own or forge the consumer fields that switch the PC's webcam on. An
// agent that is not elevated may not create global objects; the service creates the section
// for the console user before it starts that user's agent.
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>

#include <string>

#include "camera/section.hpp"

namespace cv::camera {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

SectionError last_error(const char* step) {
  const DWORD err = GetLastError();
  SectionError e;
  e.code = err == 0 ? 0 : static_cast<std::int32_t>(HRESULT_FROM_WIN32(err));
  std::string text = step;
  char* msg = nullptr;
  if (err != 0 &&
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, err, 0, reinterpret_cast<char*>(&msg), 0, nullptr) != 0 &&
      msg) {
    std::string m = msg;
    LocalFree(msg);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
    text += ": " + m;
  }
  e.message = std::move(text);
  return e;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The SID of the user this process runs as, in its string form.
std::optional<std::wstring> own_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  std::optional<std::wstring> out;
  if (len != 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

std::expected<CameraSection, SectionError> map_handle(HANDLE h) {
  void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, kSectionSize);
  if (!view) {
    auto e = last_error("MapViewOfFile");
    CloseHandle(h);
    return std::unexpected(e);
  }
  CameraSection s(view, reinterpret_cast<std::intptr_t>(h));
  s.shm().ensure_magic();
  return s;
}

}  // namespace

std::string default_section_name() { return "Global\\CorvaneCamera.v1"; }

void CameraSection::close() {
  if (base_) UnmapViewOfFile(base_);
  if (handle_ != -1 && handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  base_ = nullptr;
  handle_ = -1;
}

std::expected<CameraSection, SectionError> CameraSection::open_existing(std::string_view name) {
  const std::wstring wname = widen(name);
  HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wname.c_str());
  if (!h) return std::unexpected(last_error("OpenFileMappingW"));
  return map_handle(h);
}

namespace {

// Creates the section with the access list of `user_sid`; with `claim`, a section that already
// exists gets that list too.
std::expected<CameraSection, SectionError> create_section(std::string_view name, std::string_view user_sid,
                                                          bool claim) {
  const auto sddl = camera_section_sddl(user_sid);
  if (!sddl) return std::unexpected(SectionError{static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_SID)),
                                                 "not a plain user SID: " + std::string(user_sid)});
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(*sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  const std::wstring wname = widen(name);
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, static_cast<DWORD>(kSectionSize),
                                wname.c_str());
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  auto err = h && h != INVALID_HANDLE_VALUE ? SectionError{} : last_error("CreateFileMappingW");
  if (h && h != INVALID_HANDLE_VALUE && claim && existed) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    DWORD rc = ERROR_INVALID_SECURITY_DESCR;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
      rc = SetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
      SetLastError(rc);
      err = last_error("SetSecurityInfo");
      CloseHandle(h);
      h = nullptr;
    }
  }
  LocalFree(sd);
  if (!h || h == INVALID_HANDLE_VALUE) return std::unexpected(err);
  return map_handle(h);
}

}  // namespace

std::expected<CameraSection, SectionError> CameraSection::create(std::string_view name) {
  const auto user = own_user_sid();
  if (!user) return std::unexpected(last_error("OpenProcessToken"));
  auto s = create_section(name, narrow(*user), false);
  // Without the right to create global objects the service has made it for this user, maybe
  // only since the caller found no section to open.
  if (!s && s.error().code == static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))) {
    if (auto opened = open_existing(name)) return opened;
  }
  return s;
}

std::expected<CameraSection, SectionError> CameraSection::create_for_user(std::string_view name,
                                                                          std::string_view user_sid) {
  return create_section(name, user_sid, true);
}

std::expected<CameraSection, SectionError> CameraSection::open_or_create(std::string_view name) {
  if (auto s = open_existing(name)) return s;
  return create(name);
}

void remove_section_name(std::string_view) {}

}  // namespace cv::camera
