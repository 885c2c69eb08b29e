#pragma once
// What a new session starts besides its own tasks, and the waiters through which clipboard
// synchronisation fetches one format of a partner's offer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace cv::engine {

enum class ClipError { Timeout, Gone, Disconnected };
std::string_view clip_error_text(ClipError e);

using ClipReply = std::expected<std::vector<std::uint8_t>, ClipError>;

// Where the answer to one clipboard request is delivered: a reply channel of capacity one.
class ClipboardWaiters {
public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ClipReply> value;
    bool sender_gone = false;
  };
  // Registers a waiter for (id, mime), replacing (and so disconnecting) an earlier one; the
  // token tells this registration apart from a later one for the same pair.
  std::pair<std::shared_ptr<Slot>, std::uint64_t> add(std::uint64_t id, const std::string& mime);
  // Removes the entry for (id, mime) only while it is still the one `token` registered.
  void remove(std::uint64_t id, const std::string& mime, std::uint64_t token);
  // Hands the reader's result to the waiter for (id, mime); false when none waits.
  bool deliver(std::uint64_t id, const std::string& mime, ClipReply reply);
  std::size_t size() const;

private:
  struct Entry {
    std::shared_ptr<Slot> slot;
    std::uint64_t token = 0;
  };
  static void drop(const std::shared_ptr<Slot>& slot);
  mutable std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, Entry> entries_;
  std::uint64_t next_token_ = 1;
};

// The partner side the clipboard synchronisation talks to.
struct PartnerLink {
  std::shared_ptr<SessionLink> session;
  std::shared_ptr<ClipboardWaiters> waiters;
};

// Asks the partner for one format of its offer and waits (blocking its thread, never the
// engine loop) for the answer until `timeout`.
ClipReply register_waiter(const PartnerLink& link, std::uint64_t offer_id, const std::string& mime,
                          std::chrono::steady_clock::duration timeout);

// The session's services, after the SessionUp handling has stored the new session. A
// logon-screen agent, or a partner on its logon screen, gets none.
void start_session_services(Engine& e);

}  // namespace cv::engine
