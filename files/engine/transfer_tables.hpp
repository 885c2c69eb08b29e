#pragma once
// The running transfers, shared by the engine loop, the stream tasks and the clipboard
// threads: incoming transfers, outgoing transfers and waiting clipboard fetches, each table
// under its own mutex held only for one insert, lookup, update or removal. Where several are
// held the order is receive, outgoing, fetch, each before the history's lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "files/engine/permit_pool.hpp"
#include "files/history.hpp"
#include "files/source.hpp"
#include "net/connection.hpp"

namespace cv::files {

inline constexpr std::size_t kRequestPermits = 4;

struct UpdateHint {
  std::string version;
  std::vector<std::uint8_t> sha256;
  bool operator==(const UpdateHint&) const = default;
};

struct ReceiveTransfer {
  std::optional<OneShot<bool>::Sender> completion;  // clipboard downloads only
  std::filesystem::path folder;
  std::string name;
  std::optional<std::string> error;  // the first failure's text
  std::optional<UpdateHint> update;
  std::optional<std::filesystem::path> last_path;
  TransferHandle handle;
  std::shared_ptr<PermitPool> permits;
  std::uint64_t remaining = 0;
  // Tells this record from a later one under the same id: an older record's streams must not
  // count against it.
  std::uint64_t generation = 0;
};

struct OutgoingTransfer {
  std::vector<SourceFile> files;
  TransferHandle handle;
};

// Serialises the streams that would write one part file (names equal, or equal but for
// case): the second waits until the first has ended.
class PartFileLocks {
public:
  // The name under which one part file is locked.
  static std::string key(const std::filesystem::path& part);
  // Held while the returned guard lives.
  asio::awaitable<std::shared_ptr<void>> lock(std::string key);
  // A stream holds the part file or waits for it.
  bool busy(const std::string& key);

private:
  struct Slot {
    std::shared_ptr<PermitPool> pool = std::make_shared<PermitPool>(1);
    std::size_t users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

struct TransferTables {
  std::mutex receive_mu;
  std::map<std::uint64_t, ReceiveTransfer> receive;
  std::mutex outgoing_mu;
  std::map<std::uint64_t, OutgoingTransfer> outgoing;
  std::mutex fetch_mu;
  std::map<std::pair<std::uint64_t, std::uint32_t>, OneShot<net::RecvStream>::Sender> fetch;
  PartFileLocks part_locks;
  std::atomic<std::uint64_t> next_generation{1};

  // Puts `t` under `id`; a record it replaces has its permits closed and is dropped.
  void insert_receive(std::uint64_t id, ReceiveTransfer t);
};

}  // namespace cv::files
