#pragma once
// Running work on GLib's default main context, the UI thread of the Linux shell and the bridge.
#include <functional>

#include <glib.h>

namespace cv::app {

// Runs `fn` on the default main context (from any thread); the function is freed there after it ran.
inline void on_main_context(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace cv::app
