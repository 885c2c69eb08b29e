#include "app/shell/gtk/gtk_shell.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/shell/app_log.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/glib_main_context.hpp"
#include "app/shell/host_protocol.hpp"
#include "app/shell/machine.hpp"
#include "platform-sim/pipe_path.hpp"
#include "platform-sim/process_sim.hpp"

namespace cv::app::gtk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kScheme = "corvane";

// The page's side of the message shape: calls go to the "corvane" message handler, replies and
// events come back through receive().
constexpr std::string_view kHostScript = R"JS((function () {
  var h = location.hash || "";
  var label = /^#\/flyout(\/|\?|$)/.test(h) ? "flyout" : /^#\/osd(\/|\?|$)/.test(h) ? "osd" : "main";
  var listeners = [];
  var host = {
    label: label,
    post: function (msg) { window.webkit.messageHandlers.corvane.postMessage(JSON.stringify(msg)); },
    listen: function (fn) {
      listeners.push(fn);
      return function () { var i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); };
    }
  };
  Object.defineProperty(window, "__corvane", { value: host, writable: false });
  Object.defineProperty(window, "__corvaneReceive", {
    value: function (m) { listeners.slice().forEach(function (fn) { fn(m); }); }, writable: false
  });
})();
)JS";

struct Win {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool visible = false;
  bool maximized = false;
  std::string uri;
};

class Shell final : public WebHost, public TraySurface {
public:
  App* app = nullptr;

  void build(bool) {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, kScheme, &Shell::on_scheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

    make("main", "Corvane", 1100, 720, false, "");
    // The main page loads first and alone: the hidden flyout and display load once it has, so
    // on a busy machine their web processes do not hold back the window the user waits for.
    webkit_web_view_load_uri(wins_["main"].view, wins_["main"].uri.c_str());
    g_signal_connect(wins_["main"].view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       auto* s = static_cast<Shell*>(self);
                       if (e != WEBKIT_LOAD_FINISHED || s->others_loaded_) return;
                       s->others_loaded_ = true;
                       for (const char* l : {"osd", "flyout"}) webkit_web_view_load_uri(s->wins_[l].view, s->wins_[l].uri.c_str());
                     }), this);
    accept_drops(wins_["main"]);
    gtk_widget_set_size_request(wins_["main"].window, 900, 600);
    gtk_window_set_position(GTK_WINDOW(wins_["main"].window), GTK_WIN_POS_CENTER);
    make("osd", "Corvane OSD", 360, 96, true, "#/osd");
    make("flyout", "Corvane", 344, 504, true, "#/flyout");
    GtkWindow* osd = GTK_WINDOW(wins_["osd"].window);
    gtk_window_set_accept_focus(osd, FALSE);
    gtk_window_set_focus_on_map(osd, FALSE);
    gtk_widget_set_can_focus(GTK_WIDGET(wins_["osd"].view), FALSE);
    // Clicks on the display fall through to the windows below: an empty input shape.
    g_signal_connect(wins_["osd"].window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       cairo_region_t* empty = cairo_region_create();
                       gdk_window_input_shape_combine_region(gtk_widget_get_window(w), empty, 0, 0);
                       cairo_region_destroy(empty);
                     }), nullptr);
    gtk_widget_realize(wins_["osd"].window);
    g_signal_connect(wins_["flyout"].window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->app->on_focus_lost("flyout");
                       return FALSE;
                     }), this);
    g_signal_connect(wins_["main"].window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->app->on_close_requested("main");
                       return TRUE;  // never closed: it hides
                     }), this);
    g_signal_connect(wins_["main"].window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       auto* s = static_cast<Shell*>(self);
                       const bool max = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                       {
                         std::lock_guard lk(s->mu_);
                         s->wins_["main"].maximized = max;
                       }
                       s->emit("main", kEventMaximized, json{{"maximized", max}});
                       return FALSE;
                     }), this);
    build_tray();
  }

  // WebHost
  void emit(std::string_view label, std::string_view name, const json& payload) override {
    std::string script = "window.__corvaneReceive && window.__corvaneReceive(" + host_event(name, payload) + ");";
    on_main_context([this, l = std::string(label), script = std::move(script)] {
      for (auto& [wl, w] : wins_) {
        if (l.empty() || l == wl) webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }
  bool window_exists(std::string_view l) override { return wins_.contains(std::string(l)); }
  bool window_visible(std::string_view l) override {
    std::lock_guard lk(mu_);
    auto it = wins_.find(std::string(l));
    return it != wins_.end() && it->second.visible;
  }
  void window_show(std::string_view l) override { set_visible(l, true); }
  void window_hide(std::string_view l) override { set_visible(l, false); }
  void window_focus(std::string_view l) override {
    ui(l, [](Win& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  void window_unminimize(std::string_view l) override { ui(l, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); }); }
  void window_minimize(std::string_view l) override { ui(l, [](Win& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }); }
  void window_toggle_maximize(std::string_view l) override {
    ui(l, [](Win& w) {
      if (gtk_window_is_maximized(GTK_WINDOW(w.window))) gtk_window_unmaximize(GTK_WINDOW(w.window));
      else gtk_window_maximize(GTK_WINDOW(w.window));
    });
  }
  bool window_is_maximized(std::string_view l) override {
    std::lock_guard lk(mu_);
    auto it = wins_.find(std::string(l));
    return it != wins_.end() && it->second.maximized;
  }
  void window_start_drag(std::string_view l) override {
    ui(l, [](Win& w) {
      GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
      gint x = 0, y = 0;
      gdk_device_get_position(ptr, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  void window_set_size(std::string_view l, std::uint32_t pw, std::uint32_t ph) override {
    ui(l, [pw, ph](Win& w) {
      const int s = std::max(1, gtk_widget_get_scale_factor(w.window));
      const int lw = static_cast<int>(std::max(1u, pw / s)), lh = static_cast<int>(std::max(1u, ph / s));
      if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) gtk_widget_set_size_request(GTK_WIDGET(w.view), lw, lh);
      gtk_window_resize(GTK_WINDOW(w.window), lw, lh);
    });
  }
  void window_set_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    ui(l, [x, y](Win& w) {
      const int s = std::max(1, gtk_widget_get_scale_factor(w.window));
      gtk_window_move(GTK_WINDOW(w.window), x / s, y / s);
    });
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    std::lock_guard lk(mu_);
    return cursor_;
  }
  std::vector<Monitor> monitors() override {
    std::lock_guard lk(mu_);
    return monitors_;
  }
  void pick(PickKind kind, std::function<void(std::vector<std::string>)> done) override {
    on_main_context([kind, done = std::move(done)] {
      const auto action = kind == PickKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* d = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_select_multiple(fc, kind == PickKind::Files);
      if (kind == PickKind::Installer) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, "Corvane");
        gtk_file_filter_add_pattern(f, "*.exe");
        gtk_file_chooser_add_filter(fc, f);
      }
      std::vector<std::string> picked;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(fc);
        for (GSList* i = files; i; i = i->next) {
          picked.emplace_back(static_cast<char*>(i->data));
          g_free(i->data);
        }
        g_slist_free(files);
      }
      g_object_unref(d);
      done(std::move(picked));
    });
  }
  void quit(int code) override {
    code_ = code;
    on_main_context([] { gtk_main_quit(); });
  }

  // TraySurface
  void set_text(std::string_view id, const std::string& t) override {
    on_main_context([this, id = std::string(id), t] {
      if (auto it = items_.find(id); it != items_.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), t.c_str());
    });
  }
  void set_checked(std::string_view id, bool c) override {
    on_main_context([this, id = std::string(id), c] {
      auto it = items_.find(id);
      if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
      relabelling_ = true;  // a set state is no click
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), c);
      relabelling_ = false;
    });
  }
  void set_enabled(std::string_view id, bool e) override {
    on_main_context([this, id = std::string(id), e] {
      if (auto it = items_.find(id); it != items_.end()) gtk_widget_set_sensitive(it->second, e);
    });
  }
  void set_tooltip(const std::string& t) override {
    on_main_context([this, t] { app_indicator_set_title(indicator_, t.c_str()); });
  }
  void set_picture(std::string_view png, int state, bool light, int size) override {
    const auto path = icon_dir_ / fmt::format("tray-{}-{}-{}.png", state, light ? "light" : "dark", size);
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(png.data(), static_cast<std::streamsize>(png.size()));
    }
    on_main_context([this, p = path.string()] { app_indicator_set_icon_full(indicator_, p.c_str(), "Corvane"); });
  }
  bool light_theme() override { return false; }
  std::optional<int> tray_icon_size() override {
    std::lock_guard lk(mu_);
    for (auto& m : monitors_) {
      if (m.primary) return static_cast<int>(std::lround(16 * m.scale));
    }
    return std::nullopt;
  }
  std::string ui_language() override {
    const char* l = std::getenv("LANGUAGE");
    if (!l || !*l) l = std::getenv("LANG");
    return l ? std::string(l) : std::string();
  }

  // Runs on the UI thread: refreshes the facts the runtime reads.
  void sample_desktop() {
    std::vector<Monitor> ms;
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(d);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* gm = gdk_display_get_monitor(d, i);
      GdkRectangle g{}, wa{};
      gdk_monitor_get_geometry(gm, &g);
      gdk_monitor_get_workarea(gm, &wa);
      const int s = gdk_monitor_get_scale_factor(gm);
      Monitor m;
      m.name = gdk_monitor_get_model(gm) ? gdk_monitor_get_model(gm) : "";
      m.x = g.x * s;
      m.y = g.y * s;
      m.width = static_cast<std::uint32_t>(g.width * s);
      m.height = static_cast<std::uint32_t>(g.height * s);
      m.work_x = wa.x * s;
      m.work_y = wa.y * s;
      m.work_width = static_cast<std::uint32_t>(wa.width * s);
      m.work_height = static_cast<std::uint32_t>(wa.height * s);
      m.scale = s;
      m.primary = gm == primary || (primary == nullptr && i == 0);
      ms.push_back(m);
    }
    GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    gint x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    std::lock_guard lk(mu_);
    monitors_ = std::move(ms);
    cursor_ = std::pair{static_cast<double>(x), static_cast<double>(y)};
  }

  int code() const { return code_; }
  fs::path icon_dir_;

private:
  void make(const char* label, const char* title, int w, int h, bool overlay, const char* fragment) {
    Win win;
    win.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win.window);
    gtk_window_set_title(gw, title);
    gtk_window_set_default_size(gw, w, h);
    gtk_window_set_decorated(gw, FALSE);
    if (overlay) {
      gtk_window_set_keep_above(gw, TRUE);
      gtk_window_set_skip_taskbar_hint(gw, TRUE);
      gtk_window_set_skip_pager_hint(gw, TRUE);
      gtk_window_set_resizable(gw, FALSE);
      gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win.window))) gtk_widget_set_visual(win.window, rgba);
      gtk_widget_set_app_paintable(win.window, TRUE);
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* us = webkit_user_script_new(std::string(kHostScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler(ucm, "corvane");
    g_object_set_data_full(G_OBJECT(ucm), "cv-label", g_strdup(label), g_free);
    g_signal_connect(ucm, "script-message-received::corvane", G_CALLBACK(&Shell::on_page_message), this);
    win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    if (overlay) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(win.view, &clear);
    }
    g_signal_connect(win.view, "decide-policy", G_CALLBACK(&Shell::on_policy), this);
    // A window that the user cannot resize takes its content's size, and a web view asks for
    // 200 px unless told otherwise: the display would be a 200 px box.
    if (overlay) gtk_widget_set_size_request(GTK_WIDGET(win.view), w, h);
    gtk_container_add(GTK_CONTAINER(win.window), GTK_WIDGET(win.view));
    gtk_widget_show(GTK_WIDGET(win.view));
    win.uri = fmt::format("{}://app/index.html{}", kScheme, fragment);
    wins_[label] = win;
  }

  // Files dropped on the main window go to its page as "window://file-drop". The web view would
  // take the drop itself and give the page no paths, so the window is the drop target instead.
  void accept_drops(Win& w) {
    gtk_drag_dest_unset(GTK_WIDGET(w.view));
    static const GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_dest_set(w.window, static_cast<GtkDestDefaults>(0), &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(w.window, "drag-motion", G_CALLBACK(&Shell::on_drag_motion), this);
    g_signal_connect(w.window, "drag-leave", G_CALLBACK(&Shell::on_drag_leave), this);
    g_signal_connect(w.window, "drag-drop", G_CALLBACK(&Shell::on_drag_drop), this);
    g_signal_connect(w.window, "drag-data-received", G_CALLBACK(&Shell::on_drag_data), this);
  }

  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (gtk_drag_dest_find_target(w, ctx, nullptr) == GDK_NONE) {
      gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    s->emit("main", kEventFileDrop, json{{"type", s->drag_inside_ ? "over" : "enter"}});
    s->drag_inside_ = true;
    return TRUE;
  }
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (!s->drag_inside_) return;
    s->drag_inside_ = false;
    s->emit("main", kEventFileDrop, json{{"type", "leave"}});
  }
  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    const GdkAtom target = gtk_drag_dest_find_target(w, ctx, nullptr);
    if (target == GDK_NONE) return FALSE;
    gtk_drag_get_data(w, ctx, target, time);
    return TRUE;
  }
  static void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer self) {
    auto* s = static_cast<Shell*>(self);
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(data)) {
      for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
      g_strfreev(list);
    }
    json paths = local_paths(uris);
    s->drag_inside_ = false;
    const bool any = !paths.empty();
    s->emit("main", kEventFileDrop, json{{"type", "drop"}, {"paths", std::move(paths)}});
    gtk_drag_finish(ctx, any, FALSE, time);
  }

  template <class F>
  void ui(std::string_view l, F f) {
    on_main_context([this, l = std::string(l), f] {
      if (auto it = wins_.find(l); it != wins_.end()) f(it->second);
    });
  }

  void set_visible(std::string_view l, bool v) {
    {
      std::lock_guard lk(mu_);
      auto it = wins_.find(std::string(l));
      if (it == wins_.end()) return;
      it->second.visible = v;
    }
    ui(l, [v](Win& w) {
      if (v) gtk_widget_show(w.window);
      else gtk_widget_hide(w.window);
    });
  }

  static void on_page_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(v)) return;
    char* text = jsc_value_to_string(v);
    const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(ucm), "cv-label"));
    const std::string t = text;
    g_free(text);
    s->app->call_from_page(label, t, [s, label](std::string reply) {
      std::string script = "window.__corvaneReceive && window.__corvaneReceive(" + reply + ");";
      on_main_context([s, label, script = std::move(script)] {
        if (auto it = s->wins_.find(label); it != s->wins_.end()) {
          webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
      });
    });
  }

  // The pages stay on the app's own origin: other addresses go to the opener's rules.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    const std::string u = uri ? uri : "";
    if (u.starts_with(std::string(kScheme) + "://app/")) return FALSE;
    webkit_policy_decision_ignore(d);
    auto* s = static_cast<Shell*>(self);
    nlohmann::json args = {{"url", u}};
    s->app->call_from_page("main", host_call_text(args), [](std::string) {});
    return TRUE;
  }

  static std::string host_call_text(const nlohmann::json& args) {
    return nlohmann::json{{"t", "call"}, {"id", 0}, {"cmd", "open_url"}, {"args", args}}.dump();
  }

  static void on_scheme(WebKitURISchemeRequest* req, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    auto asset = find_asset(path ? path : "/");
    if (!asset) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Security-Policy", content_security_policy().c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void build_tray() {
    menu_ = gtk_menu_new();
    for (auto id : kTrayMenu) {
      GtkWidget* item;
      const std::string i(id);
      if (i.empty()) {
        item = gtk_separator_menu_item_new();
      } else if (i == "focus" || i == "mute_laptop" || i == "mute_mic" || i == "lock" || i == "pause") {
        item = gtk_check_menu_item_new_with_label(i.c_str());
      } else {
        item = gtk_menu_item_new_with_label(i.c_str());
      }
      if (!i.empty()) {
        items_[i] = item;
        g_object_set_data_full(G_OBJECT(item), "cv-id", g_strdup(i.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                           auto* s = static_cast<Shell*>(self);
                           if (s->relabelling_) return;
                           s->app->on_menu(static_cast<const char*>(g_object_get_data(G_OBJECT(it), "cv-id")));
                         }), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
    }
    // The flyout opens on the indicator's secondary activation (its middle click).
    GtkWidget* flyout = gtk_menu_item_new_with_label("flyout");
    g_signal_connect(flyout, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<Shell*>(self)->app->on_tray_click(TrayClick::LeftUp, Rect{});
                     }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), flyout);
    indicator_ = app_indicator_new("corvane-app", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(indicator_, flyout);
  }

  std::mutex mu_;
  std::map<std::string, Win> wins_;
  std::vector<Monitor> monitors_;
  std::optional<std::pair<double, double>> cursor_;
  std::map<std::string, GtkWidget*> items_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  bool relabelling_ = false;
  bool others_loaded_ = false;
  bool drag_inside_ = false;
  int code_ = 0;
};

// The single instance: a guard name per user and pipe, and beside it a socket on which a
// second start asks the running one to bring up its main window.
std::string instance_name() { return fmt::format("corvane-app-{}-{}", ::getuid(), platform::sim::pipe_socket_name(app_pipe_name())); }

int listen_abstract(const std::string& name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof(a.sun_path)) return -1;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool tell_running_instance(const std::string& name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The running app only needs the connection; it may close it before this byte arrives,
  // which must not end this process by SIGPIPE.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  if (ok) (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
  ::close(fd);
  return ok;
}

}  // namespace

int run_gtk_shell(const std::vector<std::string>&, bool start_hidden) {
  const std::string name = instance_name();
  auto guard = platform::sim::acquire_instance_guard(name);
  if (!guard) {
    if (guard.error().already_running) {
      // The running instance brings up its main window; this one ends.
      return tell_running_instance(name + ".show") ? 0 : 1;
    }
    std::fprintf(stderr, "Corvane UI failed to start: %s\n", guard.error().text.c_str());
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    applog::error(kMainTarget, "fatal: no display");
    std::fprintf(stderr, "Corvane UI failed to start: no display\n");
    return 1;
  }
  Shell shell;
  shell.icon_dir_ = platform::sim::pipe_folder() / fmt::format("app-icons-{}", ::getpid());
  if (auto r = platform::sim::prepare_private_folder(platform::sim::pipe_folder()); r) {
    std::error_code ec;
    fs::create_directories(shell.icon_dir_, ec);
  }
  const std::string pipe = app_pipe_name();
  auto starter = make_agent_starter(pipe);
  auto launcher = make_system_launcher();
  const auto local = local_app_data();
  AppPlatform p{shell, shell, *launcher, *starter,
                [pipe](const asio::any_io_executor& ex) { return open_agent_pipe(ex, pipe); },
                local ? std::optional(app_log_dir(*local)) : std::nullopt, agent_updates_dir()};
  App app(std::move(p), start_hidden);
  shell.app = &app;
  shell.build(start_hidden);
  shell.sample_desktop();
  // The desktop's monitors and pointer, as the runtime reads them.
  g_timeout_add(250, +[](gpointer s) -> gboolean {
    static_cast<Shell*>(s)->sample_desktop();
    return G_SOURCE_CONTINUE;
  }, &shell);

  const int show_fd = listen_abstract(name + ".show");
  if (show_fd >= 0) {
    GIOChannel* ch = g_io_channel_unix_new(show_fd);
    g_io_add_watch(ch, G_IO_IN, +[](GIOChannel* c, GIOCondition, gpointer a) -> gboolean {
      const int client = ::accept(g_io_channel_unix_get_fd(c), nullptr, nullptr);
      if (client >= 0) ::close(client);
      static_cast<App*>(a)->on_second_instance();
      return TRUE;
    }, &app);
    g_io_channel_unref(ch);
  }
  app.start();
  gtk_main();
  app.stop();
  if (show_fd >= 0) ::close(show_fd);
  std::error_code ec;
  fs::remove_all(shell.icon_dir_, ec);
  return shell.code();
}

}  // namespace cv::app::gtk
