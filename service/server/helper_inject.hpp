#pragma once
// The helper's injection thread: queued input requests injected on whatever desktop currently
// receives input, with everything held released when that desktop changes or a client goes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "platform/input_injector.hpp"
#include "service/codec.hpp"
#include "service/server/svc_state.hpp"

namespace cv::service {

inline constexpr std::string_view kHelperTarget = "corvane_service::helper";

struct ClientGone {
  bool operator==(const ClientGone&) const = default;
};
using InjectionMessage = std::variant<ServiceRequest, ClientGone>;
using InjectionQueue = BlockingQueue<InjectionMessage>;

struct AttachResult {
  enum class Outcome { Changed, Unchanged, Failed };
  Outcome outcome = Outcome::Unchanged;
  std::uint32_t error = 0;  // Failed: the system's code
  std::string name;         // Changed: the new desktop's name
};

// Attaches the calling thread to the input desktop when it is another one than the one it is
// attached to (each thread keeps its own).
class InputDesktopAttach {
public:
  virtual ~InputDesktopAttach() = default;
  virtual AttachResult attach() = 0;
};

// Logs an attach failure once per new error code; true when the thread moved to another desktop.
class DesktopFollower {
public:
  explicit DesktopFollower(InputDesktopAttach& attach) : attach_(attach) {}
  bool on_input_desktop_changed();

private:
  InputDesktopAttach& attach_;
  bool failed_ = false;
  std::uint32_t last_error_ = 0;
};

inline constexpr auto kInjectWaitSlice = std::chrono::milliseconds(500);
inline constexpr auto kDesktopCheckSpacing = std::chrono::milliseconds(40);

// Runs until the queue is closed and empty. The desktop is checked before a message when the
// last check began 40 ms or more ago; a change releases everything before the message.
void injection_loop(InjectionQueue& queue, platform::InputInjector& injector, DesktopFollower& follower,
                    const cv::Clock& clock);

}  // namespace cv::service
