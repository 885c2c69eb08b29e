#pragma once
// The one error type of the network layer and of the session and pairing code above it.
// Its display texts reach logs, connect and pairing results and UI replies.
#include <cstdint>
#include <string>
#include <variant>

#include "base/io.hpp"
#include "platform/error.hpp"
#include "proto/errors.hpp"

namespace cv::net {

// A failure reported by the QUIC implementation for connect, a connection, or a stream.
struct QuicConnectError {
  std::string text;
};
struct QuicConnectionError {
  enum class Kind { VersionMismatch, TransportError, ConnectionClosed, ApplicationClosed, Reset, TimedOut, LocallyClosed, CidsExhausted };
  Kind kind = Kind::TransportError;
  std::uint64_t code = 0;  // the close frame's error code where there is one
  std::string reason;      // the close frame's reason, or the implementation's description
  std::string display() const;
};
struct StreamError {
  enum class Kind { PeerStopped, ConnectionLost, ClosedStream, IllegalOrderedRead, ZeroRttRejected };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;          // PeerStopped: the application error code
  QuicConnectionError connection;  // ConnectionLost
  std::string write_display() const;
  std::string read_display() const;
};

struct NetError {
  enum class Kind {
    Io, Tls, Connect, Connection, Write, Read, Frame, Platform, UnknownPeer, FingerprintMismatch,
    Pairing, Locked, IncompatibleVersion, Protocol, Identity, Config, Discovery
  };
  using Payload = std::variant<std::monostate, IoError, std::string, QuicConnectError, QuicConnectionError,
                               StreamError, proto::FrameError, platform::PlatformError, std::uint64_t,
                               std::pair<std::uint32_t, std::uint32_t>>;
  Kind kind = Kind::Protocol;
  Payload payload;

  static NetError io(IoError e) { return {Kind::Io, std::move(e)}; }
  static NetError tls(std::string t) { return {Kind::Tls, std::move(t)}; }
  static NetError connect(QuicConnectError e) { return {Kind::Connect, std::move(e)}; }
  static NetError connection(QuicConnectionError e) { return {Kind::Connection, std::move(e)}; }
  static NetError write(StreamError e) { return {Kind::Write, std::move(e)}; }
  static NetError read(StreamError e) { return {Kind::Read, std::move(e)}; }
  static NetError frame(proto::FrameError e) { return {Kind::Frame, std::move(e)}; }
  static NetError platform(platform::PlatformError e) { return {Kind::Platform, std::move(e)}; }
  static NetError unknown_peer(std::string fingerprint_hex) { return {Kind::UnknownPeer, std::move(fingerprint_hex)}; }
  static NetError fingerprint_mismatch() { return {Kind::FingerprintMismatch, std::monostate{}}; }
  static NetError pairing(std::string reason) { return {Kind::Pairing, std::move(reason)}; }
  static NetError locked(std::uint64_t seconds) { return {Kind::Locked, seconds}; }
  static NetError incompatible_version(std::uint32_t peer, std::uint32_t own) {
    return {Kind::IncompatibleVersion, std::pair{peer, own}};
  }
  static NetError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static NetError identity(std::string t) { return {Kind::Identity, std::move(t)}; }
  static NetError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static NetError discovery(std::string t) { return {Kind::Discovery, std::move(t)}; }

  // The text payload of the variants that carry one (Tls, UnknownPeer, Pairing, Protocol, ...).
  const std::string& text() const;
  std::string display() const;
  std::string debug() const;
};

}  // namespace cv::net
