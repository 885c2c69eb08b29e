#pragma once
// Running work on GLib's default main context, the UI thread of the Linux shell and the bridge.
#include <functional>

#include <glib.h>

namespace cv::app {

// Runs `fn` on the thread that runs the default main context's loop (at once when that is the
// calling thread); the function is freed there after it ran. From any other thread it always
// waits for the loop: g_main_context_invoke would run it on the calling thread whenever that
// thread finds the context free, as it is until gtk_main() starts, and GTK and WebKit calls
// made from the app's runtime thread in that moment aborted the app.
inline void on_main_context(std::function<void()> fn) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(source, ctx);
  g_source_unref(source);
}

}  // namespace cv::app
