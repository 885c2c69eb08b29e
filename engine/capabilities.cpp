#include "engine/capabilities.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/version.hpp"
#include "engine/ops.hpp"
#include "platform/display_control.hpp"
#include "platform/audio.hpp"
#include "platform/video_backend.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::engine {

std::vector<std::string> local_capabilities(const config::DeviceConfig& device, bool logon_mode,
                                            const FacilityProbe& probe) {
  std::vector<std::string> caps;
  if (logon_mode) {
    caps = {"input", "logs", "session.logon-screen"};
  } else {
    caps = {"input", "clipboard.text", "clipboard.rich", "files", "audio.pcm", "audio.opus", "update", "update.remote", "logs"};
  }
  if (device.input_source) {
    caps.emplace_back("role.input_source");
    caps.emplace_back("focus.viewer");
  }
  if (device.headset_sink) {
    caps.emplace_back("audio.headset");
    caps.emplace_back("camera.source");
  }
  if (device.stream_source) {
    caps.emplace_back("focus.source");
    if (probe.virtual_display) caps.emplace_back("focus.vdisplay");
    caps.emplace_back("audio.speaker-source");
    if (probe.virtual_cable) caps.emplace_back("audio.mic-sink");
    if (probe.virtual_camera) caps.emplace_back("camera.sink");
  }
  return caps;
}

corvane::v1::Screen to_wire_screen(const platform::ScreenInfo& s) {
  corvane::v1::Screen w;
  w.set_id(s.id);
  w.set_x(s.x);
  w.set_y(s.y);
  w.set_w(s.width);
  w.set_h(s.height);
  w.set_dpi(static_cast<std::uint32_t>(std::lround(s.scale * 96.0f)));
  w.set_name(s.name);
  return w;
}

corvane::v1::Hello build_local_hello(const std::string& device_id, const config::Config& config, bool logon_mode,
                                     const std::string& os_name, const std::vector<platform::ScreenInfo>& screens,
                                     const FacilityProbe& probe) {
  corvane::v1::Hello h;
  h.set_device_id(device_id);
  h.set_name(config.device.name);
  h.set_os(os_name);
  h.set_app_version(std::string(version_text()));
  h.set_proto_version(kProtoVersion);
  for (auto& name : local_capabilities(config.device, logon_mode, probe)) {
    auto* c = h.add_caps();
    c->set_name(std::move(name));
    c->set_version(1);
  }
  for (const auto& s : screens) *h.add_screens() = to_wire_screen(s);
  // A report that is not asked for counts as empty.
  const platform::CodecReport none;
  const auto& enc = config.device.stream_source ? probe.encoder : none;
  const auto& dec = config.device.input_source ? probe.decoder : none;
  auto* v = h.mutable_video();
  for (auto c : enc.codecs) v->add_encode(static_cast<corvane::v1::Codec>(c));
  for (auto c : dec.codecs) v->add_decode(static_cast<corvane::v1::Codec>(c));
  v->set_encode_yuv444(enc.yuv444);
  v->set_decode_yuv444(dec.yuv444);
  v->set_max_width(std::max(enc.max_width, dec.max_width));
  v->set_max_height(std::max(enc.max_height, dec.max_height));
  v->set_max_fps(std::max(enc.max_fps, dec.max_fps));
  v->set_encoder_name(enc.name);
  return h;
}

FacilityProbe probe_facilities(const platform::Platform& p) {
  // Every answer is taken whatever the roles are, so a role switched on later finds them.
  FacilityProbe r;
  if (p.display) r.virtual_display = p.display->virtual_display_status();
  if (p.virtual_audio) r.virtual_cable = p.virtual_audio->is_available();
  if (p.virtual_camera) r.virtual_camera = p.virtual_camera->is_supported();
  if (p.video) {
    r.encoder = p.video->encoder_capabilities();
    r.decoder = p.video->decoder_capabilities();
  }
  return r;
}

bool partner_has(const corvane::v1::Hello& hello, std::string_view name) {
  return std::ranges::any_of(hello.caps(), [&](const corvane::v1::Capability& c) { return c.name() == name; });
}

void local_features(Engine& e) {
  auto hello = std::make_shared<corvane::v1::Hello>(
      build_local_hello(e.device_id, e.config, e.logon_mode, e.platform.os_name, e.local_screens, e.probe));
  std::unique_lock lk(*e.local_hello_lock);
  e.local_hello = std::move(hello);
}

}  // namespace cv::engine
