#include "platform-windows/screen_ids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::platform::win {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

TEST(WinScreenIds, TheFileIsOneKeyPerLine) {
  struct Case {
    std::string bytes;
    Keys keys;
    bool damaged;
  };
  const Case cases[] = {
      {"", {}, false},
      {"a\nb\n", {"a", "b"}, false},
      {"a\r\nb\r\n", {"a", "b"}, false},
      {"a\nb", {"a", "b"}, false},
      {"a\n\nb\n", {"a", "", "b"}, false},
      {"\n", {""}, false},
      {"a b \t\n", {"a b \t"}, false},   // nothing else is trimmed
      {"a\r\r\n", {"a\r"}, false},       // only the one CR before the LF
      {"MONITOR\\GSM5B08\\{4d36e96e}\\0003\nDISPLAY\\DEL\xC3\xA9\n", {"MONITOR\\GSM5B08\\{4d36e96e}\\0003", "DISPLAY\\DEL\xC3\xA9"}, false},
      // A line that is not UTF-8 keeps its place, so that the ids after it stay the same.
      {"a\n\xFF\xFE\nb\n", {"a", "", "b"}, true},
      {"\xC3\n", {""}, true},
  };
  for (const Case& c : cases) {
    const auto p = parse_screen_ids(c.bytes);
    EXPECT_EQ(p.keys, c.keys) << c.bytes;
    EXPECT_EQ(p.damaged, c.damaged) << c.bytes;
  }
  EXPECT_EQ(format_screen_ids({"a", "", "b"}), "a\n\nb\n");
  EXPECT_EQ(format_screen_ids({}), "");
}

TEST(WinScreenIds, AStoredKeyStaysOneLine) {
  EXPECT_EQ(storable_key("MONITOR\\ABC"), "MONITOR\\ABC");
  EXPECT_EQ(storable_key("a\nb\r"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(storable_key("a\xFF"), "a\xEF\xBF\xBD");
  const std::string key = storable_key("x\r\ny");
  EXPECT_EQ(parse_screen_ids(format_screen_ids({key, "z"})).keys, (Keys{key, "z"}));
}

TEST(WinScreenIds, IdsFollowTheKeysNotTheOrder) {
  Keys store;
  EXPECT_EQ(assign_screen_ids(store, {"P", "S"}), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(store, (Keys{"P", "S"}));
  EXPECT_EQ(assign_screen_ids(store, {"S", "P"}), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(assign_screen_ids(store, {"S"}), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(assign_screen_ids(store, {"P", "N", "S"}), (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(store, (Keys{"P", "S", "N"}));
}

TEST(WinScreenIds, NoTwoMonitorsShareAnIdAndEmptyLinesAreNeverGivenOut) {
  Keys store{"", "A", ""};
  EXPECT_EQ(assign_screen_ids(store, {"A", "B"}), (std::vector<std::uint32_t>{1, 3}));
  // Two monitors with the same key: each gets an id of its own, the same ones every time.
  Keys same;
  EXPECT_EQ(assign_screen_ids(same, {"D", "D"}), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(assign_screen_ids(same, {"D", "D"}), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(same.size(), 2u);
  // A file that lists a key twice: the first entry is used.
  Keys twice{"D", "D"};
  EXPECT_EQ(assign_screen_ids(twice, {"D"}), (std::vector<std::uint32_t>{0}));
}

class WinScreenIdStore : public ::testing::Test {
protected:
  std::string contents() const {
    auto r = read_file(file);
    return r ? *r : std::string("<missing>");
  }
  void write(std::string_view bytes) const { ASSERT_TRUE(write_file_atomic(file, bytes)); }
  std::vector<fs::path> asides() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("screen-ids.txt.bad-")) out.push_back(e.path());
    return out;
  }

  static MonitorFacts monitor(std::string device, std::string device_id, std::int32_t x, bool primary) {
    MonitorFacts m;
    m.device = std::move(device);
    m.device_id = std::move(device_id);
    m.mode = MonitorFacts::Mode{x, 0, 1920, 1080, 60};
    m.monitor = {x, 0, x + 1920, 1080};
    m.primary = primary;
    return m;
  }
  static std::vector<std::uint32_t> ids(const std::vector<ScreenInfo>& screens) {
    std::vector<std::uint32_t> out;
    for (const auto& s : screens) out.push_back(s.id);
    return out;
  }

  cv::test::TempDir dir;
  const fs::path file = dir / "velmora" / "Corvane" / "screen-ids.txt";
};

TEST_F(WinScreenIdStore, FirstStartWritesThePrimaryFirst) {
  ScreenIdStore store(file);
  const auto screens = build_screens({monitor("\\\\.\\DISPLAY2", "MON\\LEFT", -1920, false), monitor("\\\\.\\DISPLAY1", "MON\\MAIN", 0, true)},
                                     {}, store);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_TRUE(screens[0].primary);
  EXPECT_EQ(screens[0].id, 0u);
  EXPECT_EQ(screens[1].x, -1920);
  EXPECT_EQ(screens[1].id, 1u);
  EXPECT_EQ(contents(), "MON\\MAIN\nMON\\LEFT\n");
}

TEST_F(WinScreenIdStore, IdsSurviveARestartAndNewMonitorsAppendOneLine) {
  {
    ScreenIdStore store(file);
    build_screens({monitor("\\\\.\\DISPLAY1", "MON\\A", 0, true), monitor("\\\\.\\DISPLAY2", "MON\\B", 1920, false)}, {}, store);
  }
  // Next run: A is unplugged, B became primary, C is new.
  ScreenIdStore store(file);
  const auto screens = build_screens(
      {monitor("\\\\.\\DISPLAY3", "MON\\C", 1920, false), monitor("\\\\.\\DISPLAY1", "MON\\B", 0, true)}, {}, store);
  EXPECT_EQ(ids(screens), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(contents(), "MON\\A\nMON\\B\nMON\\C\n");
  // The file is read once per process: an edit now counts at the next start.
  write("X\n");
  EXPECT_EQ(ids(build_screens({monitor("\\\\.\\DISPLAY1", "MON\\A", 0, true)}, {}, store)), (std::vector<std::uint32_t>{0}));
}

TEST_F(WinScreenIdStore, CrlfLineEndsReadTheSameKeys) {
  write("MON\\A\r\nMON\\B\r\n");
  ScreenIdStore store(file);
  EXPECT_EQ(ids(build_screens({monitor("d1", "MON\\B", 0, true), monitor("d2", "MON\\A", 1920, false)}, {}, store)),
            (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(contents(), "MON\\A\r\nMON\\B\r\n");  // nothing new, nothing written
}

TEST_F(WinScreenIdStore, DamagedLinesKeepTheirIdsUnusedAndTheFileIsKeptAside) {
  const std::string damaged = "MON\\A\n\xFF\xFE\x80\nMON\\C\n";
  write(damaged);
  ScreenIdStore store(file);
  const auto screens = build_screens(
      {monitor("d1", "MON\\C", 0, true), monitor("d2", "MON\\NEW", 1920, false), monitor("d3", "MON\\A", 3840, false)}, {}, store);
  EXPECT_EQ(ids(screens), (std::vector<std::uint32_t>{2, 3, 0}));
  EXPECT_EQ(contents(), "MON\\A\n\nMON\\C\nMON\\NEW\n");
  const auto kept = asides();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*read_file(kept[0]), damaged);
  // Only the first rewrite keeps a copy.
  build_screens({monitor("d4", "MON\\NEWER", 0, true)}, {}, store);
  EXPECT_EQ(asides().size(), 1u);
}

TEST_F(WinScreenIdStore, AFileLargerThanItsCapIsNotReadAndKeptAsideAtTheFirstSave) {
  std::string huge;
  while (huge.size() <= kMaxScreenIdsBytes) huge += "MON\\" + std::to_string(huge.size()) + "\n";
  write(huge);
  ScreenIdStore store(file);
  EXPECT_EQ(ids(build_screens({monitor("d1", "MON\\A", 0, true)}, {}, store)), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(contents(), "MON\\A\n");
  const auto kept = asides();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*read_file(kept[0]), huge);
}

TEST_F(WinScreenIdStore, AnUnreadableFileIsLeftAsItIs) {
  fs::create_directories(file);  // a folder where the file should be
  ScreenIdStore store(file);
  EXPECT_EQ(ids(build_screens({monitor("d1", "MON\\A", 0, true), monitor("d2", "MON\\B", 1920, false)}, {}, store)),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(store.keys(), (Keys{"MON\\A", "MON\\B"}));
}

TEST_F(WinScreenIdStore, AFailedSaveKeepsTheIdsForTheRunAndTheNextSaveWritesThemAll) {
  fs::create_directories(file.parent_path());
  { std::ofstream(file.parent_path() / "blocker") << "x"; }
  ScreenIdStore blocked(file.parent_path() / "blocker" / "screen-ids.txt");  // its folder cannot be made
  EXPECT_EQ(ids(build_screens({monitor("d1", "MON\\A", 0, true)}, {}, blocked)), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(ids(build_screens({monitor("d1", "MON\\A", 0, true), monitor("d2", "MON\\B", 1, false)}, {}, blocked)),
            (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(blocked.keys(), (Keys{"MON\\A", "MON\\B"}));
}

TEST_F(WinScreenIdStore, FieldsFromWhatWindowsReports) {
  const fs::path nowhere = file;
  struct Case {
    const char* what;
    MonitorFacts m;
    ScreenInfo want;  // id left out
  };
  MonitorFacts base;
  base.device = "\\\\.\\DISPLAY1";
  base.device_id = "MON\\X";
  base.device_string = "Generic PnP Monitor";
  base.monitor = {0, 0, 1920, 1080};
  base.mode = MonitorFacts::Mode{0, 0, 1920, 1080, 60};
  base.primary = true;
  const auto with = [&](auto change) {
    MonitorFacts m = base;
    change(m);
    return m;
  };
  ScreenInfo plain{0, 0, 0, 1920, 1080, 1.0f, "Generic PnP Monitor", true, 60000};
  const auto want = [&](auto change) {
    ScreenInfo s = plain;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"plain", base, plain},
      {"144 Hz", with([](MonitorFacts& m) { m.mode->frequency = 144; }), want([](ScreenInfo& s) { s.refresh_mhz = 144000; })},
      {"frequency 0", with([](MonitorFacts& m) { m.mode->frequency = 0; }), plain},
      {"frequency 1", with([](MonitorFacts& m) { m.mode->frequency = 1; }), plain},
      {"150 % scaling", with([](MonitorFacts& m) { m.dpi = 144; }), want([](ScreenInfo& s) { s.scale = 1.5f; })},
      {"DPI 0", with([](MonitorFacts& m) { m.dpi = 0; }), plain},
      {"no display mode: the monitor rectangle", with([](MonitorFacts& m) {
         m.mode.reset();
         m.monitor = {-1280, -100, 0, 924};
       }),
       want([](ScreenInfo& s) { s.x = -1280, s.y = -100, s.width = 1280, s.height = 1024; })},
      {"empty display mode", with([](MonitorFacts& m) {
         m.mode->width = 0;
         m.monitor = {10, 10, 5, 5};
       }),
       want([](ScreenInfo& s) { s.x = 10, s.y = 10, s.width = 0, s.height = 0; })},
      {"no description: the device name", with([](MonitorFacts& m) { m.device_string.clear(); }),
       want([](ScreenInfo& s) { s.name = "\\\\.\\DISPLAY1"; })},
      {"not primary", with([](MonitorFacts& m) { m.primary = false; }), want([](ScreenInfo& s) { s.primary = false; })},
  };
  for (const Case& c : cases) {
    ScreenIdStore store(nowhere);
    const auto got = build_screens({c.m}, {}, store);
    ASSERT_EQ(got.size(), 1u) << c.what;
    ScreenInfo w = c.want;
    w.id = got[0].id;
    EXPECT_EQ(got[0], w) << c.what;
  }
}

TEST_F(WinScreenIdStore, NamesAndKeys) {
  const fs::path nowhere = file;
  MonitorFacts with_id;
  with_id.device = "\\\\.\\DISPLAY1";
  with_id.device_id = "MON\\DEL1";
  with_id.device_string = "Generic PnP Monitor";
  with_id.primary = true;
  MonitorFacts unreadable_device;  // the monitor of the display device could not be read
  unreadable_device.device = "\\\\.\\DISPLAY2";
  unreadable_device.monitor = {1920, 0, 3840, 1080};
  MonitorFacts empty_id = unreadable_device;  // read, but without a device id
  empty_id.device = "\\\\.\\DISPLAY3";
  empty_id.device_string = "Wide Monitor";
  empty_id.monitor = {3840, 0, 5760, 1080};
  const std::map<std::string, std::string> friendly{{"\\\\.\\DISPLAY1", "DELL U2720Q"}, {"\\\\.\\DISPLAY2", "LG HDR 4K"}};
  ScreenIdStore store(nowhere);
  const auto got = build_screens({empty_id, unreadable_device, with_id}, friendly, store);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "DELL U2720Q");
  EXPECT_EQ(got[1].name, "LG HDR 4K");
  EXPECT_EQ(got[2].name, "Wide Monitor");
  EXPECT_EQ(store.keys(), (Keys{"MON\\DEL1", "\\\\.\\DISPLAY2", "\\\\.\\DISPLAY3"}));
  // A monitor with nothing to know it by is left out rather than given a new id at every listing.
  MonitorFacts nameless;
  nameless.monitor = {0, 0, 10, 10};
  EXPECT_TRUE(build_screens({nameless}, {}, store).empty());
  EXPECT_EQ(store.keys().size(), 3u);
}

TEST_F(WinScreenIdStore, SortedPrimaryFirstThenByPositionThenByKey) {
  const fs::path nowhere = file;
  const auto m = [](std::string id, std::int32_t x, std::int32_t y, bool primary) {
    MonitorFacts f;
    f.device = "d";
    f.device_id = std::move(id);
    f.mode = MonitorFacts::Mode{x, y, 100, 100, 60};
    f.primary = primary;
    return f;
  };
  ScreenIdStore store(nowhere);
  const auto got = build_screens({m("K2", 0, 0, false), m("K1", 0, 0, false), m("P", 500, 0, true), m("A", -100, 50, false),
                                  m("B", -100, -50, false), m("K", 0, 0, false)},
                                 {}, store);
  std::vector<std::string> order;
  for (const auto& s : got) order.push_back(std::to_string(s.x) + "," + std::to_string(s.y));
  EXPECT_EQ(order, (std::vector<std::string>{"500,0", "-100,-50", "-100,50", "0,0", "0,0", "0,0"}));
  // At the same place, by key: a key that is a prefix of another comes first.
  EXPECT_EQ(store.keys(), (Keys{"P", "B", "A", "K", "K1", "K2"}));
}

TEST_F(WinScreenIdStore, TheWorkAreaInTheScreensPixels) {
  ScreenInfo s;
  s.x = -1920;
  s.y = 0;
  s.width = 1920;
  s.height = 1080;
  using R = MonitorFacts::Rect;
  // Task bar at the bottom.
  EXPECT_EQ(work_area_in_screen(s, R{-1920, 0, 0, 1080}, R{-1920, 0, 0, 1040}), (ScreenRect{-1920, 0, 1920, 1040}));
  // Task bar on the left of a monitor whose rectangle is in scaled pixels (1920 shown as 1536).
  EXPECT_EQ(work_area_in_screen(s, R{0, 0, 1536, 864}, R{48, 0, 1536, 864}), (ScreenRect{-1860, 0, 1860, 1080}));
  // A work area reaching past the monitor is cut at its edges.
  EXPECT_EQ(work_area_in_screen(s, R{0, 0, 1920, 1080}, R{-50, -50, 2000, 2000}), (ScreenRect{-1920, 0, 1920, 1080}));
  EXPECT_EQ(work_area_in_screen(s, R{0, 0, 0, 1080}, R{0, 0, 10, 10}), std::nullopt);
  EXPECT_EQ(work_area_in_screen(s, R{0, 0, 1920, 1080}, R{10, 0, 10, 1080}), std::nullopt);
  EXPECT_EQ(work_area_in_screen(s, R{0, 0, 1920, 1080}, R{3000, 0, 4000, 1080}), std::nullopt);  // outside: cut to nothing
}

}  // namespace
}  // namespace cv::platform::win
