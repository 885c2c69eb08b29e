#include "service/server/helper_capture.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace cv::service {

namespace {

constexpr std::string_view kCaptureT = kSecureCaptureTarget;

bool iequal(std::string_view a, std::string_view b) {
  const auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return low(x) == low(y); });
}
bool is_default_desktop(std::string_view name) { return iequal(name, "default"); }

answer::Error failed(std::string text) { return answer::Error{ServiceErrorCode::Failed, std::move(text)}; }

}  // namespace

std::expected<std::optional<std::size_t>, std::string> choose_ring_slot(std::span<RingMutex* const> ring,
                                                                         std::size_t next) {
  std::string error;
  for (std::size_t k = 0; k < ring.size(); ++k) {
    const std::size_t i = (next + k) % ring.size();
    auto& m = *ring[i];
    auto a = m.try_acquire(0, error);
    if (a == RingMutex::Acquire::Acquired) return i;
    if (a == RingMutex::Acquire::Failed) return std::unexpected(fmt::format("IDXGIKeyedMutex::AcquireSync(0): {}", error));
    // An image the agent has not taken yet is taken back and overwritten.
    a = m.try_acquire(1, error);
    if (a == RingMutex::Acquire::Failed) return std::unexpected(fmt::format("IDXGIKeyedMutex::AcquireSync(1): {}", error));
    if (a == RingMutex::Acquire::Busy) continue;  // the agent is reading it
    if (auto r = m.release(0); !r) return std::unexpected(r.error());
    a = m.try_acquire(0, error);
    if (a == RingMutex::Acquire::Acquired) return i;
    if (a == RingMutex::Acquire::Failed) return std::unexpected(fmt::format("IDXGIKeyedMutex::AcquireSync(0): {}", error));
  }
  return std::optional<std::size_t>{};
}

std::optional<std::size_t> choose_output(std::span<const OutputInfo> outputs, const request::SecureStart& r) {
  const auto overlap = [&](const OutputInfo& o) -> std::int64_t {
    const std::int64_t l = std::max<std::int64_t>(o.x, r.x), t = std::max<std::int64_t>(o.y, r.y);
    const std::int64_t rr = std::min<std::int64_t>(std::int64_t{o.x} + o.w, std::int64_t{r.x} + r.w);
    const std::int64_t b = std::min<std::int64_t>(std::int64_t{o.y} + o.h, std::int64_t{r.y} + r.h);
    return (rr > l && b > t) ? (rr - l) * (b - t) : 0;
  };
  std::optional<std::size_t> best, first;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    if (!o.attached || o.software) continue;
    if (!first) first = i;
    if (o.x == r.x && o.y == r.y && o.w == static_cast<std::int32_t>(r.w) && o.h == static_cast<std::int32_t>(r.h)) {
      return i;
    }
    const auto a = overlap(o);
    if (a > 0 && a >= best_area) {
      best_area = a;
      best = i;
    }
  }
  return best ? best : first;
}

struct SecureCaptureHandler::State {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  CaptureSession::Info info;
  std::optional<std::string> frame_name;
  std::uint32_t frame_w = 0, frame_h = 0;
  std::optional<std::string> error;
  std::optional<cv::Clock::steady::time_point> last_poll;
  std::int32_t pointer_x = 0, pointer_y = 0;
  bool pointer_visible = false;
  std::uint32_t generation = 0, image_generation = 0;
  bool user_desktop = false;
  // The control thread has ended without being told to: its ring is closed.
  bool ended = false;
  std::atomic<bool> stop{false};

  void reset() {
    started = false;
    info = {};
    frame_name.reset();
    frame_w = frame_h = 0;
    error.reset();
    last_poll.reset();
    pointer_x = pointer_y = 0;
    pointer_visible = false;
    generation = image_generation = 0;
    user_desktop = false;
    ended = false;
  }
};

SecureCaptureHandler::SecureCaptureHandler(std::string texture_sddl, CaptureBackend& backend, const cv::Clock& clock,
                                           CaptureTimings timings)
    : sddl_(std::move(texture_sddl)), backend_(backend), clock_(clock), t_(timings), st_(std::make_unique<State>()) {}

SecureCaptureHandler::~SecureCaptureHandler() { stop(); }

void SecureCaptureHandler::stop() {
  std::lock_guard life(life_mu_);
  stop_locked();
}

void SecureCaptureHandler::stop_locked() {
  st_->stop.store(true);
  st_->cv.notify_all();
  std::optional<std::thread> t;
  {
    std::lock_guard lk(thread_mu_);
    t.swap(control_);
  }
  if (t && t->joinable()) t->join();
  {
    std::lock_guard lk(st_->mu);
    st_->reset();
  }
  st_->stop.store(false);
}

ServiceResponse SecureCaptureHandler::start(const request::SecureStart& rect) {
  std::lock_guard life(life_mu_);
  stop_locked();
  if (!backend_.query_input_desktop().secure) return failed("the input desktop is the user's desktop");
  {
    std::lock_guard lk(st_->mu);
    st_->last_poll = clock_.now();
  }
  try {
    std::lock_guard lk(thread_mu_);
    control_.emplace([this, rect] {
      name_this_thread("cvh-capture-ctl");
      control_main(rect);
    });
  } catch (const std::system_error& e) {
    return failed(fmt::format("spawn: {}", e.what()));
  }
  ServiceResponse reply;
  {
    std::unique_lock lk(st_->mu);
    const auto deadline = std::chrono::steady_clock::now() + t_.start_wait;
    for (;;) {
      if (st_->started) {
        reply = answer::SecureStarted{st_->info.luid, st_->info.x, st_->info.y, st_->info.w, st_->info.h};
        break;
      }
      if (st_->error) {
        reply = failed(*st_->error);
        break;
      }
      if (st_->user_desktop) {
        reply = failed("the input desktop is the user's desktop");
        break;
      }
      if (st_->cv.wait_until(lk, deadline) == std::cv_status::timeout && !st_->started && !st_->error &&
          !st_->user_desktop) {
        reply = failed("secure capture did not start in time");
        break;
      }
    }
  }
  if (std::holds_alternative<answer::Error>(reply)) stop_locked();
  return reply;
}

ServiceResponse SecureCaptureHandler::poll(std::uint32_t g, std::chrono::milliseconds wait) {
  {
    std::lock_guard lk(thread_mu_);
    if (!control_) return failed("secure capture is not running");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::min(wait, t_.poll_limit);
  std::unique_lock lk(st_->mu);
  st_->last_poll = clock_.now();
  for (;;) {
    if (st_->error) return failed(*st_->error);
    // After the watchdog (or any end the agent did not ask for) the ring is closed: never name
    // one of its textures.
    if (st_->ended) return failed("secure capture is not running");
    if (st_->user_desktop) return failed("the input desktop is the user's desktop");
    if (st_->generation != g && st_->frame_name) {
      const bool image = static_cast<std::int32_t>(st_->image_generation - g) > 0;
      return answer::SecureFrame{st_->generation, *st_->frame_name, st_->frame_w, st_->frame_h,
                                 st_->pointer_x,  st_->pointer_y,   st_->pointer_visible, image};
    }
    if (st_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      if (st_->error || st_->ended || st_->user_desktop || (st_->generation != g && st_->frame_name)) continue;
      return answer::SecureNoFrame{};
    }
  }
}

void SecureCaptureHandler::control_main(request::SecureStart rect) {
  std::uint32_t session = 0, quick_failures = 0;
  const auto sleep = [](auto d) { std::this_thread::sleep_for(d); };
  while (!st_->stop.load()) {
    ++session;
    const auto prefix = fmt::format("CorvaneSecure-{}-{}", backend_.own_pid(), session);
    const auto began = clock_.now();
    std::string error;
    Outcome out;
    try {
      std::thread t([&] {
        name_this_thread("cvh-capture");
        try {
          out = session_main(rect, prefix, error);
        } catch (...) {
          out = Outcome::Failed;
          error = "capture thread panicked";
        }
      });
      t.join();
    } catch (const std::system_error& e) {
      out = Outcome::Failed;
      error = e.what();
    }
    if (out == Outcome::Stopped) break;
    if (out == Outcome::Restart) {
      sleep(t_.restart_pause);
      quick_failures = 0;
      continue;
    }
    if (out == Outcome::UserDesktop) {
      {
        std::lock_guard lk(st_->mu);
        st_->user_desktop = true;
      }
      st_->cv.notify_all();
      while (!st_->stop.load() && !backend_.query_input_desktop().secure) sleep(t_.user_desktop_pause);
      {
        std::lock_guard lk(st_->mu);
        st_->user_desktop = false;
      }
      st_->cv.notify_all();
      quick_failures = 0;
      continue;
    }
    CV_LOG_WARN(kCaptureT, fmt::format("secure capture session failed: {}", error));
    quick_failures = (clock_.now() - began >= std::chrono::seconds(2)) ? 1 : quick_failures + 1;
    if (quick_failures > 4) {
      {
        std::lock_guard lk(st_->mu);
        st_->error = error;
      }
      st_->cv.notify_all();
      return;
    }
    sleep(t_.failure_pause);
  }
  // Not asked to stop (the watchdog): the ring is gone, so polls must not name it.
  {
    std::lock_guard lk(st_->mu);
    st_->ended = true;
  }
  st_->cv.notify_all();
}

SecureCaptureHandler::Outcome SecureCaptureHandler::session_main(const request::SecureStart& rect,
                                                                const std::string& prefix, std::string& error) {
  auto desk = backend_.attach_thread_to_input_desktop();
  if (!desk) {
    error = fmt::format("cannot attach to the input desktop (error {})", desk.error());
    return Outcome::Failed;
  }
  if (is_default_desktop(*desk)) return Outcome::UserDesktop;
  auto dup = backend_.open(rect, prefix, sddl_);
  if (!dup) {
    error = dup.error();
    return Outcome::Failed;
  }
  auto& s = **dup;
  const auto info = s.info();
  CV_LOG_INFO(kCaptureT, "secure capture session started", "desktop", *desk, "w", info.w, "h", info.h);
  {
    std::lock_guard lk(st_->mu);
    st_->started = true;
    st_->info = info;
    st_->frame_name.reset();
    st_->user_desktop = false;
    st_->pointer_x = st_->pointer_y = 0;
    st_->pointer_visible = false;
    ++st_->generation;
  }
  st_->cv.notify_all();
  auto last_check = clock_.now();
  for (;;) {
    if (st_->stop.load()) return Outcome::Stopped;
    std::optional<cv::Clock::steady::time_point> last_poll;
    {
      std::lock_guard lk(st_->mu);
      last_poll = st_->last_poll;
    }
    const auto now = clock_.now();
    if (last_poll && std::chrono::duration_cast<std::chrono::seconds>(now - *last_poll) >= t_.watchdog) {
      CV_LOG_WARN(kCaptureT, fmt::format("no poll for {}s: the agent is gone, capture stops", t_.watchdog.count()));
      // Polls stop naming the ring's textures before the ring closes on return, not after.
      {
        std::lock_guard lk(st_->mu);
        st_->ended = true;
      }
      st_->cv.notify_all();
      st_->stop.store(true);
      return Outcome::Stopped;
    }
    if (now - last_check >= t_.desktop_check) {
      last_check = now;
      const auto d = backend_.query_input_desktop();
      if (d.name && !iequal(*d.name, *desk)) {
        return Outcome::Restart;
      }
    }
    auto r = s.acquire(t_.acquire);
    switch (r.kind) {
      case CaptureSession::Kind::NothingNew: continue;
      case CaptureSession::Kind::AccessLost:
        CV_LOG_DEBUG(kCaptureT, "secure capture: access lost, re-opening");
        return Outcome::Restart;
      case CaptureSession::Kind::Error: error = r.error; return Outcome::Failed;
      case CaptureSession::Kind::Frame: break;
    }
    {
      std::lock_guard lk(st_->mu);
      ++st_->generation;
      if (r.frame.slot_name) {
        st_->image_generation = st_->generation;
        st_->frame_name = r.frame.slot_name;
        st_->frame_w = info.w;
        st_->frame_h = info.h;
      }
      if (r.frame.pointer) {
        st_->pointer_x = r.frame.pointer->x;
        st_->pointer_y = r.frame.pointer->y;
        st_->pointer_visible = r.frame.pointer->visible;
      }
    }
    st_->cv.notify_all();
  }
}

}  // namespace cv::service
