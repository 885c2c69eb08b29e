#pragma once
// The helper's capture of the secure desktop into a ring of three shared textures: the
// start/poll/stop operations, the control thread that opens one session after another, and the
// slot choice over the textures' keyed mutexes. The duplication itself is behind a backend.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "service/codec.hpp"

namespace cv::service {

inline constexpr std::string_view kSecureCaptureTarget = "corvane_service::secure_capture";

struct InputDesktopInfo {
  std::optional<std::string> name;
  bool secure = false;
};

// One texture's keyed mutex, tried without waiting.
class RingMutex {
public:
  enum class Acquire { Acquired, Busy, Failed };
  virtual ~RingMutex() = default;
  virtual Acquire try_acquire(std::uint64_t key, std::string& error) = 0;
  virtual std::expected<void, std::string> release(std::uint64_t key) = 0;
};

// The slot to write next, starting at `next` and wrapping: free (key 0), or published but not
// taken by the agent (key 1, given back and taken as key 0). None when the agent holds all.
// On success the chosen slot's mutex is held with key 0.
std::expected<std::optional<std::size_t>, std::string> choose_ring_slot(std::span<RingMutex* const> ring,
                                                                         std::size_t next);

// An output of an adapter, as the duplication chooses among them.
struct OutputInfo {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool attached = false;
  bool software = false;
  std::uint32_t adapter = 0, output = 0;
};
// Among the attached hardware outputs: the one whose rectangle equals the request, else the one
// with the largest overlap (the later wins a tie), else the first attached hardware output;
// none when there is no attached hardware output.
std::optional<std::size_t> choose_output(std::span<const OutputInfo> outputs, const request::SecureStart& rect);

struct CaptureFrame {
  std::optional<std::string> slot_name;  // a new image went there
  struct Pointer {
    std::int32_t x = 0, y = 0;
    bool visible = false;
  };
  std::optional<Pointer> pointer;  // none: unchanged
};

// One opened duplication with its ring; used by the session thread alone.
class CaptureSession {
public:
  virtual ~CaptureSession() = default;
  struct Info {
    std::uint64_t luid = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
  };
  virtual Info info() const = 0;
  enum class Kind { NothingNew, AccessLost, Frame, Error };
  struct Result {
    Kind kind = Kind::NothingNew;
    CaptureFrame frame;
    std::string error;
  };
  virtual Result acquire(std::chrono::milliseconds timeout) = 0;
};

class CaptureBackend {
public:
  virtual ~CaptureBackend() = default;
  virtual InputDesktopInfo query_input_desktop() = 0;
  // Attaches the calling thread to the input desktop: its name, or the system's error code.
  virtual std::expected<std::string, std::uint32_t> attach_thread_to_input_desktop() = 0;
  virtual std::expected<std::unique_ptr<CaptureSession>, std::string> open(const request::SecureStart& rect,
                                                                           const std::string& name_prefix,
                                                                           const std::string& texture_sddl) = 0;
  virtual std::uint32_t own_pid() = 0;
};

struct CaptureTimings {
  std::chrono::milliseconds start_wait{4000};
  std::chrono::milliseconds poll_limit{250};
  std::chrono::seconds watchdog{10};
  std::chrono::milliseconds desktop_check{40};
  std::chrono::milliseconds acquire{20};
  std::chrono::milliseconds restart_pause{50};
  std::chrono::milliseconds failure_pause{200};
  std::chrono::milliseconds user_desktop_pause{100};
};

class SecureCaptureHandler {
public:
  SecureCaptureHandler(std::string texture_sddl, CaptureBackend& backend, const cv::Clock& clock,
                       CaptureTimings timings = {});
  ~SecureCaptureHandler();  // stops a running capture

  ServiceResponse start(const request::SecureStart& rect);
  ServiceResponse poll(std::uint32_t generation, std::chrono::milliseconds wait);
  void stop();

private:
  struct State;
  enum class Outcome { Stopped, Restart, UserDesktop, Failed };
  void stop_locked();
  void control_main(request::SecureStart rect);
  Outcome session_main(const request::SecureStart& rect, const std::string& prefix, std::string& error);

  std::string sddl_;
  CaptureBackend& backend_;
  const cv::Clock& clock_;
  CaptureTimings t_;
  std::unique_ptr<State> st_;
  // Starts and stops take turns: pipe clients are served at once, and a second stop that reset
  // the stop flag while the first waited for the thread would leave that thread running and the
  // first stop waiting for ever.
  std::mutex life_mu_;
  std::mutex thread_mu_;
  std::optional<std::thread> control_;
};

}  // namespace cv::service
