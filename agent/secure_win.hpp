#pragma once
// The Windows side of secure-desktop input: the helper pipe as the sink of the input requests,
// the input-desktop test, and the start-up release of keys the system still reports as held.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "input/secure_injector.hpp"
#include "service/client.hpp"

namespace cv::agent {

inline constexpr std::string_view kHelperPipe = "\\\\.\\pipe\\corvane-helper";

using PipeOpener = std::function<std::expected<service::PipeClient, IoError>(const std::string&, std::chrono::nanoseconds)>;

// The request of one input event, as the helper pipe carries it.
service::ServiceRequest helper_request(const input::HelperInput& in);

// The write-only helper connection: opened on demand, rests 2 s after a failure.
class PipeHelperSink final : public input::HelperSink {
public:
  PipeHelperSink(PipeOpener open, const Clock& clock, std::string pipe = std::string(kHelperPipe));
  bool send(const input::HelperInput& request) override;

private:
  PipeOpener open_;
  const Clock& clock_;
  std::string pipe_;
  std::mutex mu_;
  std::optional<service::PipeClient> conn_;
  std::optional<Clock::steady::time_point> last_failure_;
};

// Whether the input desktop is a secure one (a desktop that cannot be opened for lack of access
// counts as secure; the user's desktop is "Default").
class WinDesktopProbe final : public input::DesktopProbe {
public:
  bool input_desktop_is_secure() override;
};

// The platform injector wrapped so that it follows the input desktop.
std::shared_ptr<platform::InputInjector> make_secure_injector(std::shared_ptr<platform::InputInjector> inner);

// Lets go of the keys and buttons that an earlier run left pressed.
void release_stuck_keys();

}  // namespace cv::agent
