// corvane-app.exe: the desktop app on Windows.
#include "app/shell/app.hpp"
#include "app/shell/app_log.hpp"
#include "app/shell/machine.hpp"
#include "app/shell/win/win_shell.hpp"
#include "platform-windows/console.hpp"

int main() {
  using namespace cv::app;
  const std::vector<std::string> args = cv::platform::win::process_arguments();
  const auto local = local_app_data();
  auto log_guard = init_app_logging(local ? std::optional(app_log_dir(*local)) : std::nullopt);
  applog::info(kMainTarget, "Corvane UI 0.2.1 starting");
  const int code = win::run_win_shell(args, start_hidden_from(args));
  if (log_guard) log_guard->flush();
  return code;
}
