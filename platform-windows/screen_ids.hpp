#pragma once
// Stable screen ids and the screen list built from what Windows says about each monitor, apart
// from the Windows calls. A monitor is known by its key (the device id of the monitor, else the
// display device name); the line of the key in the file "screen-ids.txt" is the screen id. Free
// of Windows headers so that the native build tests it too.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_source.hpp"

namespace cv::platform::win {

// The keys of a "screen-ids.txt": one per line, a CR before the LF dropped, a last line
// without LF counted. A line that is not valid UTF-8 becomes an empty key, which matches no
// monitor, so its id is never given to another one; `damaged` tells that there was one.
struct ParsedScreenIds {
  std::vector<std::string> keys;
  bool damaged = false;
};
ParsedScreenIds parse_screen_ids(std::string_view bytes);
// Every key followed by an LF.
std::string format_screen_ids(const std::vector<std::string>& keys);

// A key as it can be stored on one line: CR and LF become U+FFFD, so that a key never splits
// into two lines (which would shift every later id) or loses a character at the next read.
std::string storable_key(std::string_view key);

// The ids of monitors with these keys, in the order given: the index of the first entry with
// the same key that no earlier monitor of this listing took; a key without such an entry is
// appended. An empty key matches nothing.
std::vector<std::uint32_t> assign_screen_ids(std::vector<std::string>& store, const std::vector<std::string>& keys);

// The process's store of keys, loaded from its file at the first assignment and written back
// whenever it grows. Safe to call from any thread; assignments run one after another.
// The largest screen ids file a start reads: a line of some 200 bytes for each monitor the
// machine has ever shown, thousands of them within the cap.
inline constexpr std::uint64_t kMaxScreenIdsBytes = 1024 * 1024;

class ScreenIdStore {
public:
  explicit ScreenIdStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::vector<std::uint32_t> assign(const std::vector<std::string>& keys);
  // The keys known now (loads the file if that has not happened yet).
  std::vector<std::string> keys();
  const std::filesystem::path& file() const { return file_; }

private:
  void load_locked();
  void save_locked();

  std::mutex mu_;
  std::filesystem::path file_;
  std::optional<std::vector<std::string>> keys_;
  // The file could not be read: it is left as it is rather than replaced by ids that may
  // differ from the ones it holds.
  bool keep_file_ = false;
  // The file had damaged lines: a copy is kept aside before it is first rewritten.
  bool copy_before_save_ = false;
};

// What Windows reports about one monitor.
struct MonitorFacts {
  std::string device;  // display device name, "\\.\DISPLAY1"
  struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  };
  Rect monitor;  // the monitor rectangle
  // The current display mode, when it could be read.
  struct Mode {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t frequency = 0;
  };
  std::optional<Mode> mode;
  std::optional<std::uint32_t> dpi;  // effective horizontal DPI
  std::string device_id;             // of the first monitor on the display device; empty when unknown
  std::string device_string;         // its description
  bool primary = false;
};

// The key a monitor is known by across runs.
std::string monitor_key(const MonitorFacts& m);

// The screens of these monitors with ids from the store: primary first, then by x, y and key.
// `friendly` maps display device names to the monitors' friendly names.
std::vector<ScreenInfo> build_screens(const std::vector<MonitorFacts>& monitors,
                                      const std::map<std::string, std::string>& friendly, ScreenIdStore& store);

// The work area `work` of the monitor with rectangle `monitor`, in the pixels of the screen
// it shows; none when either area is empty.
std::optional<ScreenRect> work_area_in_screen(const ScreenInfo& screen, const MonitorFacts::Rect& monitor,
                                              const MonitorFacts::Rect& work);

}  // namespace cv::platform::win
