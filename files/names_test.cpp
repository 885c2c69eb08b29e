#include "files/names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "base/temp_dir_for_test.hpp"
#include "files/case_table.hpp"
#include "files/host_files_for_test.hpp"

namespace cv::files {
namespace {

using K = SanitizeError::Kind;

std::string rep(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Names, ReservedDeviceNames) {
  for (const char* yes : {"con.txt", "Con .log", "LPT1", "com\xC2\xB2", "nul.tar.gz", "COM0", "conin$", "CONOUT$.x",
                          "con\xC4\xB1n$" /* dotless i upper-cases to I */}) {
    EXPECT_TRUE(is_reserved_device_name(yes)) << yes;
  }
  for (const char* no : {"CONSOLE", "COM10", "LPT", "aux_", "", ".con", "COM\xC2\xB4"}) {
    EXPECT_FALSE(is_reserved_device_name(no)) << no;
  }
}

TEST(Names, SanitizeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a:b?.txt", "a_b_.txt"},   {"Bericht. ", "Bericht__"}, {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},    {"...", "___"},             {"", "_"},
      {".", "_"},                 {"..", "_"},                {"a\xE2\x80\xAE" "b", "a_b"},
      {"x\x7Fy\"z", "x_y_z"},     {"CON.txt", "_CON.txt"},    {"\xC3\xA4rger.txt", "\xC3\xA4rger.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_file_name(in), out) << in;
  EXPECT_EQ(sanitize_file_name(rep("x", 300)), rep("x", 255));
  // A cut that ends on a dot: the underscore still fits.
  EXPECT_EQ(sanitize_file_name(rep("x", 254) + ". y"), rep("x", 254));
  EXPECT_EQ(sanitize_file_name(rep("x", 253) + ".. y"), rep("x", 253) + "._");
  // Characters outside the BMP count twice and are never split.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(sanitize_file_name(rep(emoji, 200)), rep(emoji, 127));
}

TEST(Names, JoinRelativePathTable) {
  struct Case {
    std::string rel;
    std::optional<K> refusal;
    std::string shown = {};
  };
  const std::vector<Case> cases = {
      {"Ordner/datei.txt", std::nullopt},
      {"a/b.txt", std::nullopt},
      {".bashrc", std::nullopt},
      {"a..b/c", std::nullopt},
      {"\xC3\xA4rger.txt", std::nullopt},
      {"Fotos/Urlaub 2026/IMG_0001.jpg", std::nullopt},
      {"", K::Empty, "leerer Pfad"},
      {std::string("a\0b", 3), K::Nul, "NUL-Zeichen im Pfad"},
      {"/etc/passwd", K::Absolute, "absoluter Pfad"},
      {"\\\\server\\x", K::Absolute},
      {"C:x", K::Absolute},
      {"\\x", K::Absolute},
      {"a/b ", K::TrailingDotOrSpace},
      {"Fotos", std::nullopt},
      {"c:/x", K::Absolute},
      {"a/../b", K::DotComponent, "Pfad enthält '..' oder '.'"},
      {"../x", K::DotComponent},
      {"a/./b", K::DotComponent},
      {"a//b", K::EmptyComponent, "leere Pfadkomponente"},
      {"a/", K::EmptyComponent},
      {"a\\b", K::ForbiddenChar, "unzulässiges Zeichen '\\\\'"},
      {"a/b:stream", K::ForbiddenChar, "unzulässiges Zeichen ':'"},
      {"a\tb", K::ForbiddenChar, "unzulässiges Zeichen '\\t'"},
      {"a/\x7F", K::ForbiddenChar, "unzulässiges Zeichen '\\u{7f}'"},
      {"a\xE2\x80\xAE" "b", K::ForbiddenChar, "unzulässiges Zeichen '\\u{202e}'"},
      {"a/b\x01", K::ForbiddenChar, "unzulässiges Zeichen '\\u{1}'"},
      {"name.", K::TrailingDotOrSpace, "Name endet auf Punkt oder Leerzeichen"},
      {"ordner /x", K::TrailingDotOrSpace},
      {"x/LPT1.txt", K::Reserved, "reservierter Windows-Name: LPT1.txt"},
      {rep("x", 256), K::TooLong, "Pfadkomponente zu lang"},
      {rep("\xF0\x9F\x98\x80", 128), K::TooLong},
  };
  for (const auto& c : cases) {
    auto r = join_relative_path("root", c.rel);
    if (!c.refusal) {
      ASSERT_TRUE(r.has_value()) << c.rel << " " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.rel;
    EXPECT_EQ(r.error().kind, *c.refusal) << c.rel;
    if (!c.shown.empty()) {
      EXPECT_EQ(r.error().display(), c.shown) << c.rel;
    }
  }
  EXPECT_EQ(*join_relative_path("root", "Ordner/datei.txt"), std::filesystem::path("root") / "Ordner" / "datei.txt");
  EXPECT_TRUE(join_relative_path("root", rep("x", 255)).has_value());
  EXPECT_TRUE(join_relative_path("root", rep("\xF0\x9F\x98\x80", 127) + "x").has_value());
}

// Every name the sender produces, and every numbered name, passes the receiver's rule.
TEST(Names, ProducedNamesPassTheRule) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "Z", ".", " ", ":", "\\", "\x01", "\xE2\x80\xAE", "\xC3\xA4", "\xF0\x9F\x98\x80",
                                           "con", "CON", "lpt1", "\xC4\xB1", "ext", "?"};
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    const int len = std::uniform_int_distribution<int>(0, round % 3 == 0 ? 400 : 12)(rng);
    for (int i = 0; i < len; ++i) name += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    const std::string safe = sanitize_file_name(name);
    ASSERT_TRUE(check_relative_path(safe).has_value()) << name << " -> " << safe;
    const std::string part = path_to_utf8(part_file_name(safe));
    ASSERT_TRUE(check_relative_path(part).has_value()) << safe << " -> " << part;
    ASSERT_TRUE(part.ends_with(".part")) << part;
    for (std::uint64_t n : {1ULL, 12ULL, 18446744073709551615ULL}) {
      const std::string numbered = numbered_name(safe, n);
      auto ok = check_relative_path(numbered);
      ASSERT_TRUE(ok.has_value()) << safe << " -> " << numbered << ": " << ok.error().display();
    }
  }
}

TEST(Names, NumberedNames) {
  EXPECT_EQ(numbered_name("photo.jpg", 2), "photo (2).jpg");
  EXPECT_EQ(numbered_name("README", 1), "README (1)");
  EXPECT_EQ(numbered_name(".profile", 1), ".profile (1)");
  const std::string longest = rep("s", 251) + ".txt";
  const std::string n = numbered_name(longest, 1);
  EXPECT_EQ(n, rep("s", 247) + " (1).txt");
  EXPECT_EQ(utf16_units(utf8_to_u32(n)), 255u);
}

TEST(Names, PartFileNames) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf.part"},
      {rep("n", 250), rep("n", 250) + ".part"},
      // Longer names give way to the suffix, by whole characters.
      {rep("n", 251), rep("n", 250) + ".part"},
      {rep("x", 251) + ".txt", rep("x", 250) + ".part"},
      {rep(emoji, 127) + "x", rep(emoji, 125) + ".part"},
      // The cut must not leave a device name in front of the suffix.
      {"CON" + rep(" ", 251) + "x", "_CON" + rep(" ", 246) + ".part"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(part_file_name(std::filesystem::path("root") / path_from_utf8(in)), std::filesystem::path("root") / path_from_utf8(out)) << in;
  }
}

struct Folder : ::testing::Test {
  cv::test::TempDir tmp;
  std::shared_ptr<platform::FileAccess> fa = host_file_access();
  void write(const std::filesystem::path& p, std::size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  }
};

TEST_F(Folder, ResumeOffset) {
  corvane::v1::FileEntry e;
  e.set_rel_path("big.bin");
  e.set_size(5'000'000);
  EXPECT_EQ(resume_offset(tmp.path(), e), 0u);
  write(tmp.path() / "big.bin.part", 1'000'000);
  EXPECT_EQ(resume_offset(tmp.path(), e), 786'432u);
  write(tmp.path() / "big.bin.part", 200'000);
  EXPECT_EQ(resume_offset(tmp.path(), e), 0u);
  e.set_size(600'000);
  write(tmp.path() / "big.bin.part", 700'000);
  EXPECT_EQ(resume_offset(tmp.path(), e), 524'288u);
  e.set_rel_path("../big.bin");
  EXPECT_EQ(resume_offset(tmp.path(), e), 0u);
}

TEST_F(Folder, UniqueTargetNameSkipsTakenNamesAndFolders) {
  write(tmp.path() / "photo.jpg", 1);
  write(tmp.path() / "photo (1).jpg", 1);
  write(tmp.path() / "a.part", 3);
  auto got = unique_target_name(*fa, tmp.path() / "a.part", tmp.path() / "photo.jpg");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, tmp.path() / "photo (2).jpg");
  EXPECT_EQ(std::filesystem::file_size(*got), 3u);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "a.part"));
  std::filesystem::create_directory(tmp.path() / "doc.txt");
  write(tmp.path() / "b.part", 1);
  EXPECT_EQ(*unique_target_name(*fa, tmp.path() / "b.part", tmp.path() / "doc.txt"), tmp.path() / "doc (1).txt");
#ifndef _WIN32
  // A link where the name is wanted is never followed.
  std::filesystem::create_symlink("/tmp/elsewhere-never", tmp.path() / "l.txt");
  write(tmp.path() / "c.part", 1);
  EXPECT_EQ(*unique_target_name(*fa, tmp.path() / "c.part", tmp.path() / "l.txt"), tmp.path() / "l (1).txt");
#endif
}

TEST(Names, ReceiveFolder) {
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(receive_folder(env({{"USERPROFILE", "/u"}, {"HOME", "/h"}})), std::filesystem::path("/u/Downloads/Corvane"));
  EXPECT_EQ(receive_folder(env({{"HOME", "/h"}})), std::filesystem::path("/h/Downloads/Corvane"));
  EXPECT_EQ(receive_folder(env({{"USERPROFILE", ""}, {"HOME", "/h"}})), std::filesystem::temp_directory_path() / "Corvane");
}

TEST(CaseTable, FullMappings) {
  EXPECT_EQ(to_upper_full(U"stra\u00DFe"), U"STRASSE");
  EXPECT_EQ(to_upper_full(U"\uFB03"), U"FFI");
  EXPECT_EQ(to_lower_full(U"\u0130"), U"i\u0307");
  EXPECT_EQ(to_lower_full(U"B\u00C9RICHT"), U"b\u00E9richt");
}

}  // namespace
}  // namespace cv::files
