#include "platform-windows/updates/installer_start.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/updates/installer_trust.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {
namespace {

constexpr std::string_view kTarget = "corvane_agent::secure";

bool ends_with_exe(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  const std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  if (name.size() <= 4) return false;
  return ascii_iequal(from_wide(name.substr(name.size() - 4)), ".exe");
}

std::expected<std::wstring, PlatformError> full_path(const std::wstring& path) {
  const DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::unexpected(last_os_error("GetFullPathNameW"));
  std::wstring buf(need, L'\0');
  const DWORD n = ::GetFullPathNameW(path.c_str(), need, buf.data(), nullptr);
  if (n == 0 || n >= need) return std::unexpected(last_os_error("GetFullPathNameW"));
  buf.resize(n);
  return buf;
}

// Where an open file or folder really is, after links and junctions.
std::expected<std::wstring, PlatformError> final_path(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::unexpected(last_os_error("GetFinalPathNameByHandleW"));
    if (n < buf.size()) {
      buf.resize(n);
      while (buf.size() > 1 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
      return buf;
    }
    buf.resize(n + 1);
  }
  return std::unexpected(PlatformError::other("GetFinalPathNameByHandleW: path keeps growing"));
}

std::optional<std::wstring> folder_final_path(const std::wstring& folder) {
  Handle h(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  auto p = final_path(h.get());
  if (!p) return std::nullopt;
  return *p;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the held file lies directly in one of the folders, judged by where it really is.
std::expected<bool, PlatformError> held_in_folders(HANDLE file, const std::vector<std::wstring>& folders) {
  auto where = final_path(file);
  if (!where) return std::unexpected(where.error());
  const auto cut = where->find_last_of(L'\\');
  if (cut == std::wstring::npos) return false;
  const std::wstring parent = where->substr(0, cut);
  for (const auto& f : folders) {
    if (const auto real = folder_final_path(f); real && same_path(*real, parent)) return true;
  }
  return false;
}

PlatformError not_allowed(const std::string& path) {
  return PlatformError::other(fmt::format(
      "der Installer {} wird nicht gestartet: gestartet werden nur .exe-Dateien im Ordner „Updates“ oder im "
      "Installer-Ordner",
      path));
}

// The shell wants an apartment of its own thread; one that exists already is used as it is.
class ShellApartment {
public:
  ShellApartment() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ShellApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

private:
  HRESULT hr_;
};

class InstallerStartServices final : public SystemServices {
public:
  InstallerStartServices(std::shared_ptr<SystemServices> inner, InstallerPlaces places)
      : inner_(std::move(inner)), places_(std::move(places)) {}

  bool service_available() override { return inner_->service_available(); }
  std::expected<void, PlatformError> send_sas() override { return inner_->send_sas(); }
  std::optional<std::vector<std::string>> public_networks() override { return inner_->public_networks(); }
  std::optional<std::string> route_interface(const asio::ip::address& addr) override {
    return inner_->route_interface(addr);
  }
  std::expected<void, PlatformError> make_network_private() override { return inner_->make_network_private(); }
  std::expected<void, PlatformError> launch_installer(const std::string& path) override {
    return start_trusted_installer(path, places_);
  }
  std::expected<void, PlatformError> open_in_explorer(const std::string& path) override {
    return inner_->open_in_explorer(path);
  }

private:
  std::shared_ptr<SystemServices> inner_;
  InstallerPlaces places_;
};

}  // namespace

std::expected<void, PlatformError> start_trusted_installer(const std::string& path, const InstallerPlaces& places) {
  auto full = full_path(to_wide(path));
  if (!full) return std::unexpected(full.error());
  if (!ends_with_exe(*full)) return std::unexpected(not_allowed(path));
  // Held from here to the start: nobody can write, replace or remove the file in between.
  auto held = hold_unchanged(*full);
  if (!held) return std::unexpected(held.error());
  auto inside = held_in_folders(held->get(), places.folders);
  if (!inside) return std::unexpected(inside.error());
  if (!*inside) return std::unexpected(not_allowed(path));
  if (auto trusted = check_same_publisher(held->get(), *full, places.reference); !trusted)
    return std::unexpected(trusted.error());

  const std::wstring folder = full->substr(0, full->find_last_of(L'\\'));
  ShellApartment apartment;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = full->c_str();
  info.lpParameters = L"/P";
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_CANCELLED) {
      return std::unexpected(PlatformError::other(
          "der Installer ließ sich nicht starten (Code 1223), z. B. weil die Rückfrage der Benutzerkontensteuerung "
          "abgelehnt wurde"));
    }
    return std::unexpected(os_error("ShellExecuteExW", error));
  }
  if (info.hProcess) ::CloseHandle(info.hProcess);
  CV_LOG_INFO(kTarget, "installer started", "path", path);
  return {};
}

std::shared_ptr<SystemServices> with_installer_start(std::shared_ptr<SystemServices> inner, InstallerPlaces places) {
  return std::make_shared<InstallerStartServices>(std::move(inner), std::move(places));
}

}  // namespace cv::platform::win
