#pragma once
// The one message shape between a page and whatever hosts it (the Windows webview, the GTK
// webview, the browser bridge). Every message is one JSON object with a member `t`:
//
//   page to host   {"t":"call","id":N,"cmd":"name","args":{...}}
//   host to page   {"t":"reply","id":N,"ok":true,"data":V}
//                  {"t":"reply","id":N,"ok":false,"error":"text"}
//                  {"t":"event","name":"agent://state","payload":V}
//
// `id` is an unsigned integer chosen by the page; the host answers each call exactly once with
// the same id. `args` is an object and may be left out (it then counts as {}). A reply's `data`
// is JSON null for a command that returns nothing.
//
// Page side: every host injects a small script of its own before the page's scripts run, and
// the page finds
//   window.__corvane.label        "main", "flyout" or "osd"
//   window.__corvane.post(msg)    sends one call object (the host script stringifies it)
//   window.__corvane.listen(fn)   fn(msg) for every reply and event object; returns an unsubscribe
//
// Commands beyond the app's own (app_info, agent_request, ...): the window, dialog and opener
// operations the page needs, acting on the window of the calling page:
//   window_minimize, window_toggle_maximize, window_close, window_is_maximized -> bool,
//   window_start_drag (the frameless main window's title bar; mouse button 1 is down)
//   dialog_pick_folder -> path|null, dialog_pick_files -> [paths], dialog_pick_installer -> path|null
//   open_url {url}   (http, https, mailto and tel only)
//   connection_state -> the last "agent://connection" payload ({"connected": false} before the first)
// Events beyond the agent's and the app's ("agent://state", "agent://event",
// "agent://connection", "osd://show", "flyout://opened"):
//   "window://maximized"  {"maximized": bool}, after every resize of the page's window
//   "window://file-drop"  {"type": "enter"|"over"|"leave"|"drop", "paths": [text]} ("drop" only has paths)
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cv::app {

struct HostCall {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// Reads one page message. Fails (with a short reason) on text that is not one JSON object with
// `t` "call", an unsigned integer `id`, a text `cmd` and, when present, an object `args`.
std::expected<HostCall, std::string> parse_host_call(std::string_view text);

// `data` keeps its members in the order given (app_info's are fixed); a plain json value's
// members come in byte order.
std::string host_reply_ok(std::uint64_t id, const nlohmann::ordered_json& data);
std::string host_reply_ok(std::uint64_t id, const nlohmann::json& data);
nlohmann::ordered_json to_ordered(const nlohmann::json& v);
std::string host_reply_error(std::uint64_t id, std::string_view error);
std::string host_event(std::string_view name, const nlohmann::json& payload);

// The window label of a page address: its fragment "#/flyout" or "#/osd" (also followed by
// more path or a query), anything else "main".
std::string label_of_fragment(std::string_view fragment);

// The names of the host's own events.
inline constexpr std::string_view kEventState = "agent://state";
inline constexpr std::string_view kEventAgent = "agent://event";
inline constexpr std::string_view kEventConnection = "agent://connection";
inline constexpr std::string_view kEventOsdShow = "osd://show";
inline constexpr std::string_view kEventFlyoutOpened = "flyout://opened";
inline constexpr std::string_view kEventMaximized = "window://maximized";
inline constexpr std::string_view kEventFileDrop = "window://file-drop";

}  // namespace cv::app
