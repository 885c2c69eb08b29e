#include "net/mdns_wire.hpp"

#include <cctype>

namespace cv::net::mdns {
namespace {

struct Reader {
  std::span<const std::uint8_t> p;
  std::size_t pos = 0;
  bool ok = true;

  std::uint16_t u16() {
    if (pos + 2 > p.size()) return fail(), 0;
    std::uint16_t v = static_cast<std::uint16_t>(p[pos] << 8 | p[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16(), lo = u16();
    return hi << 16 | lo;
  }
  void fail() { ok = false; }

  // A name at `at`, following compression pointers only backwards so no loop is possible.
  std::optional<std::string> name_at(std::size_t at, std::size_t* end) {
    std::string out;
    std::size_t cur = at, wire_length = 0;
    bool jumped = false;
    for (int guard = 0; guard < 128; ++guard) {
      if (cur >= p.size()) return std::nullopt;
      std::uint8_t len = p[cur];
      if ((len & 0xc0) == 0xc0) {
        if (cur + 1 >= p.size()) return std::nullopt;
        std::size_t target = static_cast<std::size_t>((len & 0x3f) << 8 | p[cur + 1]);
        if (target >= cur) return std::nullopt;
        if (!jumped && end) *end = cur + 2;
        jumped = true;
        cur = target;
        continue;
      }
      if (len & 0xc0) return std::nullopt;
      if (len == 0) {
        if (!jumped && end) *end = cur + 1;
        if (out.empty()) out = ".";
        return out;
      }
      if (cur + 1 + len > p.size()) return std::nullopt;
      wire_length += len + 1u;
      if (wire_length > kMaxNameLength) return std::nullopt;
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(p[cur + 1 + i]);
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      out += '.';
      cur += 1 + len;
    }
    return std::nullopt;
  }
  std::optional<std::string> name() {
    std::size_t end = pos;
    auto n = name_at(pos, &end);
    if (!n) return fail(), std::nullopt;
    pos = end;
    return n;
  }
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

bool put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  std::string label;
  std::size_t total = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label.empty()) {
        if (i == name.size() || i + 1 == name.size()) break;
        return false;
      }
      if (label.size() > 63) return false;
      total += label.size() + 1;
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      label.clear();
      continue;
    }
    if (name[i] == '\\' && i + 1 < name.size()) ++i;
    label += name[i];
  }
  out.push_back(0);
  return total + 1 <= kMaxNameLength;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool name_ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && same_name(name.substr(name.size() - suffix.size()), suffix);
}

std::optional<Message> parse_message(std::span<const std::uint8_t> packet) {
  Reader r{packet};
  Message m;
  r.u16();  // id
  const std::uint16_t flags = r.u16();
  const std::size_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (!r.ok || qd + an + ns + ar > kMaxRecords) return std::nullopt;
  m.response = (flags & 0x8000) != 0;
  if ((flags >> 11 & 0xf) != 0) return std::nullopt;  // only standard queries and responses
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    auto n = r.name();
    q.type = r.u16();
    std::uint16_t k = r.u16();
    if (!r.ok || !n) return std::nullopt;
    q.name = std::move(*n);
    q.unicast_response = (k & 0x8000) != 0;
    q.klass = k & 0x7fff;
    m.questions.push_back(std::move(q));
  }
  for (std::size_t i = 0; i < an + ns + ar; ++i) {
    Record rec;
    auto n = r.name();
    rec.type = r.u16();
    r.u16();  // class, with the cache-flush bit
    rec.ttl = r.u32();
    const std::size_t rdlen = r.u16();
    if (!r.ok || !n || r.pos + rdlen > packet.size()) return std::nullopt;
    rec.name = std::move(*n);
    const std::size_t start = r.pos, stop = r.pos + rdlen;
    switch (rec.type) {
      case kTypeA:
        if (rdlen != 4) return std::nullopt;
        std::copy(packet.begin() + static_cast<long>(start), packet.begin() + static_cast<long>(stop), rec.address.begin());
        break;
      case kTypeAaaa:
        if (rdlen != 16) return std::nullopt;
        std::copy(packet.begin() + static_cast<long>(start), packet.begin() + static_cast<long>(stop), rec.address.begin());
        break;
      case kTypePtr: {
        std::size_t end = start;
        auto t = r.name_at(start, &end);
        if (!t || end != stop) return std::nullopt;
        rec.target = std::move(*t);
        break;
      }
      case kTypeSrv: {
        if (rdlen < 7) return std::nullopt;
        Reader s{packet, start + 4};
        rec.port = s.u16();
        std::size_t end = s.pos;
        auto t = r.name_at(s.pos, &end);
        if (!t || end != stop) return std::nullopt;
        rec.target = std::move(*t);
        break;
      }
      case kTypeTxt:
        if (rdlen > kMaxTxtLength) return std::nullopt;
        rec.rdata.assign(packet.begin() + static_cast<long>(start), packet.begin() + static_cast<long>(stop));
        break;
      default:
        break;  // kept only as a name and type
    }
    r.pos = stop;
    m.records.push_back(std::move(rec));
  }
  return m;
}

std::vector<std::uint8_t> build_query(const std::vector<Question>& questions) {
  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(questions.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : questions) {
    if (!put_name(out, q.name)) return {};
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
  }
  return out;
}

std::optional<std::vector<TxtEntry>> parse_txt(std::span<const std::uint8_t> rdata) {
  std::vector<TxtEntry> out;
  std::size_t pos = 0;
  while (pos < rdata.size()) {
    std::size_t len = rdata[pos++];
    if (pos + len > rdata.size()) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(rdata.data() + pos), len);
    pos += len;
    if (s.empty()) continue;
    TxtEntry e;
    auto eq = s.find('=');
    e.key = s.substr(0, eq);
    if (eq != std::string::npos) {
      e.value = s.substr(eq + 1);
      e.has_value = true;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> build_txt(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::uint8_t> out;
  for (const auto& [k, v] : entries) {
    const std::string s = k + "=" + v;
    if (s.size() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace cv::net::mdns
