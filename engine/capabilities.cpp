#include "engine/capabilities.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <asio/post.hpp>

#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "platform/display_control.hpp"
#include "platform/audio.hpp"
#include "platform/video_backend.hpp"
#include "platform/virtual_camera.hpp"

namespace cv::engine {

namespace {

// The capability vocabulary in the order a device lists what it offers.
constexpr std::string_view kCapabilityOrder[] = {
    "input",           "clipboard.text", "clipboard.rich",       "files",          "audio.pcm",
    "audio.opus",      "update",         "update.remote",        "logs",           "session.logon-screen",
    "role.input_source", "focus.viewer", "audio.headset",        "camera.source",  "focus.source",
    "focus.vdisplay",  "audio.speaker-source", "audio.mic-sink", "camera.sink",    "clipboard.start-offer",
};

std::size_t rank(std::string_view name) {
  const auto it = std::ranges::find(kCapabilityOrder, name);
  return static_cast<std::size_t>(it - std::begin(kCapabilityOrder));
}

}  // namespace

std::vector<std::string> ordered_capabilities(std::vector<std::string> offered, bool logon_mode) {
  if (logon_mode) offered.emplace_back("session.logon-screen");
  std::vector<std::string> out;
  for (auto& name : offered) {
    if (std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
  }
  std::ranges::stable_sort(out, {}, [](const std::string& n) { return rank(n); });
  return out;
}

std::vector<std::string> local_capabilities(Engine& e) {
  std::vector<std::string> offered;
  for (const auto& f : e.features) f->capabilities(*e.host, offered);
  return ordered_capabilities(std::move(offered), e.logon_mode);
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

corvane::v1::Hello build_local_hello(const std::string& device_id, const config::Config& config,
                                     const std::vector<std::string>& capabilities, const std::string& os_name,
                                     const std::vector<platform::ScreenInfo>& screens, const FacilityProbe& probe,
                                     std::string_view app_version) {
  corvane::v1::Hello h;
  h.set_device_id(device_id);
  h.set_name(config.device.name);
  h.set_os(os_name);
  h.set_app_version(std::string(app_version));
  h.set_proto_version(kProtoVersion);
  for (const auto& name : capabilities) {
    auto* c = h.add_caps();
    c->set_name(name);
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

namespace {
struct DeviceAnswers {
  bool virtual_display = false, virtual_cable = false, virtual_camera = false;
  bool operator==(const DeviceAnswers&) const = default;
};

DeviceAnswers probe_devices(const platform::Platform& p) {
  DeviceAnswers r;
  if (p.display) r.virtual_display = p.display->virtual_display_status();
  if (p.virtual_audio) r.virtual_cable = p.virtual_audio->is_available();
  if (p.virtual_camera) r.virtual_camera = p.virtual_camera->is_supported();
  return r;
}
}  // namespace

FacilityProbe probe_facilities(const platform::Platform& p) {
  // Every answer is taken whatever the roles are, so a role switched on later finds them.
  FacilityProbe r;
  const auto d = probe_devices(p);
  r.virtual_display = d.virtual_display;
  r.virtual_cable = d.virtual_cable;
  r.virtual_camera = d.virtual_camera;
  if (p.video) {
    r.encoder = p.video->encoder_capabilities();
    r.decoder = p.video->decoder_capabilities();
  }
  return r;
}

bool partner_has(const corvane::v1::Hello& hello, std::string_view name) {
  return std::ranges::any_of(hello.caps(), [&](const corvane::v1::Capability& c) { return c.name() == name; });
}

void refresh_probe(Engine& e) {
  if (e.probe_job.busy) {
    e.probe_again = true;
    return;
  }
  if (!e.blocking) return;  // a bare record without a pool
  const auto gen = e.probe_job.begin();
  // The codec reports stay: they depend on the graphics hardware, not on devices coming and going.
  asio::post(e.blocking, [p = e.platform, tx = e.events, gen] {
    const auto d = probe_devices(p);
    tx.send(EngineEvent(ev::JobDone{gen, [gen, d](Engine& en) {
      if (!en.probe_job.finish(gen)) return;
      const DeviceAnswers before{en.probe.virtual_display, en.probe.virtual_cable, en.probe.virtual_camera};
      if (d != before) {
        log().info("facilities changed virtual_display={} virtual_cable={} virtual_camera={}", d.virtual_display,
                   d.virtual_cable, d.virtual_camera);
        en.probe.virtual_display = d.virtual_display;
        en.probe.virtual_cable = d.virtual_cable;
        en.probe.virtual_camera = d.virtual_camera;
        local_features(en);
        en.dirty = true;
      }
      if (std::exchange(en.probe_again, false)) refresh_probe(en);
    }}));
  });
}

void local_features(Engine& e) {
  auto hello = std::make_shared<corvane::v1::Hello>(
      build_local_hello(e.device_id, e.config, local_capabilities(e), e.platform.os_name, e.local_screens, e.probe,
                        e.version));
  std::unique_lock lk(*e.local_hello_lock);
  e.local_hello = std::move(hello);
}

}  // namespace cv::engine
