#include "config/config_file.hpp"

#include "base/kept_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "config/test_support.hpp"
#include "config/toml_form.hpp"
#include "cv_config_test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace cv::config {
namespace {
namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using cv::test::TempDir;

// 2026-12-16 18:49:08 UTC
ManualClock fixed_clock() { return ManualClock(std::chrono::system_clock::time_point{std::chrono::seconds(1797446948)}); }

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto r = load_config(dir / "config.toml");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, default_config());
  EXPECT_TRUE(entries(dir.path()).empty());
  auto lr = load_config_or_defaults(dir / "config.toml", fixed_clock());
  EXPECT_FALSE(lr.error);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ConfigFile, SchemaVersionsThatAreNotNewerReadAsSchemaOne) {
  for (const char* head : {"", "schema_version = 0\n", "schema_version = -3\n", "schema_version = 4294967296\n",
                           "schema_version = \"2\"\n", "schema_version = 1\n"}) {
    TempDir dir;
    spit(dir / "config.toml", std::string(head) + "[general]\nlanguage = \"de\"\n");
    auto r = load_config(dir / "config.toml");
    ASSERT_TRUE(r) << head << r.error().display();
    EXPECT_EQ(r->schema_version, 1u);
    EXPECT_EQ(r->general.language, "de");
  }
}

TEST(ConfigFile, SaveWritesTheDocumentedTextCreatesTheFolderAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto file = dir / "gone/deeper/config.toml";
  ASSERT_TRUE(write_config_file(default_config(), file));
  EXPECT_EQ(slurp(file), slurp(std::string(CV_CONFIG_TESTDATA) + "/config.toml"));
  EXPECT_EQ(entries(file.parent_path()), std::vector<fs::path>{"config.toml"});
  auto back = load_config(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, default_config());
}

TEST(ConfigFile, FailedSaveIsReportedAndKeepsTheOldFile) {
  TempDir dir;
  const auto file = dir / "config.toml";
  Config c;
  c.general.language = "de";
  ASSERT_TRUE(write_config_file(c, file));
  const std::string before = slurp(file);

  Config too_big;
  too_big.layout.revision = std::numeric_limits<std::uint64_t>::max();
  auto r = write_config_file(too_big, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
  EXPECT_EQ(slurp(file), before);

  // The parent "folder" is a file: the folder cannot be made.
  spit(dir / "blocker", "x");
  auto io = write_config_file(c, dir / "blocker/config.toml");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(io.error().display().rfind("io: ", 0), 0u);

  // The target is a non-empty folder: the rename fails.
  fs::create_directories(dir / "occupied/config.toml/inside");
  auto ren = write_config_file(c, dir / "occupied/config.toml");
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error().kind, ConfigError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(dir / "occupied/config.toml/inside"));
}

// toml++ 3.3.0 has undefined behaviour for some characters outside a string (U+00A1..U+0499,
// U+2C5E..U+3057, U+FB26..U+FEFE; found by fuzzing). The reader refuses every character beyond
// ASCII outside a string or comment before the library sees the text, and the file is kept
// like any other unreadable one.
TEST(ConfigFile, ALetterBeyondAsciiOutsideAStringIsASyntaxError) {
  TempDir dir;
  const auto file = dir / "config.toml";
  for (const std::string text : {"schrsion\xC2\xBD 2\n", "schrsion\xD1\xBD 5\n", "[device]\nname = \"PC\" \xCF\x80\n",
                                 "port \xE3\x80\x81 1\n", "port \xEF\xBB\xBE 1\n", "a\xCE\xA9 = 1\n"}) {
    spit(file, text);
    auto r = load_config(file);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse) << text;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
  const auto kept = load_config_or_defaults(file, fixed_clock());
  EXPECT_EQ(kept.config, default_config());
  ASSERT_TRUE(kept.kept_as);
  EXPECT_EQ(slurp(*kept.kept_as), "a\xCE\xA9 = 1\n");
  // Refused by our own screen, wherever the letter stands, with its place.
  spit(file, "port = 1\nschrsion\xC2\xBD 2\n");
  EXPECT_EQ(load_config(file).error().display(),
            "parse: a character beyond ASCII outside a string or comment at line 2 column 9");
}

TEST(ConfigFile, ErrorTexts) {
  EXPECT_EQ(ConfigError::too_new(2).display(), "config was written by a newer version (schema 2, supported 1)");
  EXPECT_EQ(ConfigError::parse("x").display(), "parse: x");
  EXPECT_EQ(ConfigError::io(std::make_error_code(std::errc::permission_denied), "denied").display(), "io: denied");
}

// Every file that cannot be used is kept under a name that says so; the defaults and the first
// save cannot destroy it.
TEST(ConfigFile, UnusableFilesAreMovedAsideNeverLost) {
  struct Case {
    std::string bytes;
    std::string error;  // ConfigError text; a prefix when it ends in '*'
    const char* tag;
  };
  const Case cases[] = {
      {"schema_version = 2\n[general]\nautostart = 7\n",
       "config was written by a newer version (schema 2, supported 1)", "newer"},
      {"schema_version = 4294967295\n", "config was written by a newer version (schema 4294967295, supported 1)",
       "newer"},
      {"[general]\nautostart = 1\n", "parse: invalid type: integer `1`, expected a boolean\nin `general.autostart`\n",
       "bad"},
      {"[network]\nport = \"80\"\n", "parse: invalid type: string \"80\", expected u16\nin `network.port`\n", "bad"},
      {"general = 5\n", "parse: invalid type: integer `5`, expected struct GeneralConfig\nin `general`\n", "bad"},
      {"[[layout.placement]]\ndevice_id = \"a\"\nscreen_id = 0\nx = 1\n",
       "parse: missing field `y`\nin `layout.placement.y`\n", "bad"},
      {"[hotkeys]\nmic_mute = 3\n", "parse: invalid type: integer `3`, expected a string\nin `hotkeys.mic_mute`\n",
       "bad"},
      {"[general\nautostart = true\n", "parse: *", "bad"},
      {"[general]\nautostart = true\nautostart = false\n", "parse: *", "bad"},
      {"[general\nautostart = \"\xff\xfe\"\n", "parse: *", "bad"},
      {"# " + std::string(kMaxConfigFileBytes, 'x') + "\n", "io: larger than 4 MiB, more than this agent ever writes",
       "bad"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const auto file = dir / "config.toml";
    spit(file, k.bytes);
    auto lr = load_config_or_defaults(file, fixed_clock());
    ASSERT_TRUE(lr.error) << k.bytes;
    const std::string text = lr.error->display();
    if (k.error.back() == '*')
      EXPECT_EQ(text.rfind(k.error.substr(0, k.error.size() - 1), 0), 0u) << text;
    else
      EXPECT_EQ(text, k.error);
    EXPECT_EQ(lr.config, default_config());
    ASSERT_TRUE(lr.kept_as) << k.bytes;
    EXPECT_EQ(lr.kept_as->filename(), fs::path(std::string("config.toml.") + k.tag + "-20261216T184908Z"));
    EXPECT_EQ(slurp(*lr.kept_as), k.bytes);
    EXPECT_NE(lr.warning_text().find(lr.kept_as->filename().string()), std::string::npos);

    // The engine's first save writes the defaults; the kept file stays as it was.
    ASSERT_TRUE(write_config_file(lr.config, file));
    EXPECT_EQ(slurp(*lr.kept_as), k.bytes);
  }
}

// Bytes of a code page cost only the setting, list entry or hotkey they stand in, each named;
// a comment costs nothing. The file is written back with the rest and the original kept.
TEST(ConfigFile, BytesThatAreNotUtf8CostOnlyWhereTheyStand) {
  TempDir dir;
  const auto file = dir / "config.toml";
  const std::string text =
      "# alt \xe4\nschema_version = 1\n[device]\nname = \"B\xfcro\" # \xe4\ninput_source = false\n"
      "[general]\nlanguage = \"de\"\n[network]\nport = 50000\nmanual_hosts = [\"a\", \"b\xe4\", \"c\"]\n"
      "[hotkeys]\n\"m\xe4\" = \"Ctrl+M\"\njump_other = \"Ctrl+Alt+J\"\n"
      "[[layout.placement]]\ndevice_id = \"d\xe4\"\nscreen_id = 1\nx = 0\ny = 0\n"
      "[[layout.placement]]\ndevice_id = \"e\"\nscreen_id = 2\nx = 5\ny = 6\n";
  spit(file, text);
  auto lr = load_config_or_defaults(file, fixed_clock(), true);
  ASSERT_FALSE(lr.error) << lr.error->display();
  const Config& c = lr.config;
  EXPECT_EQ(c.device.name, "");
  EXPECT_FALSE(c.device.input_source);
  EXPECT_EQ(c.general.language, "de");
  EXPECT_EQ(c.network.port, 50000);
  EXPECT_EQ(c.network.manual_hosts, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(c.hotkeys.size(), 1u);
  EXPECT_EQ(c.hotkeys.at("jump_other"), "Ctrl+Alt+J");
  ASSERT_EQ(c.layout.placement.size(), 1u);
  EXPECT_EQ(c.layout.placement[0].device_id, "e");
  std::vector<std::string> named;
  for (const auto& cut : lr.cuts) named.push_back(cut.setting);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"device.name", "hotkeys.m\xEF\xBF\xBD", "layout.placement", "network.manual_hosts"}));
  ASSERT_TRUE(lr.cut_kept_as);
  EXPECT_EQ(lr.cut_kept_as->filename(), "config.toml.bad-20261216T184908Z");
  EXPECT_EQ(slurp(*lr.cut_kept_as), text);
  auto again = load_config_or_defaults(file, fixed_clock(), true);
  EXPECT_TRUE(again.cuts.empty());
  EXPECT_EQ(again.config, c);

  // A comment alone holds nothing to lose: the file is read as it is and stays.
  TempDir other;
  const std::string comment = "# Einstellungen f\xfcr B\xfcro\n[general]\nlanguage = \"de\"\n";
  spit(other / "config.toml", comment);
  auto plain = load_config_or_defaults(other / "config.toml", fixed_clock(), true);
  EXPECT_FALSE(plain.error);
  EXPECT_TRUE(plain.cuts.empty());
  EXPECT_EQ(plain.config.general.language, "de");
  EXPECT_EQ(slurp(other / "config.toml"), comment);
}

// A device name written by hand keeps its text without its control characters, as a peer's
// name in peers.toml does.
TEST(ConfigFile, AHandWrittenDeviceNameLosesOnlyItsControlCharacters) {
  TempDir dir;
  spit(dir / "config.toml", "[device]\nname = \"B\\tPC\\u0007\"\n");
  std::vector<BoundCut> cuts;
  auto c = load_config(dir / "config.toml", &cuts);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device.name, "BPC");
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].why, BoundCut::Why::Controls);
}

// The cut record takes the file's place only when it is written whole: otherwise nothing moves,
// the next start reads the file again, and the first save that can write keeps it aside.
TEST(ConfigFile, AWriteBackThatFailsMovesNothing) {
  TempDir dir;
  const auto file = dir / "config.toml";
  const std::string text = "[device]\nname = \"" + std::string(1000, 'n') + "\"\n";
  spit(file, text);
  fs::create_directories(dir / "config.tmp" / "blocker");
  for (int start = 0; start < 2; ++start) {
    auto lr = load_config_or_defaults(file, fixed_clock(), true);
    ASSERT_FALSE(lr.error);
    EXPECT_FALSE(lr.cuts.empty());
    EXPECT_TRUE(lr.write_back_failed);
    EXPECT_FALSE(lr.cut_kept_as);
    EXPECT_EQ(slurp(file), text);
    EXPECT_EQ(entries(dir.path()), (std::vector<fs::path>{"config.tmp", "config.toml"}));
  }
  fs::remove_all(dir / "config.tmp");
  auto lr = load_config_or_defaults(file, fixed_clock(), false);
  ASSERT_TRUE(write_config_file(lr.config, file));
  EXPECT_EQ(slurp(dir / "config.toml.bad-20261216T184908Z"), text);
}

// However often a start meets an unusable file, the copies it keeps stay few.
TEST(ConfigFile, KeptCopiesStayBounded) {
  TempDir dir;
  const auto file = dir / "config.toml";
  for (int i = 0; i < 30; ++i) {
    spit(file, "general = " + std::to_string(i) + "\n");
    auto lr = load_config_or_defaults(file, fixed_clock());
    ASSERT_TRUE(lr.kept_as) << i;
    EXPECT_EQ(slurp(*lr.kept_as), "general = " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(entries(dir.path()).size(), kKeptCopies);
}

TEST(ConfigFile, SecondFailureInTheSameSecondGetsItsOwnName) {
  TempDir dir;
  const auto file = dir / "config.toml";
  const auto clock = fixed_clock();
  spit(file, "general = 1\n");
  auto first = load_config_or_defaults(file, clock);
  spit(file, "general = 2\n");
  auto second = load_config_or_defaults(file, clock);
  ASSERT_TRUE(first.kept_as && second.kept_as);
  EXPECT_NE(*first.kept_as, *second.kept_as);
  EXPECT_EQ(slurp(*first.kept_as), "general = 1\n");
  EXPECT_EQ(slurp(*second.kept_as), "general = 2\n");
}

TEST(ConfigFile, AFolderInPlaceOfTheFileIsAnIoErrorAndKept) {
  TempDir dir;
  fs::create_directories(dir / "config.toml/sub");
  auto r = load_config(dir / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
  auto lr = load_config_or_defaults(dir / "config.toml", fixed_clock());
  ASSERT_TRUE(lr.kept_as);
  EXPECT_TRUE(fs::is_directory(*lr.kept_as / "sub"));
}

}  // namespace
}  // namespace cv::config
