#include "proto/wire.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>


#include "base/temp_dir_for_test.hpp"
#include "proto/frame.hpp"
#include "proto/print.hpp"
#include "proto/sample_messages.hpp"
#include "proto/test_support.hpp"
#include "cv_proto_test_paths.hpp"

namespace cv::proto {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::hex;
using testing::to_hex;
namespace pb = ::corvane::v1;

// --- every alternative ----------------------------------------------------------------------

TEST(ControlSamples, CoverEveryAlternativeOnce) {
  std::set<int> numbers;
  for (const auto& s : testing::control_samples()) {
    const auto* f = s.control.GetReflection()->GetOneofFieldDescriptor(
        s.control, s.control.GetDescriptor()->FindOneofByName("msg"));
    ASSERT_NE(f, nullptr) << s.alternative;
    EXPECT_TRUE(numbers.insert(f->number()).second) << s.alternative;
  }
  EXPECT_EQ(numbers.size(), 39u);
  EXPECT_EQ(Control::descriptor()->FindOneofByName("msg")->field_count(), 39);
}

TEST(ControlSamples, RoundTripWithExactLength) {
  for (const auto& s : testing::control_samples()) {
    SCOPED_TRACE(s.alternative);
    Bytes buf{std::byte{0xEE}};  // encode appends
    encode_control(s.control, buf);
    ASSERT_EQ(buf.size(), 1 + control_encoded_len(s.control));
    auto back = decode_control(std::span(buf).subspan(1));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(MessageDifferencer::Equals(*back, s.control)) << back->DebugString();
    EXPECT_EQ(alternative_name(*back), s.alternative);
    EXPECT_TRUE(msg_debug(*back).starts_with(s.alternative + "(")) << msg_debug(*back);
  }
}

// --- golden bytes, checked both ways --------------------------------------------------------

struct Golden {
  const char* what;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  const char* bytes;  // the message's body, or the frame when `frame` is set
  bool frame;
};

template <class M, class F>
std::function<std::unique_ptr<google::protobuf::Message>()> mk(F fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

std::vector<Golden> goldens() {
  using pb::Control;
  return {
      {"Ping frame", mk<Control>([](Control& c) { c.mutable_ping()->set_t0_us(5); }), "04 00 00 00 12 02 08 05", true},
      {"SendSas frame", mk<Control>([](Control& c) { c.mutable_send_sas(); }), "02 00 00 00 42 00", true},
      {"empty Control frame", mk<Control>([](Control&) {}), "00 00 00 00", true},
      {"Ping of 0", mk<Control>([](Control& c) { c.mutable_ping(); }), "12 00", false},
      {"CameraKeyframe", mk<Control>([](Control& c) { c.mutable_camera_keyframe(); }), "FA 03 00", false},
      {"ClipboardClear 0", mk<Control>([](Control& c) { c.mutable_clipboard_clear(); }), "82 02 00", false},
      {"FocusStart defaults", mk<Control>([](Control& c) { c.mutable_focus_start(); }), "52 00", false},
      {"Screen x -1",
       mk<pb::Screen>([](pb::Screen& s) { s.set_x(-1); }), "10 FF FF FF FF FF FF FF FF FF 01", false},
      {"VideoCaps encode packed", mk<pb::VideoCaps>([](pb::VideoCaps& v) {
         v.add_encode(pb::CODEC_H264);
         v.add_encode(pb::CODEC_HEVC);
       }), "0A 02 01 02", false},
      {"Placement x -1920", mk<pb::Placement>([](pb::Placement& p) { p.set_x(-1920); }),
       "18 80 F1 FF FF FF FF FF FF FF 01", false},
      {"InputEvent Leave frame", mk<pb::InputEvent>([](pb::InputEvent& e) {
         e.set_ts_us(5);
         e.mutable_leave();
       }), "04 00 00 00 08 05 42 00", true},
      {"InputEvent ReleaseAll", mk<pb::InputEvent>([](pb::InputEvent& e) { e.mutable_release_all(); }), "5A 00", false},
      {"MouseRel dx -3", mk<pb::MouseRel>([](pb::MouseRel& m) { m.set_dx(-3); }),
       "08 FD FF FF FF FF FF FF FF FF 01", false},
      {"PairResult ok", mk<pb::PairResult>([](pb::PairResult& r) { r.set_ok(true); }), "08 01", false},
      {"PairResult refused", mk<pb::PairResult>([](pb::PairResult& r) { r.set_reason("Falscher Code"); }),
       "12 0D 46 61 6C 73 63 68 65 72 20 43 6F 64 65", false},
      {"AudioRoute LaptopToPc", mk<Control>([](Control& c) {
         c.mutable_audio_route()->set_stream(pb::AUDIO_STREAM_LAPTOP_TO_PC);
         c.mutable_audio_route()->set_enabled(true);
       }), "A2 01 04 08 01 10 01", false},
      {"MicStats defaults", mk<pb::MicStats>([](pb::MicStats&) {}), "", false},
      {"MicStats underruns 2^40", mk<pb::MicStats>([](pb::MicStats& m) { m.set_underruns(1ull << 40); }),
       "28 80 80 80 80 80 20", false},
      {"ClipboardRequest frame", mk<Control>([](Control& c) {
         c.mutable_clipboard_request()->set_id(7);
         c.mutable_clipboard_request()->set_mime("text/plain");
       }), "11 00 00 00 FA 01 0E 08 07 12 0A 74 65 78 74 2F 70 6C 61 69 6E", true},
      {"ClipboardDataHeader found", mk<pb::ClipboardDataHeader>([](pb::ClipboardDataHeader& h) {
         h.set_id(7);
         h.set_mime("image/png");
         h.set_size(1000);
         h.set_found(true);
       }), "12 00 00 00 08 07 12 09 69 6D 61 67 65 2F 70 6E 67 18 E8 07 20 01", true},
      {"ClipboardDataHeader not found", mk<pb::ClipboardDataHeader>([](pb::ClipboardDataHeader& h) {
         h.set_id(7);
         h.set_mime("image/png");
       }), "0D 00 00 00 08 07 12 09 69 6D 61 67 65 2F 70 6E 67", true},
      {"ClipboardOffer inline text", mk<pb::ClipboardOffer>([](pb::ClipboardOffer& o) {
         o.set_id(3);
         auto* f = o.add_formats();
         f->set_mime("text/plain");
         f->set_size(5);
         o.set_inline_text("hallo");
       }), "08 03 12 0E 0A 0A 74 65 78 74 2F 70 6C 61 69 6E 10 05 22 05 68 61 6C 6C 6F", false},
      {"FileEntry", mk<pb::FileEntry>([](pb::FileEntry& e) {
         e.set_rel_path("a/b.txt");
         e.set_size(5);
         e.set_mtime_unix_ms(1000);
       }), "0A 07 61 2F 62 2E 74 78 74 10 05 18 E8 07", false},
      {"FileEntry mtime -1", mk<pb::FileEntry>([](pb::FileEntry& e) { e.set_mtime_unix_ms(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01", false},
      {"FileHeader frame", mk<pb::FileHeader>([](pb::FileHeader& h) {
         h.set_transfer_id(1);
         h.set_offset(262144);
         auto* e = h.mutable_entry();
         e->set_rel_path("a/b.txt");
         e->set_size(5);
         e->set_mtime_unix_ms(1000);
       }), "16 00 00 00 08 01 1A 0E 0A 07 61 2F 62 2E 74 78 74 10 05 18 E8 07 20 80 80 10", true},
      {"FileTrailer ok frame", mk<pb::FileTrailer>([](pb::FileTrailer& t) {
         t.set_blake3(std::string(32, '\x11'));
         t.set_ok(true);
       }), "24 00 00 00 0A 20 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 10 01", true},
      {"FileTrailer failed frame", mk<pb::FileTrailer>([](pb::FileTrailer&) {}), "00 00 00 00", true},
      {"FileRequest", mk<Control>([](Control& c) {
         c.mutable_file_request()->set_transfer_id(9);
         c.mutable_file_request()->set_index(2);
       }), "92 02 04 08 09 10 02", false},
      {"UpdateRequest frame", mk<Control>([](Control& c) { c.mutable_update_request(); }), "03 00 00 00 D2 02 00", true},
      {"LogsRequest 1", mk<Control>([](Control& c) { c.mutable_logs_request()->set_request_id(1); }), "92 03 02 08 01", false},
      {"UpdateAnswer decline", mk<Control>([](Control& c) { c.mutable_update_answer(); }), "CA 02 00", false},
      {"UpdateAnswer accept", mk<Control>([](Control& c) { c.mutable_update_answer()->set_accept(true); }),
       "CA 02 02 08 01", false},
      {"CursorPos NaN written", mk<pb::CursorPos>([](pb::CursorPos& p) { p.set_x(std::nanf("")); }),
       "0D 00 00 C0 7F", false},
  };
}

TEST(Golden, EncodeAndDecodeBothWays) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.what);
    auto msg = g.make();
    const Bytes want = hex(g.bytes);
    Bytes got;
    if (g.frame) {
      auto f = encode_frame(*msg);
      ASSERT_TRUE(f);
      got = *f;
    } else {
      encode_message(*msg, got);
      EXPECT_EQ(message_encoded_len(*msg), want.size());
    }
    EXPECT_EQ(to_hex(got), to_hex(want));

    std::span<const std::byte> body(want);
    if (g.frame) {
      ASSERT_GE(body.size(), 4u);
      EXPECT_EQ(get_u32_le(body.data()), body.size() - 4);
      body = body.subspan(4);
    }
    std::unique_ptr<google::protobuf::Message> back(msg->New());
    auto r = decode_message_into(body, *back);
    ASSERT_TRUE(r) << r.error().display();
    // NaN never compares equal; compare the bytes again instead.
    EXPECT_EQ(to_hex(encode_to_bytes(*back)), to_hex(body));
  }
}

// --- decoding rules -------------------------------------------------------------------------

struct DecodeCase {
  const char* what;
  std::string body;
  const char* error;  // nullptr: decodes; then `check` looks at the result
  std::function<void(const pb::Control&)> check;
};

std::string nested_groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "4B ";
  for (int i = 0; i < depth; ++i) s += "4C ";
  return s;
}

TEST(Decode, ControlRulesAndErrorTexts) {
  const std::string prefix = "failed to decode Protobuf message: ";
  const std::vector<DecodeCase> cases = {
      {"empty body", "", nullptr, [](const pb::Control& c) { EXPECT_EQ(c.msg_case(), pb::Control::MSG_NOT_SET); }},
      {"unknown field 9", "48 05", nullptr, [](const pb::Control& c) { EXPECT_EQ(c.msg_case(), pb::Control::MSG_NOT_SET); }},
      {"unknown alternative 70", "B2 04 02 08 01", nullptr,
       [](const pb::Control& c) { EXPECT_EQ(c.msg_case(), pb::Control::MSG_NOT_SET); }},
      {"last Ping wins", "12 02 08 01 12 02 08 02", nullptr, [](const pb::Control& c) { EXPECT_EQ(c.ping().t0_us(), 2u); }},
      {"Ping then Pong", "12 02 08 01 1A 02 10 07", nullptr, [](const pb::Control& c) {
         ASSERT_TRUE(c.has_pong());
         EXPECT_EQ(c.pong().t1_us(), 7u);
       }},
      {"same alternative merges", "0A 03 12 01 61 0A 04 32 02 0A 00", nullptr, [](const pb::Control& c) {
         EXPECT_EQ(c.hello().name(), "a");
         EXPECT_EQ(c.hello().caps_size(), 1);
       }},
      {"unpacked codec list", "0A 06 42 04 08 01 08 02", nullptr, [](const pb::Control& c) {
         ASSERT_EQ(c.hello().video().encode_size(), 2);
         EXPECT_EQ(c.hello().video().encode(1), pb::CODEC_HEVC);
       }},
      {"unnamed enum value stays a number", "52 02 20 07", nullptr,
       [](const pb::Control& c) { EXPECT_EQ(static_cast<int>(c.focus_start().codec()), 7); }},
      {"uint32 keeps low 32 bits", "92 02 06 10 83 80 80 80 10", nullptr,
       [](const pb::Control& c) { EXPECT_EQ(c.file_request().index(), 3u); }},
      {"bool from any non-zero", "EA 03 02 08 05", nullptr, [](const pb::Control& c) { EXPECT_TRUE(c.camera_in_use().in_use()); }},
      {"unknown group skipped", "4B 08 01 4C 12 02 08 09", nullptr, [](const pb::Control& c) { EXPECT_EQ(c.ping().t0_us(), 9u); }},
      {"100 nested groups", nested_groups(100), nullptr, [](const pb::Control&) {}},
      {"101 nested groups", nested_groups(101), "recursion limit reached", nullptr},
      {"Ping as varint", "10 05", "Control.msg: invalid wire type: Varint (expected LengthDelimited)", nullptr},
      {"Goodbye reason not UTF-8", "32 03 0A 01 FF",
       "Goodbye.reason: Control.msg: invalid string value: data is not UTF-8 encoded", nullptr},
      {"Goodbye reason lone surrogate", "32 05 0A 03 ED A0 80",
       "Goodbye.reason: Control.msg: invalid string value: data is not UTF-8 encoded", nullptr},
      {"Placement x as fixed32", "22 07 0A 05 1D 00 00 00 00",
       "Placement.x: LayoutUpdate.placements: Control.msg: invalid wire type: ThirtyTwoBit (expected Varint)", nullptr},
      {"field number 0", "00", "invalid tag value: 0", nullptr},
      {"wire type 7", "0F", "invalid wire type value: 7", nullptr},
      {"wire type 6", "0E", "invalid wire type value: 6", nullptr},
      {"eleven-byte varint", "48 FF FF FF FF FF FF FF FF FF FF 01", "invalid varint", nullptr},
      {"varint cut off", "48 FF", "invalid varint", nullptr},
      {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296", nullptr},
      {"alternative longer than the body", "12 05 08", "Control.msg: buffer underflow", nullptr},
      {"unknown field longer than the body", "4A 05 00", "buffer underflow", nullptr},
      {"nested field runs past its message", "22 02 10 80 01", "Control.msg: delimited length exceeded", nullptr},
      {"float cut off", "8A 01 03 0D 00 00", "CursorPos.x: Control.msg: buffer underflow", nullptr},
      {"stray end group", "4C", "unexpected end group tag", nullptr},
      {"end group of another field", "4B 54", "unexpected end group tag", nullptr},
      {"LogFile content not UTF-8", "9A 03 06 12 04 12 02 C3 28",
       "LogFile.content: LogsResponse.files: Control.msg: invalid string value: data is not UTF-8 encoded", nullptr},
      {"overlong UTF-8", "32 04 0A 02 C0 AF",
       "Goodbye.reason: Control.msg: invalid string value: data is not UTF-8 encoded", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes body = hex(c.body);
    auto r = decode_control(body);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().display();
      c.check(*r);
      // What was skipped is not kept: re-encoding gives only the known fields.
      EXPECT_EQ(control_encoded_len(*r), encode_to_bytes(*r).size());
    } else {
      ASSERT_FALSE(r) << r->DebugString();
      EXPECT_EQ(r.error().display(), prefix + c.error);
    }
  }
}

TEST(Decode, InputEventRules) {
  // Field 12 is not an event we know: the event arrives without alternative.
  auto e = decode_message<pb::InputEvent>(hex("08 05 62 00"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ts_us(), 5u);
  EXPECT_EQ(e->ev_case(), pb::InputEvent::EV_NOT_SET);
  auto bad = decode_message<pb::InputEvent>(hex("1A 0A 08 FD FF FF FF FF FF FF FF FF"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "failed to decode Protobuf message: MouseRel.dx: InputEvent.ev: invalid varint");
  auto rel = decode_message<pb::InputEvent>(hex("1A 0B 08 FD FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->mouse_rel().dx(), -3);
}

TEST(Decode, RefusalAsPairConfirmHasNoMac) {
  pb::PairResult refused;
  refused.set_reason("Falscher Code");
  const Bytes body = encode_to_bytes(refused);
  auto as_confirm = decode_message<pb::PairConfirm>(body);
  ASSERT_TRUE(as_confirm);
  EXPECT_EQ(as_confirm->name(), "Falscher Code");
  EXPECT_TRUE(as_confirm->mac().empty());
}

TEST(Decode, ErrorKeepsNothing) {
  pb::Control c;
  c.mutable_ping()->set_t0_us(3);
  auto r = decode_message_into(hex("12 02 08 01 32 03 0A 01 FF"), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(c.msg_case(), pb::Control::MSG_NOT_SET);
}

// --- what our encoder mends -----------------------------------------------------------------

TEST(Encode, NegativeZeroFloatsAreLeftOut) {
  pb::Control c;
  c.mutable_cursor_pos()->set_x(-0.0f);
  c.mutable_cursor_pos()->set_y(-0.0f);
  EXPECT_EQ(to_hex(encode_to_bytes(c)), "8A 01 00");
  EXPECT_EQ(control_encoded_len(c), 3u);
  // the caller's message is not changed
  EXPECT_TRUE(std::signbit(c.cursor_pos().x()));

  pb::MicStats m;
  m.set_fill_ms(-0.0f);
  m.set_drift_ppm(-0.0f);
  m.set_loss_pct(0.0f);
  EXPECT_EQ(encode_to_bytes(m).size(), 0u);
  EXPECT_EQ(message_encoded_len(m), 0u);

  pb::InputEvent e;
  e.mutable_enter()->set_rel_pos(-0.0f);
  e.mutable_enter()->set_edge(2);
  EXPECT_EQ(to_hex(encode_to_bytes(e)), "3A 02 18 02");
}

TEST(Encode, InvalidUtf8IsReplacedSoThePartnerCanDecode) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // UTF-8-encoded lone surrogate
      {"ok \xC3", "ok \xEF\xBF\xBD"},                              // cut sequence
      {"\xE2\x9C\x93 fine", "\xE2\x9C\x93 fine"},
  };
  for (const auto& k : cases) {
    pb::Control c;
    auto* f = c.mutable_logs_response()->add_files();
    f->set_name("agent.log");
    f->set_content(k.in);
    const Bytes wire = encode_to_bytes(c);
    EXPECT_EQ(wire.size(), control_encoded_len(c));
    auto back = decode_control(wire);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->logs_response().files(0).content(), k.out);
  }
  // Bytes fields carry any bytes unchanged.
  pb::PairSpake s;
  s.set_msg(std::string("\xFF\xFE", 2));
  EXPECT_EQ(to_hex(encode_to_bytes(s)), "0A 02 FF FE");
}

// --- protoc as an independent decoder -------------------------------------------------------
#ifdef CV_PROTOC

std::string run_protoc(const std::string& args, const Bytes& input) {
  const cv::test::TempDir dir;
  const auto in = dir / "in.bin", out = dir / "out.txt";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  const std::string cmd = std::string(CV_PROTOC) + " " + args + " < " + in.string() + " > " + out.string();
  const int rc = std::system(cmd.c_str());
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(rc, 0) << cmd;
  return text.str();
}

TEST(Protoc, DecodesEverySampleToTheSameMessage) {
  const std::string args = std::string("--decode=corvane.v1.Control -I ") + CV_PROTO_DIR + " corvane/v1/control.proto";
  for (const auto& s : testing::control_samples()) {
    SCOPED_TRACE(s.alternative);
    std::string want;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(s.control, &want));
    EXPECT_EQ(run_protoc(args, encode_to_bytes(s.control)), want);
  }
}

TEST(Protoc, RawDecodeShowsFieldNumbersAndValues) {
  struct Raw {
    const char* what;
    pb::Control c;
    const char* text;
  };
  std::vector<Raw> rows;
  {
    pb::Control c;
    c.mutable_ping()->set_t0_us(5);
    rows.push_back({"Ping", c, "2 {\n  1: 5\n}\n"});
  }
  {
    pb::Control c;
    c.mutable_audio_route()->set_stream(pb::AUDIO_STREAM_LAPTOP_TO_PC);
    c.mutable_audio_route()->set_enabled(true);
    rows.push_back({"AudioRoute", c, "20 {\n  1: 1\n  2: 1\n}\n"});
  }
  {
    pb::Control c;
    c.mutable_file_request()->set_transfer_id(9);
    c.mutable_file_request()->set_index(2);
    rows.push_back({"FileRequest", c, "34 {\n  1: 9\n  2: 2\n}\n"});
  }
  {
    pb::Control c;
    auto* p = c.mutable_layout()->add_placements();
    p->set_screen_id(2);
    p->set_x(-1920);
    c.mutable_layout()->set_revision(3);
    rows.push_back({"Layout", c, "4 {\n  1 {\n    2: 2\n    3: 18446744073709549696\n  }\n  2: 3\n}\n"});
  }
  {
    pb::Control c;
    c.mutable_logs_request()->set_request_id(1);
    rows.push_back({"LogsRequest", c, "50 {\n  1: 1\n}\n"});
  }
  {
    pb::Control c;
    c.mutable_cursor_pos()->set_x(0.5f);
    c.mutable_cursor_pos()->set_x(-0.0f);
    c.mutable_cursor_pos()->set_visible(true);
    rows.push_back({"CursorPos without -0.0", c, "17 {\n  3: 1\n}\n"});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(run_protoc("--decode_raw", encode_to_bytes(r.c)), r.text);
  }
}

#endif  // CV_PROTOC

}  // namespace
}  // namespace cv::proto
