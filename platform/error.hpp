#pragma once
// The one error type of every platform facility.
#include <cstdint>
#include <string>
#include <variant>

namespace cv::platform {

struct PlatformError {
  enum class Kind { Unsupported, DeviceNotFound, Os, Other };
  Kind kind = Kind::Other;
  std::int64_t code = 0;  // Os only: the sign-extended HRESULT
  std::string text;       // Unsupported: what is missing; DeviceNotFound: the device; Os: msg; Other: the text

  static PlatformError unsupported(std::string what) { return {Kind::Unsupported, 0, std::move(what)}; }
  static PlatformError device_not_found(std::string dev) { return {Kind::DeviceNotFound, 0, std::move(dev)}; }
  static PlatformError os(std::int64_t code, std::string msg) { return {Kind::Os, code, std::move(msg)}; }
  static PlatformError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

  std::string display() const;
  std::string debug() const;  // variant name with its payload
  bool operator==(const PlatformError&) const = default;
};

}  // namespace cv::platform
