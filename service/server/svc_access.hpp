#pragma once
// Who may open a pipe instance (and the helper's shared textures), as an SDDL text.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cv::service {

struct PipeAccess {
  std::optional<std::string> user_sid;  // the one user besides the local system account
  bool high_integrity_label = false;
  bool operator==(const PipeAccess&) const = default;
};

// Asked before each new instance, so an instance carries the access current at its creation.
using PipeAccessProvider = std::function<PipeAccess()>;

// "D:P(A;;GA;;;SY)", the user's ACE when the SID is a plain one (anything else adds nothing),
// and "S:(ML;;NW;;;HI)" with the label flag.
std::string build_pipe_sddl(const PipeAccess& access);

}  // namespace cv::service
