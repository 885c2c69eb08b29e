#include "platform-windows/instance_mutex.hpp"

namespace cv::platform::win {

std::expected<Handle, MutexError> acquire_instance_mutex(const std::string& name) {
  auto sid = own_user_sid();
  if (!sid) return std::unexpected(MutexError{false, sid.error()});
  auto sd = SecurityDescriptor::from_sddl(user_and_system_sddl(*sid));
  if (!sd) return std::unexpected(MutexError{false, sd.error()});
  SECURITY_ATTRIBUTES sa = sd->attributes();
  const auto wide = to_wide_nul(name);
  Handle h(::CreateMutexW(&sa, FALSE, wide.data()));
  const DWORD err = ::GetLastError();
  // A mutex of another user under this name is refused with access denied: that is no proof
  // that an agent of ours runs, so it is an error, not "already running".
  if (!h) return std::unexpected(MutexError{false, os_error("CreateMutexW", err)});
  if (err == ERROR_ALREADY_EXISTS) return std::unexpected(MutexError{true, os_error("CreateMutexW", err)});
  return h;
}

}  // namespace cv::platform::win
