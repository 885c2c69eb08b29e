#include "files/engine/transfer_tables.hpp"

#include "files/case_table.hpp"
#include "files/names.hpp"

namespace cv::files {

std::string PartFileLocks::key(const std::filesystem::path& part) {
  return lower_utf8(path_to_utf8(part));
}

bool PartFileLocks::busy(const std::string& key) {
  std::lock_guard lk(mu_);
  return slots_.contains(key);
}

asio::awaitable<std::shared_ptr<void>> PartFileLocks::lock(std::string key) {
  std::shared_ptr<PermitPool> pool;
  {
    std::lock_guard lk(mu_);
    auto& slot = slots_[key];
    ++slot.users;
    pool = slot.pool;
  }
  co_await pool->acquire();
  co_return std::shared_ptr<void>(nullptr, [this, key, pool](void*) {
    pool->release();
    std::lock_guard lk(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end() && --it->second.users == 0) slots_.erase(it);
  });
}

void TransferTables::insert_receive(std::uint64_t id, ReceiveTransfer t) {
  std::optional<ReceiveTransfer> old;
  {
    std::lock_guard lk(receive_mu);
    t.generation = next_generation++;
    auto it = receive.find(id);
    if (it != receive.end()) {
      old = std::move(it->second);
      it->second = std::move(t);
    } else {
      receive.emplace(id, std::move(t));
    }
  }
  if (old) old->permits->close();
}

}  // namespace cv::files
