#include "platform-sim/sim_webcam.hpp"

#include <cmath>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/recycled_buffers.hpp"
#include "base/thread_name.hpp"
#include "camera/shm.hpp"

namespace cv::platform::sim {

namespace {
constexpr std::string_view kCaptureTarget = "corvane_platform_windows::camera::capture";
constexpr std::size_t kSpareBuffers = 4;

// Picture buffers drawn into again once the consumer has let go of them.
using PictureBuffers = RecycledBuffers<std::uint8_t, kSpareBuffers>;

struct Cell {
  std::uint32_t x0, x1, y0, y1;
};
Cell cell(std::uint32_t w, std::uint32_t h, std::uint32_t col, std::uint32_t row) {
  return {col * w / kPatternColumns, (col + 1) * w / kPatternColumns, row * h / kPatternRows,
          (row + 1) * h / kPatternRows};
}

class SimHandle final : public WebcamHandle {
public:
  SimHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread t) : stop_(std::move(stop)), t_(std::move(t)) {}
  ~SimHandle() override {
    stop_->store(true);
    if (t_.joinable()) t_.join();
  }
  bool is_running() const override { return true; }

private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread t_;
};
}  // namespace

void draw_webcam_pattern(std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::uint32_t frame,
                         std::uint32_t time_ms) {
  // The capture time is stamped before the picture is drawn, so drawing is part of the delay a
  // bench sees: each band of blocks is one pixel row, built once and copied down the band.
  bgra.resize(std::size_t{w} * h * 4);
  if (w == 0 || h == 0) return;
  std::vector<std::uint8_t> line(std::size_t{w} * 4);
  auto paint = [&](std::uint32_t col, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    const Cell c = cell(w, h, col, 0);
    for (std::uint32_t x = c.x0; x < c.x1; ++x) {
      auto* p = &line[std::size_t{x} * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  };
  for (std::uint32_t row = 0; row < kPatternRows; ++row) {
    for (std::uint32_t col = 0; col < kPatternColumns; ++col) {
      if (row < 2) {
        const std::uint32_t value = row == 0 ? frame : time_ms;
        const std::uint8_t v = (value >> (31 - col)) & 1 ? 255 : 0;
        paint(col, v, v, v);
      } else if (col == frame % kPatternColumns) {
        paint(col, 0, 200, 255);
      } else {
        paint(col, static_cast<std::uint8_t>(40 + 6 * row), 60, static_cast<std::uint8_t>(30 + 4 * col));
      }
    }
    const Cell band = cell(w, h, 0, row);
    for (std::uint32_t y = band.y0; y < band.y1; ++y)
      std::memcpy(&bgra[std::size_t{y} * w * 4], line.data(), line.size());
  }
}

PatternCode read_webcam_pattern(const std::uint8_t* luma, std::uint32_t w, std::uint32_t h, std::uint64_t stride) {
  PatternCode out;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    for (std::uint32_t row = 0; row < 2; ++row) {
      const Cell c = cell(w, h, bit, row);
      const std::uint8_t v = luma[std::uint64_t{(c.y0 + c.y1) / 2} * stride + (c.x0 + c.x1) / 2];
      const std::uint32_t one = v > 128 ? 1u : 0u;
      (row == 0 ? out.frame : out.time_ms) |= one << (31 - bit);
    }
  }
  return out;
}

SimCameraCapture::SimCameraCapture(std::vector<SimWebcam> cams) : cams_(std::move(cams)) {}

std::vector<SimWebcam> SimCameraCapture::default_webcams() {
  return {{{"sim-webcam-0", "Simulierte Webcam"},
           {{false, 0, 1280, 720, 30.0f}, {false, 1, 640, 360, 30.0f}, {true, 2, 1920, 1080, 30.0f}}}};
}

void SimCameraCapture::set_fault(SimWebcamFault f) {
  std::lock_guard lk(mu_);
  fault_ = f;
}

std::uint32_t SimCameraCapture::running() const { return running_->load(); }

std::expected<std::vector<CameraDevice>, PlatformError> SimCameraCapture::list_cameras() const {
  std::vector<CameraDevice> out;
  for (const auto& c : cams_)
    if (c.device.name != "Corvane Kamera") out.push_back(c.device);
  return out;
}

std::expected<OpenedWebcam, PlatformError> SimCameraCapture::open_webcam(const std::optional<std::string>& device,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         std::uint32_t fps, Sink<VideoFrame> pictures) {
  SimWebcamFault fault;
  {
    std::lock_guard lk(mu_);
    fault = fault_;
  }
  ++opens_;
  const SimWebcam* cam = nullptr;
  for (const auto& c : cams_)
    if (c.device.name != "Corvane Kamera" && (!device || c.device.id == *device)) {
      cam = &c;
      break;
    }
  if (!cam || fault.kind == SimWebcamFault::Kind::NotFound)
    return std::unexpected(PlatformError::device_not_found(device.value_or("Webcam")));
  if (fault.kind == SimWebcamFault::Kind::AccessDenied)
    return std::unexpected(PlatformError::other(
        "Kein Zugriff auf die Webcam (Windows-Einstellungen → Datenschutz → Kamera: Desktop-Apps erlauben)"));
  if (fault.kind == SimWebcamFault::Kind::SlowOpen) std::this_thread::sleep_for(fault.delay);
  const std::uint32_t W = std::max<std::uint32_t>(width, 2), H = std::max<std::uint32_t>(height, 2),
                      F = std::max<std::uint32_t>(fps, 1);
  auto mode = choose_native_type(cam->modes, W, H, F);
  const std::uint32_t mw = mode ? mode->width : 640, mh = mode ? mode->height : 480;
  const float mfps = mode ? mode->fps : 30.0f;
  std::string description =
      mode ? cam->device.name + " " + std::to_string(mw) + "x" + std::to_string(mh) + " @ " +
                 std::to_string(static_cast<int>(std::lround(mfps))) + " fps (" + (mode->compressed ? "MJPEG" : "raw") +
                 "), asked " + std::to_string(W) + "x" + std::to_string(H) + " @ " + std::to_string(F)
           : cam->device.name + " (default format)";
  CV_LOG_INFO(kCaptureTarget, "webcam open: " + description);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto running = running_;
  std::thread t([stop, running, pictures = std::move(pictures), mw, mh, mfps, fault] {
    name_this_thread("webcam");
    ++*running;
    const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / std::max(mfps, 1.0f)));
    auto due = std::chrono::steady_clock::now();
    std::uint32_t frame = 0;
    auto buffers = std::make_shared<PictureBuffers>();
    while (!stop->load()) {
      std::this_thread::sleep_until(due);
      due += interval;
      if (fault.kind == SimWebcamFault::Kind::NoPictures) continue;
      if (fault.kind == SimWebcamFault::Kind::StopAfter && frame >= fault.count) {
        CV_LOG_WARN(kCaptureTarget, "webcam: stream ended", "flags", 1);
        break;
      }
      auto buf = buffers->take();
      const auto now_ms = camera::tick_ms();
      draw_webcam_pattern(*buf, mw, mh, frame, static_cast<std::uint32_t>(now_ms));
      VideoFrame f;
      f.data = BgraBuffer(std::move(buf));
      f.stride = std::uint64_t{mw} * 4;
      f.width = mw;
      f.height = mh;
      f.timestamp = now_ms * 1000;
      ++frame;
      if (!pictures(std::move(f))) break;
    }
    --*running;
    CV_LOG_INFO(kCaptureTarget, "webcam closed");
  });
  return OpenedWebcam{std::make_unique<SimHandle>(stop, std::move(t)), std::move(description)};
}

}  // namespace cv::platform::sim
