#include "net/error.hpp"

#include <fmt/format.h>

namespace cv::net {

std::string QuicConnectionError::display() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      if (reason.empty()) return fmt::format("closed by peer: {}", code);
      return fmt::format("closed by peer: {} (code {})", reason, code);
    case Kind::ConnectionClosed:
      // `reason` holds the transport code's description, then the peer's reason where it gave one.
      return fmt::format("aborted by peer: {}", reason);
    case Kind::TimedOut: return "timed out";
    case Kind::Reset: return "reset by peer";
    case Kind::LocallyClosed: return "closed";
    case Kind::VersionMismatch: return "peer doesn't implement any supported version";
    case Kind::CidsExhausted: return "CIDs exhausted";
    case Kind::TransportError: return reason;
  }
  return reason;
}

std::string StreamError::write_display() const {
  switch (kind) {
    case Kind::PeerStopped: return fmt::format("sending stopped by peer: error {}", code);
    case Kind::ConnectionLost: return "connection lost";
    case Kind::ClosedStream: return "closed stream";
    case Kind::IllegalOrderedRead: return "closed stream";
    case Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return "closed stream";
}

std::string StreamError::read_display() const {
  switch (kind) {
    case Kind::PeerStopped: return fmt::format("stream reset by peer: error {}", code);
    case Kind::ConnectionLost: return "connection lost";
    case Kind::ClosedStream: return "closed stream";
    case Kind::IllegalOrderedRead: return "ordered read after unordered read";
    case Kind::ZeroRttRejected: return "0-RTT rejected";
  }
  return "closed stream";
}

const std::string& NetError::text() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&payload)) return *s;
  return empty;
}

std::string NetError::display() const {
  switch (kind) {
    case Kind::Io: return "io: " + std::get<IoError>(payload).display();
    case Kind::Tls: return "tls: " + text();
    case Kind::Connect: return "quic connect: " + std::get<QuicConnectError>(payload).text;
    case Kind::Connection: return "quic connection: " + std::get<QuicConnectionError>(payload).display();
    case Kind::Write: return "quic write: " + std::get<StreamError>(payload).write_display();
    case Kind::Read: return "quic read: " + std::get<StreamError>(payload).read_display();
    case Kind::Frame: return "frame: " + std::get<proto::FrameError>(payload).display();
    case Kind::Platform: return "platform: " + std::get<platform::PlatformError>(payload).display();
    case Kind::UnknownPeer: return fmt::format("peer is not paired (fingerprint {})", text());
    case Kind::FingerprintMismatch: return "peer presented an unexpected certificate";
    case Kind::Pairing: return "pairing failed: " + text();
    case Kind::Locked:
      return fmt::format("pairing is locked for {} s after too many wrong codes", std::get<std::uint64_t>(payload));
    case Kind::IncompatibleVersion: {
      auto [peer, own] = std::get<std::pair<std::uint32_t, std::uint32_t>>(payload);
      return fmt::format("incompatible protocol version (peer 0x{:x}, own 0x{:x})", peer, own);
    }
    case Kind::Protocol: return "protocol violation: " + text();
    case Kind::Identity: return "identity: " + text();
    case Kind::Config: return "config: " + text();
    case Kind::Discovery: return "discovery: " + text();
  }
  return text();
}

std::string NetError::debug() const {
  static constexpr const char* names[] = {"Io", "Tls", "Connect", "Connection", "Write", "Read",
                                          "Frame", "Platform", "UnknownPeer", "FingerprintMismatch",
                                          "Pairing", "Locked", "IncompatibleVersion", "Protocol",
                                          "Identity", "Config", "Discovery"};
  const char* name = names[static_cast<int>(kind)];
  switch (kind) {
    case Kind::FingerprintMismatch: return name;
    case Kind::IncompatibleVersion: {
      auto [peer, own] = std::get<std::pair<std::uint32_t, std::uint32_t>>(payload);
      return fmt::format("IncompatibleVersion {{ peer: {}, own: {} }}", peer, own);
    }
    case Kind::Locked: return fmt::format("Locked({})", std::get<std::uint64_t>(payload));
    case Kind::Frame: return fmt::format("Frame({})", std::get<proto::FrameError>(payload).debug());
    case Kind::Platform: return fmt::format("Platform({})", std::get<platform::PlatformError>(payload).debug());
    default: return fmt::format("{}({:?})", name, display());
  }
}

}  // namespace cv::net
