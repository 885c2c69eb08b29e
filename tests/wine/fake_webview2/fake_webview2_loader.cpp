// A stand-in for WebView2Loader.dll, for tests only (never shipped). It hands out an environment,
// controllers and web views that implement our declared interfaces, writes one JSON line per
// thing the app does to them (to the file named by CV_FAKE_WEBVIEW2_LOG), and plays the page:
// after each navigation it requests the page's files through the app's filter and sends calls
// as a page would. CV_FAKE_WEBVIEW2=no-runtime answers as the loader does on a machine without
// the WebView2 runtime. CV_FAKE_WEBVIEW2_ACT=resize: once the main page has played, the main
// window is dragged to a size below its smallest, then told that its DPI changed, as Windows does
// when it is moved to a monitor of another scale.
#include <windows.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform-windows/webview2_com.hpp"
#include "platform-windows/webview2_decl.hpp"

// Every object here is a COM object: it ends in Release, never through a base's destructor.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

namespace wv2 = cv::platform::win::wv2;
using nlohmann::json;

std::string utf8(const wchar_t* w) {
  if (!w) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

LPWSTR task_copy(const std::string& s) {
  const std::wstring w = wide(s);
  auto* p = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (p) std::copy(w.c_str(), w.c_str() + w.size() + 1, p);
  return p;
}

HRESULT hand_out(LPWSTR* out, const std::string& s) {
  if (!out) return E_POINTER;
  *out = task_copy(s);
  return S_OK;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void record(json line) {
  const std::string path = env("CV_FAKE_WEBVIEW2_LOG");
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    const std::string t = line.dump() + "\n";
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
  }
}

json rect_of(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// Where a window is and what its scale is, as the app's own process sees it.
// The width of an icon's picture, 0 without one.
int icon_width(HICON icon) {
  ICONINFO info{};
  if (!icon || !::GetIconInfo(icon, &info)) return 0;
  BITMAP bm{};
  const int got = ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return got ? bm.bmWidth : 0;
}

json window_facts(HWND w) {
  const auto icon = [w](WPARAM which) {
    return icon_width(reinterpret_cast<HICON>(::SendMessageW(w, WM_GETICON, which, 0)));
  };
  RECT outer{}, client{};
  ::GetWindowRect(w, &outer);
  ::GetClientRect(w, &client);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ::GetMonitorInfoW(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
  return {{"window", rect_of(outer)}, {"client", rect_of(client)}, {"work", rect_of(mi.rcWork)}, {"dpi", ::GetDpiForWindow(w)},
          {"awareness", static_cast<int>(::GetAwarenessFromDpiAwarenessContext(::GetWindowDpiAwarenessContext(w)))},
          {"thread_awareness", static_cast<int>(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()))},
          {"icons", {icon(ICON_BIG), icon(ICON_SMALL)}}};
}

json with(json line, const json& more) {
  line.update(more);
  return line;
}

void write_file(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Later, on this thread's message loop, as WebView2 answers.
std::deque<std::function<void()>> g_tasks;
void CALLBACK drain(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  while (!g_tasks.empty()) {
    auto fn = std::move(g_tasks.front());
    g_tasks.pop_front();
    fn();
  }
}
void later(std::function<void()> fn) {
  g_tasks.push_back(std::move(fn));
  ::SetTimer(nullptr, 0, 1, &drain);
}

template <class I>
using Object = wv2::ComObject<I>;

#define UNUSED(n) \
  HRESULT STDMETHODCALLTYPE unused_##n() override { return E_NOTIMPL; }

class Request final : public Object<wv2::ICoreWebView2WebResourceRequest> {
public:
  Request(std::string uri, std::string method) : ComObject({&wv2::kIidWebResourceRequest}), uri_(std::move(uri)), method_(std::move(method)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(out, uri_); }
  UNUSED(4)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return hand_out(out, method_); }

private:
  std::string uri_, method_;
};

class Response final : public Object<wv2::ICoreWebView2WebResourceResponse> {
public:
  Response(IStream* content, int status, std::string reason, std::string headers)
      : ComObject({&wv2::kIidWebResourceResponse}), status(status), reason(std::move(reason)), headers(std::move(headers)) {
    if (content) {
      LARGE_INTEGER zero{};
      content->Seek(zero, STREAM_SEEK_SET, nullptr);
      char buf[4096];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) body.append(buf, got);
    }
  }
  UNUSED(3)
  int status;
  std::string reason, headers, body;
};

class ResourceArgs final : public Object<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
public:
  explicit ResourceArgs(Request* r) : ComObject({&wv2::kIidWebResourceRequestedArgs}), req_(r) {}
  ~ResourceArgs() override {
    req_->Release();
    if (resp) resp->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** out) override {
    req_->AddRef();
    *out = req_;
    return S_OK;
  }
  UNUSED(4)
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
    if (r) r->AddRef();
    if (resp) resp->Release();
    resp = static_cast<Response*>(r);  // only ours exist here: made by the environment below
    return S_OK;
  }
  Response* resp = nullptr;

private:
  Request* req_;
};

class MessageArgs final : public Object<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
public:
  MessageArgs(std::string source, std::string text) : ComObject({&wv2::kIidWebMessageReceivedArgs}), source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return hand_out(out, source_); }
  UNUSED(4)
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override { return hand_out(out, text_); }

private:
  std::string source_, text_;
};

class NavigationArgs final : public Object<wv2::ICoreWebView2NavigationStartingEventArgs> {
public:
  explicit NavigationArgs(std::string uri) : ComObject({&wv2::kIidNavigationStartingArgs}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(out, uri_); }
  UNUSED(4) UNUSED(5) UNUSED(6) UNUSED(7)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancelled = c != FALSE;
    return S_OK;
  }
  bool cancelled = false;

private:
  std::string uri_;
};

class NewWindowArgs final : public Object<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
public:
  explicit NewWindowArgs(std::string uri) : ComObject({&wv2::kIidNewWindowRequestedArgs}), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(out, uri_); }
  UNUSED(4) UNUSED(5)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h != FALSE;
    return S_OK;
  }
  bool handled = false;

private:
  std::string uri_;
};

class View final : public Object<wv2::ICoreWebView2> {
public:
  View(int id, HWND parent) : ComObject({&wv2::kIidWebView}), id_(id), parent_(parent) {}
  UNUSED(3) UNUSED(4)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    const std::string u = utf8(uri);
    record({{"ev", "navigate"}, {"id", id_}, {"uri", u}, {"scripts_before", scripts_}});
    AddRef();
    later([this, u] {
      play_page(u);
      Release();
    });
    return S_OK;
  }
  UNUSED(6)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(wv2::ICoreWebView2NavigationStartingEventHandler* h,
                                                   wv2::EventRegistrationToken* token) override {
    h->AddRef();
    navigations_.push_back(h);
    token->value = static_cast<std::int64_t>(navigations_.size());
    return S_OK;
  }
  UNUSED(8) UNUSED(9) UNUSED(10) UNUSED(11) UNUSED(12) UNUSED(13) UNUSED(14) UNUSED(15) UNUSED(16)
  UNUSED(17) UNUSED(18) UNUSED(19) UNUSED(20) UNUSED(21) UNUSED(22) UNUSED(23) UNUSED(24) UNUSED(25) UNUSED(26)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    record({{"ev", "script"}, {"id", id_}, {"text", utf8(script)}});
    if (done) {
      done->AddRef();
      later([this, done] {
        ++scripts_;
        done->Invoke(S_OK, L"1");
        done->Release();
      });
    }
    return S_OK;
  }
  UNUSED(28) UNUSED(29) UNUSED(30) UNUSED(31)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    record({{"ev", "post"}, {"id", id_}, {"json", utf8(text)}});
    return S_OK;
  }
  UNUSED(33)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   wv2::EventRegistrationToken* token) override {
    h->AddRef();
    messages_.push_back(h);
    token->value = static_cast<std::int64_t>(messages_.size());
    return S_OK;
  }
  UNUSED(35) UNUSED(36) UNUSED(37) UNUSED(38) UNUSED(39) UNUSED(40) UNUSED(41) UNUSED(42) UNUSED(43)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(wv2::ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   wv2::EventRegistrationToken* token) override {
    h->AddRef();
    new_windows_.push_back(h);
    token->value = static_cast<std::int64_t>(new_windows_.size());
    return S_OK;
  }
  UNUSED(45)
  UNUSED(46) UNUSED(47) UNUSED(48) UNUSED(49) UNUSED(50) UNUSED(51) UNUSED(52) UNUSED(53) UNUSED(54)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     wv2::EventRegistrationToken* token) override {
    h->AddRef();
    resources_.push_back(h);
    token->value = static_cast<std::int64_t>(resources_.size());
    return S_OK;
  }
  UNUSED(56)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    record({{"ev", "filter"}, {"id", id_}, {"uri", utf8(uri)}, {"context", context}});
    filters_.push_back(utf8(uri));
    return S_OK;
  }

private:
  bool filtered(const std::string& uri) const {
    for (const auto& f : filters_) {
      if (!f.empty() && f.back() == '*' ? uri.starts_with(f.substr(0, f.size() - 1)) : uri == f) return true;
    }
    return false;
  }

  // What a browser does with the page: its document and files through the filter, then the
  // page's calls.
  void play_page(const std::string& uri) {
    const std::string doc = uri.substr(0, uri.find('#'));
    const std::string origin = doc.substr(0, doc.find('/', doc.find("//") + 2));
    const std::pair<std::string, std::string> requests[] = {
        {doc, "GET"}, {origin + "/not-packed.js", "GET"}, {doc, "POST"}, {"https://example.com/x.js", "GET"}};
    int n = 0;
    for (const auto& [u, method] : requests) {
      ++n;
      if (!filtered(u)) {
        record({{"ev", "unfiltered"}, {"id", id_}, {"uri", u}});
        continue;
      }
      auto* args = new ResourceArgs(new Request(u, method));
      for (auto* h : resources_) h->Invoke(this, args);
      json line = {{"ev", "resource"}, {"id", id_}, {"uri", u}, {"method", method}};
      if (args->resp) {
        line["status"] = args->resp->status;
        line["reason"] = args->resp->reason;
        line["headers"] = args->resp->headers;
        const std::string file = env("CV_FAKE_WEBVIEW2_LOG") + "." + std::to_string(id_) + "." + std::to_string(n) + ".body";
        write_file(file, args->resp->body);
        line["body_file"] = file;
      }
      record(line);
      args->Release();
    }
    const std::pair<std::string, std::string> messages[] = {
        {uri, R"({"t":"call","id":1,"cmd":"app_info"})"},
        {"https://example.com/", R"({"t":"call","id":2,"cmd":"app_info"})"},
        {uri, "not a call"},
        {uri, R"({"t":"call","id":3,"cmd":"window_is_maximized"})"}};
    for (const auto& [source, text] : messages) {
      auto* args = new MessageArgs(source, text);
      for (auto* h : messages_) h->Invoke(this, args);
      args->Release();
    }
    // A link within the page, one to a file of the machine (which no opener rule lets out), and
    // a link that asks for a new window.
    for (const std::string& u : {origin + "/index.html#/settings", std::string("file:///C:/windows/win.ini")}) {
      auto* args = new NavigationArgs(u);
      for (auto* h : navigations_) h->Invoke(this, args);
      record({{"ev", "navigation"}, {"id", id_}, {"uri", u}, {"cancelled", args->cancelled}});
      args->Release();
    }
    {
      auto* args = new NewWindowArgs("ftp://example.com/");
      for (auto* h : new_windows_) h->Invoke(this, args);
      record({{"ev", "new_window"}, {"id", id_}, {"uri", "ftp://example.com/"}, {"handled", args->handled}});
      args->Release();
    }
    record({{"ev", "page_played"}, {"id", id_}, {"uri", uri}});
    if (env("CV_FAKE_WEBVIEW2_ACT") == "resize" && uri.find('#') == std::string::npos) resize_main();
  }

  // What a user and Windows do to the main window: the smallest size the user can drag it to,
  // then a move to a monitor of another scale, with the rectangle Windows suggests there.
  void resize_main() {
    ::SetWindowPos(parent_, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    record(with({{"ev", "dragged_small"}, {"id", id_}}, window_facts(parent_)));
    const UINT dpi = ::GetDpiForWindow(parent_);
    // Within the work area, as Windows suggests it: the whole work area where it is small.
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ::GetMonitorInfoW(::MonitorFromWindow(parent_, MONITOR_DEFAULTTONEAREST), &mi);
    RECT suggested = mi.rcWork;
    if (suggested.right - suggested.left >= 1700 + 80 && suggested.bottom - suggested.top >= 1100 + 60) {
      suggested = {suggested.left + 40, suggested.top + 30, suggested.left + 40 + 1700, suggested.top + 30 + 1100};
    }
    ::SendMessageW(parent_, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
    record(with({{"ev", "dpi_changed"}, {"id", id_}, {"suggested", rect_of(suggested)}}, window_facts(parent_)));
  }

  int id_;
  HWND parent_;
  int scripts_ = 0;
  std::vector<std::string> filters_;
  std::vector<wv2::ICoreWebView2WebResourceRequestedEventHandler*> resources_;
  std::vector<wv2::ICoreWebView2WebMessageReceivedEventHandler*> messages_;
  std::vector<wv2::ICoreWebView2NavigationStartingEventHandler*> navigations_;
  std::vector<wv2::ICoreWebView2NewWindowRequestedEventHandler*> new_windows_;
};

class Controller final : public Object<wv2::ICoreWebView2Controller2> {
public:
  Controller(int id, HWND parent)
      : ComObject({&wv2::kIidController, &wv2::kIidController2}), id_(id), parent_(parent), view_(new View(id, parent)) {
    record(with({{"ev", "controller"}, {"id", id_}, {"ex_style", static_cast<std::uint32_t>(::GetWindowLongW(parent, GWL_EXSTYLE))}},
                window_facts(parent)));
  }
  ~Controller() override { view_->Release(); }
  UNUSED(3)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    record(with({{"ev", "visible"}, {"id", id_}, {"visible", v != FALSE}}, window_facts(parent_)));
    return S_OK;
  }
  UNUSED(5)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    record(with({{"ev", "bounds"}, {"id", id_}, {"rect", {r.left, r.top, r.right, r.bottom}}}, window_facts(parent_)));
    return S_OK;
  }
  UNUSED(7) UNUSED(8) UNUSED(9) UNUSED(10) UNUSED(11)
  HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
    record({{"ev", "focus"}, {"id", id_}, {"reason", reason}});
    return S_OK;
  }
  UNUSED(13) UNUSED(14) UNUSED(15) UNUSED(16) UNUSED(17) UNUSED(18) UNUSED(19) UNUSED(20) UNUSED(21) UNUSED(22) UNUSED(23)
  HRESULT STDMETHODCALLTYPE Close() override {
    record({{"ev", "close"}, {"id", id_}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_;
    return S_OK;
  }
  UNUSED(26)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv2::Color c) override {
    record({{"ev", "background"}, {"id", id_}, {"argb", {c.a, c.r, c.g, c.b}}});
    return S_OK;
  }

private:
  int id_;
  HWND parent_;
  View* view_;
};

class Environment final : public Object<wv2::ICoreWebView2Environment> {
public:
  Environment() : ComObject({&wv2::kIidEnvironment}) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent,
                                                         wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    if (!done) return E_POINTER;
    if (!::IsWindow(parent)) return E_INVALIDARG;
    done->AddRef();
    const int id = ++next_id_;
    later([done, id, parent] {
      auto* c = new Controller(id, parent);
      done->Invoke(S_OK, c);
      done->Release();
      c->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      wv2::ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = new Response(content, status, utf8(reason), utf8(headers));
    return S_OK;
  }
  UNUSED(5) UNUSED(6) UNUSED(7)

private:
  int next_id_ = 0;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown*,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  record({{"ev", "environment"}, {"browser_folder", utf8(browser_folder)}, {"user_data_folder", utf8(user_data_folder)}});
  if (env("CV_FAKE_WEBVIEW2") == "no-runtime") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!done) return E_POINTER;
  done->AddRef();
  later([done] {
    auto* e = new Environment();
    done->Invoke(S_OK, e);
    done->Release();
    e->Release();
  });
  return S_OK;
}
