#pragma once
// The stand-in video facility: the software codecs of the linked FFmpeg, a capture of a test
// pattern and a presenter that records every picture it shows.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform-sim/sim_desktop.hpp"
#include "platform/screen_source.hpp"
#include "platform/video_backend.hpp"
#include "video/cursor.hpp"

namespace cv::platform::sim {

// Microseconds on the monotonic clock that stamps pictures, the same in every thread.
std::uint64_t video_clock_us();

// The software encoder that stands for each codec's hardware encoder.
std::string software_encoder_for(VideoCodec codec);

// What the stand-in capture is told to do; shared with the test that drives it.
struct CaptureScript {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> start_error;  // the next start fails with it
  bool stalled = false;                    // the screen stands still: no new images
  std::optional<std::string> interrupted;  // capture is interrupted with this problem
  std::uint32_t shape_changes = 0;         // new pointer shapes asked for
  std::uint32_t reopens_asked = 0;         // re-opens asked for from outside (as after a lost access)
  std::uint32_t reopens = 0;               // re-opens done (reset, interruption or asked for)
  std::string shape;                       // short hash of the pointer shape drawn now
  // The stand-in encoder's pictures are damaged on their way out (damage_encoded_frame); with
  // `damage_headers` their unit headers too, which a decoder may skip without a word.
  bool damage_encoded = false;
  bool damage_headers = false;

  void set_stalled(bool on);
  void interrupt(std::string problem);
  void resume();
  void change_shape();
  // The capture is opened anew, and the pointer has a new shape after it.
  void reopen_with_new_shape();
  void set_damaged(bool on, bool headers = false);
};

// Damages an encoded frame of the codec as a stream gone bad reaches the decoder: parameter
// sets and each picture's headers stay whole, the picture data after them is overwritten (no
// zero bytes, so the units keep their borders and lengths).
void damage_encoded_frame(VideoCodec codec, std::vector<std::uint8_t>& data, bool headers = false);

// A short hash of a pointer shape, the same on both machines for the same picture.
std::string shape_hash(const CursorShapeImage& shape);

// Captures a screen of the screen source as a moving test pattern stamped with the frame number
// and the capture time. Images come at the screen's refresh rate; the newest waits for its slot
// at the capture rate. Four buffers: while the consumer holds all of them, images are dropped.
class TestPatternCapture final : public VideoCapture {
public:
  TestPatternCapture(std::shared_ptr<const ScreenSource> screens, std::shared_ptr<CaptureScript> script);
  ~TestPatternCapture() override;

  std::expected<void, PlatformError> start_desktop_capture(std::uint32_t screen_id, std::uint32_t fps,
                                                           Sink<CaptureEvent> events) override;
  void stop_capture() override;
  std::string capture_adapter_name() const override { return "Corvane test pattern"; }
  void request_capture_reset() override { reset_.store(true); }

private:
  struct Pool;
  void run(ScreenInfo screen, std::uint32_t fps, Sink<CaptureEvent> events, std::shared_ptr<std::atomic<bool>> stop);

  std::shared_ptr<const ScreenSource> screens_;
  std::shared_ptr<CaptureScript> script_;
  std::atomic<bool> reset_{false};
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  // Pointer serials count over the object's life, across starts and re-opens.
  video::CursorTracker cursor_;
};

// What the recording presenter is told to do.
struct PresenterScript {
  std::mutex mu;
  std::condition_variable cv;
  bool block_present = false;  // present_frame waits until this is cleared
  std::uint32_t presented = 0;
  std::uint32_t user_closes = 0;  // the user closed the windows open at that time
  std::string shown_shape;        // short hash of the pointer shape the viewer shows

  void set_blocking(bool on);
  void user_close();
};

// Shows pictures by writing one line per picture to a record file: frame number and capture
// time from the pattern's stamp, present time, checksum of the picture's rows. Every n-th
// picture can also go to a PPM file. On a simulated desktop its window has a place (the
// placement's rectangle, or the system's default place for a window of the placement's client
// size) and tracks the pointer over its client area, which the status reports (1 inside).
class RecordingPresenter final : public VideoPresenter {
public:
  struct Options {
    ViewerPlacement placement;
    std::filesystem::path record;   // empty: no record file
    std::filesystem::path ppm_dir;  // empty: no dumps
    std::uint32_t ppm_every = 0;
    std::shared_ptr<PresenterScript> script;
    std::shared_ptr<SimDesktop> desktop;  // none: a window that the pointer never reaches
  };
  explicit RecordingPresenter(Options o);
  ~RecordingPresenter() override;

  std::expected<void, PlatformError> present_frame(const VideoFrame& frame) override;
  void set_cursor(const CursorUpdate& update) override;
  void close() override;
  std::function<void()> close_handle() override;
  std::optional<PictureRect> picture_rect() override;
  void set_overlay_text(bool shown, std::string_view text) override;
  bool is_closed() const override;
  std::uint32_t presenter_status() const override;

  // The user closes the window.
  void user_close() { closed_->store(true); }
  std::optional<CursorUpdate> last_cursor() const;
  std::optional<CursorShapeImage> cursor_shape() const;
  std::pair<bool, std::string> overlay() const;
  // Where the pointer was last seen over the client area, in client pixels; none once it left.
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer() const;

private:
  struct Window;
  Options o_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> scene_;
  std::optional<CursorUpdate> cursor_;
  std::optional<CursorShapeImage> shape_;
  bool overlay_shown_ = false;
  std::string overlay_text_;
  std::FILE* record_ = nullptr;
  std::uint64_t count_ = 0;
  std::uint32_t closes_at_start_ = 0;
};

struct SimVideoOptions {
  std::shared_ptr<const ScreenSource> screens;
  std::shared_ptr<CaptureScript> capture_script = std::make_shared<CaptureScript>();
  std::shared_ptr<PresenterScript> presenter_script = std::make_shared<PresenterScript>();
  std::filesystem::path record;  // the presenters' record file
  std::filesystem::path ppm_dir;
  std::uint32_t ppm_every = 0;
};

// Reports what the linked FFmpeg really opens and makes its software encoders and decoders.
class SimCodecBackend final : public VideoBackend {
public:
  explicit SimCodecBackend(SimVideoOptions o) : o_(std::move(o)) {}
  const std::shared_ptr<CaptureScript>& capture_script() const { return o_.capture_script; }
  const std::shared_ptr<PresenterScript>& presenter_script() const { return o_.presenter_script; }
  CodecReport encoder_capabilities() override;
  CodecReport decoder_capabilities() override;
  std::expected<std::unique_ptr<VideoCapture>, PlatformError> create_capture() override;
  std::expected<std::unique_ptr<VideoEncoder>, PlatformError> create_encoder(const StreamParams& params,
                                                                             std::string_view adapter_name) override;
  std::expected<std::unique_ptr<VideoDecoder>, PlatformError> create_decoder(const StreamParams& params) override;
  std::expected<std::unique_ptr<VideoPresenter>, PlatformError> create_presenter(
      const ViewerPlacement& placement) override;
  std::expected<std::unique_ptr<VideoEncoder>, PlatformError> create_memory_encoder(
      const StreamParams& params) override;
  std::expected<std::unique_ptr<VideoDecoder>, PlatformError> create_software_decoder(
      const StreamParams& params) override;

private:
  SimVideoOptions o_;
  std::mutex enc_mu_, dec_mu_;
  std::optional<CodecReport> enc_, dec_;
};

// The encoder capabilities of a list of encoder names, probed as the hardware probe does.
CodecReport probe_software_encoders();
CodecReport probe_software_decoders();

}  // namespace cv::platform::sim
