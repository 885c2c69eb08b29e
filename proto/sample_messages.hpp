#pragma once
// One sample of every Control alternative, with non-default values in most fields, for the
// round-trip and protoc cross-checks.
#include <string>
#include <utility>
#include <vector>

#include "proto/wire.hpp"

namespace cv::proto::testing {

struct Sample {
  std::string alternative;  // the printed alternative name
  Control control;
};

inline std::vector<Sample> control_samples() {
  using namespace ::corvane::v1;
  std::vector<Sample> out;
  auto add = [&](std::string name, auto fill) {
    Control c;
    fill(c);
    out.push_back({std::move(name), std::move(c)});
  };
  add("Hello", [](Control& c) {
    auto* h = c.mutable_hello();
    h->set_device_id("0190a3c4-7b2e-7c11-9f00-1234567890ab");
    h->set_name("Schreibtisch");
    h->set_os("Windows");
    h->set_app_version("0.2.1-4450c34");
    h->set_proto_version(0x00010000);
    auto* cap = h->add_caps();
    cap->set_name("input");
    cap->set_version(1);
    h->add_caps()->set_name("logs");
    auto* s = h->add_screens();
    s->set_id(3);
    s->set_x(-1920);
    s->set_y(-8);
    s->set_w(1920);
    s->set_h(1080);
    s->set_dpi(96);
    s->set_refresh_mhz(59940);
    s->set_primary(true);
    s->set_name("DELL U2720Q");
    auto* v = h->mutable_video();
    v->add_encode(CODEC_H264);
    v->add_encode(CODEC_HEVC);
    v->add_decode(CODEC_AV1);
    v->set_encode_yuv444(true);
    v->set_max_width(3840);
    v->set_max_height(2160);
    v->set_max_fps(120);
    v->set_encoder_name("h264_nvenc");
  });
  add("Ping", [](Control& c) { c.mutable_ping()->set_t0_us(5); });
  add("Pong", [](Control& c) {
    c.mutable_pong()->set_t0_us(1000);
    c.mutable_pong()->set_t1_us(50900);
  });
  add("Layout", [](Control& c) {
    auto* l = c.mutable_layout();
    auto* p = l->add_placements();
    p->set_device_id("0190a3c4-7b2e-7c11-9f00-1234567890ab");
    p->set_screen_id(2);
    p->set_x(-1920);
    p->set_y(120);
    l->add_placements()->set_screen_id(1);
    l->set_revision(77);
  });
  add("Error", [](Control& c) {
    c.mutable_error()->set_code(17);
    c.mutable_error()->set_message("kaputt");
  });
  add("Goodbye", [](Control& c) { c.mutable_goodbye()->set_reason("heartbeat timeout"); });
  add("ScreensUpdate", [](Control& c) {
    auto* s = c.mutable_screens_update()->add_screens();
    s->set_id(1);
    s->set_w(2560);
    s->set_h(1440);
  });
  add("SendSas", [](Control& c) { c.mutable_send_sas(); });
  add("FocusStart", [](Control& c) {
    auto* f = c.mutable_focus_start();
    f->set_width(2560);
    f->set_height(1440);
    f->set_fps(60);
    f->set_codec(CODEC_HEVC);
    f->set_bitrate_kbps(20000);
    f->set_yuv444(true);
    f->set_layout(FOCUS_LAYOUT_SPLIT_RIGHT);
    f->set_disable_internal_display(true);
    f->set_scale_percent(125);
  });
  add("FocusReady", [](Control& c) {
    auto* f = c.mutable_focus_ready();
    f->set_width(2560);
    f->set_height(1440);
    f->set_codec(CODEC_H264);
    f->set_fps(60);
    f->set_screen_id(9);
    f->set_encoder("h264_nvenc");
    f->set_yuv444(true);
  });
  add("FocusFailed", [](Control& c) {
    c.mutable_focus_failed()->set_reason("Kein Encoder");
    c.mutable_focus_failed()->set_restart(true);
  });
  add("FocusStop", [](Control& c) { c.mutable_focus_stop(); });
  add("KeyframeRequest", [](Control& c) { c.mutable_keyframe_request(); });
  add("BitrateHint", [](Control& c) {
    c.mutable_bitrate_hint()->set_bitrate_kbps(8000);
    c.mutable_bitrate_hint()->set_fps(30);
  });
  add("CursorShape", [](Control& c) {
    auto* s = c.mutable_cursor_shape();
    s->set_serial(4);
    s->set_width(2);
    s->set_height(2);
    s->set_hot_x(-1);
    s->set_hot_y(1);
    s->set_rgba(std::string("\x00\xff\x10\x80\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 16));
  });
  add("CursorPos", [](Control& c) {
    auto* p = c.mutable_cursor_pos();
    p->set_x(0.25f);
    p->set_y(0.75f);
    p->set_visible(true);
    p->set_serial(4);
  });
  add("StreamStats", [](Control& c) {
    auto* s = c.mutable_stream_stats();
    s->set_fps(59);
    s->set_bitrate_kbps(12000);
    s->set_loss_pct(0.5f);
    s->set_network_us(1500);
    s->set_decode_us(2100);
    s->set_total_us(9000);
  });
  add("FocusRequest", [](Control& c) { c.mutable_focus_request()->set_start(true); });
  add("AudioRoute", [](Control& c) {
    c.mutable_audio_route()->set_stream(AUDIO_STREAM_MIC_TO_LAPTOP);
    c.mutable_audio_route()->set_enabled(true);
    c.mutable_audio_route()->set_manage_device(true);
  });
  add("MicInUse", [](Control& c) {
    c.mutable_mic_in_use()->set_in_use(true);
    c.mutable_mic_in_use()->set_process("Teams.exe");
  });
  add("AudioCodec", [](Control& c) {
    c.mutable_audio_codec()->set_stream(AUDIO_STREAM_LAPTOP_TO_PC);
    c.mutable_audio_codec()->set_opus(true);
    c.mutable_audio_codec()->set_bitrate_kbps(96);
  });
  add("FocusSourceInfo", [](Control& c) {
    auto* f = c.mutable_focus_source_info();
    f->set_capture_width(2560);
    f->set_capture_height(1600);
    f->set_encoder("hevc_nvenc");
    f->set_adapter("NVIDIA RTX 4060 Laptop GPU");
    f->set_capture_fps(60);
    f->set_encoded_fps(58);
    f->set_encode_us(3100);
    f->set_skipped(2);
    f->set_picture_age_ms(16);
    f->set_capture_problem("Zugriff verweigert");
  });
  add("MicStats", [](Control& c) {
    auto* m = c.mutable_mic_stats();
    m->set_fill_ms(42.5f);
    m->set_target_ms(40.0f);
    m->set_jitter_ms(1.25f);
    m->set_loss_pct(0.1f);
    m->set_underruns(1ull << 40);
    m->set_overruns(3);
    m->set_plc(7);
    m->set_drift_ppm(-12.5f);
    m->set_output("CABLE Input (shared)");
  });
  add("ClipboardOffer", [](Control& c) {
    auto* o = c.mutable_clipboard_offer();
    o->set_id(3);
    auto* f = o->add_formats();
    f->set_mime("text/plain");
    f->set_size(5);
    auto* e = o->add_files();
    e->set_rel_path("Bericht/a.txt");
    e->set_size(12);
    e->set_mtime_unix_ms(-1);
    o->set_inline_text("hallo");
    o->set_sensitive(true);
  });
  add("ClipboardRequest", [](Control& c) {
    c.mutable_clipboard_request()->set_id(7);
    c.mutable_clipboard_request()->set_mime("text/plain");
  });
  add("ClipboardClear", [](Control& c) { c.mutable_clipboard_clear()->set_id(8); });
  add("SendFiles", [](Control& c) {
    auto* s = c.mutable_send_files();
    s->set_transfer_id((1700000000000ull << 16) | 5);
    auto* e = s->add_files();
    e->set_rel_path("Fotos");
    e->set_is_dir(true);
    e->set_mtime_unix_ms(1700000000000);
    auto* f = s->add_files();
    f->set_rel_path("Fotos/b.jpg");
    f->set_size(1000000);
    s->set_target_hint("update:1.2.3:" + std::string(64, 'a'));
  });
  add("FileRequest", [](Control& c) {
    c.mutable_file_request()->set_transfer_id(9);
    c.mutable_file_request()->set_index(2);
    c.mutable_file_request()->set_offset(524288);
  });
  add("TransferProgress", [](Control& c) {
    auto* t = c.mutable_transfer_progress();
    t->set_transfer_id(9);
    t->set_done(10);
    t->set_total(20);
    t->set_finished(true);
    t->set_failed(true);
  });
  add("UpdateOffer", [](Control& c) {
    auto* u = c.mutable_update_offer();
    u->set_version("0.3.0");
    u->set_size(52428800);
    u->set_sha256(std::string(32, '\xab'));
    u->set_install(true);
  });
  add("UpdateAnswer", [](Control& c) {
    c.mutable_update_answer()->set_reason("Dort ist bereits Version 0.3.0 installiert.");
  });
  add("UpdateRequest", [](Control& c) { c.mutable_update_request(); });
  add("UpdateStatus", [](Control& c) {
    c.mutable_update_status()->set_version("0.3.0");
    c.mutable_update_status()->set_error("Installer fehlgeschlagen");
  });
  add("LogsRequest", [](Control& c) { c.mutable_logs_request()->set_request_id(0xFFFFFFFFu); });
  add("LogsResponse", [](Control& c) {
    auto* r = c.mutable_logs_response();
    r->set_request_id(1);
    auto* f = r->add_files();
    f->set_name("service/corvane-service.log");
    f->set_content("2026-12-16 info gestartet \xe2\x9c\x93\n");
    f->set_truncated(true);
    f->set_size(1000000);
    r->add_files()->set_name("agent.log");
  });
  add("CameraRoute", [](Control& c) {
    c.mutable_camera_route()->set_enabled(true);
    c.mutable_camera_route()->set_available(true);
    c.mutable_camera_route()->set_device("Logitech BRIO");
  });
  add("CameraInUse", [](Control& c) {
    auto* u = c.mutable_camera_in_use();
    u->set_in_use(true);
    u->set_width(3840);
    u->set_height(2160);
    u->set_process("Zoom.exe");
  });
  add("CameraStatus", [](Control& c) {
    auto* s = c.mutable_camera_status();
    s->set_error("Kamera belegt");
    s->set_device("Logitech BRIO");
  });
  add("CameraKeyframe", [](Control& c) { c.mutable_camera_keyframe(); });
  return out;
}

}  // namespace cv::proto::testing
