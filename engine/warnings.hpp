#pragma once
// The warnings the UI shows: entries with a code and a message, each code at most once.
#include <string>
#include <string_view>
#include <vector>

namespace cv::engine {

struct WarningEntry {
  std::string code;
  std::string message;
  bool operator==(const WarningEntry&) const = default;
};

// A device name longer than the Hello and the LAN announcement carry was cut to `kept`.
inline constexpr std::string_view kDeviceNameCut = "device_name_cut";
WarningEntry device_name_cut_warning(std::string_view kept);

class WarningList {
public:
  // Adds the warning unless its code is present (then nothing changes, not even the message).
  // True when the list changed.
  bool add(std::string_view code, std::string_view message);
  // Removes every entry with the code. True when one was removed.
  bool clear(std::string_view code);
  bool has(std::string_view code) const;
  const std::vector<WarningEntry>& entries() const { return entries_; }

  // Only for restoring a list as it was; it does not check for duplicates.
  void push_unchecked(WarningEntry e) { entries_.push_back(std::move(e)); }

private:
  std::vector<WarningEntry> entries_;
};

}  // namespace cv::engine
