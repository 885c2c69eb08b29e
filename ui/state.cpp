#include "ui/state.hpp"

#include <cmath>

#include "ui/records.hpp"

namespace cv::ui {

std::string_view to_string(ConnectionState state) { return io::enum_name(state); }
std::string_view to_string(FeatureState state) { return io::enum_name(state); }

namespace {

void finite_or_zero(float& f) {
  if (!std::isfinite(f)) f = 0.0F;
}
void finite_or_absent(std::optional<float>& f) {
  if (f && !std::isfinite(*f)) f.reset();
}

template <class J>
std::expected<AppState, std::string> read_state(const J& value) {
  AppState state;
  if (auto r = io::Reader<J>::read(value, state); !r) return std::unexpected(std::move(r.error()));
  return state;
}

}  // namespace

void sanitize(AppState& state) {
  auto& f = state.features;
  for (auto* audio : {&f.laptop_audio, &f.mic}) {
    finite_or_zero(audio->level);
    finite_or_absent(audio->latency_ms);
    finite_or_absent(audio->buffer_ms);
  }
  finite_or_absent(f.camera.fps);
  if (f.focus.stats) {
    auto& s = *f.focus.stats;
    for (auto* v : {&s.loss_pct, &s.encode_ms, &s.network_ms, &s.decode_ms, &s.total_ms}) finite_or_zero(*v);
  }
  auto& m = state.metrics;
  for (auto* v : {&m.audio_buffer_fill_ms, &m.audio_drift_ppm, &m.audio_loss_pct, &m.agent_cpu_pct, &m.agent_rss_mb})
    finite_or_absent(*v);
}

void write_app_state(std::string& out, const AppState& state) { io::LineWriter(out).value(state); }
void write_peer_dto(std::string& out, const PeerDto& peer) { io::LineWriter(out).value(peer); }
void write_placement_dto(std::string& out, const PlacementDto& placement) {
  io::LineWriter(out).value(placement);
}

nlohmann::json app_state_to_value(const AppState& state) { return io::ValueBuilder::value(state); }
nlohmann::json pairing_dto_to_value(const std::optional<PairingDto>& pairing) {
  return io::ValueBuilder::value(pairing);
}
nlohmann::json warnings_to_value(const std::vector<WarningDto>& warnings) {
  return io::ValueBuilder::value(warnings);
}

std::expected<AppState, std::string> deserialize_app_state(const nlohmann::json& value) { return read_state(value); }
std::expected<AppState, std::string> deserialize_app_state(const nlohmann::ordered_json& value) {
  return read_state(value);
}

std::string fingerprint_short(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

namespace {
std::optional<std::vector<std::uint8_t>> decode_fingerprint(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(32);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}
}  // namespace

PeerDto peer_dto_row(std::string id, std::string name, std::string_view fingerprint_hex,
                     std::optional<std::string> last_ip, bool online) {
  PeerDto row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.online = online;
  if (auto bytes = decode_fingerprint(fingerprint_hex)) row.fingerprint_short = fingerprint_short(*bytes);
  row.last_ip = std::move(last_ip);
  return row;
}

}  // namespace cv::ui
