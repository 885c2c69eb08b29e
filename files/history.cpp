#include "files/history.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/utf8.hpp"
#include "base/log.hpp"
#include "files/texts.hpp"

namespace cv::files {
namespace {

constexpr std::string_view kManagerTarget = "corvane_files::manager";
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Builds the document like the DOM parser, with nesting bounded and keys given twice caught:
// strict, such a key refuses the whole text; otherwise (the reading at start) it marks only its
// entry, an element of the top-level array, as unreadable.
class HistorySax {
public:
  static constexpr std::size_t kMaxDepth = 8;
  HistorySax(Json& root, bool strict) : root_(root), strict_(strict) {}
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary value"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    if (!keys_.back().insert(k).second) {
      if (strict_) return fail("duplicate field `" + k + "`");
      if (stack_.size() >= 2) duplicates.insert(entry_);
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) { return fail(ex.what()); }
  std::string error;
  std::set<std::size_t> duplicates;  // entries with a key given twice (not strict)

private:
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  bool open(Json v) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    if (stack_.size() == 1) entry_ = stack_.back()->size();
    if (!put(std::move(v))) return false;
    keys_.emplace_back();
    return true;
  }
  bool close() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool put(Json v) {
    const bool container = v.is_structured();
    Json* slot = nullptr;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      slot = &stack_.back()->back();
    } else {
      slot = &(*stack_.back())[key_];
      *slot = std::move(v);
    }
    if (container) stack_.push_back(slot);
    return true;
  }
  Json& root_;
  bool strict_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
  std::size_t entry_ = 0;
};

struct Bad {
  std::string text;
};

std::uint64_t unsigned_of(const Json& v, std::string_view field, std::uint64_t max = UINT64_MAX) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer()) throw Bad{fmt::format("invalid value for `{}`: negative number", field)};
    throw Bad{fmt::format("invalid type for `{}`: expected an unsigned integer", field)};
  }
  const auto n = v.get<std::uint64_t>();
  if (n > max) throw Bad{fmt::format("invalid value for `{}`: {} out of range", field, n)};
  return n;
}
std::string text_of(const Json& v, std::string_view field) {
  if (!v.is_string()) throw Bad{fmt::format("invalid type for `{}`: expected a string", field)};
  return v.get<std::string>();
}
std::optional<std::string> optional_text_of(const Json& v, std::string_view field) {
  if (v.is_null()) return std::nullopt;
  return text_of(v, field);
}

constexpr const char* kFields[] = {"id", "direction", "name", "files", "total_bytes", "done_bytes",
                                   "status", "path", "started_unix_ms", "speed_bps", "error"};

void set_field(TransferInfo& t, std::size_t i, const Json& v) {
  const char* f = kFields[i];
  switch (i) {
    case 0: t.id = unsigned_of(v, f); break;
    case 1: t.direction = text_of(v, f); break;
    case 2: t.name = text_of(v, f); break;
    case 3: t.files = static_cast<std::uint32_t>(unsigned_of(v, f, UINT32_MAX)); break;
    case 4: t.total_bytes = unsigned_of(v, f); break;
    case 5: t.done_bytes = unsigned_of(v, f); break;
    case 6: t.status = text_of(v, f); break;
    case 7: t.path = optional_text_of(v, f); break;
    case 8: t.started_unix_ms = unsigned_of(v, f); break;
    case 9: t.speed_bps = unsigned_of(v, f); break;
    case 10: t.error = optional_text_of(v, f); break;
  }
}

TransferInfo info_of(const Json& v) {
  TransferInfo t;
  if (v.is_array()) {
    if (v.size() < 9 || v.size() > 11)
      throw Bad{fmt::format("invalid length {}, expected struct TransferInfo with 11 elements", v.size())};
    for (std::size_t i = 0; i < v.size(); ++i) set_field(t, i, v[i]);
    return t;
  }
  if (!v.is_object()) throw Bad{"invalid type: expected struct TransferInfo"};
  for (std::size_t i = 0; i < 11; ++i) {
    auto it = v.find(kFields[i]);
    if (it == v.end()) {
      if (i == 7 || i == 9 || i == 10) continue;
      throw Bad{fmt::format("missing field `{}`", kFields[i])};
    }
    set_field(t, i, *it);
  }
  return t;
}

}  // namespace

std::string history_to_json(const std::vector<TransferInfo>& list) {
  OJson arr = OJson::array();
  for (const auto& t : list) {
    OJson o;
    o["id"] = t.id;
    o["direction"] = t.direction;
    o["name"] = t.name;
    o["files"] = t.files;
    o["total_bytes"] = t.total_bytes;
    o["done_bytes"] = t.done_bytes;
    o["status"] = t.status;
    o["path"] = t.path ? OJson(*t.path) : OJson(nullptr);
    o["started_unix_ms"] = t.started_unix_ms;
    o["speed_bps"] = 0;  // a speed is only ever live
    o["error"] = t.error ? OJson(*t.error) : OJson(nullptr);
    arr.push_back(std::move(o));
  }
  return arr.dump(2, ' ', false, OJson::error_handler_t::replace);
}

std::expected<std::vector<TransferInfo>, std::string> history_from_json(std::string_view text) {
  Json doc;
  HistorySax sax(doc, true);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(sax.error.empty() ? std::string("syntax error") : sax.error);
  if (!doc.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<TransferInfo> out;
  try {
    for (const auto& v : doc) out.push_back(info_of(v));
  } catch (const Bad& b) {
    return std::unexpected(b.text);
  }
  return out;
}

std::expected<HistoryRead, std::string> read_history_json(std::string_view text) {
  Json doc;
  HistorySax sax(doc, false);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(sax.error.empty() ? std::string("syntax error") : sax.error);
  if (!doc.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  HistoryRead out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    std::string fault;
    if (sax.duplicates.contains(i)) {
      fault = "a key given twice";
    } else {
      try {
        out.list.push_back(info_of(doc[i]));
        continue;
      } catch (const Bad& b) {
        fault = b.text;
      }
    }
    if (out.left_out++ == 0) out.first_fault = fmt::format("entry {}: {}", i + 1, fault);
  }
  return out;
}

namespace {
bool cut_text(std::string& s, std::size_t max) {
  if (s.size() <= max) return false;
  s = std::string(utf8_head(s, max));
  return true;
}
}  // namespace

bool bound_history_texts(TransferInfo& t) {
  bool changed = cut_text(t.name, kMaxHistoryNameBytes);
  if (t.path && t.path->size() > kMaxHistoryPathBytes) {
    t.path.reset();
    changed = true;
  }
  if (t.error && cut_text(*t.error, kMaxHistoryErrorBytes)) changed = true;
  return changed;
}

void TransferHandle::add_progress(std::uint64_t n) const { manager_->add_progress(id_, n); }
void TransferHandle::finish(std::string_view status, std::optional<std::string> error) const {
  manager_->finish(id_, status, std::move(error));
}
std::pair<std::uint64_t, std::uint64_t> TransferHandle::amounts() const { return manager_->amounts(id_); }

namespace {
std::filesystem::path history_temp(const std::filesystem::path& file) {
  // "transfers.json.tmp": the whole name and ".tmp", as the file's readers expect it.
  std::filesystem::path temp = file;
  temp += ".tmp";
  return temp;
}
}  // namespace

std::shared_ptr<TransferManager> TransferManager::load(std::optional<std::filesystem::path> data_dir, const Clock& clock,
                                                       std::optional<HistoryLoadNote>* note) {
  if (note) note->reset();
  std::optional<std::filesystem::path> file;
  std::vector<TransferInfo> list;
  if (!data_dir) return std::make_shared<TransferManager>(std::move(file), clock, std::move(list));
  file = *data_dir / "transfers.json";
  HistoryLoadNote found;
  bool write_back = false;
  auto bytes = read_file_capped(*file, kMaxHistoryFileBytes, /*text=*/true);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    found.unreadable = true;
    found.reason = fmt::format("größer als {} MiB", kMaxHistoryFileBytes >> 20);
  } else if (bytes) {
    auto read = read_history_json(*bytes);
    if (!read) {
      found.unreadable = true;
      found.reason = read.error();
    } else {
      list = std::move(read->list);
      found.left_out = read->left_out;
      found.reason = read->first_fault;
      write_back = read->left_out != 0;
    }
  }
  // A missing file, or one that cannot be opened, starts an empty history without a word.
  for (auto& t : list) {
    if (t.running()) {
      t.status = "failed";
      t.error = std::string(text::kInterrupted);
    }
    t.speed_bps = 0;
    bound_history_texts(t);
  }
  auto m = std::make_shared<TransferManager>(file, clock, std::move(list));
  {
    std::lock_guard lk(m->mu_);
    m->prune_locked();
    found.kept = m->list_.size();
  }
  if (found.unreadable) {
    CV_LOG_WARN(kManagerTarget, std::string(text::kHistoryUnreadable) + found.reason);
    if (auto moved = move_aside(*file, KeptChain{"damaged", std::nullopt})) {
      found.kept_as = *moved;
    } else {
      found.not_kept = moved.error().message();
      m->keep_original_ = true;
    }
  } else if (write_back) {
    CV_LOG_WARN(kManagerTarget, fmt::format("transfers.json: {} unreadable entries left out, the first: {}", found.left_out,
                                            found.reason));
    std::string text;
    {
      std::lock_guard lk(m->mu_);
      text = history_to_json(m->list_);
    }
    if (auto kept = replace_keeping_original(*file, history_temp(*file), text, KeptChain{"damaged", std::nullopt})) {
      found.kept_as = *kept;
    } else {
      found.not_kept = kept.error().message();
      m->keep_original_ = true;
      CV_LOG_WARN(kManagerTarget, std::string(text::kHistoryNotWritten) + kept.error().message());
    }
  }
  if (note && (found.unreadable || found.left_out != 0)) *note = std::move(found);
  return m;
}

TransferHandle TransferManager::add(std::uint64_t id, std::string_view direction, std::string name, std::uint32_t files,
                                    std::uint64_t total_bytes, std::optional<std::string> path) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(list_, [&](const TransferInfo& t) { return t.id == id; });
    TransferInfo t;
    t.id = id;
    t.direction = std::string(direction);
    t.name = std::move(name);
    t.files = files;
    t.total_bytes = total_bytes;
    t.status = "running";
    t.path = std::move(path);
    bound_history_texts(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch()).count();
    t.started_unix_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    list_.push_back(std::move(t));
    live_[id] = Speed{0, 0, clock_.now()};
    prune_locked();
  }
  save();
  return TransferHandle(shared_from_this(), id);
}

void TransferManager::add_progress(std::uint64_t id, std::uint64_t n) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const TransferInfo& t) { return t.id == id; });
  if (it == list_.end()) return;
  it->done_bytes += n;
  if (it->total_bytes != 0) it->done_bytes = std::min(it->done_bytes, it->total_bytes);
  auto live = live_.find(id);
  if (live == live_.end()) return;
  const auto now = clock_.now();
  const double elapsed = std::chrono::duration<double>(now - live->second.sampled).count();
  if (elapsed < 0.25) return;
  const double rate = static_cast<double>(it->done_bytes - live->second.bytes_at_sample) / elapsed;
  live->second.bps = live->second.bps == 0 ? rate : 0.4 * rate + 0.6 * live->second.bps;
  live->second.sampled = now;
  live->second.bytes_at_sample = it->done_bytes;
}

void TransferManager::finish(std::uint64_t id, std::string_view status, std::optional<std::string> error) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const TransferInfo& t) { return t.id == id; });
    if (it != list_.end() && it->running()) {
      it->status = std::string(status);
      it->error = std::move(error);
      bound_history_texts(*it);
      it->speed_bps = 0;
      if (it->status == "done") it->done_bytes = std::max(it->done_bytes, it->total_bytes);
    }
    live_.erase(id);
    prune_locked();
  }
  save();
}

void TransferManager::clear_finished() {
  {
    std::lock_guard lk(mu_);
    std::erase_if(list_, [](const TransferInfo& t) { return !t.running(); });
  }
  save();
}

std::vector<TransferInfo> TransferManager::snapshot() const {
  std::vector<TransferInfo> out;
  {
    std::lock_guard lk(mu_);
    out = list_;
    for (auto& t : out) {
      t.speed_bps = 0;
      if (!t.running()) continue;
      auto live = live_.find(t.id);
      if (live == live_.end()) continue;
      const double v = live->second.bps;
      if (!(v > 0)) continue;
      t.speed_bps = v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    }
  }
  std::reverse(out.begin(), out.end());
  std::stable_sort(out.begin(), out.end(), [](const TransferInfo& a, const TransferInfo& b) { return a.running() && !b.running(); });
  return out;
}

bool TransferManager::any_running() const {
  std::lock_guard lk(mu_);
  return std::any_of(list_.begin(), list_.end(), [](const TransferInfo& t) { return t.running(); });
}

std::pair<std::uint64_t, std::uint64_t> TransferManager::amounts(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  for (const auto& t : list_) {
    if (t.id == id) return {t.done_bytes, t.total_bytes};
  }
  return {0, 0};
}

std::uint64_t TransferManager::next_transfer_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch()).count();
  const std::uint64_t seq = sequence_.fetch_add(1);
  return (static_cast<std::uint64_t>(ms > 0 ? ms : 0) << 16) | (seq & 0xFFFF);
}

void TransferManager::prune_locked() {
  const auto finished = static_cast<std::size_t>(std::count_if(list_.begin(), list_.end(), [](const TransferInfo& t) { return !t.running(); }));
  if (finished <= kFinishedKept) return;
  std::size_t drop = finished - kFinishedKept;
  std::erase_if(list_, [&](const TransferInfo& t) {
    if (drop == 0 || t.running()) return false;
    --drop;
    return true;
  });
}

void TransferManager::write_through(std::function<void(std::function<void()>)> post) { post_ = std::move(post); }

void TransferManager::save() {
  if (!file_) return;
  if (post_) {
    post_([self = shared_from_this()] { self->save_now(); });
    return;
  }
  save_now();
}

void TransferManager::save_now() {
  std::lock_guard save_lk(save_mu_);
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = history_to_json(list_);
  }
  if (keep_original_) {
    // What the history was not read from whole goes aside only once its replacement is written.
    std::error_code ec;
    if (std::filesystem::symlink_status(*file_, ec).type() != std::filesystem::file_type::not_found) {
      auto kept = replace_keeping_original(*file_, history_temp(*file_), text, KeptChain{"damaged", std::nullopt});
      if (!kept) {
        CV_LOG_WARN(kManagerTarget, std::string(text::kHistoryNotWritten) + kept.error().message());
        return;
      }
      CV_LOG_WARN(kManagerTarget, "transfers.json written, what it held before kept aside: " + kept->string());
      keep_original_ = false;
      return;
    }
    keep_original_ = false;
  }
  if (auto w = write_file_atomic(*file_, history_temp(*file_), text); !w) {
    CV_LOG_WARN(kManagerTarget, std::string(text::kHistoryNotWritten) + w.error().message());
  }
}

}  // namespace cv::files
