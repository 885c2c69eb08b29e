#include "platform-windows/clipboard/clipboard_backend.hpp"

#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <map>

#include "base/log.hpp"
#include "clipboard/formats.hpp"
#include "clipboard/images.hpp"
#include "platform-windows/clipboard/clip_data_object.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

using clipboard::NativeFormat;
using namespace std::chrono_literals;

constexpr std::string_view kClipboardTarget = "corvane_platform_windows::clipboard";
constexpr UINT kWakeMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"CorvaneClipboardWindow";

enum Fmt : std::size_t {
  kHtml, kRtf, kPng, kImagePng, kOrigin, kHistory, kCloud, kPreferredDrop, kPerformedDrop, kLogicalDrop, kPasteSucceeded,
  kGroupDescriptor, kContents, kFormatCount
};
constexpr const wchar_t* kFormatNames[kFormatCount] = {
    L"HTML Format", L"Rich Text Format", L"PNG", L"image/png", L"Corvane.Origin", L"CanIncludeInClipboardHistory",
    L"CanUploadToCloudClipboard", L"Preferred DropEffect", L"Performed DropEffect", L"Logical Performed DropEffect",
    L"Paste Succeeded", L"FileGroupDescriptorW", L"FileContents"};

std::atomic<std::uint64_t> g_marker_counter{1};

ClipBytes origin_marker() {
  const std::uint64_t v = (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) | (g_marker_counter.fetch_add(1) & 0xFFFFFFFF);
  ClipBytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

ClipBytes dword(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

PlatformError os_hr(std::string_view call, HRESULT hr) { return PlatformError::os(hr, std::string(call) + ": " + system_message(hr)); }

struct PendingFormats {
  std::shared_ptr<ClipboardDataSource> source;
  std::map<std::string, ClipBytes> cache;
};

struct State {
  std::shared_ptr<ClipboardCommandQueue> commands;
  ClipboardEvents::Sender events;
  HWND window = nullptr;
  std::optional<PendingFormats> pending;
  IDataObject* virtual_files = nullptr;  // our reference while the partner's files are offered
  bool pending_in_use = false;
  UINT ids[kFormatCount] = {};
  DWORD own_write_seq = 0;
  DWORD last_seen_seq = 0;
};

class WindowWaker final : public ClipboardWaker {
public:
  explicit WindowWaker(HWND w) : w_(w) {}
  std::expected<void, PlatformError> wake() override {
    if (!::PostMessageW(w_, kWakeMessage, 0, 0)) return std::unexpected(last_os_error("PostMessage"));
    return {};
  }

private:
  HWND w_;
};

std::expected<void, PlatformError> open_clipboard_retry(HWND w) {
  for (int i = 0; i < 10; ++i) {
    if (::OpenClipboard(w)) return {};
    if (i < 9) ::Sleep(15);
  }
  return std::unexpected(last_os_error("OpenClipboard (clipboard busy)"));
}

std::optional<ClipBytes> read_clipboard_bytes(UINT format) {
  if (!format || !::IsClipboardFormatAvailable(format)) return std::nullopt;
  HANDLE h = ::GetClipboardData(format);
  if (!h || h == INVALID_HANDLE_VALUE) return std::nullopt;
  const void* p = ::GlobalLock(h);
  if (!p) return std::nullopt;
  const SIZE_T n = ::GlobalSize(h);
  ClipBytes out(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
  ::GlobalUnlock(h);
  return out;
}

std::expected<void, PlatformError> set_clipboard_bytes(UINT format, const ClipBytes& bytes) {
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, std::max<SIZE_T>(bytes.size(), 1));
  if (!block) return std::unexpected(last_os_error("GlobalAlloc"));
  void* p = ::GlobalLock(block);
  if (!p) {
    auto e = last_os_error("GlobalLock");
    ::GlobalFree(block);
    return std::unexpected(e);
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  ::GlobalUnlock(block);
  HANDLE r = ::SetClipboardData(format, block);
  if (!r || r == INVALID_HANDLE_VALUE) {
    auto e = last_os_error("SetClipboardData");
    ::GlobalFree(block);
    return std::unexpected(e);
  }
  return {};
}

void release_virtual_files(State& s) {
  if (s.virtual_files) s.virtual_files->Release();
  s.virtual_files = nullptr;
}

std::expected<void, PlatformError> empty_clipboard(State& s) {
  if (auto o = open_clipboard_retry(s.window); !o) return o;
  if (!::EmptyClipboard()) {
    auto e = last_os_error("EmptyClipboard");
    ::CloseClipboard();
    return std::unexpected(e);
  }
  s.pending.reset();
  release_virtual_files(s);
  return {};
}

std::string format_name(UINT id) {
  wchar_t buf[256];
  const int n = ::GetClipboardFormatNameW(id, buf, 256);
  return n > 0 ? from_wide(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
}

// The clipboard content opts out of monitoring through this marker format.
bool opts_out(UINT id) {
  auto b = read_clipboard_bytes(id);
  return !b || b->size() < 4 || ((*b)[0] | (*b)[1] | (*b)[2] | (*b)[3]) == 0;
}

void on_clipboard_change(State& s) {
  const DWORD seq = ::GetClipboardSequenceNumber();
  if (seq == s.last_seen_seq) return;
  s.last_seen_seq = seq;
  if (seq == s.own_write_seq) return;
  if (auto o = open_clipboard_retry(s.window); !o) {
    CV_LOG_WARN(kClipboardTarget, "clipboard changed but could not be opened: " + o.error().display());
    s.last_seen_seq = 0;
    return;
  }
  std::vector<std::pair<UINT, std::string>> formats;
  for (UINT f = ::EnumClipboardFormats(0); f != 0; f = ::EnumClipboardFormats(f)) formats.emplace_back(f, f >= 0xC000 ? format_name(f) : "");
  auto named = [&](std::string_view n) -> UINT {
    for (const auto& [id, name] : formats)
      if (ascii_iequal(name, n)) return id;
    return 0;
  };
  if (std::any_of(formats.begin(), formats.end(), [&](const auto& f) { return f.first == s.ids[kOrigin]; })) {
    ::CloseClipboard();
    return;
  }
  release_virtual_files(s);  // foreign content replaced the partner's files
  bool sensitive = false;
  if (named("ExcludeClipboardContentFromMonitorProcessing")) {
    sensitive = true;
  } else {
    if (UINT h = named("CanIncludeInClipboardHistory")) sensitive = opts_out(h);
    if (!sensitive) {
      if (UINT c = named("CanUploadToCloudClipboard")) sensitive = opts_out(c);
    }
  }
  ClipboardEvent ev;
  ev.sensitive = sensitive;
  auto add = [&](const char* mime) {
    if (std::none_of(ev.formats.begin(), ev.formats.end(), [&](const ClipFormat& f) { return f.mime == mime; })) ev.formats.push_back({mime, 0});
  };
  for (const auto& [id, name] : formats) {
    if (id == CF_DIB || id == CF_DIBV5 || id == s.ids[kPng] || id == s.ids[kImagePng]) add("image/png");
    else if (id == CF_UNICODETEXT) add("text/plain");
    else if (id == CF_HDROP) add("text/uri-list");
    else if (id == s.ids[kHtml]) add("text/html");
    else if (id == s.ids[kRtf]) add("text/rtf");
  }
  if (ev.formats.empty()) {
    ::CloseClipboard();
    return;
  }
  if (!sensitive) {
    for (auto& f : ev.formats) {
      if (f.mime == "text/plain") {
        HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
        if (h && h != INVALID_HANDLE_VALUE) {
          const SIZE_T n = ::GlobalSize(h);
          if (n > 4 * 1024 * 1024) {  // not read above 4 MiB
            f.size = n / 2;
          } else if (auto b = read_clipboard_bytes(CF_UNICODETEXT)) {
            auto text = clipboard::unicode_bytes_to_text(*b);
            f.size = text.size();
            if (text.size() < 1024 * 1024) ev.text = std::move(text);
          }
        }
      } else if (f.mime == "text/uri-list") {
        if (auto b = read_clipboard_bytes(CF_HDROP)) ev.files = clipboard::parse_drop_files(*b);
      }
    }
  }
  ::CloseClipboard();
  ev.files = sensitive ? std::vector<std::string>{} : ev.files;
  s.events.send(std::move(ev));
}

// Whether the clipboard holds another program's content in a supported format now: what this
// program wrote (in this run or an earlier one) carries the origin marker.
bool holds_foreign_content(const State& s) {
  if (!open_clipboard_retry(s.window)) return false;
  bool marked = false, supported = false;
  for (UINT f = ::EnumClipboardFormats(0); f != 0; f = ::EnumClipboardFormats(f)) {
    if (f == s.ids[kOrigin]) marked = true;
    if (f == CF_DIB || f == CF_DIBV5 || f == CF_UNICODETEXT || f == CF_HDROP || f == s.ids[kPng] || f == s.ids[kImagePng] ||
        f == s.ids[kHtml] || f == s.ids[kRtf])
      supported = true;
  }
  ::CloseClipboard();
  return supported && !marked;
}

std::optional<std::pair<std::string, NativeFormat>> render_kind(const State& s, UINT f) {
  if (f == CF_UNICODETEXT) return std::pair{std::string("text/plain"), NativeFormat::Text};
  if (f == s.ids[kHtml]) return std::pair{std::string("text/html"), NativeFormat::Html};
  if (f == s.ids[kRtf]) return std::pair{std::string("text/rtf"), NativeFormat::Rtf};
  if (f == s.ids[kPng] || f == s.ids[kImagePng]) return std::pair{std::string("image/png"), NativeFormat::Png};
  if (f == CF_DIBV5) return std::pair{std::string("image/png"), NativeFormat::DibV5};
  if (f == CF_DIB) return std::pair{std::string("image/png"), NativeFormat::Dib};
  if (f == CF_HDROP) return std::pair{std::string("text/uri-list"), NativeFormat::HDrop};
  return std::nullopt;
}

void on_render_format(State& s, UINT format) {
  const auto kind = render_kind(s, format);
  if (!kind) {
    CV_LOG_DEBUG(kClipboardTarget, "WM_RENDERFORMAT for unknown format " + std::to_string(format));
    return;
  }
  const auto& [mime, native] = *kind;
  if (!s.pending || s.pending_in_use) return;
  std::optional<ClipBytes> bytes;
  std::shared_ptr<ClipboardDataSource> source = s.pending->source;
  if (auto it = s.pending->cache.find(mime); it != s.pending->cache.end()) bytes = it->second;
  std::optional<std::string> failure;
  if (!bytes) {
    auto r = fetch_while_active(source, mime, kRenderIdleLimit, 250ms);
    if (r) {
      if (s.pending && s.pending->source == source) s.pending->cache[mime] = *r;
      bytes = std::move(*r);
    } else {
      CV_LOG_WARN(kClipboardTarget, "clipboard fetch(" + mime + ") failed: " + r.error().display());
    }
  }
  std::optional<ClipBytes> rendered;
  if (bytes) {
    auto c = clipboard::render_clipboard_format(native, *bytes);
    if (c) rendered = std::move(*c);
    else CV_LOG_WARN(kClipboardTarget, "clipboard conversion for " + mime + " failed: " + c.error());
  }
  if (!rendered) {
    // A pasting program still gets a valid, empty value for the text kinds.
    if (native == NativeFormat::Text) rendered = clipboard::text_to_unicode_bytes("");
    else if (native == NativeFormat::Html) rendered = clipboard::build_cf_html({});
    else if (native == NativeFormat::Rtf) rendered = ClipBytes{'{', '\\', 'r', 't', 'f', '1', '}', 0};
    else return;
  }
  if (auto w = set_clipboard_bytes(format, *rendered); !w) {
    CV_LOG_WARN(kClipboardTarget, "clipboard render of format " + std::to_string(format) + " failed: " + w.error().display());
  }
}

std::expected<void, PlatformError> finish_own_write(State& s) {
  ::CloseClipboard();
  s.own_write_seq = ::GetClipboardSequenceNumber();
  return {};
}

ClipReadResult run_read(State& s, const std::string& mime) {
  if (auto o = open_clipboard_retry(s.window); !o) return std::unexpected(o.error());
  ClipReadResult out = std::optional<ClipBytes>();
  if (mime == "text/plain") {
    if (auto b = read_clipboard_bytes(CF_UNICODETEXT)) {
      auto t = clipboard::unicode_bytes_to_text(*b);
      out = std::optional<ClipBytes>(ClipBytes(t.begin(), t.end()));
    }
  } else if (mime == "text/html") {
    if (auto b = read_clipboard_bytes(s.ids[kHtml])) {
      if (auto h = clipboard::read_cf_html(*b)) out = std::optional<ClipBytes>(ClipBytes(h->begin(), h->end()));
    }
  } else if (mime == "text/rtf") {
    if (auto b = read_clipboard_bytes(s.ids[kRtf])) {
      while (!b->empty() && b->back() == 0) b->pop_back();
      out = std::optional<ClipBytes>(std::move(*b));
    }
  } else if (mime == "image/png") {
    if (auto b = read_clipboard_bytes(s.ids[kPng])) out = std::optional<ClipBytes>(std::move(*b));
    else if (auto c = read_clipboard_bytes(s.ids[kImagePng])) out = std::optional<ClipBytes>(std::move(*c));
    else {
      auto d = read_clipboard_bytes(CF_DIBV5);
      if (!d) d = read_clipboard_bytes(CF_DIB);
      if (d) {
#ifdef CV_CLIPBOARD_NO_IMAGES
        out = std::unexpected(clipboard::image_conversion_error("not part of this build"));
#else
        auto png = clipboard::decode_dib(*d);
        if (png) out = std::optional<ClipBytes>(std::move(*png));
        else out = std::unexpected(clipboard::image_conversion_error(png.error()));
#endif
      }
    }
  } else if (mime == "text/uri-list") {
    if (auto b = read_clipboard_bytes(CF_HDROP)) {
      auto uris = clipboard::file_list_to_uris(*b);
      if (!uris.empty()) out = std::optional<ClipBytes>(ClipBytes(uris.begin(), uris.end()));
    }
  }
  ::CloseClipboard();
  return out;
}

ClipDoneResult run_write_text(State& s, const std::string& text) {
  if (auto e = empty_clipboard(s); !e) return e;
  for (auto [f, b] : {std::pair{UINT(CF_UNICODETEXT), clipboard::text_to_unicode_bytes(text)}, std::pair{s.ids[kOrigin], origin_marker()}}) {
    if (auto w = set_clipboard_bytes(f, b); !w) {
      ::CloseClipboard();
      return w;
    }
  }
  return finish_own_write(s);
}

ClipDoneResult run_offer(State& s, const std::vector<ClipFormat>& formats, std::shared_ptr<ClipboardDataSource> source) {
  std::vector<NativeFormat> kinds;
  auto add = [&](NativeFormat k) {
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
  };
  for (const auto& f : formats) {
    if (f.mime == "text/plain") add(NativeFormat::Text);
    else if (f.mime == "text/html") add(NativeFormat::Html);
    else if (f.mime == "text/rtf") add(NativeFormat::Rtf);
    else if (f.mime == "image/png") add(NativeFormat::Png), add(NativeFormat::DibV5);
    else CV_LOG_WARN(kClipboardTarget, "clipboard offer: unsupported mime " + f.mime);
  }
  if (kinds.empty()) return std::unexpected(PlatformError::other("clipboard offer contains no supported format"));
  if (auto e = empty_clipboard(s); !e) return e;
  s.pending = PendingFormats{std::move(source), {}};
  auto id_of = [&](NativeFormat k) -> UINT {
    switch (k) {
      case NativeFormat::Text: return CF_UNICODETEXT;
      case NativeFormat::Html: return s.ids[kHtml];
      case NativeFormat::Rtf: return s.ids[kRtf];
      case NativeFormat::Png: return s.ids[kPng];
      case NativeFormat::DibV5: return CF_DIBV5;
      default: return 0;
    }
  };
  int announced = 0;
  for (auto k : kinds) {
    ::SetLastError(0);
    HANDLE r = ::SetClipboardData(id_of(k), nullptr);
    const DWORD err = ::GetLastError();
    if ((r && r != INVALID_HANDLE_VALUE) || err == 0) {
      ++announced;
    } else {
      CV_LOG_WARN(kClipboardTarget, "delayed SetClipboardData(" + std::string(clipboard::native_format_name(k)) + ") failed: " +
                               system_message(hresult_from_win32(err)));
    }
  }
  if (announced == 0) {
    s.pending.reset();
    ::CloseClipboard();
    return std::unexpected(PlatformError::other("SetClipboardData failed for all offered formats"));
  }
  for (auto [f, b] : {std::pair{s.ids[kOrigin], origin_marker()}, std::pair{s.ids[kHistory], dword(0)}, std::pair{s.ids[kCloud], dword(0)}}) {
    if (auto w = set_clipboard_bytes(f, b); !w) {
      ::CloseClipboard();
      return w;
    }
  }
  return finish_own_write(s);
}

ClipDoneResult run_set_file_list(State& s, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected(PlatformError::other("no files to offer"));
  if (auto e = empty_clipboard(s); !e) return e;
  for (auto [f, b] : {std::pair{UINT(CF_HDROP), clipboard::build_drop_files(paths)}, std::pair{s.ids[kPreferredDrop], dword(1)},
                      std::pair{s.ids[kOrigin], origin_marker()}}) {
    if (auto w = set_clipboard_bytes(f, b); !w) {
      ::CloseClipboard();
      return w;
    }
  }
  return finish_own_write(s);
}

ClipDoneResult run_offer_virtual_files(State& s, const std::vector<FileEntry>& files, std::shared_ptr<VirtualFileSource> source) {
  if (files.empty()) return std::unexpected(PlatformError::other("no files to offer"));
  ClipBytes marker = origin_marker();
  std::vector<clipboard::FileEntryView> views;
  for (const auto& f : files) views.push_back({f.rel_path, f.size, f.mtime_unix_ms, f.is_dir});
  auto descriptor = clipboard::file_group_descriptor(views);
  if (!descriptor) return std::unexpected(PlatformError::other(descriptor.error()));
  auto entries = clipboard::virtual_file_entries(views);
  if (!entries) return std::unexpected(PlatformError::other(entries.error()));
  ClipFormatIds ids{s.ids[kGroupDescriptor], s.ids[kContents], s.ids[kPreferredDrop], s.ids[kPerformedDrop],
                    s.ids[kLogicalDrop], s.ids[kPasteSucceeded], s.ids[kOrigin]};
  IDataObject* obj = make_clip_data_object(std::move(*descriptor), std::move(*entries), std::move(marker), std::move(source), ids);
  HRESULT hr = S_OK;
  for (int i = 0; i < 10; ++i) {
    hr = ::OleSetClipboard(obj);
    if (hr != CLIPBRD_E_CANT_OPEN) break;
    if (i < 9) ::Sleep(15);
  }
  if (FAILED(hr)) {
    obj->Release();
    return std::unexpected(os_hr("OleSetClipboard", hr));
  }
  s.pending.reset();
  release_virtual_files(s);
  s.virtual_files = obj;
  s.own_write_seq = ::GetClipboardSequenceNumber();
  return {};
}

// True for Quit.
bool run_clipboard_command(State& s, ClipboardCommand& cmd) {
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, clipcmd::Read>) c.reply.send(run_read(s, c.mime));
        else if constexpr (std::is_same_v<T, clipcmd::WriteText>) c.reply.send(run_write_text(s, c.text));
        else if constexpr (std::is_same_v<T, clipcmd::Offer>) c.reply.send(run_offer(s, c.formats, std::move(c.source)));
        else if constexpr (std::is_same_v<T, clipcmd::OfferVirtualFiles>) c.reply.send(run_offer_virtual_files(s, c.files, std::move(c.source))); else if constexpr (std::is_same_v<T, clipcmd::SetFileList>) c.reply.send(run_set_file_list(s, c.paths));
        else return true;
        return false;
      },
      cmd);
}

void teardown(State& s) {
  const bool had_formats = s.pending.has_value();
  s.pending.reset();
  ::RemoveClipboardFormatListener(s.window);
  if (had_formats && open_clipboard_retry(s.window)) {
    if (::GetClipboardOwner() == s.window) ::EmptyClipboard();
    ::CloseClipboard();
  }
  if (s.virtual_files) {
    if (::OleIsCurrentClipboard(s.virtual_files) == S_OK) ::OleSetClipboard(nullptr);
    release_virtual_files(s);
  }
  ::SetWindowLongPtrW(s.window, GWLP_USERDATA, 0);
  ::DestroyWindow(s.window);
}

LRESULT CALLBACK clipboard_wnd_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<State*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  if (s) {
    try {
      switch (msg) {
        case kWakeMessage:
          while (auto c = s->commands->try_pop()) {
            bool stop = false;
            try {
              stop = run_clipboard_command(*s, *c);
            } catch (...) {
              CV_LOG_ERROR(kClipboardTarget, "panic while handling a clipboard command");
            }
            if (stop) {
              teardown(*s);
              return 0;
            }
          }
          return 0;
        case WM_CLIPBOARDUPDATE: on_clipboard_change(*s); return 0;
        case WM_RENDERFORMAT: on_render_format(*s, static_cast<UINT>(wp)); return 0;
        case WM_RENDERALLFORMATS: CV_LOG_DEBUG(kClipboardTarget, "WM_RENDERALLFORMATS ignored"); return 0;
        case WM_DESTROYCLIPBOARD: s->pending.reset(); return 0;
        default: break;
      }
    } catch (...) {
    }
  }
  if (msg == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

void clipboard_window_thread(ClipboardThreadStart start) {
  if (HRESULT hr = ::OleInitialize(nullptr); FAILED(hr)) {
    start.setup.send(std::unexpected(os_hr("OleInitialize", hr)));
    return;
  }
  {
    State s;
    s.commands = start.commands;
    s.events = std::move(start.events);
    for (std::size_t i = 0; i < kFormatCount; ++i) s.ids[i] = ::RegisterClipboardFormatW(kFormatNames[i]);
    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    if (!module) {
      start.setup.send(std::unexpected(last_os_error("GetModuleHandle")));
      ::OleUninitialize();
      return;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = clipboard_wnd_proc;
    wc.hInstance = module;
    wc.lpszClassName = kClassName;
    ::RegisterClassW(&wc);
    s.window = ::CreateWindowExW(0, kClassName, L"Corvane clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    if (!s.window) {
      start.setup.send(std::unexpected(last_os_error("CreateWindowEx")));
      ::OleUninitialize();
      return;
    }
    ::SetWindowLongPtrW(s.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
    if (!::AddClipboardFormatListener(s.window)) {
      auto e = last_os_error("AddClipboardFormatListener");
      ::SetWindowLongPtrW(s.window, GWLP_USERDATA, 0);
      ::DestroyWindow(s.window);
      start.setup.send(std::unexpected(e));
      ::OleUninitialize();
      return;
    }
    s.last_seen_seq = ::GetClipboardSequenceNumber();
    if (start.found_foreign && holds_foreign_content(s)) start.found_foreign->store(true);
    start.setup.send(std::shared_ptr<ClipboardWaker>(std::make_shared<WindowWaker>(s.window)));
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  ::OleUninitialize();
}

class WinClipboardBackend final : public ClipboardCommandBackend {
public:
  explicit WinClipboardBackend(ClipboardLimits limits) : ClipboardCommandBackend("corvane-clipboard", clipboard_window_thread, limits) {}
  ~WinClipboardBackend() override { shutdown(); }
};

}  // namespace

std::shared_ptr<ClipboardBackend> make_clipboard_backend(ClipboardLimits limits) {
  return std::make_shared<WinClipboardBackend>(limits);
}

}  // namespace cv::platform::win
