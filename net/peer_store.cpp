#include "net/peer_store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

// The network library uses toml++ header-only; it needs no library of its own at link time.
#include <toml++/toml.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <asio/ip/address.hpp>

#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/toml_text.hpp"
#include "base/utf8.hpp"
#include "net/fingerprint.hpp"

namespace cv::net {
namespace {

// ---- writing ---------------------------------------------------------------------------------

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

// ---- reading ---------------------------------------------------------------------------------

struct ShapeError {
  std::string message;
  toml::source_position at;
};

std::string met(const toml::node& n) {
  if (auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto* f = n.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
  if (auto* s = n.as_string()) return fmt::format("string {:?}", s->get());
  if (n.is_array()) return "sequence";
  return "map";  // tables, inline tables, dates and times
}

std::unexpected<ShapeError> shape(const toml::node& n, std::string message) {
  return std::unexpected(ShapeError{std::move(message), n.source().begin});
}

std::expected<std::string, ShapeError> read_string(const toml::node& n) {
  if (auto* s = n.as_string()) return s->get();
  return shape(n, fmt::format("invalid type: {}, expected a string", met(n)));
}

std::expected<std::uint16_t, ShapeError> read_port(const toml::node& n) {
  auto* i = n.as_integer();
  if (!i) return shape(n, fmt::format("invalid type: {}, expected u16", met(n)));
  if (i->get() < 0 || i->get() > 65535) return shape(n, fmt::format("invalid value: integer `{}`, expected u16", i->get()));
  return static_cast<std::uint16_t>(i->get());
}

std::expected<Uuid, ShapeError> read_id(const toml::node& n) {
  if (auto* s = n.as_string()) {
    auto id = parse_uuid(s->get());
    if (!id) return shape(n, "UUID parsing failed: " + id.error());
    return *id;
  }
  if (auto* a = n.as_array()) {
    Uuid id;
    size_t count = 0;
    for (const auto& v : *a) {
      if (count == 16) break;  // values after the 16th are ignored
      auto* i = v.as_integer();
      if (!i) return shape(v, fmt::format("invalid type: {}, expected u8", met(v)));
      if (i->get() < 0 || i->get() > 255) return shape(v, fmt::format("invalid value: integer `{}`, expected u8", i->get()));
      id.bytes[count++] = static_cast<std::uint8_t>(i->get());
    }
    if (count < 16) return shape(n, fmt::format("invalid length {}, expected a formatted UUID string", count));
    return id;
  }
  return shape(n, fmt::format("invalid type: {}, expected a formatted UUID string", met(n)));
}

TomlPlace place_of(const toml::source_position& p) { return {p.line, p.column}; }

// Whether bytes that were not UTF-8 stood in `n`.
bool repaired_in(const TomlUtf8Repair& repair, const toml::node& n) {
  return !repair.replaced.empty() && repair.within(place_of(n.source().begin), place_of(n.source().end));
}

// The five fields in their order, each possibly absent, from a table or an inline array.
// `name_repaired` tells that the name held bytes that were not UTF-8.
std::expected<Peer, ShapeError> read_peer(const toml::node& entry, const TomlUtf8Repair& repair, bool& name_repaired) {
  const toml::node* fields[5] = {};
  static constexpr const char* names[5] = {"id", "name", "fingerprint", "last_ip", "last_port"};
  if (auto* t = entry.as_table()) {
    for (int i = 0; i < 5; ++i) fields[i] = t->get(names[i]);
  } else if (auto* a = entry.as_array()) {
    if (a->size() < 3) return shape(entry, fmt::format("invalid length {}, expected struct Peer with 5 elements", a->size()));
    for (size_t i = 0; i < 5 && i < a->size(); ++i) fields[i] = a->get(i);
  } else if (entry.is_date() || entry.is_time() || entry.is_date_time()) {
    // a date-time has no keys at all
  } else {
    return shape(entry, fmt::format("invalid type: {}, expected struct Peer", met(entry)));
  }

  // A name is only shown: its other characters are worth keeping. An id, a pin or an address
  // with a byte replaced names nothing real.
  for (int i : {0, 2, 3}) {
    if (fields[i] && repaired_in(repair, *fields[i]))
      return shape(*fields[i], fmt::format("invalid value: `{}` holds bytes that are not UTF-8", names[i]));
  }
  Peer p;
  if (fields[0]) {
    auto id = read_id(*fields[0]);
    if (!id) return std::unexpected(id.error());
    p.id = *id;
  }
  for (int i : {1, 2, 3}) {
    if (!fields[i]) continue;
    auto s = read_string(*fields[i]);
    if (!s) return std::unexpected(s.error());
    if (i == 1) p.name = std::move(*s);
    else if (i == 2) p.fingerprint = std::move(*s);
    else p.last_ip = std::move(*s);
  }
  if (fields[4]) {
    auto port = read_port(*fields[4]);
    if (!port) return std::unexpected(port.error());
    p.last_port = *port;
  }
  for (int i = 0; i < 3; ++i)
    if (!fields[i]) return shape(entry, fmt::format("missing field `{}`", names[i]));
  name_repaired = repaired_in(repair, *fields[1]);
  // A fingerprint that is not 64 hex digits pins nothing: the device could never connect.
  if (p.fingerprint.size() != 64 || !hex_decode(p.fingerprint))
    return shape(*fields[2], "invalid value: expected 64 hex digits of a certificate fingerprint");
  if (p.last_ip) {
    std::error_code ec;
    if (p.last_ip->size() > kMaxAddressBytes || has_control_char(*p.last_ip) ||
        (asio::ip::make_address(*p.last_ip, ec), ec))
      return shape(*fields[3], "invalid value: expected an IP address");
  }
  if (auto* t = entry.as_table()) {
    if (const auto* renamed = t->get("renamed")) {
      // The mark only keeps a name the user chose; a mark of another type (a hand edit, another
      // version) is no reason to lose the pairing, so the peer counts as never renamed.
      if (const auto* flag = renamed->as_boolean()) {
        p.renamed = flag->get();
      } else {
        spdlog::warn("peers.toml: renamed mark is not true or false, taken as not renamed: peer={} name={} value={} "
                     "line={}",
                     to_string(p.id), p.name, met(*renamed), renamed->source().begin.line);
      }
    }
  }
  return p;
}

NetError config_error(const toml::source_position& at, const std::string& message) {
  return NetError::config(fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column, message));
}

// How a peer is named in a warning: its place, its line and what could be read of it.
std::string peer_label(std::size_t index, const toml::node& entry) {
  std::string out = fmt::format("peer {} at line {}", index + 1, entry.source().begin.line);
  if (const auto* t = entry.as_table()) {
    if (const auto* id = t->get("id"); id && id->is_string())
      out += fmt::format(" (id {:?})", std::string(utf8_head(id->as_string()->get(), 64)));
  }
  return out;
}

// The name as every road holds it: no control characters, at most 54 characters.
bool bound_name(std::string& name) {
  std::string kept;
  bool cut = false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(name, i, bad);
    const std::string_view one(name.data() + i, len != 0 ? len : bad);
    i += one.size();
    if (has_control_char(one)) {
      cut = true;
      continue;
    }
    kept += one;
  }
  const auto head = utf8_head_chars(kept, kMaxPeerNameChars);
  if (head.size() != kept.size()) cut = true;
  if (cut) name = std::string(head);
  return cut;
}

// Reads the entries of a parsed document: a peer that cannot be read is left out, and the
// list is held to its bounds.
std::expected<PeerFile, ShapeError> read_entries(const toml::table& root, const TomlUtf8Repair& repair) {
  PeerFile out;
  const toml::node* list = root.get("peer");
  if (!list) return out;
  const toml::array* arr = list->as_array();
  if (!arr) return std::unexpected(ShapeError{fmt::format("invalid type: {}, expected a sequence", met(*list)), list->source().begin});
  std::size_t dropped_for_count = 0, duplicates = 0;
  std::unordered_set<std::string> ids;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& entry = *arr->get(i);
    bool name_repaired = false;
    auto p = read_peer(entry, repair, name_repaired);
    if (!p) {
      out.left_out.push_back({peer_label(i, entry), fmt::format("line {}, column {}: {}", p.error().at.line,
                                                                 p.error().at.column, p.error().message),
                              p.error().at.line, p.error().at.column});
      continue;
    }
    if (!ids.insert(to_string(p->id)).second) {
      ++duplicates;
      continue;
    }
    if (out.peers.size() == kMaxPeers) {
      ++dropped_for_count;
      continue;
    }
    if (name_repaired) {
      ++out.names_repaired;
      out.cuts.push_back(fmt::format("{}: bytes of the name that are not UTF-8 replaced by U+FFFD", peer_label(i, entry)));
    }
    if (bound_name(p->name)) {
      ++out.names_cut;
      out.cuts.push_back(fmt::format("{}: name cut to {} characters without control characters", peer_label(i, entry),
                                     kMaxPeerNameChars));
    }
    out.peers.push_back(std::move(*p));
  }
  out.duplicates = duplicates;
  out.beyond_bound = dropped_for_count;
  if (duplicates != 0) out.cuts.push_back(fmt::format("{} entries of an id listed before dropped, the first kept", duplicates));
  if (dropped_for_count != 0)
    out.cuts.push_back(fmt::format("{} peers beyond the first {} dropped", dropped_for_count, kMaxPeers));
  return out;
}

}  // namespace

Peer Peer::make(Uuid id, std::string name, const Fingerprint& fingerprint) {
  return Peer{id, std::move(name), hex_encode(fingerprint), std::nullopt, std::nullopt, false};
}

std::optional<Fingerprint> Peer::fingerprint_bytes() const {
  auto bytes = hex_decode(fingerprint);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Fingerprint out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<std::string, NetError> write_peers_toml(const std::vector<Peer>& peers) {
  if (peers.empty()) return std::string("peer = []\n");
  std::string out;
  for (const auto& p : peers) {
    // A text that is not UTF-8 would make the whole file unreadable on the next start.
    for (const std::string* s : {&p.name, &p.fingerprint, p.last_ip ? &*p.last_ip : nullptr}) {
      if (s && !is_valid_utf8(*s)) return std::unexpected(NetError::config("peer text is not valid UTF-8"));
    }
    if (!out.empty()) out += '\n';
    out += "[[peer]]\n";
    out += fmt::format("id = \"{}\"\n", to_string(p.id));
    out += fmt::format("name = {}\n", toml_string(p.name));
    out += fmt::format("fingerprint = {}\n", toml_string(p.fingerprint));
    if (p.last_ip) out += fmt::format("last_ip = {}\n", toml_string(*p.last_ip));
    if (p.last_port) out += fmt::format("last_port = {}\n", *p.last_port);
    if (p.renamed) out += "renamed = true\n";
  }
  return out;
}

std::expected<PeerFile, NetError> read_peers_toml(std::string_view raw) {
  const TomlUtf8Repair repair = repair_toml_utf8(without_utf8_bom(raw));
  const std::string_view text = repair.text;
  if (auto at = find_non_ascii_outside_toml_strings(text)) {
    const toml::source_position pos{static_cast<toml::source_index>(at->line), static_cast<toml::source_index>(at->column)};
    return std::unexpected(config_error(pos, std::string(at->what)));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(config_error(e.source().begin, std::string(e.description())));
  } catch (const std::exception& e) {
    return std::unexpected(NetError::config(e.what()));
  }
  auto read = read_entries(root, repair);
  if (!read) return std::unexpected(config_error(read.error().at, read.error().message));
  return std::move(*read);
}

std::expected<std::vector<Peer>, NetError> parse_peers_toml(std::string_view text) {
  auto read = read_peers_toml(text);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->left_out.empty()) {
    const auto& first = read->left_out.front();
    const toml::source_position at{static_cast<toml::source_index>(first.line), static_cast<toml::source_index>(first.column)};
    return std::unexpected(config_error(at, first.reason.substr(first.reason.find(": ") + 2)));
  }
  return std::move(read->peers);
}

namespace {
// How many peers a file that cannot be read listed, as far as its block headers tell.
std::optional<std::size_t> peers_listed(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("[[peer]]")) ++n;
    at = end + 1;
  }
  if (n == 0) return std::nullopt;
  return n;
}
}  // namespace

std::expected<PeerStore, NetError> PeerStore::load(std::filesystem::path path, std::optional<SetAside>* set_aside) {
  if (set_aside) set_aside->reset();
  auto shared = std::make_shared<Shared>();
  auto content = read_stored_file(path, kMaxPeersFileBytes);
  if (!content && !is_too_large(content.error())) return std::unexpected(NetError::io(content.error()));
  if (content && !*content) return PeerStore(std::move(path), std::move(shared));
  std::optional<PeerFile> read;
  SetAside aside;
  if (!content) {
    aside.reason = fmt::format("größer als {} MiB", kMaxPeersFileBytes >> 20);
  } else if (auto r = read_peers_toml(**content); !r) {
    aside.reason = r.error().display();
    aside.lost = peers_listed(**content);
  } else {
    read = std::move(*r);
  }
  if (!read) {
    // A file that is not a peer list at all would stop every start; moved aside it is kept
    // for the user, who is told that the partner has to be paired again. Where it cannot move
    // (a folder that cannot be written) it stays, and the first save keeps it aside then.
    if (auto moved = move_damaged_aside(path)) {
      aside.moved_to = *moved;
      spdlog::warn("peers.toml unreadable, moved aside: path={} moved_to={} error={}", path.string(), moved->string(),
                   aside.reason);
    } else {
      aside.not_kept = moved.error().display();
      shared->keep_original = true;
      spdlog::warn("peers.toml unreadable and it cannot be moved aside; it stays until the first change: path={} "
                   "error={} move_error={}",
                   path.string(), aside.reason, *aside.not_kept);
    }
    if (set_aside) *set_aside = std::move(aside);
    return PeerStore(std::move(path), std::move(shared));
  }
  for (const auto& l : read->left_out)
    spdlog::warn("peers.toml: peer left out, it cannot be read: {} error={}", l.peer, l.reason);
  for (const auto& c : read->cuts) spdlog::warn("peers.toml: cut to its bounds: {}", c);
  shared->peers = std::move(read->peers);
  PeerStore store(path, std::move(shared));
  if (read->left_out.empty() && read->cuts.empty()) return store;
  aside.partly = true;
  aside.kept = store.shared_->peers.size();
  aside.left_out = read->left_out.size();
  aside.beyond_bound = read->beyond_bound;
  aside.duplicates = read->duplicates;
  aside.names_cut = read->names_cut;
  aside.names_repaired = read->names_repaired;
  aside.cuts = read->cuts.size();
  aside.reason = read->left_out.empty() ? read->cuts.front() : read->left_out.front().peer + ": " + read->left_out.front().reason;
  // What was read is kept: the file is written back with the peers that were read, within the
  // bounds, so a start does not read the rest again, and the original is kept aside whole.
  {
    std::lock_guard save_lock(store.shared_->save_mu);
    store.shared_->keep_original = true;
  }
  std::optional<std::filesystem::path> kept_as;
  if (auto saved = store.save(&kept_as); !saved) {
    aside.not_written = saved.error().display();
    spdlog::warn("peers.toml could not be written back; it stays as it is and is read again at the next start: error={}",
                 *aside.not_written);
  } else {
    aside.moved_to = kept_as;
    spdlog::warn("peers.toml kept aside and written back with what could be read: moved_to={} {} unreadable entries "
                 "left out, {} cuts to the bounds",
                 aside.moved_to ? aside.moved_to->string() : std::string("-"), read->left_out.size(), read->cuts.size());
  }
  if (set_aside) *set_aside = std::move(aside);
  return store;
}

std::vector<Peer> PeerStore::list() const {
  std::shared_lock lk(shared_->mu);
  return shared_->peers;
}

std::optional<Peer> PeerStore::get(const Uuid& id) const {
  std::shared_lock lk(shared_->mu);
  for (const auto& p : shared_->peers)
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<Peer> PeerStore::find_by_fingerprint(const Fingerprint& fingerprint) const {
  const std::string hex = hex_encode(fingerprint);
  std::shared_lock lk(shared_->mu);
  for (const auto& p : shared_->peers)
    if (p.fingerprint == hex) return p;
  return std::nullopt;
}

std::expected<void, NetError> PeerStore::save(std::optional<std::filesystem::path>* kept_as) const {
  std::lock_guard save_lock(shared_->save_mu);
  std::vector<Peer> copy;
  {
    std::shared_lock lk(shared_->mu);
    copy = shared_->peers;
  }
  auto text = write_peers_toml(copy);
  if (!text) return std::unexpected(text.error());
  const auto cannot_write = [&](std::error_code ec) {
    return std::unexpected(NetError::io(io_error_from(ec, fmt::format("cannot write {}", path_.string()))));
  };
  if (shared_->keep_original) {
    // The file holds what the list was not read from whole (or could not be read at all): it
    // goes aside only once its replacement is written.
    std::error_code ec;
    if (std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found) {
      auto kept = replace_keeping_original(path_, *text, KeptChain{"damaged", std::nullopt});
      if (!kept) return cannot_write(kept.error());
      shared_->keep_original = false;
      spdlog::warn("peers.toml written, what it held before kept aside: moved_to={}", kept->string());
      if (kept_as) *kept_as = *kept;
      return {};
    }
    shared_->keep_original = false;
  }
  auto written = write_file_atomic(path_, *text);
  if (!written) return cannot_write(written.error());
  return {};
}

std::expected<void, NetError> PeerStore::upsert(Peer peer) {
  bound_name(peer.name);  // a Hello's name is held as a name read from the file is
  {
    std::unique_lock lk(shared_->mu);
    // A new peer past the file's bound is refused: the list a read keeps is the list a change may make.
    const bool known = std::ranges::any_of(shared_->peers, [&](const Peer& p) { return p.id == peer.id; });
    if (!known && shared_->peers.size() >= kMaxPeers)
      return std::unexpected(NetError::config(fmt::format("at most {} peers are stored", kMaxPeers)));
    std::erase_if(shared_->peers, [&](const Peer& p) { return p.id == peer.id; });
    shared_->peers.push_back(std::move(peer));
  }
  return save();
}

std::expected<void, NetError> PeerStore::replace_all(Peer peer, bool undo_on_failure) {
  bound_name(peer.name);
  std::vector<Peer> before;
  {
    std::unique_lock lk(shared_->mu);
    before.swap(shared_->peers);
    shared_->peers.push_back(std::move(peer));
  }
  auto saved = save();
  if (!saved && undo_on_failure) {
    std::unique_lock lk(shared_->mu);
    shared_->peers = std::move(before);
  }
  return saved;
}

std::expected<bool, NetError> PeerStore::remove(const Uuid& id) {
  std::vector<std::pair<std::size_t, Peer>> taken;  // (position, entry), for the undo
  {
    std::unique_lock lk(shared_->mu);
    auto& list = shared_->peers;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == id) taken.emplace_back(i, list[i]);
    }
    std::erase_if(list, [&](const Peer& p) { return p.id == id; });
  }
  if (taken.empty()) return false;
  if (auto r = save(); !r) {
    {
      std::unique_lock lk(shared_->mu);
      auto& list = shared_->peers;
      for (auto& [pos, peer] : taken) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(pos, list.size())), std::move(peer));
      }
    }
    return std::unexpected(r.error());
  }
  return true;
}

std::expected<void, NetError> PeerStore::rename(const Uuid& id, std::string name) {
  bound_name(name);
  {
    std::unique_lock lk(shared_->mu);
    for (auto& p : shared_->peers) {
      if (p.id == id) {
        p.name = std::move(name);
        p.renamed = true;
        break;
      }
    }
  }
  return save();
}

std::expected<void, NetError> PeerStore::take_own_name(const Uuid& id, std::string name) {
  bound_name(name);
  {
    std::unique_lock lk(shared_->mu);
    auto it = std::ranges::find_if(shared_->peers, [&](const Peer& p) { return p.id == id; });
    if (it == shared_->peers.end() || it->renamed || it->name == name) return {};
    it->name = std::move(name);
  }
  return save();
}

std::expected<void, NetError> PeerStore::set_last_address(const Uuid& id, std::string ip, std::uint16_t port) {
  {
    std::unique_lock lk(shared_->mu);
    for (auto& p : shared_->peers) {
      if (p.id != id) continue;
      if (p.last_ip == ip && p.last_port == port) return {};
      p.last_ip = std::move(ip);
      p.last_port = port;
      break;
    }
  }
  return save();
}

}  // namespace cv::net
