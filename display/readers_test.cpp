// The readers of the files display control finds on disk (saved topology, focus marker, lid
// backup, the driver's settings file) given what a torn write, an editor or another program
// may leave there: cut short, written twice, huge, deeply nested, not UTF-8.
#include <gtest/gtest.h>

#include <functional>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "display/lid_override.hpp"
#include "display/state_files.hpp"
#include "display/topology.hpp"
#include "display/vdd_settings.hpp"

namespace cv::display {
namespace {

struct Reader {
  const char* name;
  std::string valid;
  // Reads the file at the path; its result printed, or none when it gives nothing.
  std::function<std::optional<std::string>(const std::filesystem::path&)> read;
  bool strict;  // anything but one whole JSON value is refused
};

std::vector<Reader> readers() {
  const Guid balanced{0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};
  return {
      {"topology file", topology_file_text(R"({"version":1,"paths":[],"modes":[]})"),
       [](const std::filesystem::path& p) { return read_topology_file(p); }, true},
      {"focus marker", focus_marker_text({"focus", 4242, 1'700'000'000'000, false}),
       [](const std::filesystem::path& p) -> std::optional<std::string> {
         auto m = read_focus_marker(p);
         if (!m) return std::nullopt;
         return marker_debug(*m);
       },
       true},
      {"lid backup", lid_backup_text({balanced, 1, 3}),
       [](const std::filesystem::path& p) -> std::optional<std::string> {
         auto b = read_lid_backup(p);
         if (!b) return std::nullopt;
         return lid_backup_text(*b);
       },
       false},
  };
}

TEST(FileReaders, HostileContentGivesNothingOrTheRecordNeverACrash) {
  test::TempDir dir;
  const auto file = dir / "state.json";
  for (const auto& r : readers()) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(write_file_atomic(file, r.valid));
    const auto whole = r.read(file);
    ASSERT_TRUE(whole) << "the written form reads back";
    // Cut short at every length: never another record than the one written.
    for (std::size_t n = 0; n < r.valid.size(); ++n) {
      ASSERT_TRUE(write_file_atomic(file, r.valid.substr(0, n)));
      const auto got = r.read(file);
      if (r.strict) {
        EXPECT_FALSE(got) << "cut at " << n;
      }
    }
    struct Case {
      const char* what;
      std::string bytes;
      bool strict_reads;  // whether a strict reader gives the record
    };
    std::string nested(200'000, '[');
    const std::vector<Case> cases = {
        {"written twice", r.valid + r.valid, false},
        {"padded", std::string(1000, ' ') + r.valid + std::string(64, '\n'), true},
        // Larger than any the agent writes: not read at all.
        {"padded to 8 MB", std::string(8 << 20, ' ') + r.valid + std::string(64, '\n'), false},
        {"deeply nested", nested, false},
        {"deeply nested value", "{\"data\":" + nested + ",\"pid\":" + nested, false},
        {"not UTF-8", r.valid.substr(0, 6) + "\xff\xfe\xc0\x80" + r.valid.substr(6), false},
        {"NUL bytes", std::string(16, '\0') + r.valid, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
      ASSERT_TRUE(write_file_atomic(file, c.bytes));
      const auto got = r.read(file);
      if (r.strict) {
        EXPECT_EQ(got.has_value(), c.strict_reads) << c.what;
      }
      if (got && c.strict_reads) {
        EXPECT_EQ(*got, *whole) << c.what;
      }
    }
  }
}

TEST(FileReaders, DriverSettingsFileTakesHostileContent) {
  test::TempDir dir;
  const auto& t = default_vdd_settings_text();
  struct Case {
    const char* what;
    std::string bytes;
    bool patched;  // else the edit is refused as damaged
  };
  const std::vector<Case> cases = {
      // A readable count makes it the base, but its mode list is cut inside a comment.
      {"cut in an element", t.substr(0, t.find("<resolutions>") + 40), false},
      // Cut before anything reads: the complete default text replaces it.
      {"cut inside the monitors", t.substr(0, t.find("</monitors>")), true},
      {"resolutions left open", [&] {
         std::string s = t;
         return s.erase(s.find("</resolutions>"), 14);
       }(), false},
      {"written twice", t + t, true},
      {"padded to 8 MB", t + std::string(8 << 20, ' '), true},
      {"nested opening tags", [] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "<resolutions><resolution>";
         return s;
       }(), true},
      {"not UTF-8", "\xff\xfe" + t, true},
      {"comment never closed", "<!--" + t, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(dir / "vdd_settings.xml", c.bytes));
    const auto base = default_vdd_settings(dir.path());
    const auto wanted = build_mode_list({2560, 1440, 144}, parse_vdd_resolutions(base));
    auto patched = patch_vdd_settings(base, wanted, std::string_view(" GPU & Co "), 2);
    ASSERT_EQ(patched.has_value(), c.patched) << (patched ? *patched : patched.error().display());
    if (patched) {
      // What the edit promises is what the driver will read.
      EXPECT_EQ(parse_vdd_resolutions(*patched), sanitize_modes(wanted));
      EXPECT_EQ(read_monitor_count(*patched), 2u);
      EXPECT_EQ(element_text(*patched, "gpu", "friendlyname"), "GPU & Co");
    } else {
      EXPECT_EQ(patched.error().display(), "settings XML is damaged: the edited file would not hold the new values");
    }
  }
}

}  // namespace
}  // namespace cv::display
