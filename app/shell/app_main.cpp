// corvane-app: the desktop app. Natively it shows its pages in GTK windows, or with
// --bridge 127.0.0.1:PORT [--headless] serves them to a browser on loopback.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app.hpp"
#include "app/shell/app_log.hpp"
#include "app/shell/machine.hpp"
#include "app/shell/bridge/bridge.hpp"
#include "app/shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  using namespace cv::app;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto local = local_app_data();
  auto log_guard = init_app_logging(local ? std::optional(app_log_dir(*local)) : std::nullopt);
  applog::info(kMainTarget, "Corvane UI 0.2.1 starting");
  const bool hidden = start_hidden_from(args);

  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--bridge") continue;
    const auto port = i + 1 < args.size() ? bridge::parse_bridge_address(args[i + 1]) : std::nullopt;
    if (!port) {
      std::fprintf(stderr, "Corvane UI failed to start: --bridge takes 127.0.0.1:PORT\n");
      return 1;
    }
    bridge::BridgeOptions o;
    o.port = *port;
    o.start_hidden = hidden;
    for (const auto& a : args) o.headless = o.headless || a == "--headless";
    return bridge::run_bridge(o);
  }
  return gtk::run_gtk_shell(args, hidden);
}
