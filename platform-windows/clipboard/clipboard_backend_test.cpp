// The Windows clipboard backend against the real clipboard (under wine here): another thread of
// this process plays the foreign program that copies and pastes.
#include "platform-windows/clipboard/clipboard_backend.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <ole2.h>

#include <atomic>
#include <cstring>
#include <map>
#include <future>
#include <thread>

#include "clipboard/formats.hpp"
#include "clipboard/images.hpp"

namespace cv::platform::win {
namespace {

using namespace std::chrono_literals;

ClipBytes bytes(std::string_view s) { return ClipBytes(s.begin(), s.end()); }

// Runs `f` on a thread of its own with the clipboard open (owner: none), as another program.
template <class F>
auto as_other_program(F f) {
  return std::async(std::launch::async, [f] {
    for (int i = 0; i < 100 && !::OpenClipboard(nullptr); ++i) ::Sleep(10);
    auto r = f();
    ::CloseClipboard();
    return r;
  }).get();
}

void put(UINT format, const ClipBytes& b) {
  HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, std::max<SIZE_T>(b.size(), 1));
  std::memcpy(::GlobalLock(g), b.data(), b.size());
  ::GlobalUnlock(g);
  ::SetClipboardData(format, g);
}

std::optional<ClipBytes> get(UINT format) {
  HANDLE h = ::GetClipboardData(format);
  if (!h) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(::GlobalLock(h));
  ClipBytes out(p, p + ::GlobalSize(h));
  ::GlobalUnlock(h);
  return out;
}

std::optional<ClipboardEvent> next_event(ClipboardEvents::Receiver& rx, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto e = rx.try_recv()) return std::move(*e);
    ::Sleep(5);
  }
  return std::nullopt;
}

struct Running {
  std::shared_ptr<ClipboardBackend> backend = make_clipboard_backend();
  ClipboardEvents::Receiver events;
  Running() {
    auto [tx, rx] = ClipboardEvents::create();
    events = std::move(rx);
    auto r = backend->start(std::move(tx));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
  }
  // A foreign copy of a marker text, so that "no event before it" can be told.
  void barrier(const std::string& text) {
    as_other_program([&] {
      ::EmptyClipboard();
      put(CF_UNICODETEXT, clipboard::text_to_unicode_bytes(text));
      return 0;
    });
    auto e = next_event(events);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, text);
  }
};

class CountingSource final : public ClipboardDataSource {
public:
  std::map<std::string, ClipBytes> data;
  std::atomic<int> fetches{0};
  std::expected<ClipBytes, PlatformError> fetch(const std::string& mime) override {
    ++fetches;
    auto it = data.find(mime);
    if (it == data.end()) return std::unexpected(PlatformError::other("Inhalt nicht mehr verfügbar"));
    return it->second;
  }
};

TEST(WinClipboard, ForeignCopiesAreEventsOwnWritesAreNot) {
  Running r;
  const UINT html = ::RegisterClipboardFormatW(L"HTML Format");
  as_other_program([&] {
    ::EmptyClipboard();
    put(CF_UNICODETEXT, clipboard::text_to_unicode_bytes("Grüße"));
    put(html, clipboard::build_cf_html(bytes("<b>x</b>")));
    return 0;
  });
  auto e = next_event(r.events);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "Grüße");
  EXPECT_FALSE(e->sensitive);
  ASSERT_GE(e->formats.size(), 2u);
  auto read = r.backend->read("text/html");
  ASSERT_TRUE(read && *read);
  EXPECT_NE(std::string((*read)->begin(), (*read)->end()).find("<!--StartFragment--><b>x</b><!--EndFragment-->"), std::string::npos);

  ASSERT_TRUE(r.backend->write_text("von nebenan"));
  auto text = as_other_program([] { return get(CF_UNICODETEXT); });
  ASSERT_TRUE(text);
  EXPECT_EQ(clipboard::unicode_bytes_to_text(*text), "von nebenan");
  r.barrier("after the own write");  // the own write raised no event before it
}

// The start tells whether the clipboard held another program's copy as the watch began; what a
// backend wrote (in this run or an earlier one, by its origin marker) does not count.
TEST(WinClipboard, TheStartTellsWhetherAnotherProgramsCopyWasThere) {
  auto started = [](bool& found) {
    auto backend = make_clipboard_backend();
    auto [tx, rx] = ClipboardEvents::create();
    auto r = backend->start(std::move(tx));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    found = backend->found_foreign_at_start();
    return backend;
  };
  as_other_program([] { return ::EmptyClipboard(); });
  bool found = true;
  started(found)->shutdown();
  EXPECT_FALSE(found) << "an empty clipboard";
  as_other_program([] {
    ::EmptyClipboard();
    put(CF_UNICODETEXT, clipboard::text_to_unicode_bytes("copied while nobody watched"));
    return 0;
  });
  auto b = started(found);
  EXPECT_TRUE(found);
  ASSERT_TRUE(b->write_text("the agent's own"));
  b->shutdown();
  started(found)->shutdown();
  EXPECT_FALSE(found) << "its own write carries its marker";
}

TEST(WinClipboard, SensitivityFormats) {
  Running r;
  const UINT history = ::RegisterClipboardFormatW(L"CanIncludeInClipboardHistory");
  as_other_program([&] {
    ::EmptyClipboard();
    put(CF_UNICODETEXT, clipboard::text_to_unicode_bytes("secret"));
    put(history, ClipBytes{0, 0, 0, 0});
    return 0;
  });
  auto e = next_event(r.events);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->sensitive);
  EXPECT_FALSE(e->text);
}

TEST(WinClipboard, DelayedFormatsRenderOnPasteAndGoAtShutdown) {
  Running r;
  auto source = std::make_shared<CountingSource>();
  clipboard::RgbaPicture pic{1, 1, {10, 20, 30, 40}};
  source->data["image/png"] = *clipboard::encode_png(pic);
  source->data["text/html"] = bytes("<p>hi</p>");
  ASSERT_TRUE(r.backend->offer({{"image/png", 0}, {"text/html", 0}}, source));
  const UINT png = ::RegisterClipboardFormatW(L"PNG");
  const UINT html = ::RegisterClipboardFormatW(L"HTML Format");
  auto pasted = as_other_program([&] { return std::tuple{get(png), get(CF_DIBV5), get(html)}; });
  ASSERT_TRUE(std::get<0>(pasted));
  EXPECT_EQ(*std::get<0>(pasted), source->data["image/png"]);
  ASSERT_TRUE(std::get<1>(pasted));
  ASSERT_GE(std::get<1>(pasted)->size(), 128u);
  EXPECT_EQ(ClipBytes(std::get<1>(pasted)->begin() + 124, std::get<1>(pasted)->begin() + 128), (ClipBytes{30, 20, 10, 40}));
  ASSERT_TRUE(std::get<2>(pasted));
  EXPECT_EQ(clipboard::read_cf_html(*std::get<2>(pasted)), "<html><body>\r\n<!--StartFragment--><p>hi</p><!--EndFragment-->\r\n</body></html>");
  EXPECT_EQ(source->fetches, 2) << "one transfer per mime";
  r.backend->shutdown();
  EXPECT_FALSE(as_other_program([&] { return ::IsClipboardFormatAvailable(html) != 0; })) << "no delayed formats left behind";
}

TEST(WinClipboard, FileListsAndTheirUris) {
  Running r;
  ASSERT_TRUE(r.backend->set_file_list({"C:/Users/a/x y.txt"}));
  auto drop = as_other_program([] { return get(CF_HDROP); });
  ASSERT_TRUE(drop);
  EXPECT_EQ(clipboard::parse_drop_files(*drop), (std::vector<std::string>{"C:\\Users\\a\\x y.txt"}));
  auto uris = r.backend->read("text/uri-list");
  ASSERT_TRUE(uris && *uris);
  EXPECT_EQ(std::string((*uris)->begin(), (*uris)->end()), "file:///C:/Users/a/x%20y.txt\r\n");
  auto none = r.backend->set_file_list({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no files to offer");
}

class Files final : public VirtualFileSource {
public:
  std::vector<std::string> contents;
  std::atomic<int> opens{0};
  std::expected<std::unique_ptr<ByteReader>, PlatformError> open(std::size_t i) override {
    struct Reader final : ByteReader {
      std::string data;
      std::size_t at = 0;
      std::expected<std::size_t, PlatformError> read(std::span<std::uint8_t> buf) override {
        const auto n = std::min(buf.size(), data.size() - at);
        std::memcpy(buf.data(), data.data() + at, n);
        at += n;
        return n;
      }
    };
    ++opens;
    if (i >= contents.size()) return std::unexpected(PlatformError::other("Unbekannter Dateiindex"));
    auto r = std::make_unique<Reader>();
    r->data = contents[i];
    return r;
  }
};

TEST(WinClipboard, VirtualFilesThroughTheOleClipboard) {
  Running r;
  auto files = std::make_shared<Files>();
  files->contents = {"", "hello world"};
  ASSERT_TRUE(r.backend->offer_virtual_files({{"d", 0, 0, true}, {"d/a.txt", 11, 0, false}}, files));
  struct Seen {
    HRESULT get = E_FAIL, dir = S_OK;
    std::uint32_t count = 0;
    std::string name, first, again;
  };
  const auto seen = std::async(std::launch::async, [] {
    Seen out;
    ::OleInitialize(nullptr);
    IDataObject* obj = nullptr;
    if (SUCCEEDED(::OleGetClipboard(&obj)) && obj) {
      FORMATETC fd{static_cast<CLIPFORMAT>(::RegisterClipboardFormatW(L"FileGroupDescriptorW")), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
      STGMEDIUM m{};
      if (SUCCEEDED(obj->GetData(&fd, &m))) {
        const auto* p = static_cast<const std::uint8_t*>(::GlobalLock(m.hGlobal));
        std::memcpy(&out.count, p, 4);
        out.name = clipboard::unicode_bytes_to_text({p + 4 + 592 + 72, 520});
        ::GlobalUnlock(m.hGlobal);
        ::ReleaseStgMedium(&m);
      }
      FORMATETC fc{static_cast<CLIPFORMAT>(::RegisterClipboardFormatW(L"FileContents")), nullptr, DVASPECT_CONTENT, 1, TYMED_ISTREAM};
      out.get = obj->GetData(&fc, &m);
      if (SUCCEEDED(out.get)) {
        char buf[64] = {};
        ULONG n = 0;
        m.pstm->Read(buf, 5, &n);
        out.first.assign(buf, n);
        LARGE_INTEGER zero{};
        m.pstm->Seek(zero, STREAM_SEEK_SET, nullptr);
        m.pstm->Read(buf, 64, &n);
        out.again.assign(buf, n);
        ::ReleaseStgMedium(&m);
      }
      fc.lindex = 0;
      out.dir = obj->GetData(&fc, &m);
      obj->Release();
    }
    ::OleUninitialize();
    return out;
  }).get();
  EXPECT_EQ(seen.count, 2u);
  EXPECT_EQ(seen.name, "d\\a.txt");
  EXPECT_EQ(seen.get, S_OK);
  EXPECT_EQ(seen.first, "hello");
  EXPECT_EQ(seen.again, "hello world") << "a backward seek reads from the start again";
  EXPECT_EQ(files->opens, 2);
  // A folder has no contents; the OLE clipboard's own object in front of ours (wine's checks its
  // list of formats first) may refuse it before ours is asked.
  EXPECT_TRUE(seen.dir == DV_E_LINDEX || seen.dir == DV_E_FORMATETC) << seen.dir;
  r.barrier("after the files");  // the own offer raised no event before it
  auto bad = r.backend->offer_virtual_files({{"../x", 1, 0, false}}, files);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "unsafe path component in ../x");
}

}  // namespace
}  // namespace cv::platform::win
