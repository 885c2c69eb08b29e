#include "proto/print.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cmath>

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

// "send_sas" -> "SendSas", "CODEC" "HEVC" -> "Hevc"
std::string camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    if (up) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    up = false;
  }
  return out;
}

std::string upper_snake(std::string_view camel_name) {
  std::string out;
  for (std::size_t i = 0; i < camel_name.size(); ++i) {
    const char c = camel_name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += c;
    } else {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
  return out;
}


std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", static_cast<float>(v));
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

class Printer {
 public:
  explicit Printer(bool pretty) : pretty_(pretty) {}

  std::string out;

  void message(const Message& m) {
    const Descriptor* d = m.GetDescriptor();
    out += d->name();
    // Fields in number order; a oneof prints once, under its own name, where its first
    // member would stand.
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
    if (fields.empty()) return;
    out += pretty_ ? " {\n" : " { ";
    ++depth_;
    bool first = true;
    const Reflection* r = m.GetReflection();
    const google::protobuf::OneofDescriptor* done_oneof = nullptr;
    for (const FieldDescriptor* f : fields) {
      const auto* oneof = f->containing_oneof();
      if (oneof != nullptr && oneof == done_oneof) continue;
      begin_field(first);
      if (oneof != nullptr) {
        done_oneof = oneof;
        out += oneof->name();
        out += ": ";
        const FieldDescriptor* set = r->GetOneofFieldDescriptor(m, oneof);
        if (set == nullptr) {
          out += "None";
        } else {
          out += "Some(";
          alternative(m, set);
          out += ")";
        }
      } else {
        out += f->name();
        out += ": ";
        value(m, f);
      }
    }
    --depth_;
    if (pretty_) {
      out += ",\n";
      indent();
      out += "}";
    } else {
      out += " }";
    }
  }

  void alternative(const Message& m, const FieldDescriptor* f) {
    out += camel(f->name());
    out += "(";
    message(m.GetReflection()->GetMessage(m, f));
    out += ")";
  }

 private:
  void indent() {
    for (int i = 0; i < depth_; ++i) out += "    ";
  }
  void begin_field(bool& first) {
    if (pretty_) {
      if (!first) out += ",\n";
      indent();
    } else if (!first) {
      out += ", ";
    }
    first = false;
  }

  void list_open() { out += pretty_ ? "[\n" : "["; ++depth_; }
  void list_item(bool& first) { begin_field(first); }
  void list_close(bool empty) {
    --depth_;
    if (pretty_ && !empty) {
      out += ",\n";
      indent();
    }
    out += "]";
  }

  void enum_value(const FieldDescriptor* f, int v) {
    const auto* e = f->enum_type()->FindValueByNumber(v);
    if (e == nullptr) {
      out += fmt::format("{}", v);
    } else {
      out += enum_value_name(f->enum_type()->name(), e->name());
    }
  }

  void value(const Message& m, const FieldDescriptor* f) {
    const Reflection* r = m.GetReflection();
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) {
        out += "[]";
        return;
      }
      list_open();
      bool first = true;
      for (int i = 0; i < n; ++i) {
        list_item(first);
        element(m, f, i);
      }
      list_close(false);
      return;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!r->HasField(m, f)) {
        out += "None";
        return;
      }
      out += "Some(";
      message(r->GetMessage(m, f));
      out += ")";
      return;
    }
    element(m, f, -1);
  }

  void element(const Message& m, const FieldDescriptor* f, int i) {
    const Reflection* r = m.GetReflection();
    const bool rep = i >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: out += fmt::format("{}", rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)); break;
      case FieldDescriptor::CPPTYPE_INT64: out += fmt::format("{}", rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)); break;
      case FieldDescriptor::CPPTYPE_UINT32: out += fmt::format("{}", rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)); break;
      case FieldDescriptor::CPPTYPE_UINT64: out += fmt::format("{}", rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)); break;
      case FieldDescriptor::CPPTYPE_BOOL: out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_FLOAT: out += float_text(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: out += float_text(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f)); break;
      case FieldDescriptor::CPPTYPE_ENUM: enum_value(f, rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f)); break;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          if (s.empty()) {
            out += "[]";
            break;
          }
          list_open();
          bool first = true;
          for (unsigned char c : s) {
            list_item(first);
            out += fmt::format("{}", c);
          }
          list_close(false);
        } else {
          out += cv::debug_quoted(s);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f)); break;
    }
  }

  bool pretty_;
  int depth_ = 0;
};

std::string control_form(const Control& c, bool pretty) {
  const Reflection* r = c.GetReflection();
  const auto* oneof = c.GetDescriptor()->FindOneofByName("msg");
  const FieldDescriptor* set = r->GetOneofFieldDescriptor(c, oneof);
  if (set == nullptr) return "None";
  Printer p(pretty);
  p.alternative(c, set);
  return std::move(p.out);
}

}  // namespace

std::string enum_value_name(std::string_view enum_name, std::string_view value_name) {
  const std::string prefix = upper_snake(enum_name) + "_";
  if (value_name.starts_with(prefix)) value_name.remove_prefix(prefix.size());
  return camel(value_name);
}

std::string debug_string(const Message& msg) {
  Printer p(false);
  p.message(msg);
  return std::move(p.out);
}

std::string debug_string_pretty(const Message& msg) {
  Printer p(true);
  p.message(msg);
  return std::move(p.out);
}

std::string msg_debug(const Control& c) { return control_form(c, false); }
std::string msg_debug_pretty(const Control& c) { return control_form(c, true); }

std::string alternative_name(const Control& c) {
  const auto* oneof = c.GetDescriptor()->FindOneofByName("msg");
  const FieldDescriptor* set = c.GetReflection()->GetOneofFieldDescriptor(c, oneof);
  return set == nullptr ? std::string("None") : camel(set->name());
}

}  // namespace cv::proto
