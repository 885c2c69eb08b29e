// A drag source for the tests of the Linux windows: a small window at X, Y that offers the
// given files as text/uri-list, as a file manager does. The test drags from it with the X test
// extension (xdotool), so the app sees an ordinary drag and drop between two X clients.
//   cv-drag-source X Y PATH...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {
std::vector<std::string> g_uris;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cv-drag-source X Y PATH...\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
      return 2;
    }
    g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "cv drag source");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 120, 120);
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  static const GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     std::vector<gchar*> list;
                     for (auto& u : g_uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                     std::printf("data sent\n");
                     std::fflush(stdout);
                   }), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::printf("drag ended\n");
                     std::fflush(stdout);
                   }), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("shown\n");
                     std::fflush(stdout);
                     return FALSE;
                   }), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
