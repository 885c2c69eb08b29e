#pragma once
// Printable forms of the wire messages, for logs:
//   Ping { t0_us: 5 }            a message, every field in number order, defaults included
//   SendSas                      a message without fields
//   Ping(Ping { t0_us: 5 })      the alternative a Control carries
#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "proto/wire.hpp"

namespace cv::proto {

std::string debug_string(const google::protobuf::Message& msg);
// Each field on its own line, indented by four spaces.
std::string debug_string_pretty(const google::protobuf::Message& msg);

// The Control's alternative as Name(Message { .. }), or "None" without one.
std::string msg_debug(const Control& c);
std::string msg_debug_pretty(const Control& c);

// The alternative's name ("Ping", "Layout", "AudioCodec"), or "None".
std::string alternative_name(const Control& c);

// The name of an enumeration value as printed ("H264", "SplitLeft", "LaptopToPc").
std::string enum_value_name(std::string_view enum_name, std::string_view value_name);

}  // namespace cv::proto
