#include "engine/pairing_requests.hpp"

#include <asio/ip/address.hpp>

#include <charconv>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/bounds.hpp"
#include "config/config.hpp"
#include "engine/dial.hpp"
#include "engine/ops.hpp"
#include "net/local_addresses.hpp"
#include "net/pairing_window.hpp"
#include "net/uuid.hpp"

static_assert(cv::config::kMaxDeviceNameChars == 54, "kPeerNameTooLong names the limit");
static_assert(cv::engine::kMaxPairAddresses == 16 && cv::config::kMaxHostBytes == 259,
              "the pair_with refusals name the limits");

namespace cv::engine {

namespace {

using asio::ip::udp;

// The length of the white space character that `s` begins with, 0 when it begins otherwise.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                               "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                               "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                               "\u3000"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}
std::string_view trim_spaces(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

// "192.0.2.1:5000" or "[2001:db8::1]:5000".
std::optional<udp::endpoint> socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = port_of(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(a, *port);
  }
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return udp::endpoint(a, *port);
}

// The device id of the running session's partner, when a session runs.
std::optional<net::Uuid> session_partner(const Engine& e) {
  if (!e.session) return std::nullopt;
  auto id = net::parse_uuid(e.session->hello.device_id());
  if (!id) return std::nullopt;
  return *id;
}

UiReply start_pairing(Engine& e) {
  auto code = net::generate_pairing_code();
  auto window = std::make_shared<net::PairingWindow>(code, *e.clock);
  // A window shown before is dropped here; an exchange already running keeps its own.
  std::weak_ptr<net::PairingWindow> weak = window;
  e.pairing_window = window;
  e.pairing_seconds_left = [weak] {
    auto w = weak.lock();
    return w ? w->seconds_left() : 0;
  };
  e.pairing_code = code;
  CV_LOG_INFO(kPairingTarget, "pairing window opened");
  return nlohmann::json{{"code", std::move(code)}, {"seconds_left", window->seconds_left()}};
}

UiReply cancel_pairing(Engine& e) {
  e.pairing_window.reset();
  e.pairing_seconds_left = nullptr;
  e.pairing_code.clear();
  return ui::ok_value();
}

UiReply pair_with(Engine& e, const ui::req::PairWith& r) {
  if (r.address) {
    if (auto refused = pair_address_refusal(*r.address)) return std::unexpected(std::string(*refused));
  }
  auto target = pair_with_target(e, r);
  if (target.addresses.empty() && target.hosts.empty()) return std::unexpected(std::string(kNoCandidate));
  auto code = entered_code(r.code);
  if (!code) return std::unexpected(std::string(kCodeFormat));
  start_pairing_flow_b(e, std::move(target), std::move(*code));
  return nlohmann::json{{"started", true}};
}

UiReply unpair(Engine& e, const ui::req::Unpair& r) {
  auto id = net::parse_uuid(r.device_id);
  if (!id) return std::unexpected(id.error());
  if (!e.peers) return std::unexpected(std::string("peer store unavailable"));
  // The partner hears "unpaired" only once it is: a removal that cannot be written is undone,
  // and the session goes on with the partner that is still stored.
  auto removed = e.peers->remove(net::to_string(*id));
  if (!removed) return std::unexpected(removed.error().display());
  if (session_partner(e) == *id) disconnect_with_goodbye(e, kReasonUnpaired);
  e.connected_once = false;
  return ui::ok_value();
}

UiReply rename_peer(Engine& e, const ui::req::RenamePeer& r) {
  auto id = net::parse_uuid(r.device_id);
  if (!id) return std::unexpected(id.error());
  if (!e.peers) return std::unexpected(std::string("peer store unavailable"));
  // The name shows where the device's own name does, so it is held to the same length.
  if (!config::device_name_fits(r.name)) return std::unexpected(std::string(kPeerNameTooLong));
  if (has_control_char(r.name)) return std::unexpected(std::string(kPeerNameControlChar));
  auto renamed = e.peers->rename(net::to_string(*id), r.name);
  if (!renamed) return std::unexpected(renamed.error().display());
  return ui::ok_value();
}

}  // namespace

PairingTarget pair_with_target(const Engine& e, const ui::req::PairWith& r) {
  PairingTarget t;
  const std::uint16_t port = e.config.network.port;
  if (r.device_id) {
    if (auto id = net::parse_uuid(*r.device_id)) {
      if (auto it = e.discovered.find(net::to_string(*id)); it != e.discovered.end()) {
        // Every announcement of it: whoever else announces its id, the device itself is among them.
        // What an announcement names is never this machine, nowhere or a group, as for the partner.
        const auto subnets = net::local_ipv4_subnets();
        for (const auto& a : it->second.socket_addrs())
          if (dialable_announced(a.address(), subnets)) t.addresses.push_back(a);
      }
    }
  }
  if (!r.address) return t;
  std::string_view rest = *r.address;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(" ,;");
    auto piece = trim_spaces(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (piece.empty()) continue;
    if (auto sa = socket_address(piece)) {
      t.addresses.push_back(*sa);
      continue;
    }
    std::error_code ec;
    auto ip = asio::ip::make_address(std::string(piece), ec);
    if (!ec) {
      t.addresses.emplace_back(ip, port);
      continue;
    }
    t.hosts.push_back(piece.find(':') != std::string_view::npos ? std::string(piece)
                                                                 : std::string(piece) + ":" + std::to_string(port));
  }
  return t;
}

std::optional<std::string_view> pair_address_refusal(std::string_view address) {
  std::size_t entries = 0;
  std::string_view rest = address;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(" ,;");
    auto piece = trim_spaces(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (piece.empty()) continue;
    if (++entries > kMaxPairAddresses) return kTooManyPairAddresses;
    if (piece.size() > config::kMaxHostBytes) return kPairAddressTooLong;
    if (has_control_char(piece)) return kPairAddressControlChar;
  }
  return std::nullopt;
}

std::optional<std::string> entered_code(std::string_view text) {
  auto code = trim_spaces(text);
  if (code.size() != 6) return std::nullopt;
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(code);
}

std::optional<UiReply> handle_pairing_request(Engine& e, const ui::UiRequest& request) {
  return std::visit(
      [&](const auto& r) -> std::optional<UiReply> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ui::req::StartPairing>) return start_pairing(e);
        else if constexpr (std::is_same_v<R, ui::req::CancelPairing>) return cancel_pairing(e);
        else if constexpr (std::is_same_v<R, ui::req::PairWith>) return pair_with(e, r);
        else if constexpr (std::is_same_v<R, ui::req::Unpair>) return unpair(e, r);
        else if constexpr (std::is_same_v<R, ui::req::RenamePeer>) return rename_peer(e, r);
        else return std::nullopt;
      },
      request);
}

}  // namespace cv::engine
