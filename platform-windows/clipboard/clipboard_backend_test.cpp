// The Windows clipboard backend against the real clipboard (under wine here): another thread of
// this process plays the foreign program that copies and pastes.
#include "platform-windows/clipboard/clipboard_backend.hpp"

#include <gtest/gtest.h>
#include <windows.h>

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

}  // namespace
}  // namespace cv::platform::win
