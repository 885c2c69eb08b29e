#pragma once
// The transfer history: every transfer in either direction, with live progress and speed, kept
// in transfers.json in the agent's data folder so that it survives restarts.
#include <atomic>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace cv::files {

struct TransferInfo {
  std::uint64_t id = 0;
  std::string direction;  // "send" or "receive"
  std::string name;
  std::uint32_t files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_bytes = 0;
  std::string status;  // "running", then "done" or "failed"
  std::optional<std::string> path;
  std::uint64_t started_unix_ms = 0;
  std::uint64_t speed_bps = 0;  // snapshots of running transfers only
  std::optional<std::string> error;
  bool running() const { return status == "running"; }
  bool operator==(const TransferInfo&) const = default;
};

inline constexpr std::size_t kFinishedKept = 50;
// An entry's texts, held on every road into the history. A name is one file or folder name (at
// most 255 UTF-16 units) with " und N weitere"; a path a receive folder (at most 259 units, or a
// default one) or a file in it; an error a German sentence with a path in it.
inline constexpr std::size_t kMaxHistoryNameBytes = 1024;
inline constexpr std::size_t kMaxHistoryPathBytes = 4096;
inline constexpr std::size_t kMaxHistoryErrorBytes = 1024;
// The largest transfers.json a start reads: 50 finished entries at the largest the bounds let
// them be take some 330 KiB; the cap leaves room for hundreds of running ones beside them, and
// for the longer history an older version kept (some 14,000 entries of the usual 300 bytes),
// which is then cut to its bound. A larger file is kept aside whole and the history starts empty.
inline constexpr std::uint64_t kMaxHistoryFileBytes = 4 * 1024 * 1024;

// The file's text, and its reading: an array of objects (or of arrays in field order);
// duplicate keys are refused.
std::string history_to_json(const std::vector<TransferInfo>& list);
std::expected<std::vector<TransferInfo>, std::string> history_from_json(std::string_view text);

// The reading at start, entry by entry: an entry that cannot be read (a field missing or of
// the wrong type, a key twice) is left out and the others kept. Only a text that is no JSON
// array fails whole.
struct HistoryRead {
  std::vector<TransferInfo> list;
  std::size_t left_out = 0;
  std::string first_fault;  // "entry 3: missing field `name`"
};
std::expected<HistoryRead, std::string> read_history_json(std::string_view text);

// Cuts an entry's texts to their bounds (a path past its bound names nothing that could be
// opened and is dropped); true when anything changed.
bool bound_history_texts(TransferInfo& t);

// What the start found in transfers.json, for the user's warning.
struct HistoryLoadNote {
  bool unreadable = false;  // nothing of it was read (no JSON array, larger than its cap)
  std::string reason;
  std::size_t kept = 0, left_out = 0;
  std::optional<std::filesystem::path> kept_as;  // where the original is kept
  std::optional<std::string> not_kept;           // why it could not be kept aside or written back
};

class TransferManager;

// One transfer's way into the history. Copies share the entry; dropping it changes nothing.
class TransferHandle {
public:
  TransferHandle(std::shared_ptr<TransferManager> m, std::uint64_t id) : manager_(std::move(m)), id_(id) {}
  std::uint64_t id() const { return id_; }
  void add_progress(std::uint64_t n) const;
  void finish(std::string_view status, std::optional<std::string> error) const;
  // The entry's done and total bytes now (0, 0 when it is gone).
  std::pair<std::uint64_t, std::uint64_t> amounts() const;

private:
  std::shared_ptr<TransferManager> manager_;
  std::uint64_t id_;
};

class TransferManager : public std::enable_shared_from_this<TransferManager> {
public:
  // Loads <data_dir>/transfers.json; without a folder the history lives in memory only. The
  // history's bounds hold from the start: at most 50 finished entries, texts within theirs. A
  // file that cannot be read whole is kept aside (and written back with the entries that could
  // be read); `note` then tells what was done.
  static std::shared_ptr<TransferManager> load(std::optional<std::filesystem::path> data_dir, const Clock& clock,
                                               std::optional<HistoryLoadNote>* note = nullptr);

  TransferHandle add(std::uint64_t id, std::string_view direction, std::string name, std::uint32_t files,
                     std::uint64_t total_bytes, std::optional<std::string> path);
  void add_progress(std::uint64_t id, std::uint64_t n);
  void finish(std::uint64_t id, std::string_view status, std::optional<std::string> error);
  void clear_finished();
  // Running newest first, then finished newest first; speeds filled in for running ones.
  std::vector<TransferInfo> snapshot() const;
  bool any_running() const;
  std::pair<std::uint64_t, std::uint64_t> amounts(std::uint64_t id) const;

  // From now on the file is written by jobs handed to `post` (the blocking pool), each writing
  // the history as it is when the job runs; without it the caller's thread writes.
  void write_through(std::function<void(std::function<void()>)> post);

  // The id of a new outgoing transfer: wall milliseconds << 16 | the low bits of a counter.
  std::uint64_t next_transfer_id();

  TransferManager(std::optional<std::filesystem::path> file, const Clock& clock, std::vector<TransferInfo> list)
      : file_(std::move(file)), clock_(clock), list_(std::move(list)) {}

private:
  struct Speed {
    std::uint64_t bytes_at_sample = 0;
    double bps = 0;
    Clock::steady::time_point sampled;
  };
  void prune_locked();
  void save();
  void save_now();

  const std::optional<std::filesystem::path> file_;
  const Clock& clock_;
  std::atomic<std::uint64_t> sequence_{0};
  mutable std::mutex mu_;
  std::vector<TransferInfo> list_;
  std::map<std::uint64_t, Speed> live_;
  // Held across snapshot, write and rename, so that an older snapshot never lands last.
  std::mutex save_mu_;
  // The file holds what the history was not read from whole: the next save keeps it aside.
  bool keep_original_ = false;  // guarded by save_mu_
  std::function<void(std::function<void()>)> post_;  // set before any task shares the manager
};

}  // namespace cv::files
