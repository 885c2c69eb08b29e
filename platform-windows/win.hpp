#pragma once
// What every Windows facility shares: text in the UTF-16 form Windows takes, errors of failed
// calls as PlatformError values, owned handles, and the elevation test.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/error.hpp"

namespace cv::platform::win {

// UTF-16 code units without a terminator; invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);
// The same followed by one 0 unit.
std::vector<wchar_t> to_wide_nul(std::string_view text);
// UTF-8; unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view text);
// The units before the first 0 (all of them when there is none).
std::string from_wide_buffer(const wchar_t* units, std::size_t max_units);
using ::cv::ascii_iequal;

// The HRESULT of a Win32 error: 0x80070000 with the low 16 bits for a positive error, the error
// itself otherwise.
std::int32_t hresult_from_win32(std::uint32_t error);
// The message that FormatMessage finds for `message_id` (in `module`'s table first, when given,
// then the system's), without trailing white space; empty when there is none.
std::string message_text(DWORD message_id, HMODULE module = nullptr);
// The system's message for an HRESULT, without the trailing line break.
std::string system_message(std::int32_t hresult);
// `call`: the system's message, for the given Win32 error; code 0 when there is none.
PlatformError os_error(std::string_view call, std::uint32_t error);
PlatformError last_os_error(std::string_view call);

// Whether this process's token is elevated; false when the token cannot be read.
bool is_elevated();

// The text form of this process's user SID.
std::expected<std::string, PlatformError> own_user_sid();
// The text form of the user SID of a process's token.
std::expected<std::string, PlatformError> process_user_sid(std::uint32_t pid);

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// Access for one user and the local system account only (protected, nothing inherited).
std::string user_and_system_sddl(std::string_view user_sid);

// A security descriptor made from an SDDL text (revision 1), freed on drop.
class SecurityDescriptor {
public:
  static std::expected<SecurityDescriptor, PlatformError> from_sddl(std::string_view sddl);
  SecurityDescriptor(SecurityDescriptor&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  ~SecurityDescriptor();
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  // Security attributes pointing at the descriptor, not inheritable.
  SECURITY_ATTRIBUTES attributes() const { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE}; }

private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_;
};

// A kernel handle closed on drop. Null and INVALID_HANDLE_VALUE both count as none.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) ::CloseHandle(h_);
    h_ = nullptr;
  }

private:
  HANDLE h_ = nullptr;
};

}  // namespace cv::platform::win
