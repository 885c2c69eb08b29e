#pragma once
// The local keyboard and mouse, observed by low-level hooks and raw mouse input on a thread of
// their own ("cv-input-capture", message-only window "CorvaneInputSink"). The hooks report each
// event and, by the capture mode, withhold it from Windows; events carrying the capture marker
// pass untouched. The facility also moves the cursor and hides the system cursors.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/input_capture.hpp"

namespace cv::platform::win {

// The system cursors replaced by a blank one while the cursor is hidden.
inline constexpr std::array<DWORD, 13> kSystemCursorIds = {32512, 32513, 32514, 32515, 32516, 32642, 32643,
                                                           32644, 32645, 32646, 32648, 32649, 32650};

// Reloads the user's cursor scheme, undoing any replaced system cursor; logs a failure. Also
// called once at agent start-up, for cursors a crashed run left hidden.
void restore_system_cursors();

// The Windows calls the facility makes outside its capture thread; tests replace them.
class CaptureSystem {
public:
  virtual ~CaptureSystem() = default;
  virtual bool set_cursor_pos(int x, int y) = 0;
  // A fresh fully transparent 32 x 32 cursor; null on failure.
  virtual HCURSOR create_blank_cursor() = 0;
  // Installs the cursor as the system cursor `id`; on success the system owns it.
  virtual bool set_system_cursor(HCURSOR cursor, DWORD id) = 0;
  virtual void destroy_cursor(HCURSOR cursor) = 0;
  // Reloads the user's cursor scheme.
  virtual bool restore_cursors() = 0;
  virtual DWORD last_error() = 0;
};
std::shared_ptr<CaptureSystem> system_capture_calls();

class WinInputCapture final : public InputCapture {
public:
  explicit WinInputCapture(std::shared_ptr<CaptureSystem> sys = system_capture_calls());
  ~WinInputCapture() override;
  WinInputCapture(const WinInputCapture&) = delete;
  WinInputCapture& operator=(const WinInputCapture&) = delete;

  std::expected<void, PlatformError> start(Sink<LocalInput> sink) override;
  void stop() override;
  void set_remote(CaptureMode mode) override;
  void set_hotkeys(std::vector<HotkeyBinding> bindings) override;
  void warp_cursor(std::int32_t x, std::int32_t y) override;
  void set_cursor_visible(bool visible) override;

  CaptureMode mode() const;
  bool cursor_hidden() const;
  // The sink window while the capture thread runs its message loop; null otherwise.
  HWND window() const;

  // Shared with the capture thread.
  struct Shared {
    std::mutex pending_mu;
    std::optional<std::vector<HotkeyBinding>> pending_hotkeys;
    std::atomic<HWND> window{nullptr};
    std::atomic<std::uint8_t> mode{0};
  };

private:
  void restore_cursors_locked();

  std::shared_ptr<CaptureSystem> sys_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex thread_mu_;
  std::optional<std::jthread> thread_;
  mutable std::mutex cursor_mu_;
  bool cursor_hidden_ = false;
};

}  // namespace cv::platform::win
