#pragma once
// Field tables of the snapshot records, shared by the snapshot, request and line code.
// Internal to ui.
#include "ui/record_io.hpp"
#include "ui/state.hpp"

namespace cv::ui::io {

template <>
struct Enum<ConnectionState> {
  static constexpr std::array<std::string_view, 8> names{
      "idle", "discovering", "connecting", "handshaking", "connected", "degraded", "reconnecting", "paused"};
  static constexpr bool accept_empty_object = false;
};

template <>
struct Enum<FeatureState> {
  static constexpr std::array<std::string_view, 4> names{"off", "ready", "live", "unavailable"};
  static constexpr bool accept_empty_object = false;
};

template <>
struct Record<ScreenDto> {
  static constexpr std::string_view name = "ScreenDto";
  static constexpr auto fields = std::tuple{
      field("device_id", &ScreenDto::device_id), field("id", &ScreenDto::id),   field("x", &ScreenDto::x),
      field("y", &ScreenDto::y),                 field("w", &ScreenDto::w),     field("h", &ScreenDto::h),
      field("dpi", &ScreenDto::dpi),             field("primary", &ScreenDto::primary),
      field("name", &ScreenDto::name)};
};

template <>
struct Record<PlacementDto> {
  static constexpr std::string_view name = "PlacementDto";
  static constexpr auto fields =
      std::tuple{field("device_id", &PlacementDto::device_id), field("screen_id", &PlacementDto::screen_id),
                 field("x", &PlacementDto::x), field("y", &PlacementDto::y)};
};

template <>
struct Record<ScreensDto> {
  static constexpr std::string_view name = "ScreensDto";
  static constexpr auto fields =
      std::tuple{field("screens", &ScreensDto::screens), field("placements", &ScreensDto::placements),
                 field("revision", &ScreensDto::revision)};
};

template <>
struct Record<FeatureDto> {
  static constexpr std::string_view name = "FeatureDto";
  static constexpr auto fields = std::tuple{field("enabled", &FeatureDto::enabled), field("state", &FeatureDto::state),
                                            field("detail", &FeatureDto::detail)};
};

template <>
struct Record<AudioFeatureDto> {
  using R = AudioFeatureDto;
  static constexpr std::string_view name = "AudioFeatureDto";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),         field("state", &R::state),        field("detail", &R::detail),
      field("muted", &R::muted),             field("level", &R::level),        field("latency_ms", &R::latency_ms),
      field("codec", &R::codec),             field("buffer_ms", &R::buffer_ms), field("device_name", &R::device_name),
      field("device_missing", &R::device_missing)};
};

template <>
struct Record<CameraFeatureDto> {
  using R = CameraFeatureDto;
  static constexpr std::string_view name = "CameraFeatureDto";
  static constexpr auto fields =
      std::tuple{field("enabled", &R::enabled), field("state", &R::state),           field("detail", &R::detail),
                 field("muted", &R::muted),     field("device_name", &R::device_name), field("app", &R::app),
                 field("resolution", &R::resolution), field("fps", &R::fps)};
};

template <>
struct Record<StreamStatsDto> {
  using R = StreamStatsDto;
  static constexpr std::string_view name = "StreamStatsDto";
  static constexpr auto fields =
      std::tuple{field("fps", &R::fps),           field("bitrate_kbps", &R::bitrate_kbps), field("loss_pct", &R::loss_pct),
                 field("encode_ms", &R::encode_ms), field("network_ms", &R::network_ms),     field("decode_ms", &R::decode_ms),
                 field("total_ms", &R::total_ms)};
};

template <>
struct Record<FocusDto> {
  using R = FocusDto;
  static constexpr std::string_view name = "FocusDto";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled), field("state", &R::state),   field("detail", &R::detail),
      field("phase", &R::phase),     field("mode", &R::mode),     field("width", &R::width),
      field("height", &R::height),   field("fps", &R::fps),       field("bitrate_kbps", &R::bitrate_kbps),
      field("codec", &R::codec),     field("encoder", &R::encoder), field("stats", &R::stats),
      field("unavailable_reason", &R::unavailable_reason)};
};

template <>
struct Record<FeaturesDto> {
  using R = FeaturesDto;
  static constexpr std::string_view name = "FeaturesDto";
  static constexpr auto fields =
      std::tuple{field("input", &R::input),   field("laptop_audio", &R::laptop_audio), field("mic", &R::mic),
                 field("camera", &R::camera), field("clipboard", &R::clipboard),       field("focus", &R::focus)};
};

template <>
struct Record<TransferDto> {
  using R = TransferDto;
  static constexpr std::string_view name = "TransferDto";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),     field("direction", &R::direction), field("name", &R::name),
      field("files", &R::files), field("total_bytes", &R::total_bytes), field("done_bytes", &R::done_bytes),
      field("status", &R::status), field("path", &R::path),       field("started_unix_ms", &R::started_unix_ms)};
};

template <>
struct Record<UpdateDto> {
  using R = UpdateDto;
  static constexpr std::string_view name = "UpdateDto";
  static constexpr auto fields = std::tuple{field("current", &R::current),
                                            field("available", &R::available),
                                            field("checking", &R::checking),
                                            field("url", &R::url),
                                            field("error", &R::error),
                                            field("last_checked_unix_ms", &R::last_checked_unix_ms),
                                            field("installer_available", &R::installer_available),
                                            field("partner_remote", &R::partner_remote),
                                            field("partner_updating", &R::partner_updating),
                                            field("updating_from_partner", &R::updating_from_partner)};
};

template <>
struct Record<MetricsDto> {
  using R = MetricsDto;
  static constexpr std::string_view name = "MetricsDto";
  static constexpr auto fields = std::tuple{field("rtt_history_us", &R::rtt_history_us),
                                            field("input_latency_p50_us", &R::input_latency_p50_us),
                                            field("input_latency_p95_us", &R::input_latency_p95_us),
                                            field("input_latency_max_us", &R::input_latency_max_us),
                                            field("audio_buffer_fill_ms", &R::audio_buffer_fill_ms),
                                            field("audio_drift_ppm", &R::audio_drift_ppm),
                                            field("audio_loss_pct", &R::audio_loss_pct),
                                            field("agent_cpu_pct", &R::agent_cpu_pct),
                                            field("agent_rss_mb", &R::agent_rss_mb)};
};

template <>
struct Record<PeerDto> {
  using R = PeerDto;
  static constexpr std::string_view name = "PeerDto";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("name", &R::name), field("online", &R::online),
                 field("fingerprint_short", &R::fingerprint_short), field("last_ip", &R::last_ip)};
};

template <>
struct Record<DeviceDto> {
  using R = DeviceDto;
  static constexpr std::string_view name = "DeviceDto";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("version", &R::version),
      field("os", &R::os),
      field("input_source", &R::input_source),
      field("headset_sink", &R::headset_sink),
      field("stream_source", &R::stream_source),
      field("onboarding_done", &R::onboarding_done),
      field("addresses", &R::addresses)};
};

template <>
struct Record<ConnectionDto> {
  using R = ConnectionDto;
  static constexpr std::string_view name = "ConnectionDto";
  static constexpr auto fields = std::tuple{field("state", &R::state),
                                            field("peer", &R::peer),
                                            field("rtt_us", &R::rtt_us),
                                            field("clock_offset_us", &R::clock_offset_us),
                                            field("link", &R::link),
                                            field("since_unix_ms", &R::since_unix_ms),
                                            field("error", &R::error),
                                            field("version_mismatch", &R::version_mismatch),
                                            field("peer_version", &R::peer_version),
                                            field("peer_logon_screen", &R::peer_logon_screen, true)};
};

template <>
struct Record<DiscoveredDto> {
  using R = DiscoveredDto;
  static constexpr std::string_view name = "DiscoveredDto";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name), field("address", &R::address),
                                            field("version", &R::version), field("paired", &R::paired)};
};

template <>
struct Record<PairingDto> {
  static constexpr std::string_view name = "PairingDto";
  static constexpr auto fields =
      std::tuple{field("code", &PairingDto::code), field("seconds_left", &PairingDto::seconds_left)};
};

template <>
struct Record<WarningDto> {
  static constexpr std::string_view name = "WarningDto";
  static constexpr auto fields = std::tuple{field("code", &WarningDto::code), field("message", &WarningDto::message)};
};

template <>
struct Record<AppState> {
  using R = AppState;
  static constexpr std::string_view name = "AppState";
  static constexpr auto fields = std::tuple{field("device", &R::device),
                                            field("connection", &R::connection),
                                            field("peers", &R::peers),
                                            field("discovered", &R::discovered),
                                            field("pairing", &R::pairing),
                                            field("features", &R::features),
                                            field("screens", &R::screens),
                                            field("location", &R::location),
                                            field("cursor_locked", &R::cursor_locked),
                                            field("warnings", &R::warnings),
                                            field("transfers", &R::transfers),
                                            field("update", &R::update),
                                            field("metrics", &R::metrics),
                                            field("paused", &R::paused),
                                            field("teams_running", &R::teams_running),
                                            field("config_revision", &R::config_revision, true)};
};

}  // namespace cv::ui::io
