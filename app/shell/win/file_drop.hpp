#pragma once
// Files dropped on the main window, as the page's "window://file-drop" events. WebView2 takes a
// drop itself and gives the page File objects without their paths, so the window and the
// child windows that host its web view get a drop target of the app's own instead.
#include <windows.h>

#include <shellapi.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cv::app::win {

// The paths of a shell drop (CF_HDROP), in UTF-8 and in their order.
std::vector<std::string> paths_of_drop(HDROP drop);

// Makes `window` and every window below it a drop target for files; `emit` gets each event's
// payload ({"type": "enter"|"over"|"leave"} or {"type": "drop", "paths": [...]}) on the UI
// thread. Called again once the web view's own windows exist; a window that already has our
// target keeps it. Needs OLE on the calling thread.
void accept_file_drops(HWND window, std::function<void(const nlohmann::json&)> emit);

}  // namespace cv::app::win
