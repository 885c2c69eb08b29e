#include "engine/api/feature.hpp"

namespace cv::engine {

std::string partner_name(const FeatureHost& h) {
  if (!h.has_session()) return {};
  if (auto core = h.core_state(); core && core->connection.peer && !core->connection.peer->name.empty())
    return core->connection.peer->name;
  const auto* hello = h.partner_hello();
  return hello ? hello->name() : std::string();
}

}  // namespace cv::engine
