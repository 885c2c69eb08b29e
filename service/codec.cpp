#include "service/codec.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace cv::service {

std::string_view error_code_name(ServiceErrorCode code) {
  switch (code) {
    case ServiceErrorCode::BadRequest: return "BadRequest";
    case ServiceErrorCode::Unsupported: return "Unsupported";
    case ServiceErrorCode::SasNotAllowed: return "SasNotAllowed";
    case ServiceErrorCode::Disabled: return "Disabled";
    case ServiceErrorCode::Failed: return "Failed";
  }
  return "Unknown";
}

std::string CodecError::display() const {
  switch (kind) {
    case Kind::BadLength: return fmt::format("bad frame length {}", length);
    case Kind::UnknownTag: return fmt::format("unknown tag 0x{:x}", tag);
    case Kind::BadPayload: return fmt::format("bad payload: {}", word);
  }
  return "bad payload";
}

namespace {

constexpr std::uint8_t kRequestTags[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20, 21};

class Writer {
public:
  explicit Writer(std::uint8_t tag) { out_.push_back(tag); }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text8(std::string_view s) {
    u8(static_cast<std::uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  Bytes take() { return std::move(out_); }

private:
  Bytes out_;
};

// Reads fields in order; the first shortfall is "truncated".
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  std::expected<std::uint8_t, CodecError> u8() {
    if (!need(1)) return truncated();
    return p_[pos_++];
  }
  std::expected<bool, CodecError> boolean() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return std::unexpected(CodecError::bad_payload("bool"));
    return *v == 1;
  }
  std::expected<std::uint16_t, CodecError> u16() {
    if (!need(2)) return truncated();
    std::uint16_t v = static_cast<std::uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::expected<std::uint32_t, CodecError> u32() {
    if (!need(4)) return truncated();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::expected<std::int32_t, CodecError> i32() {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(*v);
  }
  std::expected<std::uint64_t, CodecError> u64() {
    if (!need(8)) return truncated();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  std::expected<std::span<const std::uint8_t>, CodecError> bytes(std::size_t n) {
    if (!need(n)) return truncated();
    auto s = p_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::expected<void, CodecError> end() const {
    if (pos_ != p_.size()) return std::unexpected(CodecError::bad_payload("trailing bytes"));
    return {};
  }

private:
  bool need(std::size_t n) const { return p_.size() - pos_ >= n; }
  static std::unexpected<CodecError> truncated() { return std::unexpected(CodecError::bad_payload("truncated")); }
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 1;  // after the tag
};

// Unwraps a reader result or returns its error from the enclosing function.
#define CV_TRY(var, expr)                                      \
  auto var##_r = (expr);                                       \
  if (!var##_r) return std::unexpected(var##_r.error());       \
  auto var = *var##_r

bool shared_name_char(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

// Invalid sequences become U+FFFD, one per maximal bad subpart.
std::string lenient_utf8(std::span<const std::uint8_t> b) {
  std::string out;
  std::size_t i = 0;
  const auto bad = [&] { out += "\xEF\xBF\xBD"; };
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      bad();
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < b.size(); ++j) {
      const std::uint8_t t = b[i + j];
      const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (t < l || t > h) break;
    }
    if (j == len) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
    } else {
      bad();
    }
    i += j;
  }
  return out;
}

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  // Step back over continuation bytes so that the cut falls before a lead byte.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::uint8_t request_tag(const ServiceRequest& r) { return kRequestTags[r.index()]; }
std::uint8_t response_tag(const ServiceResponse& r) { return static_cast<std::uint8_t>(128 + r.index()); }
bool is_input_request(const ServiceRequest& r) { return request_tag(r) >= 16; }

Bytes encode_request(const ServiceRequest& r) {
  Writer w(request_tag(r));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, request::SetCableMic>) {
          w.boolean(m.visible);
          w.boolean(m.managed);
        } else if constexpr (std::is_same_v<T, request::SecureStart>) {
          w.i32(m.x);
          w.i32(m.y);
          w.u32(m.w);
          w.u32(m.h);
        } else if constexpr (std::is_same_v<T, request::SecurePoll>) {
          w.u32(m.generation);
          w.u16(m.wait_ms);
        } else if constexpr (std::is_same_v<T, request::Key>) {
          w.u16(m.usage);
          w.boolean(m.down);
        } else if constexpr (std::is_same_v<T, request::MoveRelative>) {
          w.i32(m.dx);
          w.i32(m.dy);
        } else if constexpr (std::is_same_v<T, request::MoveAbsolute>) {
          w.i32(m.x);
          w.i32(m.y);
        } else if constexpr (std::is_same_v<T, request::Button>) {
          w.u8(static_cast<std::uint8_t>(m.button + 1));
          w.boolean(m.down);
        } else if constexpr (std::is_same_v<T, request::Wheel>) {
          w.i32(m.horizontal);
          w.i32(m.vertical);
        }
      },
      r);
  return w.take();
}

namespace {
Bytes frame(Bytes payload) {
  Bytes out;
  out.reserve(payload.size() + 2);
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
}  // namespace

Bytes encode_request_frame(const ServiceRequest& r) { return frame(encode_request(r)); }

Bytes encode_response(const ServiceResponse& r) {
  Writer w(response_tag(r));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, answer::Pong>) {
          w.u16(m.version);
          w.u32(m.pid);
        } else if constexpr (std::is_same_v<T, answer::Error>) {
          w.u16(static_cast<std::uint16_t>(m.code));
          w.text8(cut_utf8(m.text, kMaxErrorText));
        } else if constexpr (std::is_same_v<T, answer::HelperStatus>) {
          w.boolean(m.running);
          w.u32(m.pid);
          w.u32(m.session);
        } else if constexpr (std::is_same_v<T, answer::SecureStarted>) {
          w.u64(m.luid);
          w.i32(m.x);
          w.i32(m.y);
          w.u32(m.w);
          w.u32(m.h);
        } else if constexpr (std::is_same_v<T, answer::SecureFrame>) {
          w.u32(m.generation);
          w.text8(cut_utf8(m.name, kMaxSharedName));
          w.u32(m.w);
          w.u32(m.h);
          w.i32(m.pointer_x);
          w.i32(m.pointer_y);
          w.boolean(m.pointer_visible);
          w.boolean(m.image);
        }
      },
      r);
  return w.take();
}

Bytes encode_response_frame(const ServiceResponse& r) { return frame(encode_response(r)); }

std::expected<std::size_t, CodecError> frame_length(std::uint8_t lo, std::uint8_t hi) {
  const std::size_t len = static_cast<std::size_t>(lo) | (static_cast<std::size_t>(hi) << 8);
  if (len == 0 || len > kMaxFrameLength) return std::unexpected(CodecError::bad_length(static_cast<std::uint32_t>(len)));
  return len;
}

std::expected<ServiceResponse, CodecError> decode_helper_reply(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(CodecError::bad_payload("truncated"));
  Reader rd(payload);
  ServiceResponse out;
  switch (payload[0]) {
    case 128: {
      CV_TRY(version, rd.u16());
      CV_TRY(pid, rd.u32());
      out = answer::Pong{version, pid};
      break;
    }
    case 129: out = answer::Ok{}; break;
    case 130: {
      CV_TRY(code, rd.u16());
      if (code < 1 || code > 5) return std::unexpected(CodecError::bad_payload("code"));
      CV_TRY(len, rd.u8());
      CV_TRY(text, rd.bytes(len));
      out = answer::Error{static_cast<ServiceErrorCode>(code), lenient_utf8(text)};
      break;
    }
    case 131: {
      CV_TRY(running, rd.boolean());
      CV_TRY(pid, rd.u32());
      CV_TRY(session, rd.u32());
      out = answer::HelperStatus{running, pid, session};
      break;
    }
    case 132: {
      CV_TRY(luid, rd.u64());
      CV_TRY(x, rd.i32());
      CV_TRY(y, rd.i32());
      CV_TRY(w, rd.u32());
      CV_TRY(h, rd.u32());
      out = answer::SecureStarted{luid, x, y, w, h};
      break;
    }
    case 133: {
      CV_TRY(generation, rd.u32());
      CV_TRY(len, rd.u8());
      if (len < 1 || len > kMaxSharedName) return std::unexpected(CodecError::bad_payload("shared name"));
      CV_TRY(name, rd.bytes(len));
      for (auto c : name) {
        if (!shared_name_char(c)) return std::unexpected(CodecError::bad_payload("shared name"));
      }
      CV_TRY(w, rd.u32());
      CV_TRY(h, rd.u32());
      CV_TRY(px, rd.i32());
      CV_TRY(py, rd.i32());
      CV_TRY(visible, rd.boolean());
      CV_TRY(image, rd.boolean());
      out = answer::SecureFrame{generation, std::string(name.begin(), name.end()), w, h, px, py, visible, image};
      break;
    }
    case 134: out = answer::SecureNoFrame{}; break;
    default: return std::unexpected(CodecError::unknown_tag(payload[0]));
  }
  if (auto e = rd.end(); !e) return std::unexpected(e.error());
  return out;
}

std::expected<ServiceRequest, CodecError> decode_request(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(CodecError::bad_payload("truncated"));
  Reader rd(payload);
  ServiceRequest out;
  switch (payload[0]) {
    case 1: out = request::Ping{}; break;
    case 2: out = request::SendSas{}; break;
    case 3: out = request::QueryStatus{}; break;
    case 4: {
      CV_TRY(visible, rd.boolean());
      CV_TRY(managed, rd.boolean());
      out = request::SetCableMic{visible, managed};
      break;
    }
    case 5: out = request::MakeNetworkPrivate{}; break;
    case 6: out = request::ActivateRealDisplays{}; break;
    case 7: {
      CV_TRY(x, rd.i32());
      CV_TRY(y, rd.i32());
      CV_TRY(w, rd.u32());
      CV_TRY(h, rd.u32());
      out = request::SecureStart{x, y, w, h};
      break;
    }
    case 8: {
      CV_TRY(generation, rd.u32());
      CV_TRY(wait, rd.u16());
      out = request::SecurePoll{generation, wait};
      break;
    }
    case 9: out = request::SecureStop{}; break;
    case 16: {
      CV_TRY(usage, rd.u16());
      CV_TRY(down, rd.boolean());
      out = request::Key{usage, down};
      break;
    }
    case 17: {
      CV_TRY(dx, rd.i32());
      CV_TRY(dy, rd.i32());
      out = request::MoveRelative{dx, dy};
      break;
    }
    case 18: {
      CV_TRY(x, rd.i32());
      CV_TRY(y, rd.i32());
      out = request::MoveAbsolute{x, y};
      break;
    }
    case 19: {
      CV_TRY(button, rd.u8());
      if (button < 1 || button > 5) return std::unexpected(CodecError::bad_payload("button"));
      CV_TRY(down, rd.boolean());
      out = request::Button{static_cast<std::uint8_t>(button - 1), down};
      break;
    }
    case 20: {
      CV_TRY(hz, rd.i32());
      CV_TRY(vt, rd.i32());
      out = request::Wheel{hz, vt};
      break;
    }
    case 21: out = request::ReleaseAll{}; break;
    default: return std::unexpected(CodecError::unknown_tag(payload[0]));
  }
  if (auto e = rd.end(); !e) return std::unexpected(e.error());
  return out;
}

namespace {
const char* b(bool v) { return v ? "true" : "false"; }
}  // namespace

std::string debug_string(const ServiceResponse& r) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, answer::Pong>) {
          return fmt::format("Pong {{ version: {}, pid: {} }}", m.version, m.pid);
        } else if constexpr (std::is_same_v<T, answer::Ok>) {
          return "Ok";
        } else if constexpr (std::is_same_v<T, answer::Error>) {
          return fmt::format("Error {{ code: {}, text: {} }}", error_code_name(m.code), cv::debug_quoted(m.text));
        } else if constexpr (std::is_same_v<T, answer::HelperStatus>) {
          return fmt::format("HelperStatus {{ running: {}, pid: {}, session: {} }}", b(m.running), m.pid, m.session);
        } else if constexpr (std::is_same_v<T, answer::SecureStarted>) {
          return fmt::format("SecureStarted {{ luid: {}, x: {}, y: {}, w: {}, h: {} }}", m.luid, m.x, m.y, m.w, m.h);
        } else if constexpr (std::is_same_v<T, answer::SecureFrame>) {
          return fmt::format(
              "SecureFrame {{ generation: {}, name: {}, w: {}, h: {}, pointer_x: {}, pointer_y: {}, "
              "pointer_visible: {}, image: {} }}",
              m.generation, cv::debug_quoted(m.name), m.w, m.h, m.pointer_x, m.pointer_y, b(m.pointer_visible), b(m.image));
        } else {
          return "SecureNoFrame";
        }
      },
      r);
}

}  // namespace cv::service
