#pragma once
// The engine's ports over the real network layer: identity, peer store, QUIC endpoint, mDNS.
#include <memory>

#include "engine/startup.hpp"
#include "net/peer_store.hpp"

namespace cv::engine {

std::shared_ptr<NetLayer> make_net_layer();
// The engine's view of a loaded peer store.
std::shared_ptr<PeerDirectory> make_peer_directory(net::PeerStore store);

}  // namespace cv::engine
