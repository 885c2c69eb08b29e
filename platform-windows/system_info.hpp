#pragma once
// Questions about the signed-in user's session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_info.hpp"

namespace cv::platform::win {

class WinSystemInfo final : public SystemInfo {
public:
  std::optional<std::chrono::milliseconds> idle_ms() const override;
  std::expected<void, PlatformError> nudge_input() override;
  bool teams_running() const override;
};

// "DOMAIN\user" of the user signed in to a session; none when nobody is.
std::optional<std::string> session_user_name(std::uint32_t session);
// The user signed in at the console; none while no session is attached to it (0 or all bits
// set) or nobody has signed in there.
std::optional<std::string> console_user_name();

// Whether an image name is the call client's, ignoring the case of ASCII letters.
bool is_call_client_image(std::string_view image);
// Milliseconds from `last_input` to `now` on the 32-bit tick counter, across its wrap.
std::uint32_t tick_difference(std::uint32_t now, std::uint32_t last_input);

}  // namespace cv::platform::win
