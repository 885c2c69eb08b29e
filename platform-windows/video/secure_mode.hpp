#pragma once
// The capture's secure-desktop mode: while Windows shows the lock screen, the logon screen or an
// elevation prompt, the desktop cannot be duplicated from the user's session, and the service's
// helper captures it into a ring of named shared textures instead. The mode asks the helper for
// pictures, copies each new one into a texture of its own pool, and delivers pictures and the
// pointer with the same pacing and messages as normal capture, until the normal duplication
// opens again. The turns are written against `SecureModeHost`, so that they need no GPU: the
// capture thread's host owns the device, the textures and the helper connection.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/video_backend.hpp"
#include "video/capture_policy.hpp"

namespace cv::platform::win::video {

// What the helper answered to the start: the adapter it captures on and the picture's rectangle.
struct SecureSession {
  std::uint64_t adapter_luid = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// One answer of the helper to a poll. `image`: a picture newer than the asked-for generation is
// in the named texture; the pointer is in picture pixels.
struct SecurePicture {
  std::uint32_t generation = 0;
  std::string texture;
  std::uint32_t width = 0, height = 0;
  std::int32_t pointer_x = 0, pointer_y = 0;
  bool pointer_visible = false;
  bool image = false;
};

// A texture taken from the mode's pool; destroying it gives the texture back.
struct PoolTexture {
  virtual ~PoolTexture() = default;
};

enum class SecureCopy : std::uint8_t { Copied, NotCopied };

class SecureModeHost {
public:
  virtual ~SecureModeHost() = default;
  virtual bool stop_requested() = 0;
  virtual std::uint64_t now_us() = 0;  // the performance counter's microseconds
  virtual void sleep_ms(std::uint32_t ms) = 0;

  // The helper: start capturing the target's rectangle, poll for the picture after
  // `generation`, stop. Errors are the helper client's texts.
  virtual std::expected<SecureSession, std::string> start_helper() = 0;
  virtual std::expected<std::optional<SecurePicture>, std::string> poll_helper(std::uint32_t generation,
                                                                               std::uint16_t wait_ms) = 0;
  virtual void stop_helper() = 0;

  // A device on the helper's adapter, the texture reader on it and a pool of the session's
  // picture size.
  virtual std::expected<void, PlatformError> open_device(const SecureSession& session) = 0;
  // Replaces the pool by one of a new picture size.
  virtual std::expected<void, PlatformError> new_pool(std::uint32_t width, std::uint32_t height) = 0;
  // None when every texture of the pool is out.
  virtual std::unique_ptr<PoolTexture> take_texture() = 0;
  // Copies the named shared texture into `into` when the helper has let go of it within the wait.
  virtual std::expected<SecureCopy, PlatformError> copy_shared(const std::string& name, PoolTexture& into,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t wait_ms) = 0;
  // Whether the normal duplication opens again (the host keeps what it opened).
  virtual bool reopen_duplication() = 0;

  // The frame channel; false once the consumer has gone.
  virtual bool send_cursor(CursorUpdate update) = 0;
  virtual bool send_frame(std::unique_ptr<PoolTexture> picture, std::uint32_t width, std::uint32_t height,
                          std::uint64_t capture_us) = 0;
  virtual bool send_notice(std::optional<std::string> text) = 0;
};

struct SecureModeEnd {
  enum class Kind : std::uint8_t { Resumed, Stopped, Failed };
  Kind kind = Kind::Stopped;
  std::optional<PlatformError> error;  // Failed only
  // The recovery loop's notice was withdrawn after a secure picture went out.
  bool notice_withdrawn = false;
};

// Runs the mode until normal capture opens again, the capture stops or the pictures fail.
// `fps` paces the pictures (0 counts as 1); `notice_showing`: the recovery loop's notice is
// shown, and is withdrawn once a picture goes out.
SecureModeEnd run_secure_mode(SecureModeHost& host, std::uint32_t fps, bool notice_showing);

// Keeps the recovery loop's notice true to what the user sees once the mode has ended: withdrawn
// by a secure picture, it is shown again should re-opening go on failing. Returns whether a
// notice still shown is to be withdrawn now, because normal capture is back.
bool settle_capture_notice(::cv::video::ReopenEpisode& episode, const SecureModeEnd& end, std::uint64_t now_us);

// The pointer shown over secure pictures (the helper sends no shape): an 11 x 17 arrow, hot
// spot at its tip, under a serial of its own.
inline constexpr std::uint32_t kSecureArrowSerial = 0xE5EC0001;
const CursorShapeImage& secure_arrow();

// After a failed mode the recovery loop goes back to plain re-opening for 2 s before it asks
// the helper again.
class SecureHoldOff {
public:
  explicit SecureHoldOff(std::uint64_t now_us) : retry_us_(now_us) {}
  bool may_enter(std::uint64_t now_us) const { return now_us >= retry_us_; }
  void failed(std::uint64_t now_us) { retry_us_ = now_us + 2'000'000; }

private:
  std::uint64_t retry_us_;
};

// The ring a shared texture belongs to: its name up to the last "-", or all of it.
std::string_view texture_ring(std::string_view name);

// The shared textures opened so far, all of one ring: a name of another ring (a restarted
// helper) closes the old ring's textures. Entries are the platform's open texture objects.
template <class Entry>
class SharedTextureCache {
public:
  // The open entry of `name`, or none when it must be opened first.
  Entry* find(std::string_view name) {
    if (const auto ring = texture_ring(name); ring != ring_) {
      entries_.clear();
      ring_ = ring;
      return nullptr;
    }
    for (auto& [n, e] : entries_)
      if (n == name) return &e;
    return nullptr;
  }
  Entry& add(std::string name, Entry entry) { return entries_.emplace_back(std::move(name), std::move(entry)).second; }
  // Only this name's entry goes: the ring's other textures stay open.
  void remove(std::string_view name) { std::erase_if(entries_, [&](const auto& p) { return p.first == name; }); }
  std::size_t size() const { return entries_.size(); }

private:
  std::string ring_;
  std::vector<std::pair<std::string, Entry>> entries_;
};

}  // namespace cv::platform::win::video
