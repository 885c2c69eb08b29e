// The ZIP writer's bytes judged by outside readers: Python's zipfile for every header field
// and zipinfo's verbose dump, and the two size limits.
#include "updates/zip_writer.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::updates {
namespace {

std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);  // the check value of CRC-32/ISO-HDLC
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // Continued in pieces of every length, as in one go.
  const std::string text(1000, 'x');
  EXPECT_EQ(crc32(text.substr(13), crc32(text.substr(0, 13))), crc32(text));
}

std::string write_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  ZipWriter zip([&out](std::string_view b) -> std::expected<void, std::string> {
    out += b;
    return {};
  });
  for (const auto& [name, data] : entries) EXPECT_TRUE(zip.write_entry(name, data));
  EXPECT_TRUE(zip.finish());
  return out;
}

TEST(ZipWriter, PythonsZipfileReadsEveryFieldAsWritten) {
  test::TempDir t;
  const auto path = t / "a.zip";
  std::ofstream(path, std::ios::binary) << write_archive(
      {{"system-info.txt", "Corvane 1.4.2\n"}, {"logs/Grüße.log", "ü\n"}, {"empty", ""}, {"logs/日本.log", std::string(70000, 'z')}});
  // Per entry: name, version made by, version needed, flags, method, date and time, CRC check.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.create_system, i.create_version, i.extract_version, hex(i.flag_bits), i.compress_type,\n"
      "          i.date_time, i.file_size, i.compress_size, i.external_attr, i.extra, i.comment, len(z.read(i)))\n";
  std::ofstream(t / "check.py") << script;
  EXPECT_EQ(test::output_of("python3 " + shell_quoted(t / "check.py") + " " + shell_quoted(path)),
            "system-info.txt 0 20 20 0x800 0 (1980, 1, 1, 0, 0, 0) 14 14 0 b'' b'' 14\n"
            "logs/Grüße.log 0 20 20 0x800 0 (1980, 1, 1, 0, 0, 0) 3 3 0 b'' b'' 3\n"
            "empty 0 20 20 0x800 0 (1980, 1, 1, 0, 0, 0) 0 0 0 b'' b'' 0\n"
            "logs/日本.log 0 20 20 0x800 0 (1980, 1, 1, 0, 0, 0) 70000 70000 0 b'' b'' 70000\n");
  // zipinfo's dump of the headers says the same (white space runs taken as one blank).
  std::string dump;
  for (char c : test::output_of("LC_ALL=C.UTF-8 zipinfo -v " + shell_quoted(path) + " 2>&1")) {
    if (c == ' ' && !dump.empty() && dump.back() == ' ') continue;
    dump += c;
  }
  auto count = [&dump](std::string_view what) {
    std::size_t n = 0;
    for (auto at = dump.find(what); at != std::string::npos; at = dump.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Central directory entry #"), 4u) << dump;
  for (const char* want : {"file system or operating system of origin: MS-DOS, OS/2 or NT FAT",
                           "version of encoding software: 2.0", "minimum software version required to extract: 2.0",
                           "compression method: none (stored)", "file last modified on (DOS date/time): 1980 Jan 1 00:00:00",
                           "length of extra field: 0 bytes", "non-MSDOS external file attributes: 000000 hex"}) {
    EXPECT_EQ(count(want), 4u) << want << "\n" << dump;
  }
  EXPECT_EQ(test::output_of("unzip -t " + shell_quoted(path) + " 2>&1").find("No errors detected") != std::string::npos, true);
}

TEST(ZipWriter, AnEmptyArchiveIsTheEndRecordAlone) {
  const std::string z = write_archive({});
  EXPECT_EQ(z, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// A region of address space that reads as zeros and takes no memory.
struct Zeros {
  explicit Zeros(std::size_t n) : n(n) {
    p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Zeros() {
    if (p != MAP_FAILED) ::munmap(p, n);
  }
  std::string_view view() const { return {static_cast<const char*>(p), n}; }
  std::size_t n;
  void* p;
};

TEST(ZipWriter, EntriesOf4GiBAndEntriesStartingThereAreRefused) {
  std::uint64_t written = 0;
  ZipWriter zip([&written](std::string_view b) -> std::expected<void, std::string> {
    written += b.size();
    return {};
  });
  const Zeros big((1ull << 32));
  ASSERT_NE(big.p, MAP_FAILED);
  // Checked before a byte is read or written.
  EXPECT_EQ(zip.write_entry("a", big.view()).error(), "entry too large");
  EXPECT_EQ(written, 0u);
  // One byte less is an entry; the next one would start beyond 4 GiB.
  ASSERT_TRUE(zip.write_entry("a", big.view().substr(1)));
  EXPECT_EQ(zip.offset(), 30u + 1u + (1ull << 32) - 1u);
  EXPECT_EQ(zip.write_entry("b", "x").error(), "archive too large");
  // The entry check comes first.
  EXPECT_EQ(zip.write_entry("c", big.view()).error(), "entry too large");
}

TEST(ZipWriter, AFailedWriteEndsTheArchiveWithItsText) {
  int calls = 0;
  ZipWriter zip([&calls](std::string_view) -> std::expected<void, std::string> {
    if (++calls == 2) return std::unexpected(std::string("cannot write x.zip: No space left on device"));
    return {};
  });
  EXPECT_EQ(zip.write_entry("a", "data").error(), "cannot write x.zip: No space left on device");
}

}  // namespace
}  // namespace cv::updates
