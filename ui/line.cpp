#include "ui/line.hpp"

#include <iterator>

#include "base/utf8.hpp"
#include "ui/records.hpp"

namespace cv::ui {
namespace {

using Dom = nlohmann::ordered_json;

// Iterator over the line that counts what the JSON lexer has consumed, so that the messages
// can name the column where reading stopped.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

// Builds the line's value. Unlike nlohmann's own builder it keeps a key given twice (as a
// second member), so that each record's reader can refuse a repeated key of its own, and it
// refuses nesting beyond kMaxNesting.
class DomBuilder {
public:
  explicit DomBuilder(const std::size_t* consumed) : consumed_(consumed) {}

  bool null() { return add(Dom(nullptr)); }
  bool boolean(bool b) { return add(Dom(b)); }
  bool number_integer(std::int64_t v) { return add(Dom(v)); }
  bool number_unsigned(std::uint64_t v) { return add(Dom(v)); }
  bool number_float(double v, const std::string&) { return add(Dom(v)); }
  bool string(std::string& s) { return add(Dom(std::move(s))); }
  bool binary(Dom::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Dom::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Dom::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..."
    // "[json.exception.out_of_range.406] number overflow parsing '1e999'"
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      if (const auto at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
    }
    if (const auto at = what.find(": "); at != std::string_view::npos) what.remove_prefix(at + 2);
    error_ = fmt::format("{} at line 1 column {}", what, position);
    return false;
  }

  Dom& root() { return root_; }
  const std::string& error() const { return error_; }
  // Where each member (or element) of the top-level value ended, in arrival order.
  const std::vector<std::size_t>& member_ends() const { return ends_; }

private:
  Dom* add(Dom&& v, bool) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Dom* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Dom::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top->get_ref<Dom::object_t&>();
    auto& members = static_cast<Dom::object_t::Container&>(obj);
    members.emplace_back(key_, std::move(v));
    return &members.back().second;
  }
  bool add(Dom&& v) {
    add(std::move(v), true);
    if (stack_.size() == 1) ends_.push_back(*consumed_);
    return true;
  }
  bool open(Dom&& container) {
    if (stack_.size() >= kMaxNesting) {
      error_ = fmt::format("recursion limit exceeded at line 1 column {}", *consumed_);
      return false;
    }
    stack_.push_back(add(std::move(container), true));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.size() == 1) ends_.push_back(*consumed_);
    return true;
  }

  const std::size_t* consumed_;
  Dom root_;
  std::vector<Dom*> stack_;
  std::string key_;
  std::string error_;
  std::vector<std::size_t> ends_;
};

struct ParsedLine {
  Dom value;
  std::vector<std::size_t> member_ends;
};

struct UnreadableLine {
  std::string message;
  Dom partial;  // what was read before the reader stopped
};

// The id of a line the reader stopped in, when the members read before that point hold exactly
// one that is readable: such a line is answered like any other refused one.
std::optional<std::uint64_t> id_read_before(const Dom& partial) {
  const Dom* id_value = nullptr;
  if (partial.is_object()) {
    for (auto it = partial.begin(); it != partial.end(); ++it) {
      if (it.key() != "id") continue;
      if (id_value != nullptr) return std::nullopt;
      id_value = &it.value();
    }
  } else if (partial.is_array() && !partial.empty()) {
    id_value = &partial[0];
  }
  std::uint64_t id = 0;
  if (id_value == nullptr || !io::Reader<Dom>::read(*id_value, id)) return std::nullopt;
  return id;
}

std::expected<ParsedLine, UnreadableLine> parse_line(std::string_view line) {
  std::size_t consumed = 0;
  DomBuilder builder(&consumed);
  CountingIterator first{line.data(), &consumed};
  CountingIterator last{line.data() + line.size(), &consumed};
  bool ok = false;
  try {
    ok = Dom::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // The SAX path reports through parse_error; this only guards the library boundary.
    return std::unexpected(UnreadableLine{std::string(e.what()), std::move(builder.root())});
  }
  if (!ok) {
    return std::unexpected(UnreadableLine{builder.error().empty() ? std::string("unreadable line") : builder.error(),
                                          std::move(builder.root())});
  }
  return ParsedLine{std::move(builder.root()), builder.member_ends()};
}

std::string at(std::string message, std::size_t column) {
  // A refusal of a setting is the user's text: its position is told in its own language.
  if (std::string_view(message).starts_with(io::kSettingRefusal)) return fmt::format("{} (Zeile 1, Spalte {})", message, column);
  return fmt::format("{} at line 1 column {}", message, column);
}

}  // namespace

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::expected<RequestEnvelope, RequestLineError> decode_request_line(std::string_view line) {
  if (!is_valid_utf8(line)) {
    return std::unexpected(RequestLineError{"line is not valid UTF-8", std::nullopt, true});
  }
  auto parsed = parse_line(line);
  if (!parsed) {
    auto id = id_read_before(parsed.error().partial);
    return std::unexpected(RequestLineError{std::move(parsed.error().message), id});
  }
  const Dom& root = parsed->value;
  const auto& ends = parsed->member_ends;
  const std::size_t end_of_line = line.size();
  auto fail = [](std::string message, std::size_t column, std::optional<std::uint64_t> id = std::nullopt) {
    return std::unexpected(RequestLineError{at(std::move(message), column), id});
  };

  const Dom* id_value = nullptr;
  const Dom* req_value = nullptr;
  std::size_t id_end = end_of_line, req_end = end_of_line;
  if (root.is_object()) {
    std::size_t i = 0;
    bool second_req = false;
    for (auto it = root.begin(); it != root.end(); ++it, ++i) {
      const auto end = i < ends.size() ? ends[i] : end_of_line;
      if (it.key() == "id") {
        // Which of the two the client waits on cannot be told: the line is dropped unanswered,
        // and the connection goes on like after any other line that is no envelope.
        if (id_value != nullptr) {
          auto e = fail("duplicate field `id`", end);
          e.error().keep_reading = true;
          return e;
        }
        id_value = &it.value();
        id_end = end;
      } else if (it.key() == "req") {
        if (req_value != nullptr) second_req = true;
        req_value = &it.value();
        req_end = end;
      }
    }
    if (id_value == nullptr) return fail("missing field `id`", end_of_line);
    std::uint64_t id = 0;
    if (auto r = io::Reader<Dom>::read(*id_value, id); !r) return fail(r.error(), id_end);
    if (second_req) return fail("duplicate field `req`", req_end, id);
    if (req_value == nullptr) return fail("missing field `req`", end_of_line, id);
    auto req = deserialize_ui_request(*req_value);
    if (!req) return fail(req.error(), req_end, id);
    return RequestEnvelope{id, std::move(*req)};
  }
  if (root.is_array()) {
    if (root.empty()) return fail("invalid length 0, expected struct RequestEnvelope with 2 elements", end_of_line);
    std::uint64_t id = 0;
    if (auto r = io::Reader<Dom>::read(root[0], id); !r) return fail(r.error(), ends.empty() ? end_of_line : ends[0]);
    if (root.size() != 2) {
      const auto wanted = root.size() < 2 ? std::string("struct RequestEnvelope with 2 elements")
                                          : std::string("2 elements in sequence");
      return fail(fmt::format("invalid length {}, expected {}", root.size(), wanted), end_of_line, id);
    }
    auto req = deserialize_ui_request(root[1]);
    if (!req) return fail(req.error(), ends.size() > 1 ? ends[1] : end_of_line, id);
    return RequestEnvelope{id, std::move(*req)};
  }
  return fail(io::invalid_type(root, "struct RequestEnvelope").error(), end_of_line);
}

std::optional<ResponseEnvelope> failure_reply(const RequestLineError& error) {
  if (!error.id) return std::nullopt;
  return ResponseEnvelope::failure(*error.id, error.message);
}

void encode_push(const AgentPush& push, std::string& out) {
  io::LineWriter w(out);
  if (const auto* state = std::get_if<AppState>(&push)) {
    w.raw(R"({"type":"state","state":)");
    w.value(*state);
  } else {
    w.raw(R"({"type":"event","event":)");
    write_ui_event(out, std::get<UiEvent>(push));
  }
  w.raw("}");
}

std::string encode_state_push(const AppState& state) {
  std::string out;
  out.reserve(4096);
  io::LineWriter w(out);
  w.raw(R"({"push":{"type":"state","state":)");
  w.value(state);
  w.raw("}}");
  return out;
}

std::string encode_event_push(const UiEvent& event) {
  std::string out;
  out.reserve(256);
  out += R"({"push":{"type":"event","event":)";
  write_ui_event(out, event);
  out += "}}";
  return out;
}

std::string encode_reply(const ResponseEnvelope& reply) {
  std::string out;
  out.reserve(128);
  io::LineWriter w(out);
  w.raw("{");
  w.key("id");
  w.value(reply.id);
  w.raw(",");
  w.key("ok");
  w.value(reply.result.has_value());
  w.raw(",");
  if (reply.result) {
    w.key("data");
    w.value(*reply.result);
  } else {
    w.key("error");
    w.value(reply.result.error());
  }
  w.raw("}");
  return out;
}

std::string encode_reply(const PushEnvelope& push) {
  std::string out;
  out.reserve(128);
  out += R"({"push":)";
  encode_push(push.push, out);
  out += "}";
  return out;
}

std::string encode_reply(const OutgoingLine& line) {
  return std::visit([](const auto& l) { return encode_reply(l); }, line);
}

PushEnvelope first_state_push(const AppState* built) {
  AppState state = built != nullptr ? *built : AppState{};
  sanitize(state);
  return PushEnvelope{std::move(state)};
}

std::string encode_request_line(const RequestEnvelope& request) {
  std::string out;
  out.reserve(128);
  io::LineWriter w(out);
  w.raw("{");
  w.key("id");
  w.value(request.id);
  w.raw(",");
  w.key("req");
  write_ui_request(out, request.req);
  w.raw("}");
  return out;
}

std::expected<ResponseEnvelope, std::string> decode_response_line(std::string_view line) {
  auto parsed = parse_line(line);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  const Dom& root = parsed->value;
  if (!root.is_object()) return io::invalid_type(root, "struct ResponseEnvelope");
  if (root.contains("push")) return std::unexpected(std::string("push line, not a reply"));
  const auto id = root.find("id");
  if (id == root.end()) return io::missing_field("id");
  ResponseEnvelope reply;
  if (auto r = io::Reader<Dom>::read(*id, reply.id); !r) return std::unexpected(r.error());
  const auto ok = root.find("ok");
  if (ok == root.end()) return io::missing_field("ok");
  bool success = false;
  if (auto r = io::Reader<Dom>::read(*ok, success); !r) return std::unexpected(r.error());
  if (success) {
    // A success without "data" counts as null.
    const auto data = root.find("data");
    auto plain = io::Reader<Dom>::to_plain(data == root.end() ? Dom(nullptr) : *data);
    if (!plain) return std::unexpected(plain.error());
    reply.result = std::move(*plain);
  } else {
    std::optional<std::string> error;
    if (const auto e = root.find("error"); e != root.end()) {
      if (auto r = io::Reader<Dom>::read(*e, error); !r) return std::unexpected(r.error());
    }
    reply.result = std::unexpected(error.value_or("error"));
  }
  return reply;
}

std::vector<LineFramer::Line> LineFramer::push(std::string_view bytes) {
  std::vector<Line> lines;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const auto chunk = bytes.substr(0, nl);
    if (!discarding_) {
      if (pending_.size() + chunk.size() > max_ + 1) {
        // Keep at most one byte beyond the limit pending: it may be the "\r" of "\r\n".
        discarding_ = true;
        pending_.clear();
      } else {
        pending_.append(chunk);
      }
    }
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    if (discarding_) {
      lines.push_back(Line{{}, true});
      discarding_ = false;
      continue;
    }
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (pending_.size() > max_) {
      lines.push_back(Line{{}, true});
    } else {
      lines.push_back(Line{std::move(pending_), false});
    }
    pending_.clear();
  }
  return lines;
}

std::optional<LineFramer::Line> LineFramer::finish() {
  std::optional<Line> last;
  if (discarding_ || pending_.size() > max_) {
    last = Line{{}, true};
  } else if (!pending_.empty()) {
    last = Line{std::move(pending_), false};
  }
  pending_.clear();
  discarding_ = false;
  return last;
}

std::string oversized_line_message(std::size_t max_line_bytes) {
  return fmt::format("line longer than {} bytes", max_line_bytes);
}

}  // namespace cv::ui
