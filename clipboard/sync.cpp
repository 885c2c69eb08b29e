#include "clipboard/sync.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "clipboard/formats.hpp"

namespace cv::clipboard {

namespace {

using corvane::v1::ClipboardOffer;
using platform::ClipFormat;

constexpr std::string_view kTextPlain = "text/plain";

bool has_mime(const std::vector<ClipFormat>& list, std::string_view mime) {
  return std::any_of(list.begin(), list.end(), [&](const ClipFormat& f) { return f.mime == mime; });
}

void prune(ClipboardSync& s) {
  const auto now = s.clock.now();
  std::erase_if(s.state.recent_writes, [&](const auto& w) { return w.second <= now && now - w.second >= kEchoWindow; });
}

bool default_path_check_ok(const std::string& p, std::string& why) {
  auto r = check_relative_path(p);
  if (!r) {
    why = r.error();
    return false;
  }
  return true;
}

std::int64_t unix_ms(std::filesystem::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

ClipboardSettings settings_from_config(const config::Config& c) {
  ClipboardSettings s;
  s.send = c.clipboard.send;
  s.receive = c.clipboard.receive;
  s.max_bytes = std::uint64_t{c.clipboard.max_size_mb} * 1024 * 1024;
  s.eager_limit_bytes = std::uint64_t{c.clipboard.eager_limit_kb} * 1024;
  s.sync_images = c.clipboard.sync_images;
  s.sync_rich_text = c.clipboard.sync_rich_text;
  s.sync_files = c.clipboard.sync_files;
  s.files_on_arrival = c.clipboard.files_on_arrival && c.input.enabled;
  s.respect_sensitive = c.clipboard.respect_sensitive;
  return s;
}

std::string ClipError::text() const {
  switch (kind) {
    case Kind::Timeout: return "Zeitüberschreitung beim Abruf aus der Zwischenablage des Partners";
    case Kind::Gone: return "Inhalt nicht mehr verfügbar";
    case Kind::Disconnected: return "Verbindung zum Partner getrennt";
    case Kind::Other: break;
  }
  return detail;
}

bool is_supported_mime(std::string_view m) {
  return m == "text/plain" || m == "text/html" || m == "text/rtf" || m == "text/uri-list" || m == "image/png";
}

bool format_enabled(std::string_view m, const ClipboardSettings& s) {
  if (m == "text/plain") return true;
  if (m == "text/html" || m == "text/rtf" || m == "text/uri-list") return s.sync_rich_text;
  if (m == "image/png") return s.sync_images;
  return false;
}

std::string mib_text(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0); }

std::uint64_t text_hash(std::string_view text) {
  const auto d = blake3(text);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return v;
}

std::expected<CollectedFiles, std::string> collect_local_files(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  CollectedFiles out;
  auto add = [&](const fs::path& p, const fs::path& rel, bool dir) -> std::expected<void, std::string> {
    std::error_code ec;
    platform::FileEntry e;
    e.rel_path = rel.generic_string();
    e.is_dir = dir;
    const auto t = fs::last_write_time(p, ec);
    if (!ec) e.mtime_unix_ms = unix_ms(t);
    if (!dir) {
      e.size = fs::file_size(p, ec);
      if (ec) return std::unexpected(fmt::format("Datei nicht lesbar {}: {}", p.string(), ec.message()));
    }
    out.files.push_back({p, std::move(e)});
    return {};
  };
  for (const auto& raw : paths) {
    const fs::path p(raw);
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return std::unexpected(fmt::format("Nicht lesbar {}: {}", raw, ec.message()));
    if (fs::is_symlink(st)) {
      out.skipped.push_back("Verknüpfung übersprungen: " + raw);
      continue;
    }
    if (fs::is_regular_file(st)) {
      if (auto r = add(p, p.filename(), false); !r) return std::unexpected(r.error());
      continue;
    }
    if (!fs::is_directory(st)) {
      out.skipped.push_back("Kein reguläres Objekt übersprungen: " + raw);
      continue;
    }
    const fs::path base = p.parent_path();
    if (auto r = add(p, p.filename(), true); !r) return std::unexpected(r.error());
    fs::recursive_directory_iterator it(p, fs::directory_options::none, ec), end;
    if (ec) return std::unexpected(fmt::format("Ordner nicht lesbar {}: {}", raw, ec.message()));
    std::vector<fs::directory_entry> entries;
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("Eintrag nicht lesbar in {}: {}", raw, ec.message()));
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& de : entries) {
      const auto s = de.symlink_status(ec);
      if (ec) return std::unexpected(fmt::format("Eintrag nicht lesbar in {}: {}", raw, ec.message()));
      if (fs::is_symlink(s)) {
        out.skipped.push_back("Verknüpfung übersprungen: " + de.path().string());
      } else if (fs::is_regular_file(s) || fs::is_directory(s)) {
        if (auto r = add(de.path(), de.path().lexically_relative(base), fs::is_directory(s)); !r) return std::unexpected(r.error());
      } else {
        out.skipped.push_back("Kein reguläres Objekt übersprungen: " + de.path().string());
      }
    }
  }
  return out;
}

ClipboardSync::ClipboardSync(ClipboardSyncDeps d)
    : backend(std::move(d.backend)),
      fetcher(std::move(d.fetcher)),
      clock(*d.clock),
      collect(std::move(d.collect)),
      check_path(d.check_path ? std::move(d.check_path)
                              : PathCheck([](const std::string& p) -> std::expected<void, std::string> {
                                  std::string why;
                                  if (!default_path_check_ok(p, why)) return std::unexpected(why);
                                  return {};
                                })),
      on_status(std::move(d.on_status)),
      carry(std::move(d.carry)),
      own_copy_wins(d.own_copy_wins),
      next_offer_id(d.first_offer_id) {
  state.settings = d.settings;
}

std::uint64_t ClipboardSync::offer_id_base(Clock::system::time_point wall) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  if (ms < 0) return 1;
  return (static_cast<std::uint64_t>(ms) << 12) + 1;
}

void push_format(std::vector<ClipFormat>& list, TooLarge& tl, std::uint64_t max_bytes, const std::string& mime, std::uint64_t size) {
  if (has_mime(list, mime)) return;
  if (size > max_bytes) {
    tl.largest = tl.set ? std::max(tl.largest, size) : size;
    tl.set = true;
    return;
  }
  list.push_back({mime, size});
}

void push_recent_write(ClipboardSync& s, std::uint64_t hash) {
  prune(s);
  s.state.recent_writes.emplace_back(hash, s.clock.now());
}

void report_sync_status(ClipboardSync& s, const std::string& text) {
  CV_LOG_WARN(kSyncTarget, "Zwischenablage nicht synchronisiert: " + text);
  if (s.on_status) s.on_status(text);
}

std::optional<ClipboardOffer> offer_local_clipboard(ClipboardSync& s, const platform::ClipboardEvent& ev, bool session_start) {
  std::unique_lock lk(s.mu);
  prune(s);
  // Only a text this program wrote itself is recognised here; every other own write never
  // reaches us as a change (the backend knows it by its marker and sequence number), so a real
  // copy of the same formats or files is always a change.
  if (ev.files.empty() && ev.text) {
    const auto h = text_hash(*ev.text);
    if (std::any_of(s.state.recent_writes.begin(), s.state.recent_writes.end(), [&](const auto& w) { return w.first == h; })) {
      return std::nullopt;
    }
  }
  s.state.local_offer.reset();
  {
    std::lock_guard pk(s.pending_mu);
    s.pending_offer.reset();
  }
  std::uint64_t age_ms = 0;
  if (session_start) {
    if (s.carry) {
      std::lock_guard ck(s.carry->mu);
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.wall() - s.carry->copied_at).count();
      age_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0));
    }
    s.state.carried_age_ms = age_ms;
  } else {
    s.state.copied_this_session = true;
    if (s.carry) {
      // The clipboard now holds this side's own copy, whether it can be offered or not.
      std::lock_guard ck(s.carry->mu);
      s.carry->own_copy = ev;
      s.carry->copied_at = s.clock.wall();
      s.carry->partner_delayed = false;
      s.carry->partner_text.reset();
      s.carry->found_copy = false;
    }
  }
  const std::uint64_t counter = ++s.state.change_counter;
  const ClipboardSettings st = s.state.settings;
  if (ev.sensitive && st.respect_sensitive) {
    report_sync_status(s, "Sensibler Inhalt (z. B. Passwort-Manager) wird nicht synchronisiert");
    return std::nullopt;
  }
  if (!st.send) {
    report_sync_status(s, "Senden der Zwischenablage ist deaktiviert");
    return std::nullopt;
  }
  lk.unlock();

  std::optional<std::string> text;
  if (ev.text && !ev.text->empty()) text = *ev.text;
  std::vector<ClipFormat> list;
  TooLarge tl;
  bool some_disabled = false;
  for (const auto& f : ev.formats) {
    if (!is_supported_mime(f.mime)) continue;
    if (!format_enabled(f.mime, st)) {
      some_disabled = true;
      continue;
    }
    if (f.mime == kTextPlain) {
      push_format(list, tl, st.max_bytes, f.mime, text ? text->size() : f.size);
    } else if (f.mime == "text/uri-list" && !ev.files.empty()) {
      continue;
    } else {
      push_format(list, tl, st.max_bytes, f.mime, f.size);
    }
  }
  if (text && !has_mime(list, kTextPlain) && !tl.set) push_format(list, tl, st.max_bytes, std::string(kTextPlain), text->size());

  auto refuse_empty = [&](bool disabled_text_first) {
    std::lock_guard g(s.mu);
    if (tl.set) {
      report_sync_status(s, "Inhalt zu groß (" + mib_text(tl.largest) + " > Limit " + mib_text(st.max_bytes) + ")");
    } else if (some_disabled || disabled_text_first) {
      report_sync_status(s, "Die kopierten Formate sind in den Einstellungen deaktiviert");
    } else {
      report_sync_status(s, "Kein synchronisierbares Format in der Zwischenablage");
    }
  };

  ClipboardOffer offer;
  LocalOffer local;
  if (!ev.files.empty() && st.sync_files) {
    auto collected = s.collect(ev.files);
    if (!collected) {
      std::lock_guard g(s.mu);
      report_sync_status(s, "Dateien nicht lesbar: " + collected.error());
      return std::nullopt;
    }
    for (const auto& msg : collected->skipped) CV_LOG_WARN(kSyncTarget, msg);
    if (collected->files.empty()) {
      std::lock_guard g(s.mu);
      report_sync_status(s, "Keine lesbaren Dateien in der Zwischenablage");
      return std::nullopt;
    }
    for (const auto& f : collected->files) *offer.add_files() = to_wire(f.entry);
    local.files = std::move(collected->files);
  } else {
    if (list.empty()) {
      refuse_empty(!ev.files.empty());
      return std::nullopt;
    }
    const std::uint64_t eager = std::min<std::uint64_t>(st.eager_limit_bytes, kInlineTextCap);
    if (has_mime(list, kTextPlain)) {
      if (text) {
        if (text->size() < eager) offer.set_inline_text(*text);
      } else {
        const auto it = std::find_if(list.begin(), list.end(), [](const ClipFormat& f) { return f.mime == kTextPlain; });
        if (it->size > 0 && it->size < eager) {
          auto r = s.backend ? s.backend->read(std::string(kTextPlain))
                             : std::expected<std::optional<Bytes>, platform::PlatformError>(std::nullopt);
          if (r && *r && (*r)->size() < eager) offer.set_inline_text(std::string((*r)->begin(), (*r)->end()));
        }
      }
    }
    for (const auto& f : list) {
      auto* cf = offer.add_formats();
      cf->set_mime(f.mime);
      cf->set_size(f.size);
      local.mimes.push_back(f.mime);
    }
  }
  offer.set_id(s.next_offer_id.fetch_add(1));
  if (session_start) {
    offer.set_session_start(true);
    offer.set_age_ms(age_ms);
  }
  local.id = offer.id();

  std::lock_guard g(s.mu);
  if (s.state.change_counter != counter) return std::nullopt;
  s.state.local_offer = std::move(local);
  return offer;
}

std::optional<Bytes> serve_clipboard_request(ClipboardSync& s, std::uint64_t id, const std::string& mime) {
  std::uint64_t max_bytes;
  {
    std::lock_guard lk(s.mu);
    const auto& lo = s.state.local_offer;
    if (!lo || !s.state.settings.send || lo->id != id || std::find(lo->mimes.begin(), lo->mimes.end(), mime) == lo->mimes.end()) {
      CV_LOG_DEBUG(kSyncTarget, fmt::format("Anfrage {} für {} verworfen (veraltet oder nicht angeboten)", id, to_valid_utf8(mime)));
      return std::nullopt;
    }
    max_bytes = s.state.settings.max_bytes;
  }
  if (!s.backend) return std::nullopt;
  auto r = s.backend->read(mime);
  if (!r) {
    CV_LOG_WARN(kSyncTarget, "Zwischenablage lesen fehlgeschlagen: " + r.error().display());
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  if ((*r)->size() > max_bytes) {
    std::lock_guard lk(s.mu);
    report_sync_status(s, "Inhalt zu groß (" + mib_text((*r)->size()) + " > Limit " + mib_text(max_bytes) + ")");
    return std::nullopt;
  }
  if (current_offer_id(s) != id) return std::nullopt;
  return std::move(**r);
}

std::optional<std::vector<SourceFile>> clipboard_offer_files(ClipboardSync& s, std::uint64_t id) {
  std::lock_guard lk(s.mu);
  const auto& lo = s.state.local_offer;
  if (!lo || lo->id != id || lo->files.empty()) return std::nullopt;
  return lo->files;
}

std::optional<std::uint64_t> current_offer_id(ClipboardSync& s) {
  std::lock_guard lk(s.mu);
  if (!s.state.local_offer) return std::nullopt;
  return s.state.local_offer->id;
}

void apply_settings(ClipboardSync& s, const ClipboardSettings& settings) {
  std::lock_guard lk(s.mu);
  if (!settings.send) s.state.local_offer.reset();
  s.state.settings = settings;
}

void accept_partner_offer(ClipboardSync& s, const ClipboardOffer& offer) {
  // A copy found here as the clipboard was first watched is weighed too: its watch may still be
  // starting as the session's first offer comes.
  std::optional<std::uint64_t> found_age_ms;
  if (offer.session_start() && s.carry) {
    wait_until_watched(*s.carry, kWatchWait);
    std::lock_guard ck(s.carry->mu);
    if (s.carry->found_copy && !s.carry->own_copy) {
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.wall() - s.carry->agent_started).count();
      found_age_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0));
    }
  }
  ClipboardSettings st;
  {
    std::lock_guard lk(s.mu);
    // The partner's copy from before the session loses to any copy made here since it began,
    // and to this side's own copy from before it when that is the one to stay; both sides
    // decide alike, so they end with the same content and never swap.
    if (offer.session_start()) {
      if (s.state.copied_this_session) {
        CV_LOG_INFO(kSyncTarget, "partner's copy from before the session not taken: a newer copy was made here");
        return;
      }
      if (s.state.carried_age_ms && own_copy_stays(*s.state.carried_age_ms, offer.age_ms(), s.own_copy_wins)) {
        CV_LOG_INFO(kSyncTarget, "partner's copy from before the session not taken: this side's own copy stays");
        return;
      }
      if (!s.state.carried_age_ms && found_age_ms && own_copy_stays(*found_age_ms, offer.age_ms(), s.own_copy_wins)) {
        CV_LOG_INFO(kSyncTarget, "partner's copy from before the session not taken: the copy found here at the start is newer");
        return;
      }
    }
    if (!s.state.settings.receive) {
      report_sync_status(s, "Empfang der Zwischenablage ist deaktiviert");
      return;
    }
    if (offer.sensitive()) {
      report_sync_status(s, "Sensibler Inhalt wird nicht übernommen");
      return;
    }
    st = s.state.settings;
  }
  std::lock_guard apply(s.apply_lock);
  if (offer.files_size() > 0) {
    if (st.sync_files && st.files_on_arrival) {
      std::lock_guard pk(s.pending_mu);
      s.pending_offer = offer;
      CV_LOG_INFO(kSyncTarget, "partner file offer held until the pointer arrives", "files", offer.files_size());
      return;
    }
    apply_partner_files(s, offer, st.sync_files);
    return;
  }
  {
    std::lock_guard pk(s.pending_mu);
    s.pending_offer.reset();
  }
  std::vector<ClipFormat> accepted;
  TooLarge tl;
  bool some_disabled = false;
  for (const auto& f : offer.formats()) {
    if (!is_supported_mime(f.mime())) continue;
    if (!format_enabled(f.mime(), st)) {
      some_disabled = true;
      continue;
    }
    if (f.size() > st.max_bytes) {
      tl.largest = tl.set ? std::max(tl.largest, f.size()) : f.size();
      tl.set = true;
      continue;
    }
    if (has_mime(accepted, f.mime())) continue;
    accepted.push_back({f.mime(), f.size()});
  }
  const auto& inl = offer.inline_text();
  const bool text_taken = !inl.empty() && inl.size() <= st.max_bytes;
  if (text_taken && !has_mime(accepted, kTextPlain) && !tl.set) accepted.push_back({std::string(kTextPlain), inl.size()});
  if (accepted.empty()) {
    std::lock_guard lk(s.mu);
    if (tl.set) {
      report_sync_status(s, "Inhalt des Partners zu groß (" + mib_text(tl.largest) + " > Limit " + mib_text(st.max_bytes) + ")");
    } else if (some_disabled) {
      report_sync_status(s, "Die Formate des Partners sind in den Einstellungen deaktiviert");
    } else {
      report_sync_status(s, "Angebot des Partners enthält kein unterstütztes Format");
    }
    return;
  }
  if (!s.backend) return;
  if (accepted.size() == 1 && accepted[0].mime == kTextPlain && text_taken) {
    const std::string text = to_valid_utf8(inl);
    {
      std::lock_guard lk(s.mu);
      push_recent_write(s, text_hash(text));
    }
    finish_clipboard_write(s, s.backend->write_text(text), {false, text});
    return;
  }
  if (text_taken) {
    std::lock_guard lk(s.mu);
    push_recent_write(s, text_hash(inl));
  }
  auto source = std::make_shared<PartnerOfferSource>(text_taken ? std::optional<Bytes>(Bytes(inl.begin(), inl.end())) : std::nullopt,
                                                     s.fetcher, accepted, offer.id(), st.max_bytes);
  finish_clipboard_write(s, s.backend->offer(accepted, std::move(source)),
                         {true, text_taken ? std::optional<std::string>(to_valid_utf8(inl)) : std::nullopt});
}

void wait_until_watched(ClipboardCarry& carry, std::chrono::milliseconds limit) {
  std::unique_lock ck(carry.mu);
  carry.watched_cv.wait_for(ck, limit, [&] { return !carry.watch_starting || carry.watched; });
}

void mark_watched(ClipboardCarry& carry, bool found) {
  {
    std::lock_guard ck(carry.mu);
    if (carry.watched) return;
    carry.watched = true;
    // A copy made here since the agent started (between sessions) is newer than what was found.
    carry.found_copy = found && !carry.own_copy;
  }
  carry.watched_cv.notify_all();
}

bool own_copy_stays(std::uint64_t own_age_ms, std::uint64_t partner_age_ms, bool own_copy_wins) {
  // The younger copy is the newer one; copies made within a second of each other are decided
  // by the role, which the two sides hold the other way round.
  if (own_age_ms + kSameMomentMs < partner_age_ms) return true;
  if (partner_age_ms + kSameMomentMs < own_age_ms) return false;
  return own_copy_wins;
}

void apply_partner_files(ClipboardSync& s, const ClipboardOffer& offer, bool sync_files) {
  if (!sync_files) {
    std::lock_guard lk(s.mu);
    report_sync_status(s, "Dateiübertragung über die Zwischenablage ist deaktiviert");
    return;
  }
  std::shared_ptr<ClipboardFileSink> sink;
  {
    std::lock_guard sk(s.sink_mu);
    sink = s.sink;
  }
  if (!sink) {
    std::lock_guard lk(s.mu);
    report_sync_status(s, "Dateiübertragung ist nicht verfügbar");
    return;
  }
  std::vector<platform::FileEntry> entries;
  for (const auto& f : offer.files()) {
    if (auto ok = s.check_path(f.rel_path()); !ok) {
      std::lock_guard lk(s.mu);
      report_sync_status(s, "Ungültige Dateiliste des Partners (" + ok.error() + ")");
      return;
    }
    entries.push_back(to_platform(f));
  }
  if (!s.backend) return;
  if (auto vfs = sink->virtual_files(offer.id(), entries)) {
    finish_clipboard_write(s, s.backend->offer_virtual_files(entries, std::move(vfs)), {true, std::nullopt});
    return;
  }
  auto paths = sink->download_files(offer.id(), entries);
  if (!paths) {
    std::lock_guard lk(s.mu);
    report_sync_status(s, "Dateien des Partners konnten nicht bereitgestellt werden");
    return;
  }
  std::vector<std::string> list;
  for (const auto& p : *paths) list.push_back(p.string());
  finish_clipboard_write(s, s.backend->set_file_list(std::move(list)));
}

void apply_pending_offer(ClipboardSync& s) {
  std::lock_guard apply(s.apply_lock);
  std::optional<ClipboardOffer> offer;
  {
    std::lock_guard pk(s.pending_mu);
    offer.swap(s.pending_offer);
  }
  if (!offer) return;
  bool sync_files;
  {
    std::lock_guard lk(s.mu);
    sync_files = s.state.settings.sync_files;
  }
  apply_partner_files(s, *offer, sync_files);
}

void finish_clipboard_write(ClipboardSync& s, const std::expected<void, platform::PlatformError>& result, PartnerWrite what) {
  std::lock_guard lk(s.mu);
  if (result) {
    s.state.local_offer.reset();
    ++s.state.change_counter;
    if (s.carry) {
      // The partner's content replaced this side's own copy: nothing of its own to offer again.
      std::lock_guard ck(s.carry->mu);
      s.carry->own_copy.reset();
      s.carry->found_copy = false;
      s.carry->partner_delayed = what.delayed;
      s.carry->partner_text = std::move(what.text);
    }
  } else {
    report_sync_status(s, "Zwischenablage konnte nicht beschrieben werden: " + result.error().display());
  }
}

void set_clipboard_sink(ClipboardSync& s, std::shared_ptr<ClipboardFileSink> sink) {
  std::lock_guard sk(s.sink_mu);
  s.sink = std::move(sink);
}

PartnerOfferSource::PartnerOfferSource(std::optional<Bytes> inline_text, std::shared_ptr<PartnerFetcher> fetcher,
                                       std::vector<ClipFormat> formats, std::uint64_t offer_id, std::uint64_t max_bytes)
    : inline_text_(std::move(inline_text)),
      fetcher_(std::move(fetcher)),
      formats_(std::move(formats)),
      offer_id_(offer_id),
      max_bytes_(max_bytes) {}

std::expected<Bytes, platform::PlatformError> PartnerOfferSource::fetch(const std::string& mime) {
  if (!has_mime(formats_, mime)) return std::unexpected(platform::PlatformError::other("Format " + mime + " wurde nicht angeboten"));
  if (mime == kTextPlain && inline_text_) return *inline_text_;
  if (!fetcher_) return std::unexpected(platform::PlatformError::other(ClipError{ClipError::Kind::Disconnected, {}}.text()));
  auto r = fetcher_->fetch(offer_id_, mime, max_bytes_);
  if (!r) return std::unexpected(platform::PlatformError::other(r.error().text()));
  if (r->size() > max_bytes_) return std::unexpected(platform::PlatformError::other("Antwort überschreitet das Größenlimit"));
  return std::move(*r);
}

std::uint64_t PartnerOfferSource::activity() const { return fetcher_ ? fetcher_->activity() : 0; }

platform::FileEntry to_platform(const corvane::v1::FileEntry& e) { return {e.rel_path(), e.size(), e.mtime_unix_ms(), e.is_dir()}; }

corvane::v1::FileEntry to_wire(const platform::FileEntry& e) {
  corvane::v1::FileEntry w;
  w.set_rel_path(e.rel_path);
  w.set_size(e.size);
  w.set_mtime_unix_ms(e.mtime_unix_ms);
  w.set_is_dir(e.is_dir);
  return w;
}

}  // namespace cv::clipboard
