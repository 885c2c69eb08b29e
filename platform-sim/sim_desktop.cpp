#include "platform-sim/sim_desktop.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace cv::platform::sim {

namespace {
// The primary monitor, or the first one when none is marked.
const ScreenInfo* primary_of(const std::vector<ScreenInfo>& screens) {
  const auto p = std::ranges::find_if(screens, [](const ScreenInfo& s) { return s.primary; });
  return p != screens.end() ? &*p : (screens.empty() ? nullptr : &screens.front());
}
}  // namespace

SimDesktop::SimDesktop(std::vector<ScreenInfo> screens) : screens_(std::move(screens)) {
  // The cursor starts in the middle of the primary monitor.
  if (const auto* s = primary_of(screens_)) {
    cursor_ = {static_cast<std::int32_t>(s->x + static_cast<std::int64_t>(s->width / 2)),
               static_cast<std::int32_t>(s->y + static_cast<std::int64_t>(s->height / 2))};
  }
}

std::vector<ScreenInfo> SimDesktop::screens() const {
  std::lock_guard lk(mu_);
  return screens_;
}

void SimDesktop::set_screens(std::vector<ScreenInfo> screens) {
  {
    std::lock_guard lk(mu_);
    screens_ = std::move(screens);
    cursor_ = clamp_locked(cursor_.x, cursor_.y);
    pointer_moved_locked();
  }
  watchers_.emit(ScreenChange{});
  note_change();
}

std::expected<void, PlatformError> SimDesktop::watch(Sink<ScreenChange> sink) {
  watchers_.add(std::move(sink));
  return {};
}

CursorPos SimDesktop::clamp_locked(std::int64_t x, std::int64_t y) const {
  auto inside = [&](const ScreenInfo& s) {
    return x >= s.x && x < s.x + std::int64_t{s.width} && y >= s.y && y < s.y + std::int64_t{s.height};
  };
  auto sat = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  if (screens_.empty() || std::ranges::any_of(screens_, inside)) return {sat(x), sat(y)};
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  CursorPos out{sat(x), sat(y)};
  for (const auto& s : screens_) {
    if (s.width == 0 || s.height == 0) continue;
    const auto cx = std::clamp<std::int64_t>(x, s.x, s.x + std::int64_t{s.width} - 1);
    const auto cy = std::clamp<std::int64_t>(y, s.y, s.y + std::int64_t{s.height} - 1);
    const auto d = (cx - x) * (cx - x) + (cy - y) * (cy - y);
    if (d < best) best = d, out = {sat(cx), sat(cy)};
  }
  return out;
}

CursorPos SimDesktop::cursor() const {
  std::lock_guard lk(mu_);
  return cursor_;
}

void SimDesktop::set_cursor(std::int32_t x, std::int32_t y) {
  std::lock_guard lk(mu_);
  cursor_ = clamp_locked(x, y);
  pointer_moved_locked();
  note_change();
}

void SimDesktop::move_cursor(std::int32_t dx, std::int32_t dy) {
  std::lock_guard lk(mu_);
  cursor_ = clamp_locked(std::int64_t{cursor_.x} + dx, std::int64_t{cursor_.y} + dy);
  pointer_moved_locked();
  note_change();
}

void SimDesktop::pointer_moved_locked() {
  // The client area is half-open: its right column and bottom row are the frame's.
  const auto over = [&](const Window& w) {
    const std::int64_t x = cursor_.x, y = cursor_.y;
    return x >= w.client.x && x < w.client.x + std::int64_t{w.client.w} && y >= w.client.y &&
           y < w.client.y + std::int64_t{w.client.h};
  };
  const auto top = std::find_if(windows_.rbegin(), windows_.rend(), over);
  const std::uint64_t now = top != windows_.rend() ? top->id : 0;
  if (hovered_ != 0 && hovered_ != now) {
    const auto left = std::ranges::find(windows_, hovered_, &Window::id);
    if (left != windows_.end()) left->on_pointer({false, 0, 0});
  }
  hovered_ = now;
  if (now != 0) top->on_pointer({true, cursor_.x - top->client.x, cursor_.y - top->client.y});
}

std::uint64_t SimDesktop::open_window(ScreenRect client, PointerHandler on_pointer) {
  std::lock_guard lk(mu_);
  const auto id = next_window_++;
  windows_.push_back({id, client, std::move(on_pointer)});
  pointer_moved_locked();
  return id;
}

void SimDesktop::close_window(std::uint64_t id) {
  std::lock_guard lk(mu_);
  const auto it = std::ranges::find(windows_, id, &Window::id);
  if (it == windows_.end()) return;
  windows_.erase(it);
  // A destroyed window hears nothing more; the one now under the cursor hears of it.
  if (hovered_ == id) hovered_ = 0;
  pointer_moved_locked();
}

ScreenRect SimDesktop::default_window_place(std::uint32_t w, std::uint32_t h) const {
  std::lock_guard lk(mu_);
  const ScreenInfo* s = primary_of(screens_);
  return {(s ? s->x : 0) + kDefaultWindowLeft, (s ? s->y : 0) + kDefaultWindowTop, w, h};
}

LockKeys SimDesktop::lock_keys() const {
  std::lock_guard lk(mu_);
  return locks_;
}

void SimDesktop::set_lock_keys(LockKeys k) {
  std::lock_guard lk(mu_);
  locks_ = k;
  note_change();
}

void SimDesktop::toggle_lock_locked(std::uint16_t code) {
  if (code == 57) locks_.caps = !locks_.caps;
  if (code == 83) locks_.num = !locks_.num;
  if (code == 71) locks_.scroll = !locks_.scroll;
}

void SimDesktop::key_pressed(std::uint16_t code) {
  {
    std::lock_guard lk(mu_);
    toggle_lock_locked(code);
  }
  note_change();
}

std::set<std::uint16_t> SimDesktop::held_keys() const {
  std::lock_guard lk(mu_);
  return keys_;
}

std::set<MouseButton> SimDesktop::held_buttons() const {
  std::lock_guard lk(mu_);
  return buttons_;
}

bool SimDesktop::nothing_held() const {
  std::lock_guard lk(mu_);
  return keys_.empty() && buttons_.empty();
}

void SimDesktop::inject_key(std::uint16_t code, bool down) {
  std::lock_guard lk(mu_);
  if (down) {
    // A lock key toggles on its press, not on the repeats while it is held.
    if (!keys_.contains(code)) toggle_lock_locked(code);
    keys_.insert(code);
  } else {
    keys_.erase(code);
  }
  note_change();
}

void SimDesktop::inject_button(MouseButton b, bool down) {
  std::lock_guard lk(mu_);
  if (down)
    buttons_.insert(b);
  else
    buttons_.erase(b);
  note_change();
}

std::pair<std::set<std::uint16_t>, std::set<MouseButton>> SimDesktop::take_held() {
  std::pair<std::set<std::uint16_t>, std::set<MouseButton>> held;
  {
    std::lock_guard lk(mu_);
    held = {std::exchange(keys_, {}), std::exchange(buttons_, {})};
  }
  note_change();
  return held;
}

std::uint64_t SimDesktop::changes() const {
  std::lock_guard lk(change_mu_);
  return changes_;
}

void SimDesktop::note_change() {
  {
    std::lock_guard lk(change_mu_);
    ++changes_;
  }
  change_cv_.notify_all();
}

std::uint64_t SimDesktop::wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point until) const {
  std::unique_lock lk(change_mu_);
  change_cv_.wait_until(lk, until, [&] { return changes_ != seen; });
  return changes_;
}

bool SimDesktop::cursor_visible() const {
  std::lock_guard lk(mu_);
  return cursor_visible_;
}

void SimDesktop::set_cursor_visible(bool v) {
  std::lock_guard lk(mu_);
  cursor_visible_ = v;
}

std::optional<ScreenRect> SimDesktopScreens::monitor_rect(const ScreenInfo& screen) const {
  for (const auto& s : desktop_->screens()) {
    if (s.x == screen.x && s.y == screen.y && s.width == screen.width && s.height == screen.height && s.width > 0 &&
        s.height > 0)
      return ScreenRect{s.x, s.y, s.width, s.height};
  }
  return std::nullopt;
}

std::string to_string(const InjectedCall& c) {
  switch (c.op) {
    case InjectedCall::Op::Key: return fmt::format("key {} {}", c.a, c.b ? "down" : "up");
    case InjectedCall::Op::MoveRelative: return fmt::format("move_relative {} {}", c.a, c.b);
    case InjectedCall::Op::MoveAbsolute: return fmt::format("move_absolute {} {}", c.a, c.b);
    case InjectedCall::Op::Button: return fmt::format("button {} {}", c.a, c.b ? "down" : "up");
    case InjectedCall::Op::Wheel: return fmt::format("wheel {} {}", c.a, c.b);
    case InjectedCall::Op::ReleaseAll: return "release_all";
  }
  return "?";
}

void SimInjector::record(InjectedCall c) {
  {
    std::lock_guard lk(mu_);
    calls_.push_back(c);
  }
  desktop_->note_change();
}

std::vector<InjectedCall> SimInjector::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void SimInjector::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

std::vector<InjectedCall> SimInjector::take_calls() {
  std::lock_guard lk(mu_);
  return std::exchange(calls_, {});
}

void SimInjector::key(std::uint16_t code, bool down) {
  record({InjectedCall::Op::Key, code, down});
  // Codes from 0x400 on name no key: nothing is injected or held.
  if (code >= 0x400) return;
  desktop_->inject_key(code, down);
}

void SimInjector::move_relative(std::int32_t dx, std::int32_t dy) {
  record({InjectedCall::Op::MoveRelative, dx, dy});
  if (dx != 0 || dy != 0) desktop_->move_cursor(dx, dy);
}

void SimInjector::move_absolute(std::int32_t x, std::int32_t y) {
  record({InjectedCall::Op::MoveAbsolute, x, y});
  desktop_->set_cursor(x, y);
}

void SimInjector::button(MouseButton b, bool down) {
  record({InjectedCall::Op::Button, static_cast<std::int32_t>(b), down});
  desktop_->inject_button(b, down);
}

void SimInjector::wheel(std::int32_t dx, std::int32_t dy) { record({InjectedCall::Op::Wheel, dx, dy}); }

void SimInjector::release_all() {
  record({InjectedCall::Op::ReleaseAll, 0, 0});
  (void)desktop_->take_held();
}

std::expected<void, PlatformError> SimCapture::start(Sink<LocalInput> sink) {
  std::lock_guard lk(mu_);
  if (sink_) return std::unexpected(PlatformError::other("input capture already started"));
  sink_ = std::move(sink);
  matcher_ = HotkeyMatcher{};
  if (pending_) matcher_.set_bindings(std::exchange(pending_, std::nullopt).value());
  keys_ = {};
  buttons_ = {};
  desktop_->note_change();
  return {};
}

void SimCapture::stop() {
  {
    std::lock_guard lk(mu_);
    sink_.reset();
    mode_ = CaptureMode::Local;
  }
  desktop_->set_cursor_visible(true);
  desktop_->note_change();
}

void SimCapture::set_remote(CaptureMode mode) {
  {
    std::lock_guard lk(mu_);
    mode_ = mode;
  }
  desktop_->note_change();
}

void SimCapture::set_hotkeys(std::vector<HotkeyBinding> bindings) {
  std::lock_guard lk(mu_);
  if (sink_)
    matcher_.set_bindings(std::move(bindings));
  else
    pending_ = std::move(bindings);
}

bool SimCapture::running() const {
  std::lock_guard lk(mu_);
  return sink_.has_value();
}

CaptureMode SimCapture::mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

std::set<std::uint16_t> SimCapture::desktop_keys() const {
  std::lock_guard lk(mu_);
  return keys_.local;
}

bool SimCapture::feed(const UserAction& action) {
  std::vector<LocalInput> out;
  bool delivered = true;
  std::optional<Sink<LocalInput>> sink;
  {
    std::lock_guard lk(mu_);
    const bool on = sink_.has_value();
    if (const auto* m = std::get_if<user::Move>(&action)) {
      if (on && mode_ == CaptureMode::Remote) {
        delivered = false;  // the cursor stays; the raw motion goes to the partner
      } else {
        desktop_->move_cursor(m->dx, m->dy);
        if (on) {
          const auto c = desktop_->cursor();
          out.push_back({LocalInput::Pointer{c.x, c.y}});
        }
      }
      if (on && (m->dx != 0 || m->dy != 0)) out.push_back({LocalInput::RawMotion{m->dx, m->dy}});
    } else if (const auto* k = std::get_if<user::Key>(&action)) {
      // A press the desktop gets for the first time (no repeat of a held key) toggles a lock
      // key there before the capture reports it, as the system's own state does.
      const bool repeat = keys_.local.contains(k->hid);
      if (!on) {
        (void)track_pressed(keys_, k->hid, k->down, false);
        if (k->down && !repeat) desktop_->key_pressed(k->hid);
      } else {
        const bool t = mode_ != CaptureMode::Local;
        const auto v = matcher_.match(k->hid, k->down);
        switch (v.verdict) {
          case HotkeyVerdict::Pass:
            delivered = !track_pressed(keys_, k->hid, k->down, t);
            if (delivered && k->down && !repeat) desktop_->key_pressed(k->hid);
            out.push_back({LocalInput::Key{k->down, k->hid, delivered}});
            break;
          case HotkeyVerdict::Fire:
            delivered = false;
            out.push_back({LocalInput::Hotkey{v.action}});
            break;
          case HotkeyVerdict::Swallow:
            // A key already held when the hotkey fired gets its release where its press went
            // (the desktop or the laptop), so that neither side keeps it held.
            if (!k->down && (keys_.local.contains(k->hid) || keys_.remote.contains(k->hid))) {
              delivered = !track_pressed(keys_, k->hid, false, t);
              out.push_back({LocalInput::Key{false, k->hid, delivered}});
            } else {
              delivered = false;
            }
            break;
        }
      }
    } else if (const auto* b = std::get_if<user::Button>(&action)) {
      if (on && b->button <= 4) {
        delivered = !track_pressed(buttons_, static_cast<std::uint16_t>(0xF001 + b->button), b->down, mode_ == CaptureMode::Remote);
        out.push_back({LocalInput::Button{b->button, b->down}});
      }
    } else if (const auto* w = std::get_if<user::Wheel>(&action)) {
      if (on) {
        delivered = mode_ != CaptureMode::Remote;
        out.push_back({LocalInput::Wheel{w->dx, w->dy}});
      }
    }
    sink = sink_;
  }
  desktop_->note_change();
  // Reported outside the lock: the receiver may call back into the capture.
  if (sink)
    for (const auto& e : out) (void)(*sink)(e);
  return delivered;
}

UserScript& UserScript::at(std::chrono::nanoseconds t, UserAction a) {
  const auto pos = std::ranges::upper_bound(steps_, t, {}, &Step::at);
  steps_.insert(pos, Step{t, std::move(a)});
  return *this;
}

UserScript& UserScript::motion(std::chrono::nanoseconds start, std::int32_t dx, std::int32_t dy, unsigned hz,
                               unsigned count) {
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(hz, 1u));
  for (unsigned i = 0; i < count; ++i) at(start + period * i, user::Move{dx, dy});
  return *this;
}

UserScript& UserScript::tap(std::chrono::nanoseconds start, std::uint16_t hid, std::chrono::nanoseconds hold) {
  at(start, user::Key{hid, true});
  return at(start + hold, user::Key{hid, false});
}

ScriptPlayer::ScriptPlayer(UserScript script, std::shared_ptr<SimCapture> capture, const Clock& clock)
    : script_(std::move(script)), capture_(std::move(capture)), clock_(clock), start_(clock.now()) {}

ScriptPlayer::~ScriptPlayer() { stop(); }

std::size_t ScriptPlayer::pump() {
  std::lock_guard lk(mu_);
  const auto elapsed = clock_.now() - start_;
  std::size_t fed = 0;
  const auto& steps = script_.steps();
  while (next_ < steps.size() && steps[next_].at <= elapsed) {
    capture_->feed(steps[next_++].action);
    ++fed;
  }
  return fed;
}

bool ScriptPlayer::done() const {
  std::lock_guard lk(mu_);
  return next_ >= script_.steps().size();
}

void ScriptPlayer::play_in_background() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      std::chrono::nanoseconds due;
      {
        std::lock_guard lk(mu_);
        if (next_ >= script_.steps().size()) return;
        due = script_.steps()[next_].at;
      }
      const auto wait = due - (clock_.now() - start_);
      // Sleep in short slices so that stop() is answered promptly.
      if (wait > std::chrono::nanoseconds::zero()) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(20)));
        continue;
      }
      (void)pump();
    }
  });
}

void ScriptPlayer::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace cv::platform::sim
