#include "service/server/svc_access.hpp"

#include "service/server/svc_args.hpp"

namespace cv::service {

std::string build_pipe_sddl(const PipeAccess& access) {
  std::string out = "D:P(A;;GA;;;SY)";
  if (access.user_sid && is_plain_sid(*access.user_sid)) {
    out += "(A;;GA;;;";
    out += *access.user_sid;
    out += ')';
  }
  if (access.high_integrity_label) out += "S:(ML;;NW;;;HI)";
  return out;
}

}  // namespace cv::service
