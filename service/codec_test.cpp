#include "service/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::service {
namespace {

using B = std::vector<std::uint8_t>;

struct RequestCase {
  ServiceRequest msg;
  B payload;
};

// Every request kind with its exact bytes; the wire carries buttons as 1 to 5.
const std::vector<RequestCase>& request_cases() {
  static const std::vector<RequestCase> cases = {
      {request::Ping{}, {1}},
      {request::SendSas{}, {2}},
      {request::QueryStatus{}, {3}},
      {request::SetCableMic{true, false}, {4, 1, 0}},
      {request::MakeNetworkPrivate{}, {5}},
      {request::ActivateRealDisplays{}, {6}},
      {request::SecureStart{-1920, 8, 1920, 1080}, {7, 0x80, 0xF8, 0xFF, 0xFF, 8, 0, 0, 0, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0}},
      {request::SecurePoll{0x01020304, 250}, {8, 4, 3, 2, 1, 250, 0}},
      {request::SecureStop{}, {9}},
      {request::Key{0x00E0, true}, {16, 0xE0, 0, 1}},
      {request::MoveRelative{-3, 5}, {17, 0xFD, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}},
      {request::MoveAbsolute{100, -1}, {18, 100, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {request::Button{4, false}, {19, 5, 0}},
      {request::Wheel{-120, 240}, {20, 0x88, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0}},
      {request::ReleaseAll{}, {21}},
  };
  return cases;
}

struct ResponseCase {
  ServiceResponse msg;
  B payload;
};

const std::vector<ResponseCase>& response_cases() {
  static const std::vector<ResponseCase> cases = {
      {answer::Pong{2, 0x11223344}, {128, 2, 0, 0x44, 0x33, 0x22, 0x11}},
      {answer::Ok{}, {129}},
      {answer::Error{ServiceErrorCode::SasNotAllowed, "no"}, {130, 3, 0, 2, 'n', 'o'}},
      {answer::HelperStatus{true, 7, 1}, {131, 1, 7, 0, 0, 0, 1, 0, 0, 0}},
      {answer::SecureStarted{0x0102030405060708ull, -1, 2, 3, 4},
       {132, 8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
      {answer::SecureFrame{9, "Cv-1_a", 640, 480, -5, 6, true, false},
       {133, 9, 0, 0, 0, 6, 'C', 'v', '-', '1', '_', 'a', 0x80, 2, 0, 0, 0xE0, 1, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF, 6, 0, 0, 0, 1,
        0}},
      {answer::SecureNoFrame{}, {134}},
  };
  return cases;
}

TEST(ServiceCodec, EveryRequestKindEncodesAndDecodesToItsBytes) {
  ASSERT_EQ(request_cases().size(), std::variant_size_v<ServiceRequest>);
  for (const auto& c : request_cases()) {
    SCOPED_TRACE(static_cast<int>(c.payload[0]));
    EXPECT_EQ(encode_request(c.msg), c.payload);
    auto frame = encode_request_frame(c.msg);
    ASSERT_EQ(frame.size(), c.payload.size() + 2);
    EXPECT_EQ(frame[0] | (frame[1] << 8), static_cast<int>(c.payload.size()));
    auto back = decode_request(c.payload);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.msg);
    EXPECT_LE(c.payload.size(), 17u);
    EXPECT_EQ(is_input_request(c.msg), c.payload[0] >= 16);
  }
}

TEST(ServiceCodec, EveryAnswerKindEncodesAndDecodesToItsBytes) {
  ASSERT_EQ(response_cases().size(), std::variant_size_v<ServiceResponse>);
  for (const auto& c : response_cases()) {
    SCOPED_TRACE(static_cast<int>(c.payload[0]));
    EXPECT_EQ(encode_response(c.msg), c.payload);
    auto back = decode_helper_reply(c.payload);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.msg);
  }
}

struct DecodeErrorCase {
  const char* what;
  B payload;
  std::string text;
};

TEST(ServiceCodec, AnswerDecodeErrors) {
  std::vector<DecodeErrorCase> cases = {
      {"empty", {}, "bad payload: truncated"},
      {"tag 135", {135}, "unknown tag 0x87"},
      {"tag 127", {127}, "unknown tag 0x7f"},
      {"request tag", {1}, "unknown tag 0x1"},
      {"short pong", {128, 2, 0, 1}, "bad payload: truncated"},
      {"ok with a byte", {129, 0}, "bad payload: trailing bytes"},
      {"error code 0", {130, 0, 0, 0}, "bad payload: code"},
      {"error code 6", {130, 6, 0, 0}, "bad payload: code"},
      {"error text short", {130, 5, 0, 3, 'a'}, "bad payload: truncated"},
      {"status running 2", {131, 2, 0, 0, 0, 0, 0, 0, 0, 0}, "bad payload: bool"},
      {"status 11 bytes", {131, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "bad payload: trailing bytes"},
      {"status short", {131, 1, 0, 0}, "bad payload: truncated"},
      {"started short", {132, 1, 2, 3}, "bad payload: truncated"},
      {"frame empty name", {133, 0, 0, 0, 0, 0}, "bad payload: shared name"},
      {"frame name with dot", {133, 0, 0, 0, 0, 1, '.'}, "bad payload: shared name"},
      {"frame bool 2", {133, 0, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, "bad payload: bool"},
      {"frame image 2", {133, 0, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, "bad payload: bool"},
      {"frame short", {133, 0, 0, 0, 0, 1, 'a', 0, 0}, "bad payload: truncated"},
      {"no frame with a byte", {134, 9}, "bad payload: trailing bytes"},
  };
  // A 65-byte name.
  B long_name = {133, 0, 0, 0, 0, 65};
  long_name.insert(long_name.end(), 65, 'a');
  cases.push_back({"frame 65-byte name", long_name, "bad payload: shared name"});
  for (const auto& c : cases) {
    auto r = decode_helper_reply(c.payload);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }
}

TEST(ServiceCodec, RequestDecodeErrors) {
  const std::vector<DecodeErrorCase> cases = {
      {"empty", {}, "bad payload: truncated"},
      {"tag 0", {0}, "unknown tag 0x0"},
      {"tag 10", {10}, "unknown tag 0xa"},
      {"tag 15", {15}, "unknown tag 0xf"},
      {"tag 22", {22}, "unknown tag 0x16"},
      {"answer tag", {128}, "unknown tag 0x80"},
      {"ping with a byte", {1, 0}, "bad payload: trailing bytes"},
      {"cable mic visible 2", {4, 2, 0}, "bad payload: bool"},
      {"cable mic managed 3", {4, 0, 3}, "bad payload: bool"},
      {"cable mic short", {4, 1}, "bad payload: truncated"},
      {"secure start short", {7, 0, 0, 0, 0}, "bad payload: truncated"},
      {"poll long", {8, 0, 0, 0, 0, 0, 0, 0}, "bad payload: trailing bytes"},
      {"key down 2", {16, 4, 0, 2}, "bad payload: bool"},
      {"key short", {16, 4}, "bad payload: truncated"},
      {"button 0", {19, 0, 0}, "bad payload: button"},
      {"button 6", {19, 6, 1}, "bad payload: button"},
      {"button down 2", {19, 1, 2}, "bad payload: bool"},
      {"wheel short", {20, 0, 0, 0, 0, 0}, "bad payload: truncated"},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.payload);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }
}

TEST(ServiceCodec, FrameLengthBounds) {
  EXPECT_EQ(frame_length(0, 0).error().display(), "bad frame length 0");
  EXPECT_EQ(frame_length(1, 1).error().display(), "bad frame length 257");
  EXPECT_EQ(frame_length(0, 1).value(), 256u);
  EXPECT_EQ(frame_length(1, 0).value(), 1u);
}

TEST(ServiceCodec, ErrorTextDecodesInvalidUtf8Leniently) {
  const B payload = {130, 5, 0, 4, 'a', 0xFF, 0xC3, 'b'};
  auto r = decode_helper_reply(payload);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<answer::Error>(*r).text, "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                              "b");
}

TEST(ServiceCodec, SenderCutsLongTextsAtCharacterBoundaries) {
  // 61 two-byte characters: the first 120 bytes are whole characters and stay.
  std::string text;
  for (int i = 0; i < 61; ++i) text += "\xC3\xA4";
  auto bytes = encode_response(answer::Error{ServiceErrorCode::Failed, text});
  ASSERT_EQ(bytes[3], 120);
  auto back = decode_helper_reply(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<answer::Error>(*back).text, text.substr(0, 120));

  std::string odd = "a" + text;  // the cut would fall inside a character
  EXPECT_EQ(cut_utf8(odd, 120).size(), 119u);
  EXPECT_EQ(encode_response(answer::SecureFrame{1, std::string(70, 'x'), 0, 0, 0, 0, false, false})[5], 64);
}

TEST(ServiceCodec, DebugForm) {
  EXPECT_EQ(debug_string(answer::Ok{}), "Ok");
  EXPECT_EQ(debug_string(answer::SecureNoFrame{}), "SecureNoFrame");
  EXPECT_EQ(debug_string(answer::Pong{2, 40}), "Pong { version: 2, pid: 40 }");
  EXPECT_EQ(debug_string(answer::Error{ServiceErrorCode::Failed, "say \"hi\""}),
            "Error { code: Failed, text: \"say \\\"hi\\\"\" }");
  EXPECT_EQ(debug_string(answer::HelperStatus{false, 1, 2}), "HelperStatus { running: false, pid: 1, session: 2 }");
  EXPECT_EQ(debug_string(answer::SecureStarted{5, -1, 0, 10, 20}), "SecureStarted { luid: 5, x: -1, y: 0, w: 10, h: 20 }");
  EXPECT_EQ(debug_string(answer::SecureFrame{3, "n", 1, 2, 3, 4, true, false}),
            "SecureFrame { generation: 3, name: \"n\", w: 1, h: 2, pointer_x: 3, pointer_y: 4, pointer_visible: true, "
            "image: false }");
  EXPECT_EQ(error_code_name(ServiceErrorCode::BadRequest), "BadRequest");
  EXPECT_EQ(error_code_name(ServiceErrorCode::Disabled), "Disabled");
}

}  // namespace
}  // namespace cv::service
