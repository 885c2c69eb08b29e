#include "app/shell/gtk/gtk_shell.hpp"

#include <cstdio>

namespace cv::app::gtk {

int run_gtk_shell(const std::vector<std::string>&, bool) {
  std::fprintf(stderr, "Corvane UI failed to start: the window shell is not built yet; use --bridge\n");
  return 1;
}

}  // namespace cv::app::gtk
