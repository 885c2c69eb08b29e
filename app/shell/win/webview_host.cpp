#include "app/shell/win/webview_host.hpp"

#include <shlwapi.h>
#include <wrl/client.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/app_log.hpp"
#include "app/shell/assets.hpp"
#include "platform-windows/webview2_com.hpp"
#include "platform-windows/webview2_decl.hpp"
#include "platform-windows/win.hpp"

namespace cv::app::win {

namespace pw = platform::win;
namespace wv2 = platform::win::wv2;
using Microsoft::WRL::ComPtr;

std::optional<std::string> asset_path_of(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  // "https://corvane.localhost.example/" or ":8080/" is another origin.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  if (rest.empty() || rest.front() != '/') return std::string("/") + std::string(rest);
  return std::string(rest);
}

bool from_own_page(std::string_view source) { return asset_path_of(source).has_value(); }

std::string page_address(std::string_view label) {
  std::string a = std::string(kPageOrigin) + "/index.html";
  if (label == "flyout" || label == "osd") a += fmt::format("#/{}", label);
  return a;
}

std::string response_headers(std::string_view mime) {
  return fmt::format("Content-Type: {}\r\nContent-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache",
                     mime, content_security_policy());
}

std::string_view webview_host_script() {
  // Calls go out as text through postMessage; replies and events come back as JSON objects
  // (PostWebMessageAsJson), so e.data is the object itself.
  static constexpr std::string_view kScript = R"JS((function () {
  var h = location.hash || "";
  var label = /^#\/flyout(\/|\?|$)/.test(h) ? "flyout" : /^#\/osd(\/|\?|$)/.test(h) ? "osd" : "main";
  var listeners = [];
  var channel = window.chrome.webview;
  var host = {
    label: label,
    post: function (msg) { channel.postMessage(JSON.stringify(msg)); },
    listen: function (fn) {
      listeners.push(fn);
      return function () { var i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); };
    }
  };
  Object.defineProperty(window, "__corvane", { value: host, writable: false });
  channel.addEventListener("message", function (e) {
    listeners.slice().forEach(function (fn) { fn(e.data); });
  });
})();
)JS";
  return kScript;
}

namespace {

// A completion or event handler around a function: WebView2 holds it by reference count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // a COM object: it ends in Release
template <class I, class... A>
class Callback final : public wv2::ComObject<I> {
public:
  Callback(const GUID& iid, std::function<HRESULT(A...)> fn) : wv2::ComObject<I>({&iid}), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return fn_(a...); }

private:
  std::function<HRESULT(A...)> fn_;
};
#pragma GCC diagnostic pop

template <class I, class... A, class F>
ComPtr<I> callback(const GUID& iid, F fn) {
  ComPtr<I> p;
  p.Attach(new Callback<I, A...>(iid, std::function<HRESULT(A...)>(std::move(fn))));
  return p;
}

// A string that WebView2 hands over (CoTaskMemAlloc'ed), as UTF-8.
std::string take_text(LPWSTR w) {
  if (!w) return {};
  std::string s = pw::from_wide(w);
  ::CoTaskMemFree(w);
  return s;
}

std::string hr_text(HRESULT hr) { return fmt::format("{} (0x{:08x})", pw::system_message(hr), static_cast<std::uint32_t>(hr)); }

}  // namespace

struct WebViews::State {
  RunOnUi run_on_ui;
  OnMessage on_message;
  std::function<void(const std::string&)> no_page;
  HMODULE loader = nullptr;
  ComPtr<wv2::ICoreWebView2Environment> env;
  struct View {
    HWND hwnd = nullptr;
    bool transparent = false;
    ComPtr<wv2::ICoreWebView2Controller> controller;
    ComPtr<wv2::ICoreWebView2> view;
  };
  std::map<std::string, View> views;

  void none_of_the_pages() {
    for (const auto& [label, v] : views) page_lost(label);
  }
  void page_lost(const std::string& label) {
    if (no_page) no_page(label);
  }

  void on_environment(HRESULT hr, wv2::ICoreWebView2Environment* e, const std::weak_ptr<State>& self) {
    if (FAILED(hr) || !e) {
      applog::warn(kMainTarget, fmt::format("the WebView2 runtime is not available: {}; the windows show no page", hr_text(hr)));
      none_of_the_pages();
      return;
    }
    env = e;
    for (auto& [label, v] : views) {
      auto done = callback<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, wv2::ICoreWebView2Controller*>(
          wv2::kIidControllerCompleted, [self, label](HRESULT r, wv2::ICoreWebView2Controller* c) -> HRESULT {
            if (auto s = self.lock()) s->on_controller(label, r, c, self);
            return S_OK;
          });
      if (const HRESULT r = env->CreateCoreWebView2Controller(v.hwnd, done.Get()); FAILED(r)) {
        applog::warn(kMainTarget, fmt::format("the {} window's web view cannot be made: {}", label, hr_text(r)));
        page_lost(label);
      }
    }
  }

  void on_controller(const std::string& label, HRESULT hr, wv2::ICoreWebView2Controller* c, const std::weak_ptr<State>& self) {
    auto it = views.find(label);
    if (FAILED(hr) || !c || it == views.end()) {
      applog::warn(kMainTarget, fmt::format("the {} window's web view cannot be made: {}", label, hr_text(hr)));
      page_lost(label);
      return;
    }
    View& v = it->second;
    v.controller = c;
    if (FAILED(c->get_CoreWebView2(v.view.ReleaseAndGetAddressOf())) || !v.view) {
      applog::warn(kMainTarget, fmt::format("the {} window's web view has no page", label));
      v.controller.Reset();
      page_lost(label);
      return;
    }
    RECT r{};
    ::GetClientRect(v.hwnd, &r);
    c->put_Bounds(r);
    if (v.transparent) {
      // The flyout's and the display's pages draw their own rounded, partly clear panels.
      ComPtr<wv2::ICoreWebView2Controller2> c2;
      if (SUCCEEDED(c->QueryInterface(wv2::kIidController2, reinterpret_cast<void**>(c2.GetAddressOf()))) && c2) {
        c2->put_DefaultBackgroundColor(wv2::Color{0, 0, 0, 0});
      }
    }
    wv2::EventRegistrationToken token{};
    const std::wstring filter = pw::to_wide(std::string(kPageOrigin) + "/*");
    v.view->AddWebResourceRequestedFilter(filter.c_str(), wv2::kResourceContextAll);
    v.view->add_WebResourceRequested(
        callback<wv2::ICoreWebView2WebResourceRequestedEventHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
            wv2::kIidWebResourceRequestedHandler,
            [self](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* a) -> HRESULT {
              if (auto s = self.lock()) s->serve(a);
              return S_OK;
            }).Get(),
        &token);
    v.view->add_WebMessageReceived(
        callback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
            wv2::kIidWebMessageReceivedHandler,
            [self, label](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* a) -> HRESULT {
              if (auto s = self.lock()) s->receive(label, a, self);
              return S_OK;
            }).Get(),
        &token);
    // The pages stay on our origin: any other address, and every new window, goes to the
    // opener's rules (the system's handler for web, mail and telephone addresses) instead.
    v.view->add_NavigationStarting(
        callback<wv2::ICoreWebView2NavigationStartingEventHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs*>(
            wv2::kIidNavigationStartingHandler,
            [self, label](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* a) -> HRESULT {
              LPWSTR uri_w = nullptr;
              if (!a || FAILED(a->get_Uri(&uri_w))) return S_OK;
              const std::string uri = take_text(uri_w);
              if (from_own_page(uri)) return S_OK;
              a->put_Cancel(TRUE);
              if (auto s = self.lock()) s->open_elsewhere(label, uri);
              return S_OK;
            }).Get(),
        &token);
    v.view->add_NewWindowRequested(
        callback<wv2::ICoreWebView2NewWindowRequestedEventHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
            wv2::kIidNewWindowRequestedHandler,
            [self, label](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* a) -> HRESULT {
              if (!a) return S_OK;
              a->put_Handled(TRUE);
              LPWSTR uri_w = nullptr;
              if (FAILED(a->get_Uri(&uri_w))) return S_OK;
              const std::string uri = take_text(uri_w);
              if (auto s = self.lock(); s && !from_own_page(uri)) s->open_elsewhere(label, uri);
              return S_OK;
            }).Get(),
        &token);
    // The page is opened once the host script is in place, so its first document has it.
    const std::wstring script = pw::to_wide(webview_host_script());
    const HRESULT added = v.view->AddScriptToExecuteOnDocumentCreated(
        script.c_str(), callback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
                            wv2::kIidAddScriptCompleted, [self, label](HRESULT r, LPCWSTR) -> HRESULT {
                              if (auto s = self.lock()) s->open_page(label, r);
                              return S_OK;
                            }).Get());
    if (FAILED(added)) open_page(label, added);
  }

  void open_page(const std::string& label, HRESULT script_added) {
    auto it = views.find(label);
    if (it == views.end() || !it->second.view) return;
    if (FAILED(script_added)) {
      // Without the host script the page could not reach the app: it is not opened at all.
      applog::warn(kMainTarget, fmt::format("the host script of the {} window was refused: {}", label, hr_text(script_added)));
      page_lost(label);
      return;
    }
    it->second.view->Navigate(pw::to_wide(page_address(label)).c_str());
  }

  void serve(wv2::ICoreWebView2WebResourceRequestedEventArgs* a) {
    ComPtr<wv2::ICoreWebView2WebResourceRequest> req;
    if (!a || FAILED(a->get_Request(req.GetAddressOf())) || !req) return;
    LPWSTR uri_w = nullptr;
    if (FAILED(req->get_Uri(&uri_w))) return;
    const auto path = asset_path_of(take_text(uri_w));
    if (!path) return;  // not ours: the filter covers our origin only
    LPWSTR method_w = nullptr;
    const std::string method = SUCCEEDED(req->get_Method(&method_w)) ? take_text(method_w) : std::string("GET");
    ComPtr<wv2::ICoreWebView2WebResourceResponse> resp;
    ComPtr<IStream> body;
    if (method != "GET" && method != "HEAD") {
      env->CreateWebResourceResponse(nullptr, 405, L"Method Not Allowed", L"Allow: GET, HEAD", resp.GetAddressOf());
    } else if (auto asset = find_asset(*path)) {
      body.Attach(::SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->body.data()), static_cast<UINT>(asset->body.size())));
      env->CreateWebResourceResponse(body.Get(), 200, L"OK", pw::to_wide(response_headers(asset->mime)).c_str(), resp.GetAddressOf());
    } else {
      env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", resp.GetAddressOf());
    }
    if (resp) a->put_Response(resp.Get());
  }

  void receive(const std::string& label, wv2::ICoreWebView2WebMessageReceivedEventArgs* a, const std::weak_ptr<State>& self) {
    if (!a || !on_message) return;
    LPWSTR source_w = nullptr;
    if (FAILED(a->get_Source(&source_w))) return;
    const std::string source = take_text(source_w);
    if (!from_own_page(source)) {
      // A page of another origin (navigated to by a link) gets no access to the app.
      applog::warn(kMainTarget, "a message from a page of another origin was ignored", "window", label);
      return;
    }
    LPWSTR text_w = nullptr;
    if (FAILED(a->TryGetWebMessageAsString(&text_w))) return;  // calls are always text
    on_message(label, take_text(text_w), [self, label](std::string reply) {
      auto s = self.lock();
      if (!s) return;
      s->run_on_ui([self, label, reply = std::move(reply)] {
        if (auto s2 = self.lock()) s2->send(label, reply);
      });
    });
  }

  // The app's own open_url command, so that its scheme rules apply; its reply goes nowhere.
  void open_elsewhere(const std::string& label, const std::string& uri) {
    if (!on_message) return;
    const nlohmann::json call = {{"t", "call"}, {"id", 0}, {"cmd", "open_url"}, {"args", {{"url", uri}}}};
    on_message(label, call.dump(), [](std::string) {});
  }

  void send(std::string_view label, const std::string& json) {
    const std::wstring w = pw::to_wide(json);
    for (auto& [l, v] : views) {
      if ((label.empty() || l == label) && v.view) v.view->PostWebMessageAsJson(w.c_str());
    }
  }
};

WebViews::WebViews(RunOnUi run_on_ui, OnMessage on_message) : s_(std::make_shared<State>()) {
  s_->run_on_ui = std::move(run_on_ui);
  s_->on_message = std::move(on_message);
}

WebViews::~WebViews() {
  for (auto& [l, v] : s_->views) {
    if (v.controller) v.controller->Close();
  }
}

bool WebViews::start(const std::map<std::string, HWND>& windows, const std::map<std::string, bool>& transparent,
                     const std::optional<std::wstring>& user_data_folder) {
  for (const auto& [label, hwnd] : windows) {
    State::View v;
    v.hwnd = hwnd;
    v.transparent = transparent.contains(label) && transparent.at(label);
    s_->views[label] = std::move(v);
  }
  // Only the copy beside the program: the installer puts it there, and a copy found elsewhere
  // (the working folder, PATH) is nothing we shipped.
  s_->loader = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!s_->loader) {
    applog::warn(kMainTarget, "WebView2Loader.dll not found: the windows show no page");
    s_->none_of_the_pages();
    return false;
  }
  auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(::GetProcAddress(s_->loader, wv2::kCreateEnvironmentWithOptions)));
  if (!create) {
    applog::warn(kMainTarget, "WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions: the windows show no page");
    s_->none_of_the_pages();
    return false;
  }
  std::weak_ptr<State> self = s_;
  auto done = callback<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, wv2::ICoreWebView2Environment*>(
      wv2::kIidEnvironmentCompleted, [self](HRESULT hr, wv2::ICoreWebView2Environment* e) -> HRESULT {
        if (auto s = self.lock()) s->on_environment(hr, e, self);
        return S_OK;
      });
  const HRESULT hr = create(nullptr, user_data_folder ? user_data_folder->c_str() : nullptr, nullptr, done.Get());
  if (FAILED(hr)) {
    applog::warn(kMainTarget, fmt::format("the WebView2 runtime is not available: {}; the windows show no page", hr_text(hr)));
    s_->none_of_the_pages();
    return false;
  }
  return true;
}

void WebViews::on_no_page(std::function<void(const std::string&)> fn) { s_->no_page = std::move(fn); }

void WebViews::post(std::string_view label, const std::string& json) { s_->send(label, json); }

void WebViews::fit(HWND window) {
  for (auto& [l, v] : s_->views) {
    if (v.hwnd != window || !v.controller) continue;
    RECT r{};
    ::GetClientRect(window, &r);
    v.controller->put_Bounds(r);
  }
}

void WebViews::set_visible(std::string_view label, bool visible) {
  if (auto it = s_->views.find(std::string(label)); it != s_->views.end() && it->second.controller) {
    it->second.controller->put_IsVisible(visible ? TRUE : FALSE);
  }
}

void WebViews::focus(std::string_view label) {
  if (auto it = s_->views.find(std::string(label)); it != s_->views.end() && it->second.controller) {
    it->second.controller->MoveFocus(wv2::kMoveFocusProgrammatic);
  }
}

}  // namespace cv::app::win
