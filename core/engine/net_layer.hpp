#pragma once
// The engine's ports over the real network layer: identity, peer store, QUIC endpoint, mDNS.
#include <memory>

#include "core/engine/startup.hpp"

namespace cv::engine {

std::shared_ptr<NetLayer> make_net_layer();

}  // namespace cv::engine
