#pragma once
// The clipboard data stream of a session: the answer to one request for one format (a header
// of at most 4 KiB, then the body), the fetches that wait for such answers, and the reader
// that hands each answer to its waiter.
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.hpp"
#include "clipboard/sync.hpp"
#include "corvane/v1/control.pb.h"

namespace cv::clipboard {

// An honest header is a few dozen bytes; nothing near the frame limit is ever read.
inline constexpr std::uint32_t kMaxDataHeader = 4096;
inline constexpr std::size_t kReserveLimit = 64ull << 20;
inline constexpr std::string_view kOverLimit = "Antwort überschreitet das Größenlimit";

using ClipResult = std::expected<Bytes, ClipError>;

// The waiters of one session, keyed by (offer id, mime): at most one each.
class PendingFetches {
public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ClipResult> value;
    bool gone = false;             // replaced, or the session ended
    bool header = false;           // the answer's header has arrived
    std::chrono::steady_clock::time_point last_activity;
    std::uint64_t max_bytes = 0;
  };
  struct Claim {
    std::shared_ptr<Slot> slot;
    std::uint64_t token = 0;
  };

  // Registers a waiter, replacing an earlier one for the key (which ends Disconnected).
  Claim add(std::uint64_t id, const std::string& mime, std::uint64_t max_bytes);
  // Removes the key only while it still holds the entry `token` registered.
  void remove(std::uint64_t id, const std::string& mime, std::uint64_t token);
  // The waiter a stream's answer is for, looked up before its body is read.
  std::optional<Claim> find(std::uint64_t id, const std::string& mime) const;
  // Body bytes arrived for a claimed waiter (keeps its fetch waiting).
  void progress(const Claim& c, std::size_t n);
  // Hands the result to the claimed waiter while it is still registered; false otherwise.
  bool deliver(std::uint64_t id, const std::string& mime, std::uint64_t token, ClipResult result);
  // The session ended: every waiter ends Disconnected.
  void close();
  std::size_t size() const;
  std::uint64_t activity() const { return activity_.load(); }

private:
  static void drop(const std::shared_ptr<Slot>& s);
  mutable std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, Claim> entries_;
  std::uint64_t next_token_ = 1;
  bool closed_ = false;
  std::atomic<std::uint64_t> activity_{0};
};

struct FetchLimits {
  std::chrono::steady_clock::duration header = std::chrono::seconds(5);  // from the request to the header
  std::chrono::steady_clock::duration idle = std::chrono::seconds(5);    // the longest gap in the body
};

// The partner side of a session's fetches: sends each request with `send` (from any thread)
// and waits for its answer.
class SessionFetcher final : public PartnerFetcher {
public:
  using Send = std::function<void(corvane::v1::Control)>;
  SessionFetcher(std::shared_ptr<PendingFetches> pending, Send send, FetchLimits limits = {});
  std::expected<Bytes, ClipError> fetch(std::uint64_t offer_id, const std::string& mime, std::uint64_t max_bytes) override;
  std::uint64_t activity() const override { return pending_->activity(); }

private:
  std::shared_ptr<PendingFetches> pending_;
  Send send_;
  FetchLimits limits_;
};

// The header's bytes as written on the stream: length (u32 LE) and the encoded header; none
// when it would not fit the reader's limit.
std::optional<Bytes> encode_data_header(std::uint64_t id, const std::string& mime, const std::optional<Bytes>& data);

// Reads one answer stream (positioned after its kind byte) and hands the result to its waiter.
// Streams nobody waits for, bad headers and bodies beyond the announced or allowed size end the
// reading at once.
template <class Stream>
  requires AsyncReadStream<Stream>
asio::awaitable<void> read_clipboard_stream(Stream stream, std::shared_ptr<PendingFetches> pending);

// Parsing the header's bytes; none when they are not a valid header.
std::optional<corvane::v1::ClipboardDataHeader> decode_data_header(std::span<const std::uint8_t> bytes);

}  // namespace cv::clipboard

#include "clipboard/engine/data_stream_impl.hpp"
