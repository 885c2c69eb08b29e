#include "proto/wire.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/utf8.hpp"

// windows.h (pulled in through asio) renames GetMessage to GetMessageW.
#ifdef GetMessage
#undef GetMessage
#endif

namespace cv::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

enum WireType : int { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

const char* wire_type_name(int wt) {
  static constexpr const char* names[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return wt >= 0 && wt < 6 ? names[wt] : "?";
}

int expected_wire_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return ThirtyTwoBit;
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return SixtyFourBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return LengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return StartGroup;
    default: return Varint;
  }
}

ProtoDecodeError fail(std::string text) { return ProtoDecodeError{std::move(text), {}}; }

// Walks one encoded message against its schema. All bounds are checked against the end of
// the whole buffer; a nested message must end exactly at its announced length.
class Checker {
 public:
  Checker(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool saw_unknown() const { return unknown_; }

  std::expected<void, ProtoDecodeError> message(const Descriptor* d, const std::uint8_t* limit, int budget) {
    while (p_ < limit) {
      auto key = read_varint();
      if (!key) return std::unexpected(key.error());
      if (*key > 0xFFFFFFFFull) return std::unexpected(fail(fmt::format("invalid key value: {}", *key)));
      const int wt = static_cast<int>(*key & 7);
      if (wt > 5) return std::unexpected(fail(fmt::format("invalid wire type value: {}", wt)));
      const auto number = static_cast<std::uint32_t>(*key >> 3);
      if (number == 0) return std::unexpected(fail("invalid tag value: 0"));
      const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
      if (f == nullptr) {
        unknown_ = true;
        if (auto r = skip(wt, number, budget); !r) return r;
        continue;
      }
      if (auto r = field(f, wt, budget); !r) {
        const auto* oneof = f->containing_oneof();
        r.error().push(d->name(), oneof ? oneof->name() : f->name());
        return r;
      }
    }
    if (p_ != limit) return std::unexpected(fail("delimited length exceeded"));
    return {};
  }

 private:
  std::expected<std::uint64_t, ProtoDecodeError> read_varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return std::unexpected(fail("invalid varint"));
      const std::uint8_t b = *p_++;
      if (i == 9 && b > 1) return std::unexpected(fail("invalid varint"));
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(fail("invalid varint"));
  }

  std::expected<std::size_t, ProtoDecodeError> read_len() {
    auto len = read_varint();
    if (!len) return std::unexpected(len.error());
    if (*len > static_cast<std::uint64_t>(end_ - p_)) return std::unexpected(fail("buffer underflow"));
    return static_cast<std::size_t>(*len);
  }

  std::expected<void, ProtoDecodeError> field(const FieldDescriptor* f, int wt, int budget) {
    const int want = expected_wire_type(f);
    const bool packed_ok = f->is_repeated() && f->is_packable() && wt == LengthDelimited;
    if (wt != want && !packed_ok) {
      return std::unexpected(fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                                              wire_type_name(want))));
    }
    if (packed_ok) {
      auto len = read_len();
      if (!len) return std::unexpected(len.error());
      const std::uint8_t* limit = p_ + *len;
      while (p_ < limit) {
        if (want == Varint) {
          if (auto v = read_varint(); !v) return std::unexpected(v.error());
        } else {
          const std::size_t width = want == ThirtyTwoBit ? 4 : 8;
          if (static_cast<std::size_t>(end_ - p_) < width) return std::unexpected(fail("buffer underflow"));
          p_ += width;
        }
      }
      if (p_ != limit) return std::unexpected(fail("delimited length exceeded"));
      return {};
    }
    switch (want) {
      case Varint: {
        auto v = read_varint();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case ThirtyTwoBit:
      case SixtyFourBit: {
        const std::size_t width = want == ThirtyTwoBit ? 4 : 8;
        if (static_cast<std::size_t>(end_ - p_) < width) return std::unexpected(fail("buffer underflow"));
        p_ += width;
        return {};
      }
      case LengthDelimited: {
        if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
          if (budget == 0) return std::unexpected(fail("recursion limit reached"));
          auto len = read_len();
          if (!len) return std::unexpected(len.error());
          return message(f->message_type(), p_ + *len, budget - 1);
        }
        auto len = read_len();
        if (!len) return std::unexpected(len.error());
        const std::uint8_t* s = p_;
        p_ += *len;
        if (f->type() == FieldDescriptor::TYPE_STRING &&
            !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s), *len))) {
          return std::unexpected(fail("invalid string value: data is not UTF-8 encoded"));
        }
        return {};
      }
      default: return std::unexpected(fail("invalid wire type value: 3"));  // groups are not used
    }
  }

  std::expected<void, ProtoDecodeError> skip(int wt, std::uint32_t number, int budget) {
    if (budget == 0) return std::unexpected(fail("recursion limit reached"));
    switch (wt) {
      case Varint: {
        auto v = read_varint();
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case SixtyFourBit:
      case ThirtyTwoBit: {
        const std::size_t width = wt == ThirtyTwoBit ? 4 : 8;
        if (static_cast<std::size_t>(end_ - p_) < width) return std::unexpected(fail("buffer underflow"));
        p_ += width;
        return {};
      }
      case LengthDelimited: {
        auto len = read_len();
        if (!len) return std::unexpected(len.error());
        p_ += *len;
        return {};
      }
      case StartGroup:
        for (;;) {
          auto key = read_varint();
          if (!key) return std::unexpected(key.error());
          if (*key > 0xFFFFFFFFull) return std::unexpected(fail(fmt::format("invalid key value: {}", *key)));
          const int inner_wt = static_cast<int>(*key & 7);
          if (inner_wt > 5) return std::unexpected(fail(fmt::format("invalid wire type value: {}", inner_wt)));
          const auto inner = static_cast<std::uint32_t>(*key >> 3);
          if (inner == 0) return std::unexpected(fail("invalid tag value: 0"));
          if (inner_wt == EndGroup) {
            if (inner != number) return std::unexpected(fail("unexpected end group tag"));
            return {};
          }
          if (auto r = skip(inner_wt, inner, budget - 1); !r) return r;
        }
      default: return std::unexpected(fail("unexpected end group tag"));
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool unknown_ = false;
};

// --- making a message safe to send -----------------------------------------------------------

// Fields of a message type that can hold something our encoder must mend: strings, floats and
// messages that (transitively) contain such fields.
class FixPlan {
 public:
  static const std::vector<const FieldDescriptor*>& fields(const Descriptor* d) {
    static FixPlan plan;
    std::lock_guard lock(plan.mutex_);
    return plan.build(d);
  }

 private:
  const std::vector<const FieldDescriptor*>& build(const Descriptor* d) {
    if (auto it = plans_.find(d); it != plans_.end()) return it->second;
    auto& out = plans_[d];  // inserted first, so a recursive type ends the recursion
    std::vector<const FieldDescriptor*> list;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      switch (f->type()) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_DOUBLE: list.push_back(f); break;
        case FieldDescriptor::TYPE_MESSAGE:
          if (!build(f->message_type()).empty() || f->message_type() == d) list.push_back(f);
          break;
        default: break;
      }
    }
    auto& slot = plans_[d];
    slot = std::move(list);
    (void)out;
    return slot;
  }

  std::mutex mutex_;
  std::unordered_map<const Descriptor*, std::vector<const FieldDescriptor*>> plans_;
};

bool negative_zero(double v) { return v == 0.0 && std::signbit(v); }

bool string_bad(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  std::string scratch;
  const std::string& s = index < 0 ? r->GetStringReference(m, f, &scratch)
                                   : r->GetRepeatedStringReference(m, f, index, &scratch);
  return !is_valid_utf8(s);
}

// True when encoding `m` as it is would put -0.0 or invalid UTF-8 on the wire.
bool needs_fix(const Message& m) {
  const auto& fields = FixPlan::fields(m.GetDescriptor());
  if (fields.empty()) return false;
  const Reflection* r = m.GetReflection();
  for (const FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        switch (f->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            if (f->type() == FieldDescriptor::TYPE_STRING && string_bad(m, r, f, i)) return true;
            break;
          case FieldDescriptor::CPPTYPE_FLOAT:
            if (negative_zero(r->GetRepeatedFloat(m, f, i))) return true;
            break;
          case FieldDescriptor::CPPTYPE_DOUBLE:
            if (negative_zero(r->GetRepeatedDouble(m, f, i))) return true;
            break;
          case FieldDescriptor::CPPTYPE_MESSAGE:
            if (needs_fix(r->GetRepeatedMessage(m, f, i))) return true;
            break;
          default: break;
        }
      }
      continue;
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (f->type() == FieldDescriptor::TYPE_STRING && string_bad(m, r, f, -1)) return true;
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (negative_zero(r->GetFloat(m, f))) return true;
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (negative_zero(r->GetDouble(m, f))) return true;
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (r->HasField(m, f) && needs_fix(r->GetMessage(m, f))) return true;
        break;
      default: break;
    }
  }
  return false;
}

void fix(Message& m) {
  const Reflection* r = m.GetReflection();
  for (const FieldDescriptor* f : FixPlan::fields(m.GetDescriptor())) {
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        switch (f->cpp_type()) {
          case FieldDescriptor::CPPTYPE_STRING:
            if (f->type() == FieldDescriptor::TYPE_STRING && string_bad(m, r, f, i))
              r->SetRepeatedString(&m, f, i, to_valid_utf8(r->GetRepeatedString(m, f, i)));
            break;
          case FieldDescriptor::CPPTYPE_FLOAT:
            if (negative_zero(r->GetRepeatedFloat(m, f, i))) r->SetRepeatedFloat(&m, f, i, 0.0f);
            break;
          case FieldDescriptor::CPPTYPE_DOUBLE:
            if (negative_zero(r->GetRepeatedDouble(m, f, i))) r->SetRepeatedDouble(&m, f, i, 0.0);
            break;
          case FieldDescriptor::CPPTYPE_MESSAGE: fix(*r->MutableRepeatedMessage(&m, f, i)); break;
          default: break;
        }
      }
      continue;
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (f->type() == FieldDescriptor::TYPE_STRING && string_bad(m, r, f, -1))
          r->SetString(&m, f, to_valid_utf8(r->GetString(m, f)));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (negative_zero(r->GetFloat(m, f))) r->SetFloat(&m, f, 0.0f);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (negative_zero(r->GetDouble(m, f))) r->SetDouble(&m, f, 0.0);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (r->HasField(m, f)) fix(*r->MutableMessage(&m, f));
        break;
      default: break;
    }
  }
}

// The message as it goes on the wire: itself, or a mended copy.
struct WireForm {
  explicit WireForm(const Message& m) : msg(&m) {
    if (needs_fix(m)) {
      owned.reset(m.New());
      owned->CopyFrom(m);
      fix(*owned);
      msg = owned.get();
    }
  }
  const Message* msg;
  std::unique_ptr<Message> owned;
};

}  // namespace

std::size_t message_encoded_len(const Message& msg) {
  WireForm w(msg);
  return w.msg->ByteSizeLong();
}

void encode_message(const Message& msg, Bytes& out) {
  WireForm w(msg);
  const std::size_t n = w.msg->ByteSizeLong();
  const std::size_t old = out.size();
  out.resize(old + n);
  if (n > 0) w.msg->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + old));
}

std::expected<void, ProtoDecodeError> decode_message_into(std::span<const std::byte> bytes, Message& msg) {
  msg.Clear();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Checker checker(data, bytes.size());
  if (auto r = checker.message(msg.GetDescriptor(), data + bytes.size(), DECODE_RECURSION_LIMIT); !r) {
    return r;
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(fail("buffer underflow"));
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(bytes.size()));
  // The schema walk above enforces the nesting budget; libprotobuf must not refuse first.
  in.SetRecursionLimit(DECODE_RECURSION_LIMIT * 2 + 8);
  if (!msg.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    msg.Clear();
    return std::unexpected(fail("invalid message"));
  }
  // Unknown fields are skipped, not kept: what we decode is what we would encode.
  if (checker.saw_unknown()) msg.DiscardUnknownFields();
  return {};
}

}  // namespace cv::proto
