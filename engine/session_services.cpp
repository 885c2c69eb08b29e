#include "engine/session_services.hpp"

#include "engine/capabilities.hpp"
#include "engine/features.hpp"

namespace cv::engine {

void start_session_services(Engine& e) {
  // Input sharing runs at the logon screen too; whether the rest of a feature's services run
  // there is the feature's decision (it sees logon_mode and the partner's capabilities).
  each_feature(e, [](Feature& f, FeatureHost& h) { f.session_started(h); });
}

}  // namespace cv::engine
