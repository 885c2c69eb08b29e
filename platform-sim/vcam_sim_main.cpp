// corvane-vcam-sim: the simulated laptop's call program. It opens the camera section as the
// virtual camera source does (never creating it), runs the sample pump's core at the size and
// rate of its arguments, writes the consumer's heartbeat, wanted fields and "[pid N]" log
// lines, and appends every NV12 picture it delivers to a dump file.
//
//   corvane-vcam-sim --width 640 --height 360 --fps 30 [--seconds S] [--dump FILE]
//                    [--section NAME]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "camera/pump.hpp"
#include "camera/section.hpp"

namespace {
using namespace cv::camera;
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void log_line(CameraSection* s, const std::string& text) {
  const std::string line = "[pid " + std::to_string(getpid()) + "] " + text;
  std::fprintf(stderr, "%s\n", line.c_str());
  if (s) s->shm().append_log(line);
}
}  // namespace

int main(int argc, char** argv) {
  std::uint32_t width = 1280, height = 720, fps = 30;
  double seconds = 0;
  std::string dump_path;
  std::string name;
  if (const char* v = std::getenv("CORVANE_CAMERA_SECTION"); v && *v) name = v;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--width") width = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    else if (k == "--height") height = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    else if (k == "--fps") fps = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    else if (k == "--seconds") seconds = std::strtod(v, nullptr);
    else if (k == "--dump") dump_path = v;
    else if (k == "--section") name = v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (name.empty()) name = default_section_name();
  // A call program asks for a size the stream can carry.
  if (!valid_slot_size(width, height) || fps == 0) {
    std::fprintf(stderr, "unsupported size %ux%u@%u\n", width, height, fps);
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::FILE* dump = dump_path.empty() ? nullptr : std::fopen(dump_path.c_str(), "wb");
  if (!dump_path.empty() && !dump) {
    std::perror("dump");
    return 1;
  }

  std::optional<CameraSection> section;
  std::uint64_t last_open = 0;
  PumpPacer pacer(PumpPacer::clock::now());
  PictureChooser chooser;
  const auto interval = frame_interval(fps, 1);
  const auto started = PumpPacer::clock::now();
  std::uint64_t samples = 0;
  while (!g_stop) {
    if (seconds > 0 && PumpPacer::clock::now() - started >= std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(pacer.due());
    pacer.advance(PumpPacer::clock::now(), interval);
    const std::uint64_t now = tick_ms();
    // The consumer opens an existing section only, at most once a second.
    if (!section && (last_open == 0 || now - last_open >= 1000)) {
      last_open = now;
      if (auto s = CameraSection::open_existing(name)) section.emplace(std::move(*s));
    }
    CameraShm* shm = section ? &section->shm() : nullptr;
    const PictureState state = report_consumer(shm, width, height, fps, 1, now);
    auto choice = chooser.choose(shm, state, width, height);
    if (choice.log_state)
      log_line(section ? &*section : nullptr,
               "camera picture source: " + std::string(picture_state_name(*choice.log_state)));
    if (++samples == 1)
      log_line(section ? &*section : nullptr,
               "first sample delivered (" + std::to_string(width) + "x" + std::to_string(height) + ")");
    if (dump) {
      std::fwrite(choice.picture->data(), 1, choice.picture->size(), dump);
      std::fflush(dump);
    }
  }
  if (section) {
    log_line(&*section, "stream stopped");
    PictureChooser::end(&section->shm());
  }
  if (dump) std::fclose(dump);
  return 0;
}
