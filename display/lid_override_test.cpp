#include "display/lid_override.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::display {
namespace {

constexpr Guid kBalanced{0x381B4222, 0xF694, 0x41F0, {0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E}};
constexpr Guid kSaver{0xA1841308, 0x3541, 0x4FAB, {0xBC, 0x81, 0xF7, 0x15, 0x56, 0xF2, 0x0B, 0x4A}};

// A scheme store with the user's values; failures can be switched on per call.
class Schemes final : public PowerSchemes {
public:
  std::map<std::pair<std::uint32_t, bool>, std::uint32_t> values;  // (data1, ac) -> value
  Guid active = kBalanced;
  bool fail_active = false;
  int applied = 0;
  int calls = 0;
  std::expected<Guid, platform::PlatformError> active_scheme() override {
    ++calls;
    if (fail_active) return std::unexpected(platform::PlatformError::os(5, "PowerGetActiveScheme failed"));
    return active;
  }
  std::expected<void, platform::PlatformError> set_active_scheme(const Guid&) override {
    ++calls;
    ++applied;
    return {};
  }
  std::expected<std::uint32_t, platform::PlatformError> read_lid(const Guid& g, bool ac) override {
    ++calls;
    return values[{g.data1, ac}];
  }
  std::expected<void, platform::PlatformError> write_lid(const Guid& g, bool ac, std::uint32_t v) override {
    ++calls;
    values[{g.data1, ac}] = v;
    return {};
  }
  std::uint32_t ac(const Guid& g) { return values[{g.data1, true}]; }
  std::uint32_t dc(const Guid& g) { return values[{g.data1, false}]; }
};

TEST(LidBackup, WrittenForm) {
  const auto text = lid_backup_text({kBalanced, 1, 1});
  EXPECT_EQ(text, "{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":1,\"dc\":1}\n");
  EXPECT_EQ(text.size(), 66u);
  EXPECT_EQ(parse_lid_backup(text), (LidBackup{kBalanced, 1, 1}));
}

TEST(LidBackup, LenientReader) {
  const std::vector<std::pair<std::string, std::optional<LidBackup>>> rows = {
      {"{ \"dc\" : 2,\n \"ac\": 3, \"scheme\": \"381b4222f69441f09685ff5bb260df2e\" }", LidBackup{kBalanced, 3, 2}},
      {"{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":4294967295,\"dc\":0}",
       LidBackup{kBalanced, 0xFFFFFFFF, 0}},
      {"{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":4294967296,\"dc\":0}", std::nullopt},
      {"{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":-1,\"dc\":0}", std::nullopt},
      {"{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":1.5,\"dc\":0}", std::nullopt},
      {"{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2}\",\"ac\":1,\"dc\":0}", std::nullopt},
      {"{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2G}\",\"ac\":1,\"dc\":0}", std::nullopt},
      {"{\"scheme\":\"{381B4222-F694-41F0-9685-FF5BB260DF2E}\",\"ac\":1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_lid_backup(text), want) << text;
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "b.json", "{\"scheme\":\"\xff\",\"ac\":1,\"dc\":1}"));
  EXPECT_FALSE(read_lid_backup(dir / "b.json"));
}

TEST(LidBackup, Location) {
  EXPECT_EQ(lid_backup_path(std::string("L"), "T").generic_string(), "L/velmora/Corvane/lid-backup.json");
  EXPECT_EQ(lid_backup_path(std::nullopt, "T").generic_string(), "T/velmora/Corvane/lid-backup.json");
}

struct LidFixture {
  test::TempDir dir;
  Schemes s;
  std::filesystem::path backup = dir / "velmora" / "Corvane" / "lid-backup.json";
  LidFixture() {
    s.values[{kBalanced.data1, true}] = 1;
    s.values[{kBalanced.data1, false}] = 2;
  }
};

TEST(LidOverride, OnTwiceThenOff) {
  LidFixture f;
  ASSERT_TRUE(set_lid_action(f.s, f.backup, true));
  ASSERT_TRUE(set_lid_action(f.s, f.backup, true));
  EXPECT_EQ(f.s.ac(kBalanced), 0u);
  EXPECT_EQ(read_lid_backup(f.backup), (LidBackup{kBalanced, 1, 2})) << "the second switch-on keeps the first backup";
  ASSERT_TRUE(set_lid_action(f.s, f.backup, false));
  EXPECT_EQ(f.s.ac(kBalanced), 1u);
  EXPECT_EQ(f.s.dc(kBalanced), 2u);
  EXPECT_FALSE(std::filesystem::exists(f.backup));
  const int before = f.s.calls;
  ASSERT_TRUE(set_lid_action(f.s, f.backup, false));
  EXPECT_EQ(f.s.calls, before) << "off without a backup calls nothing";
}

TEST(LidOverride, BackupOfAnotherSchemeGoesBackFirst) {
  LidFixture f;
  ASSERT_TRUE(write_file_atomic(f.backup, lid_backup_text({kSaver, 3, 3})));
  ASSERT_TRUE(set_lid_action(f.s, f.backup, true));
  EXPECT_EQ(f.s.ac(kSaver), 3u);
  EXPECT_EQ(read_lid_backup(f.backup), (LidBackup{kBalanced, 1, 2}));
}

TEST(LidOverride, UnreadableBackupIsSetAsideAndTheUsersValuesKept) {
  LidFixture f;
  ASSERT_TRUE(write_file_atomic(f.backup, "garbage"));
  ASSERT_TRUE(set_lid_action(f.s, f.backup, true));
  EXPECT_EQ(f.s.ac(kBalanced), 0u);
  EXPECT_EQ(read_file(f.dir / "velmora" / "Corvane" / "lid-backup.json.unreadable").value_or(""), "garbage");
  ASSERT_TRUE(set_lid_action(f.s, f.backup, false));
  EXPECT_EQ(f.s.ac(kBalanced), 1u) << "the user's action comes back";
  EXPECT_EQ(f.s.dc(kBalanced), 2u);
}

TEST(LidOverride, RestoreWithoutActiveSchemeKeepsTheBackup) {
  LidFixture f;
  ASSERT_TRUE(set_lid_action(f.s, f.backup, true));
  f.s.fail_active = true;
  auto r = restore_lid_action_from_backup(f.s, f.backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "os error 0x5: PowerGetActiveScheme failed");
  EXPECT_TRUE(std::filesystem::exists(f.backup)) << "a later switch-off or start tries again";
  f.s.fail_active = false;
  ASSERT_TRUE(restore_lid_action_from_backup(f.s, f.backup));
  EXPECT_FALSE(std::filesystem::exists(f.backup));
  EXPECT_EQ(f.s.ac(kBalanced), 1u);
}

// What an unreadable backup holds may be the user's own lid action: it is set aside, not
// deleted, also when it is larger than any backup the agent writes.
TEST(LidOverride, UnreadableBackupOnOffIsSetAside) {
  const std::string oversized = lid_backup_text({kSaver, 3, 3}) + std::string(kMaxLidBackupBytes, ' ');
  for (const std::string& text : {std::string("{\"scheme\":1}"), oversized}) {
    LidFixture f;
    ASSERT_TRUE(write_file_atomic(f.backup, text));
    ASSERT_TRUE(set_lid_action(f.s, f.backup, false));
    EXPECT_FALSE(std::filesystem::exists(f.backup));
    EXPECT_EQ(read_file(f.dir / "velmora" / "Corvane" / "lid-backup.json.unreadable").value_or(""), text);
    EXPECT_EQ(f.s.calls, 0);
  }
}

}  // namespace
}  // namespace cv::display
