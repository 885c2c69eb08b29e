#pragma once
// The engine's network layer as far as this agent wires it today: the device identity and the
// paired peers come from net/, the listen address is held by a UDP socket of its own, and LAN
// discovery reports itself unavailable (the engine then dials manual hosts only). Accepting
// sessions comes with the QUIC endpoint's adapter.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "core/engine/startup.hpp"

namespace cv::agent {

std::shared_ptr<engine::NetLayer> make_net_layer(asio::any_io_executor engine_executor);

}  // namespace cv::agent
