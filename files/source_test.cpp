#include "files/source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "base/temp_dir_for_test.hpp"
#include "files/host_files_for_test.hpp"
#include "files/names.hpp"

namespace cv::files {
namespace {

namespace fs = std::filesystem;

struct Collect : ::testing::Test {
  cv::test::TempDir tmp;
  std::shared_ptr<platform::FileAccess> fa = host_file_access();
  fs::path file(const fs::path& rel, std::size_t n = 1) {
    const fs::path p = tmp.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    return p;
  }
  std::vector<std::string> rels(const SourceSelection& s) {
    std::vector<std::string> out;
    for (const auto& f : s.files) out.push_back(f.entry.rel_path() + (f.entry.is_dir() ? "/" : ""));
    return out;
  }
};

TEST_F(Collect, TopLevelNamesAreUniqueIgnoringCase) {
  std::vector<fs::path> picked = {file("1/Bericht.txt"), file("2/Bericht.txt"), file("3/bericht.TXT")};
  std::vector<std::string> want = {"Bericht.txt", "Bericht (1).txt", "bericht (2).TXT"};
#ifndef _WIN32
  // Only a non-Windows file system can hold these names at all.
  picked.push_back(file("4/CON.txt"));
  picked.push_back(file("5/a:b"));
  want.push_back("_CON.txt");
  want.push_back("a_b");
#endif
  auto s = collect_source_files(*fa, picked);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(rels(*s), want);
  EXPECT_TRUE(s->notes.empty());
}

// Many entries of one name, among names that already look numbered: each gets the first free
// number, as counting up from 1 for every entry would give.
TEST_F(Collect, NumberingOfManySameNamedEntriesMatchesCountingFromOne) {
  const std::vector<std::string> names = {"a.txt", "a (2).txt", "a.txt", "A.TXT", "a (1).txt", "a.txt", "a (2).txt", "a.txt"};
  std::vector<fs::path> picked;
  for (std::size_t i = 0; i < names.size(); ++i) picked.push_back(file(fs::path(std::to_string(i)) / names[i]));
  for (std::size_t i = 0; i < 300; ++i) picked.push_back(file(fs::path("many") / std::to_string(i) / "a.txt"));
  // The reference: for each entry, every number from 1 until a free one.
  std::set<std::string> used;
  std::vector<std::string> want;
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const auto& p : picked) {
    std::string top = p.filename().string();
    if (used.contains(lower(top))) {
      for (std::uint64_t n = 1;; ++n) {
        const auto dot = top.rfind('.');
        const std::string c = top.substr(0, dot) + " (" + std::to_string(n) + ")" + top.substr(dot);
        if (!used.contains(lower(c))) {
          top = c;
          break;
        }
      }
    }
    used.insert(lower(top));
    want.push_back(top);
  }
  auto s = collect_source_files(*fa, picked);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(rels(*s), want);
}

TEST_F(Collect, AStopEndsTheCollection) {
  std::atomic<bool> stop{true};
  auto s = collect_source_files(*fa, {file("x.txt")}, &stop);
  ASSERT_FALSE(s.has_value());
}

TEST_F(Collect, FoldersInByteOrderLinksSkippedWithNotes) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no symbolic links";
#endif
  file("d/b", 3);
  file("d/A");
  file("d/a");
  file("d/sub/a:b", 7);
  fs::create_directories(tmp.path() / "d" / "empty");
  fs::create_symlink(tmp.path() / "d" / "b", tmp.path() / "d" / "link");
  fs::create_symlink(tmp.path() / "d", tmp.path() / "toplink");
  auto s = collect_source_files(*fa, {tmp.path() / "d", tmp.path() / "d", tmp.path() / "toplink"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(rels(*s), (std::vector<std::string>{"d/", "d/A", "d/a", "d/b", "d/empty/", "d/sub/", "d/sub/a_b",
                                                "d (1)/", "d (1)/A", "d (1)/a", "d (1)/b", "d (1)/empty/", "d (1)/sub/", "d (1)/sub/a_b"}));
  EXPECT_EQ(s->files[3].entry.size(), 3u);
  EXPECT_EQ(s->notes.size(), 3u);
  for (const auto& n : s->notes) EXPECT_TRUE(n.starts_with("Verknüpfung übersprungen: ")) << n;
  // Only links: nothing to send, and a missing path fails the whole selection.
  auto links = collect_source_files(*fa, {tmp.path() / "toplink"});
  EXPECT_TRUE(links->files.empty());
  EXPECT_FALSE(collect_source_files(*fa, {tmp.path() / "missing"}).has_value());
}

TEST_F(Collect, APathWithANulIsRefusedWhole) {
  file("d/a", 2);
  // Read up to the NUL, the folder would be its own child and the walk would never end.
  const std::string root = path_to_utf8(tmp.path());
  for (const auto& bad : {path_from_utf8(root + std::string("/d\0", 3)), path_from_utf8(root + std::string("/d/a\0x", 5))}) {
    auto s = collect_source_files(*fa, {tmp.path() / "d", bad});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "NUL-Zeichen im Pfad");
  }
}

TEST_F(Collect, UnreadableFileIsANote) {
#ifdef _WIN32
  GTEST_SKIP() << "permissions are POSIX ones here";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
#endif
  const auto locked = file("locked");
  fs::permissions(locked, fs::perms::none);
  auto s = collect_source_files(*fa, {locked, file("ok")});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(rels(*s), std::vector<std::string>{"ok"});
  ASSERT_EQ(s->notes.size(), 1u);
  EXPECT_TRUE(s->notes[0].starts_with("Datei nicht lesbar: ")) << s->notes[0];
}

// A file access that refuses one object, as Windows does for a file another program holds
// exclusively or a folder the user may not list, and whose listing of one folder cannot read
// one of its entries: runs as root and under wine too, where permissions lock no one out.
class Refusing final : public platform::FileAccess {
public:
  Refusing(std::shared_ptr<platform::FileAccess> inner, fs::path refused, fs::path torn = {})
      : inner_(std::move(inner)), refused_(std::move(refused)), torn_(std::move(torn)) {}
  std::expected<bool, platform::FileError> is_link(const fs::path& p) override { return inner_->is_link(p); }
  std::expected<fs::path, platform::FileError> canonical(const fs::path& p) override { return inner_->canonical(p); }
  std::expected<void, platform::FileError> create_exclusive(const fs::path& p) override { return inner_->create_exclusive(p); }
  std::expected<std::unique_ptr<platform::OpenFile>, platform::FileError> open(const fs::path& p, platform::OpenMode m) override {
    if (p == refused_) return std::unexpected(platform::FileError{platform::FileError::Kind::AccessDenied, "in use by another program"});
    return inner_->open(p, m);
  }
  std::expected<std::int64_t, platform::FileError> last_write_unix_ms(const fs::path& p) override {
    return inner_->last_write_unix_ms(p);
  }
  std::expected<void, platform::FileError> rename_over(const fs::path& from, const fs::path& to) override {
    return inner_->rename_over(from, to);
  }
  std::expected<platform::DirListing, platform::FileError> list_dir(const fs::path& p) override {
    if (p == refused_) return std::unexpected(platform::FileError{platform::FileError::Kind::AccessDenied, "access denied"});
    auto l = inner_->list_dir(p);
    if (l && p == torn_) {
      // The entry named "torn" is the one the system could not read.
      std::erase_if(l->entries, [](const fs::path& e) { return e.filename() == "torn"; });
      l->unreadable.push_back(platform::FileError::other("entry damaged"));
    }
    return l;
  }

private:
  std::shared_ptr<platform::FileAccess> inner_;
  fs::path refused_;
  fs::path torn_;
};

// A file that cannot be opened, selected itself or inside a selected folder, is one note with
// its path and the system's reason; everything else is still announced, in order.
TEST_F(Collect, ARefusedFileIsANoteAndTheRestGoesOn) {
  file("d/a");
  const auto locked = file("d/b");
  file("d/c");
  Refusing refusing(fa, locked);
  auto s = collect_source_files(refusing, {tmp.path() / "d", locked, file("ok")});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(rels(*s), (std::vector<std::string>{"d/", "d/a", "d/c", "ok"}));
  // The walk names the child by its folder's path and its name; the selection as it was given.
  const auto note = [](const fs::path& p) { return "Datei nicht lesbar: " + path_to_utf8(p) + " (in use by another program)"; };
  EXPECT_EQ(s->notes, (std::vector<std::string>{note(tmp.path() / "d" / "b"), note(locked)}));
}

// A folder inside a selected folder that cannot be listed is still announced, with one note;
// its siblings before and after it, and their contents, are all sent.
TEST_F(Collect, AFolderThatCannotBeListedIsANoteAndItsSiblingsGoOn) {
  file("d/a");
  file("d/m/inner");
  file("d/s/inner");
  file("d/z");
  const fs::path shut = tmp.path() / "d" / "m";
  Refusing refusing(fa, shut);
  auto s = collect_source_files(refusing, {tmp.path() / "d"});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(rels(*s), (std::vector<std::string>{"d/", "d/a", "d/m/", "d/s/", "d/s/inner", "d/z"}));
  EXPECT_EQ(s->notes, std::vector<std::string>{"Ordner nicht lesbar: " + path_to_utf8(shut) + " (access denied)"});
}

// One entry of a listing that cannot be read is one note naming its folder; the listing goes on
// with the entries after it, in the folder and below it.
TEST_F(Collect, AnUnreadableEntryIsANoteAndTheListingGoesOn) {
  file("d/a");
  file("d/sub/torn");
  file("d/sub/x");
  file("d/sub/y");
  file("d/z");
  const fs::path sub = tmp.path() / "d" / "sub";
  Refusing refusing(fa, {}, sub);
  auto s = collect_source_files(refusing, {tmp.path() / "d"});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(rels(*s), (std::vector<std::string>{"d/", "d/a", "d/sub/", "d/sub/x", "d/sub/y", "d/z"}));
  EXPECT_EQ(s->notes, std::vector<std::string>{"Eintrag nicht lesbar in " + path_to_utf8(sub) + " (entry damaged)"});
}

// The machine's own listing: every entry but "." and "..", a missing folder an error.
TEST_F(Collect, TheHostListsEveryEntry) {
  file("d/a");
  file("d/b c");
  fs::create_directories(tmp.path() / "d" / "sub");
  auto l = fa->list_dir(tmp.path() / "d");
  ASSERT_TRUE(l.has_value()) << l.error().text;
  std::set<fs::path> got(l->entries.begin(), l->entries.end());
  EXPECT_EQ(got, (std::set<fs::path>{tmp.path() / "d" / "a", tmp.path() / "d" / "b c", tmp.path() / "d" / "sub"}));
  EXPECT_TRUE(l->unreadable.empty());
  auto gone = fa->list_dir(tmp.path() / "missing");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, platform::FileError::Kind::NotFound);
}

// Objects that are neither files nor folders cannot be sent: each is a note, and none stops the
// walk, a named pipe with no writer included.
TEST_F(Collect, SpecialObjectsAreNotesAndNeverBlock) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes and sockets live outside the Windows file system";
#else
  file("d/a");
  const fs::path fifo = tmp.path() / "d" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path sock = tmp.path() / "d" / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // Should the walk wait for a writer after all, this one lets it go on, so the test fails
  // rather than hangs.
  std::atomic<bool> done{false};
  std::jthread rescue([&] {
    for (int i = 0; !done; ++i) {
      if (i >= 600) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto got = collect_source_files(*fa, {tmp.path() / "d", fifo});
  done = true;
  ::close(s);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(rels(*got), (std::vector<std::string>{"d/", "d/a"}));
  ASSERT_EQ(got->notes.size(), 3u);
  for (const auto& n : got->notes) EXPECT_TRUE(n.starts_with("Datei nicht lesbar: ")) << n;
#endif
}

TEST(DisplayName, Table) {
  auto entries = [](std::vector<std::string> rels) {
    std::vector<corvane::v1::FileEntry> out;
    for (auto& r : rels) out.emplace_back().set_rel_path(r);
    return out;
  };
  EXPECT_EQ(transfer_display_name(entries({"x/1.txt", "x/2.txt"})), "x/1.txt");
  EXPECT_EQ(transfer_display_name(entries({"x", "x/1.txt", "y.txt"})), "x und 1 weitere");
  EXPECT_EQ(transfer_display_name(entries({"a", "b", "c"})), "a und 2 weitere");
  EXPECT_EQ(transfer_display_name(entries({"a"})), "a");
  EXPECT_EQ(transfer_display_name({}), "Dateien");
}

}  // namespace
}  // namespace cv::files
