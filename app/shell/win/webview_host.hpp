#pragma once
// The pages of the Windows app in WebView2: one controller per window, the packed assets served
// under a fixed origin of our own, the host script put in before the page's scripts, and the
// message shape over the webview's message channel. The runtime comes from WebView2Loader.dll
// beside the program; without it (or without the runtime) the windows get no page, which the
// shell hears of, and the rest of the app runs as before.
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cv::app::win {

// The pages' origin: a *.localhost name never leaves the machine, and https makes it a secure
// context like a served page.
inline constexpr std::string_view kPageOrigin = "https://corvane.localhost";

// The asset path that an address of our origin asks for ("/index.html", a query or fragment
// dropped by the asset table); none for an address of any other origin.
std::optional<std::string> asset_path_of(std::string_view uri);

// Whether a message's source address is one of our pages.
bool from_own_page(std::string_view source);

// The address of a window's page: its label picks the fragment the web UI reads.
std::string page_address(std::string_view label);

// The header lines of an asset's response.
std::string response_headers(std::string_view mime);

// The page's side of the message shape over window.chrome.webview.
std::string_view webview_host_script();

class WebViews {
public:
  // One page message of window `label`; `send` carries the reply text back (from any thread).
  using OnMessage = std::function<void(const std::string& label, const std::string& text, std::function<void(std::string)> send)>;
  // Runs a function on the UI thread.
  using RunOnUi = std::function<void(std::function<void()>)>;

  WebViews(RunOnUi run_on_ui, OnMessage on_message);
  ~WebViews();
  WebViews(const WebViews&) = delete;
  WebViews& operator=(const WebViews&) = delete;

  // `fn(label)` runs on the UI thread when that window's page cannot come: for every window
  // when the loader or the runtime is missing, for one when its view or host script is refused.
  // Set before `start`.
  void on_no_page(std::function<void(const std::string& label)> fn);

  // Starts WebView2 for the windows (label to window; `transparent` labels get a clear
  // background). False, with the reason logged, when the loader or the runtime is missing; the
  // runtime's own answer may come later and is logged then.
  bool start(const std::map<std::string, HWND>& windows, const std::map<std::string, bool>& transparent,
             const std::optional<std::wstring>& user_data_folder);

  // The rest run on the UI thread and do nothing for a window without its view (yet).
  // One message to the page of `label`, or to every page when it is empty.
  void post(std::string_view label, const std::string& json);
  void fit(HWND window);
  void set_visible(std::string_view label, bool visible);
  void focus(std::string_view label);

private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace cv::app::win
