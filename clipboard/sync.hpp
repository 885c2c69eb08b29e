#pragma once
// Clipboard synchronisation of one session: local changes become offers for the partner under
// the settings, limits and sensitivity rules; the partner's offers go onto the local clipboard
// (text at once, every other format fetched on paste, files as virtual files); requests for the
// current offer's data are served. Content the program itself wrote is never offered back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "clipboard/file_sink.hpp"
#include "config/config.hpp"
#include "corvane/v1/clipboard.pb.h"
#include "platform/clipboard.hpp"

namespace cv::clipboard {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kSyncTarget = "corvane_clipboard::sync";
inline constexpr std::uint64_t kInlineTextCap = 4 * 1024 * 1024;
inline constexpr auto kEchoWindow = std::chrono::seconds(2);

struct ClipboardSettings {
  bool send = true;
  bool receive = true;
  std::uint64_t max_bytes = 512ull << 20;
  std::uint64_t eager_limit_bytes = 1024ull << 10;
  bool sync_images = true;
  bool sync_rich_text = true;
  bool sync_files = true;
  bool files_on_arrival = true;
  bool respect_sensitive = true;
  bool operator==(const ClipboardSettings&) const = default;
};
// Holding file offers for the pointer counts only while input sharing is configured on.
ClipboardSettings settings_from_config(const config::Config& c);

// Why a partner's data could not be fetched; `text()` is what reaches the paste.
struct ClipError {
  enum class Kind { Timeout, Gone, Disconnected, Other };
  Kind kind = Kind::Other;
  std::string detail;  // Other: the reader's error text
  std::string text() const;
  bool operator==(const ClipError&) const = default;
};

// Fetches one format of the partner's offer: the header within a first wait, then the body
// while its bytes keep coming, never more than `max_bytes`. Blocking.
class PartnerFetcher {
public:
  virtual ~PartnerFetcher() = default;
  virtual std::expected<Bytes, ClipError> fetch(std::uint64_t offer_id, const std::string& mime, std::uint64_t max_bytes) = 0;
  // Grows with every body byte any fetch receives.
  virtual std::uint64_t activity() const { return 0; }
};

// One local file or folder to offer: its path and the entry sent for it.
struct SourceFile {
  std::filesystem::path path;
  platform::FileEntry entry;
};
struct CollectedFiles {
  std::vector<SourceFile> files;
  std::vector<std::string> skipped;  // one message per skipped entry
};
using FileCollector = std::function<std::expected<CollectedFiles, std::string>(const std::vector<std::string>& paths)>;
// Expands local paths (folders walked, links and other non-regular entries skipped).
std::expected<CollectedFiles, std::string> collect_local_files(const std::vector<std::string>& paths);
// A received relative path is acceptable (the error says the first violation).
using PathCheck = std::function<std::expected<void, std::string>(const std::string& rel_path)>;

bool is_supported_mime(std::string_view mime);
bool format_enabled(std::string_view mime, const ClipboardSettings& s);
// Bytes in MiB with one decimal ("512.0 MiB").
std::string mib_text(std::uint64_t bytes);
// The first 8 bytes (little-endian) of the BLAKE3 of the text.
std::uint64_t text_hash(std::string_view text);

struct LocalOffer {
  std::vector<std::string> mimes;
  std::vector<SourceFile> files;
  std::uint64_t id = 0;
};

// What the clipboard holds from one session to the next, kept by the engine for the life of
// the agent and updated by each session's sync. Its lock is taken alone or after the sync's.
struct ClipboardCarry {
  std::mutex mu;
  // The newest copy made here after the last partner offer taken here, while it is still the
  // clipboard's content: the next session starts by offering it as it was offered then.
  std::optional<platform::ClipboardEvent> own_copy;
  Clock::system::time_point copied_at{};  // when it was seen, on this machine's calendar clock
  // The partner's content is on the clipboard in formats only the partner can render (delayed
  // formats or virtual files), with the offer's inline text when it had one.
  bool partner_delayed = false;
  std::optional<std::string> partner_text;
  // When this agent started, on the calendar clock.
  Clock::system::time_point agent_started{};
  // As the clipboard was first watched, it held another program's copy (made while this agent
  // was not running, or before its first session): it is never offered, but it stays against a
  // partner's copy from before the session that is older than this agent's start, as if it had
  // been made at that start. Cleared by any later copy here and by the partner's content.
  bool found_copy = false;
  // The first watch is being started, and has begun (or failed): `found_copy` is known then.
  bool watch_starting = false;
  bool watched = false;
  std::condition_variable watched_cv;
};
// Waits, at most `limit`, until the first watch of the clipboard has begun (off the engine loop).
void wait_until_watched(ClipboardCarry& carry, std::chrono::milliseconds limit);
// The first watch has begun (or failed); `found` tells what it found.
void mark_watched(ClipboardCarry& carry, bool found);

// What a successful write of partner content put on the clipboard.
struct PartnerWrite {
  bool delayed = false;               // formats or files only the partner can render
  std::optional<std::string> text;    // the text it holds without asking the partner
};

struct ClipboardSyncDeps {
  std::shared_ptr<platform::ClipboardBackend> backend;
  std::shared_ptr<PartnerFetcher> fetcher;
  ClipboardSettings settings;
  std::uint64_t first_offer_id = 1;
  const Clock* clock = &SystemClock::instance();
  FileCollector collect = collect_local_files;
  PathCheck check_path;  // empty: the clipboard's own relative-path check
  // Sees every status text as it is logged (tests).
  std::function<void(const std::string&)> on_status;
  // Shared across sessions; none keeps nothing beyond this session.
  std::shared_ptr<ClipboardCarry> carry;
  // When both sides start the session with copies of their own from before it, made within a
  // second of each other (by the ages they sent), this side's stays and the partner's is not
  // taken: the engine decides it by a rule both sides share.
  bool own_copy_wins = false;
};

class ClipboardSync {
public:
  explicit ClipboardSync(ClipboardSyncDeps deps);

  // The offer id base of a session started at `wall`: milliseconds since 1970 shifted left by
  // 12 bits, plus 1 (1 before 1970).
  static std::uint64_t offer_id_base(Clock::system::time_point wall);

  const std::shared_ptr<platform::ClipboardBackend> backend;
  const std::shared_ptr<PartnerFetcher> fetcher;
  const Clock& clock;
  const FileCollector collect;
  const PathCheck check_path;
  const std::function<void(const std::string&)> on_status;
  const std::shared_ptr<ClipboardCarry> carry;
  const bool own_copy_wins;

  struct State {
    // Texts this program wrote to the local clipboard within the last 2 s, by hash. Own writes
    // of other content are known by the backend itself (origin marker, sequence number).
    std::vector<std::pair<std::uint64_t, Clock::steady::time_point>> recent_writes;
    std::optional<LocalOffer> local_offer;
    ClipboardSettings settings;
    std::uint64_t change_counter = 0;
    // The session started with a copy of this side's own from before it, made this long
    // before its offer (the age the partner was told).
    std::optional<std::uint64_t> carried_age_ms;
    // A copy was made here since the session started.
    bool copied_this_session = false;
  };
  std::mutex mu;
  State state;

  std::mutex sink_mu;
  std::shared_ptr<ClipboardFileSink> sink;

  std::mutex pending_mu;
  std::optional<corvane::v1::ClipboardOffer> pending_offer;

  std::atomic<std::uint64_t> next_offer_id;
  std::mutex apply_lock;
};

// Sending side.
// `session_start`: the event is the carried own copy, offered again as the session comes up.
std::optional<corvane::v1::ClipboardOffer> offer_local_clipboard(ClipboardSync& s, const platform::ClipboardEvent& ev,
                                                                 bool session_start = false);
std::optional<Bytes> serve_clipboard_request(ClipboardSync& s, std::uint64_t id, const std::string& mime);
std::optional<std::vector<SourceFile>> clipboard_offer_files(ClipboardSync& s, std::uint64_t id);
std::optional<std::uint64_t> current_offer_id(ClipboardSync& s);
void apply_settings(ClipboardSync& s, const ClipboardSettings& settings);

struct TooLarge {
  bool set = false;
  std::uint64_t largest = 0;
};
void push_format(std::vector<platform::ClipFormat>& list, TooLarge& too_large, std::uint64_t max_bytes, const std::string& mime,
                 std::uint64_t size);
// Caller holds `s.mu`.
void push_recent_write(ClipboardSync& s, std::uint64_t hash);
void report_sync_status(ClipboardSync& s, const std::string& text);

// Receiving side.
void accept_partner_offer(ClipboardSync& s, const corvane::v1::ClipboardOffer& offer);
// Both sides start a session with a copy of their own from before it, made `own_age_ms` and
// `partner_age_ms` before their offers: whether this side's stays. The partner, deciding with
// the two ages swapped and the other role, always comes to the opposite answer, so the two end
// with the same content.
inline constexpr std::uint64_t kSameMomentMs = 1000;
// How long the first offer of a session waits for the clipboard's first watch to have begun:
// the backend starts in well under a second; a start that hangs must not hold the offer long.
inline constexpr std::chrono::milliseconds kWatchWait{3000};
bool own_copy_stays(std::uint64_t own_age_ms, std::uint64_t partner_age_ms, bool own_copy_wins);
void apply_partner_files(ClipboardSync& s, const corvane::v1::ClipboardOffer& offer, bool sync_files);
void apply_pending_offer(ClipboardSync& s);
void finish_clipboard_write(ClipboardSync& s, const std::expected<void, platform::PlatformError>& result,
                            PartnerWrite what = {});
void set_clipboard_sink(ClipboardSync& s, std::shared_ptr<ClipboardFileSink> sink);

// The data source of a delayed partner offer.
class PartnerOfferSource final : public platform::ClipboardDataSource {
public:
  PartnerOfferSource(std::optional<Bytes> inline_text, std::shared_ptr<PartnerFetcher> fetcher,
                     std::vector<platform::ClipFormat> formats, std::uint64_t offer_id, std::uint64_t max_bytes);
  std::expected<Bytes, platform::PlatformError> fetch(const std::string& mime) override;
  std::uint64_t activity() const override;

private:
  std::optional<Bytes> inline_text_;
  std::shared_ptr<PartnerFetcher> fetcher_;
  std::vector<platform::ClipFormat> formats_;
  std::uint64_t offer_id_;
  std::uint64_t max_bytes_;
};

platform::FileEntry to_platform(const corvane::v1::FileEntry& e);
corvane::v1::FileEntry to_wire(const platform::FileEntry& e);

}  // namespace cv::clipboard
