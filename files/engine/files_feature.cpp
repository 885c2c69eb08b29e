#include "files/engine/files_feature.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/loop_gate.hpp"
#include "base/utf8.hpp"
#include "files/case_table.hpp"
#include "files/file_stream.hpp"
#include "files/sha256.hpp"
#include "files/texts.hpp"
#include "platform/system_services.hpp"
#include "proto/frame.hpp"

namespace cv::files {

namespace pb = corvane::v1;
namespace fs = std::filesystem;
using engine::UiReply;

namespace {

constexpr std::string_view kTarget = "corvane_core::engine::transfers";
constexpr auto kStoppedWait = std::chrono::seconds(30);

// Events the stream tasks post back to the engine loop.
struct Changed final : engine::FeatureEvent {};
struct Notice final : engine::FeatureEvent {
  ui::NotificationLevel level = ui::NotificationLevel::info;
  std::string text;
};
struct WalkDone final : engine::FeatureEvent {
  std::uint64_t session_id = 0;
  std::expected<SourceSelection, std::string> selection;
  std::string target_hint;
  FilesFeature::Done done;
};

bool unicode_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool blank(std::string_view s) {
  for (const char32_t c : utf8_to_u32(s)) {
    if (!unicode_space(c)) return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

struct FilesFeature::Shared {
  std::shared_ptr<platform::FileAccess> fa;
  asio::any_io_executor pool;
  LoopGate gate;  // the engine loop; the clipboard's threads reach it only through the gate
  engine::FeatureHost::EventPoster post;
  std::shared_ptr<TransferManager> manager;
  std::shared_ptr<TransferTables> tables;
  // Set when the engine shuts down: long jobs on the pool end early instead of holding the
  // process (and a successor waiting for it) until they are done.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

namespace {

using Shared = FilesFeature::Shared;

void notify(const Shared& sh, ui::NotificationLevel level, std::string text) {
  auto n = std::make_shared<Notice>();
  n->level = level;
  n->text = std::move(text);
  sh.post(std::move(n));
}

asio::awaitable<void> request_transfer_files(std::shared_ptr<Shared> sh, std::shared_ptr<engine::SessionLink> link,
                                             std::vector<pb::FileEntry> entries, fs::path folder,
                                             std::shared_ptr<PermitPool> permits, std::uint64_t id, bool resume) {
  auto make_folder = [folder] {
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows in each file's own result
    return true;
  };
  co_await on_pool(sh->pool, std::move(make_folder));
  // Entries that write one part file (names equal, or equal but for case) are written one
  // after the other. Each is asked for only once every stream asked for before it has ended:
  // a stream waiting for the part file holds its data unread, and a few such streams would
  // take the whole connection's window from the one being written. And each is written from
  // its start: the bytes that part file holds when an entry's turn comes are another entry's,
  // or gone. A part file that a stream of another transfer holds is waited for in the same way,
  // so that transfers of one name sent one after another do not stall the connection either.
  // Each file's part-file key: none for folders and for paths that fail the rule (their streams
  // fail on their own).
  std::vector<std::optional<std::string>> keys(entries.size());
  std::map<std::string, std::size_t> writers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir()) continue;
    if (auto target = join_relative_path(folder, entries[i].rel_path())) {
      keys[i] = PartFileLocks::key(part_file_name(*target));
      ++writers[*keys[i]];
    }
  }
  std::set<std::string> asked;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!co_await permits->acquire()) co_return;  // the transfer ended meanwhile
    const bool shared = keys[i] && writers[*keys[i]] > 1;
    if (shared && !asked.insert(*keys[i]).second) {
      // Every permit back means every stream asked for has ended.
      for (std::size_t k = 1; k < kRequestPermits; ++k) {
        if (!co_await permits->acquire()) co_return;
      }
      for (std::size_t k = 1; k < kRequestPermits; ++k) permits->release();
    }
    if (keys[i] && !shared && sh->tables->part_locks.busy(*keys[i])) {
      auto turn = co_await sh->tables->part_locks.lock(*keys[i]);
      turn.reset();  // its turn: let go at once, for its stream to take
      if (permits->closed()) co_return;
    }
    std::uint64_t offset = 0;
    // A stream of another transfer may have taken the part file meanwhile: its bytes are not ours.
    if (resume && keys[i] && !shared && !sh->tables->part_locks.busy(*keys[i])) {
      auto held = [folder, entry = entries[i]] { return resume_offset(folder, entry); };
      offset = (co_await on_pool(sh->pool, std::move(held))).value_or(0);
      if (offset > 0) CV_LOG_INFO(kTarget, "resuming file", "transfer_id", id, "index", i, "offset", offset);
    }
    pb::Control c;
    auto* r = c.mutable_file_request();
    r->set_transfer_id(id);
    r->set_index(static_cast<std::uint32_t>(i));
    r->set_offset(offset);
    link->send_control(std::move(c));
  }
}

asio::awaitable<void> send_file_stream(std::shared_ptr<Shared> sh, std::shared_ptr<engine::SessionLink> link,
                                       std::uint64_t id, std::uint32_t index, std::uint64_t offset, SourceFile source,
                                       std::optional<TransferHandle> handle) {
  using namespace asio::experimental::awaitable_operators;
  std::string failure;
  auto opened = co_await link->open_uni_stream(proto::StreamKind::FileData);
  if (!opened) {
    failure = opened.error().display();
  } else {
    std::function<void(std::uint64_t)> progress = [handle](std::uint64_t n) {
      if (handle) handle->add_progress(n);
    };
    auto written = co_await write_file_stream(*opened, *sh->fa, sh->pool, id, index, offset, source, progress);
    if (written) {
      (void)opened->finish();
      asio::steady_timer limit(co_await asio::this_coro::executor, kStoppedWait);
      co_await (opened->stopped() || limit.async_wait(asio::use_awaitable));
      co_return;  // the partner's report ends the transfer
    }
    failure = written.error().display();
  }
  CV_LOG_WARN(kTarget, "sending file failed: " + failure);
  if (handle) handle->finish("failed", failure);
  sh->post(std::make_shared<Changed>());
}

asio::awaitable<void> complete_receive(std::shared_ptr<Shared> sh, std::shared_ptr<engine::SessionLink> link,
                                       std::uint64_t id, ReceiveTransfer rec) {
  rec.permits->close();
  bool update_ok = false;
  if (!rec.error && rec.update && rec.last_path) {
    // The package is checked before the transfer counts as done.
    auto hash = [p = *rec.last_path] { return sha256_file(p); };
    auto got = co_await on_pool(sh->pool, std::move(hash));
    update_ok = got && *got && std::equal((*got)->begin(), (*got)->end(), rec.update->sha256.begin(), rec.update->sha256.end());
    if (!update_ok) {
      auto drop = [p = *rec.last_path] {
        std::error_code ec;
        fs::remove(p, ec);
        return true;
      };
      co_await on_pool(sh->pool, std::move(drop));
      rec.error = std::string(text::kCorruptUpdate);
      notify(*sh, ui::NotificationLevel::error, std::string(text::kCorruptUpdate));
    }
  }
  if (!rec.error) {
    rec.handle.finish("done", std::nullopt);
    if (update_ok) {
      auto ev = std::make_shared<UpdatePackageReceived>();
      ev->path = *rec.last_path;
      ev->version = rec.update->version;
      sh->post(std::move(ev));
    } else {
      notify(*sh, ui::NotificationLevel::info, std::string(text::kReceived) + rec.name);
    }
  } else {
    rec.handle.finish("failed", rec.error);
  }
  if (rec.completion) {
    rec.completion->send(!rec.error);
  } else {
    const auto [done, total] = rec.handle.amounts();
    pb::Control c;
    auto* p = c.mutable_transfer_progress();
    p->set_transfer_id(id);
    p->set_done(done);
    p->set_total(total);
    p->set_finished(true);
    p->set_failed(rec.error.has_value());
    link->send_control(std::move(c));
  }
  sh->post(std::make_shared<Changed>());
}

asio::awaitable<void> on_file_stream(std::shared_ptr<Shared> sh, std::shared_ptr<engine::SessionLink> link,
                                     net::RecvStream stream) {
  auto preface = co_await read_preface(stream);
  if (!preface) co_return;
  const std::uint64_t id = preface->transfer_id;
  {
    std::unique_lock lk(sh->tables->fetch_mu);
    auto it = sh->tables->fetch.find({id, preface->index});
    if (it != sh->tables->fetch.end()) {
      auto tx = std::move(it->second);
      sh->tables->fetch.erase(it);
      lk.unlock();
      tx.send(std::move(stream));
      co_return;
    }
  }
  fs::path folder;
  std::optional<TransferHandle> handle;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(sh->tables->receive_mu);
    auto it = sh->tables->receive.find(id);
    if (it != sh->tables->receive.end()) {
      folder = it->second.folder;
      handle = it->second.handle;
      generation = it->second.generation;
    }
  }
  if (!handle) {
    CV_LOG_DEBUG(kTarget, "file stream for unknown transfer", "transfer_id", id);
    co_return;
  }
  std::function<void(std::uint64_t)> progress = [h = *handle](std::uint64_t n) { h.add_progress(n); };
  PartLock lock = [tables = sh->tables](const fs::path& part) { return tables->part_locks.lock(PartFileLocks::key(part)); };
  auto result = co_await receive_file_stream(stream, *sh->fa, sh->pool, folder, progress, lock);
  std::optional<ReceiveTransfer> finished;
  {
    std::lock_guard lk(sh->tables->receive_mu);
    auto it = sh->tables->receive.find(id);
    if (it == sh->tables->receive.end() || it->second.generation != generation) co_return;  // not this record's
    auto& rec = it->second;
    rec.permits->release();
    if (rec.remaining > 0) --rec.remaining;
    if (result) {
      rec.last_path = result->path;
    } else if (!rec.error) {
      rec.error = result.error().display();
    }
    if (rec.remaining == 0) {
      finished = std::move(rec);
      sh->tables->receive.erase(it);
    }
  }
  if (finished) co_await complete_receive(sh, link, id, std::move(*finished));
}

asio::awaitable<void> dispatch_file_streams(std::shared_ptr<Shared> sh, std::shared_ptr<engine::SessionLink> link,
                                            UnboundedMpsc<net::RecvStream>::Receiver rx) {
  while (auto stream = co_await rx.recv()) {
    asio::co_spawn(sh->gate.executor(), on_file_stream(sh, link, std::move(*stream)), asio::detached);
  }
}

// --- Clipboard files ---------------------------------------------------------------------
// Called from clipboard threads, which can outlive the engine: the awaited work runs on the
// engine loop through its gate, and the caller blocks until it ends.

class StreamReader final : public ClipboardFileReader {
public:
  StreamReader(LoopGate gate, std::optional<net::RecvStream> stream, std::optional<TransferHandle> handle,
               std::shared_ptr<std::atomic<std::uint64_t>> unread, std::function<void(bool)> last_done)
      : gate_(std::move(gate)), stream_(std::move(stream)), handle_(std::move(handle)), unread_(std::move(unread)),
        last_done_(std::move(last_done)) {
    if (!stream_) phase_ = Phase::Ended;
  }
  ~StreamReader() override {
    if (!stream_) return;
    // The stream is the loop's: it is dropped there, or here once the loop has gone (its
    // handle may be dropped on any thread).
    auto s = std::make_shared<net::RecvStream>(std::move(*stream_));
    gate_.post([s] {});
  }

  std::expected<std::size_t, std::string> file_stream_read(std::span<std::byte> out) override {
    for (;;) {
      if (pos_ < buf_.size()) {
        const std::size_t n = std::min(out.size(), buf_.size() - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, n);
        pos_ += n;
        return n;
      }
      if (phase_ == Phase::Ended) return 0;
      auto step = gate_.call<std::expected<bool, std::string>>([this]() { return next(); })
                      .value_or(std::unexpected(std::string(text::kDisconnected)));
      if (!step) {
        phase_ = Phase::Ended;
        end(false, step.error());
        return std::unexpected(step.error());
      }
      if (!*step) {
        phase_ = Phase::Ended;
        return 0;
      }
    }
  }

private:
  enum class Phase { Header, Blocks, Ended };
  // One piece of the stream on the loop: true with bytes buffered, false at a good end.
  asio::awaitable<std::expected<bool, std::string>> next() {
    auto& s = *stream_;
    if (phase_ == Phase::Header) {
      auto header = co_await proto::read_file_header(s);
      if (!header) {
        end(false, std::string(text::kHeaderInvalid));
        co_return std::unexpected(header.error().display());
      }
      phase_ = Phase::Blocks;
    }
    std::array<std::byte, 4> word{};
    if (auto r = co_await read_exact(s, word.data(), 4); !r) co_return std::unexpected(r.error().display());
    const std::uint32_t n = proto::get_u32_le(word.data());
    if (n > kBlockLen) co_return std::unexpected(std::string(text::kBadBlockSize));
    if (n > 0) {
      buf_.resize(n);
      pos_ = 0;
      if (auto r = co_await read_exact(s, buf_.data(), n); !r) co_return std::unexpected(r.error().display());
      hasher_.update(std::span(reinterpret_cast<const std::uint8_t*>(buf_.data()), n));
      if (handle_) handle_->add_progress(n);
      co_return true;
    }
    buf_.clear();
    pos_ = 0;
    auto trailer = co_await proto::read_file_trailer(s);
    if (!trailer) co_return std::unexpected(trailer.error().display());
    const auto d = hasher_.digest();
    if (!trailer->ok() || trailer->blake3().size() != d.size() || std::memcmp(trailer->blake3().data(), d.data(), d.size()) != 0)
      co_return std::unexpected(std::string(text::kChecksumMismatch));
    end(true, {});
    co_return false;
  }
  void end(bool ok, std::string error) {
    if (ended_) return;
    ended_ = true;
    if (!ok) {
      if (handle_) handle_->finish("failed", std::move(error));
      return;
    }
    if (unread_->fetch_sub(1) == 1) last_done_(true);
  }

  LoopGate gate_;
  std::optional<net::RecvStream> stream_;
  std::optional<TransferHandle> handle_;
  std::shared_ptr<std::atomic<std::uint64_t>> unread_;
  std::function<void(bool)> last_done_;
  Phase phase_ = Phase::Header;
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0;
  Blake3 hasher_;
  bool ended_ = false;
};

}  // namespace

class EngineClipboardSource final : public ClipboardFileSource, public std::enable_shared_from_this<EngineClipboardSource> {
public:
  EngineClipboardSource(std::shared_ptr<Shared> sh, std::shared_ptr<engine::SessionLink> link, std::uint64_t id,
                        std::vector<pb::FileEntry> entries)
      : sh_(std::move(sh)), link_(std::move(link)), id_(id), entries_(std::move(entries)) {
    name_ = transfer_display_name(entries_);
    for (const auto& e : entries_) {
      total_ += e.size();
      if (!e.is_dir()) ++files_;
    }
    unread_ = std::make_shared<std::atomic<std::uint64_t>>(files_);
  }
  // Released by the clipboard (or the session ended): an entry that was opened is finished,
  // done only when every file was read to its good end.
  ~EngineClipboardSource() override { finish_entry(std::string(text::kInterrupted)); }
  void finish_entry(std::string error) {
    std::lock_guard lk(mu_);
    if (!handle_) return;
    if (unread_->load() == 0) {
      handle_->finish("done", std::nullopt);
    } else {
      handle_->finish("failed", std::move(error));
    }
    sh_->post(std::make_shared<Changed>());
  }

  std::expected<std::unique_ptr<ClipboardFileReader>, std::string> fetch_clipboard_file(std::uint32_t index) override {
    using namespace asio::experimental::awaitable_operators;
    if (index >= entries_.size()) return std::unexpected(std::string(text::kUnknownFileIndex));
    if (entries_[index].is_dir()) {
      return std::make_unique<StreamReader>(sh_->gate, std::nullopt, std::nullopt, unread_, [](bool) {});
    }
    auto [tx, rx] = OneShot<net::RecvStream>::create();
    {
      std::lock_guard lk(sh_->tables->fetch_mu);
      sh_->tables->fetch.insert_or_assign({id_, index}, std::move(tx));  // an older waiter ends
    }
    pb::Control c;
    c.mutable_file_request()->set_transfer_id(id_);
    c.mutable_file_request()->set_index(index);
    if (!sh_->gate.post([link = link_, c = std::move(c)]() mutable { link->send_control(std::move(c)); }))
      return std::unexpected(std::string(text::kDisconnected));
    auto shared_rx = std::make_shared<OneShot<net::RecvStream>::Receiver>(std::move(rx));
    using Got = std::variant<std::optional<net::RecvStream>, std::monostate>;
    auto got = sh_->gate.call<Got>([shared_rx]() -> asio::awaitable<Got> {
      asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(30));
      auto r = co_await (shared_rx->recv() || limit.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return Got(std::move(std::get<0>(r)));
      co_return Got(std::monostate{});
    }).value_or(Got(std::nullopt));
    if (got.index() == 1) return std::unexpected(std::string(text::kFetchTimeout));
    auto& stream = std::get<0>(got);
    if (!stream) return std::unexpected(std::string(text::kDisconnected));
    std::optional<TransferHandle> handle;
    {
      std::lock_guard lk(mu_);
      if (!handle_) handle_ = sh_->manager->add(id_, "receive", name_, files_, total_, std::nullopt);
      handle = handle_;
    }
    std::weak_ptr<EngineClipboardSource> weak = weak_from_this();
    return std::make_unique<StreamReader>(sh_->gate, std::move(*stream), handle, unread_, [weak](bool) {
      if (auto self = weak.lock()) self->finish_entry({});
    });
  }

private:
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<engine::SessionLink> link_;
  std::uint64_t id_;
  std::vector<pb::FileEntry> entries_;
  std::string name_;
  std::uint64_t total_ = 0;
  std::uint32_t files_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> unread_;
  std::mutex mu_;
  std::optional<TransferHandle> handle_;
};

namespace {

class EngineClipboardService final : public ClipboardFileService {
public:
  EngineClipboardService(std::shared_ptr<Shared> sh, std::shared_ptr<engine::SessionLink> link, fs::path incoming,
                         std::shared_ptr<std::vector<std::weak_ptr<EngineClipboardSource>>> sources,
                         std::shared_ptr<std::mutex> sources_mu)
      : sh_(std::move(sh)), link_(std::move(link)), incoming_(std::move(incoming)), sources_(std::move(sources)),
        sources_mu_(std::move(sources_mu)) {}

  std::shared_ptr<ClipboardFileSource> make_clipboard_file_source(std::uint64_t id, std::vector<pb::FileEntry> entries) override {
    auto source = std::make_shared<EngineClipboardSource>(sh_, link_, id, std::move(entries));
    std::lock_guard lk(*sources_mu_);
    std::erase_if(*sources_, [](const auto& w) { return w.expired(); });
    sources_->push_back(source);
    return source;
  }

  std::optional<std::vector<fs::path>> download_clipboard_files(std::uint64_t id, std::vector<pb::FileEntry> entries) override {
    using namespace asio::experimental::awaitable_operators;
    const fs::path folder = incoming_ / std::to_string(id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    std::uint64_t total = 0;
    std::uint32_t files = 0;
    for (const auto& e : entries) {
      total += e.size();
      if (!e.is_dir()) ++files;
    }
    const std::string name = transfer_display_name(entries);
    auto handle = sh_->manager->add(id, "receive", name, files, total, path_to_utf8(folder));
    auto [tx, rx] = OneShot<bool>::create();
    auto permits = std::make_shared<PermitPool>(kRequestPermits);
    sh_->tables->insert_receive(id, ReceiveTransfer{std::move(tx), folder, name, std::nullopt, std::nullopt, std::nullopt,
                                                    handle, permits, entries.size(), 0});
    auto shared_rx = std::make_shared<OneShot<bool>::Receiver>(std::move(rx));
    const auto ok = sh_->gate.call<bool>([sh = sh_, link = link_, entries, folder, permits, id, shared_rx]() -> asio::awaitable<bool> {
      asio::co_spawn(sh->gate.executor(), request_transfer_files(sh, link, entries, folder, permits, id, false), asio::detached);
      sh->post(std::make_shared<Changed>());
      asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::hours(6));
      auto r = co_await (shared_rx->recv() || limit.async_wait(asio::use_awaitable));
      co_return r.index() == 0 && std::get<0>(r).value_or(false);
    });
    if (!ok) handle.finish("failed", std::string(text::kDisconnected));  // the engine has ended
    if (!ok.value_or(false)) return std::nullopt;
    std::vector<std::string> tops;
    for (const auto& e : entries) tops.push_back(e.rel_path().substr(0, e.rel_path().find('/')));
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    std::erase(tops, std::string());
    std::vector<fs::path> out;
    for (const auto& t : tops) out.push_back(folder / path_from_utf8(t));
    return out;
  }

private:
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<engine::SessionLink> link_;
  fs::path incoming_;
  std::shared_ptr<std::vector<std::weak_ptr<EngineClipboardSource>>> sources_;
  std::shared_ptr<std::mutex> sources_mu_;
};

}  // namespace

std::optional<UpdateHint> update_hint_for(std::string_view target_hint, const pb::SendFiles& offer,
                                          const std::optional<AcceptedUpdate>& accepted) {
  constexpr std::string_view kPrefix = "update:";
  if (!accepted || !target_hint.starts_with(kPrefix)) return std::nullopt;
  // Only a single plain file can be an installer.
  if (offer.files_size() != 1 || offer.files(0).is_dir() || offer.files(0).rel_path().find('/') != std::string::npos)
    return std::nullopt;
  const auto rest = target_hint.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto version = rest.substr(0, colon);
  auto sha = hex_bytes(rest.substr(colon + 1));
  if (!sha || version != accepted->version || *sha != accepted->sha256) return std::nullopt;
  return UpdateHint{std::string(version), std::move(*sha)};
}

fs::path incoming_folder(const config::Config& config, const EnvLookup& env) {
  const std::string& dir = config.files.target_dir;
  if (blank(dir)) return receive_folder(env);
  fs::path p = path_from_utf8(dir);
  if (p.is_relative()) {
    // A relative folder would depend on where the agent happened to start.
    CV_LOG_WARN(kTarget, "files.target_dir is not an absolute path; the default receive folder is used", "target_dir", dir);
    return receive_folder(env);
  }
  return p;
}

void FilesFeature::capabilities(const Host& h, std::vector<std::string>& out) const {
  if (!h.logon_mode() && h.platform().files) out.emplace_back("files");
}

namespace {
// What the user must know of a history the start could not read whole.
std::string history_warning(const HistoryLoadNote& n) {
  const std::string kept = n.kept_as ? path_to_utf8(n.kept_as->filename()) : std::string();
  if (n.unreadable) {
    const std::string where =
        n.kept_as ? fmt::format("wurde als {} beiseitegelegt", kept)
                  : fmt::format("konnte nicht beiseitegelegt werden ({}); er bleibt unverändert, bis die nächste "
                                "Übertragung ihn beiseitelegt und ersetzt",
                                n.not_kept.value_or("?"));
    return fmt::format("Der Übertragungsverlauf (transfers.json) war nicht lesbar ({}) und {}. Der Verlauf beginnt leer.",
                       n.reason, where);
  }
  const std::string left_out =
      n.left_out == 1 ? std::string("1 nicht lesbarer Eintrag") : fmt::format("{} nicht lesbare Einträge", n.left_out);
  const std::string taken = n.kept == 1 ? std::string("1 Eintrag") : fmt::format("{} Einträge", n.kept);
  const std::string then =
      n.kept_as ? fmt::format("Die ursprüngliche Datei ist als {} aufbewahrt.", kept)
                : fmt::format("Der bereinigte Verlauf konnte nicht gespeichert werden ({}): transfers.json bleibt "
                              "unverändert und wird beim nächsten Start erneut gelesen.",
                              n.not_kept.value_or("?"));
  return fmt::format("Der Übertragungsverlauf (transfers.json) wurde bereinigt: {} ausgelassen ({}), {} übernommen. {}",
                     left_out, n.reason, taken, then);
}
}  // namespace

void FilesFeature::start(Host& h) {
  if (!env_) env_ = config::process_env();
  const fs::path data = h.data_dir();
  std::optional<HistoryLoadNote> note;
  manager_ = TransferManager::load(data.empty() ? std::nullopt : std::optional<fs::path>(data), h.clock(), &note);
  if (note) h.add_warning(note->unreadable ? text::kWarningHistoryReset : text::kWarningHistoryPartly, history_warning(*note));
  if (auto pool = h.blocking()) {
    // A pasted file's source can finish its entry after the engine has ended: it saves there.
    manager_->write_through([pool = LoopGate(pool)](std::function<void()> job) {
      if (!pool.post(job)) job();
    });
  }
  tables_ = std::make_shared<TransferTables>();
  shared_ = std::make_shared<Shared>(
      Shared{h.platform().files, h.blocking(), LoopGate(h.executor()), h.event_poster(), manager_, tables_});
}

void FilesFeature::session_started(Host& h) {
  session_id_ = h.session_id();
  // The logon screen runs no receiver: nothing of file transfer starts there.
  if (h.logon_mode() || !shared_->fa) return;
  auto link = h.shared_session_link();
  if (!link) return;
  auto [tx, rx] = UnboundedMpsc<net::RecvStream>::create();
  link->register_stream_consumer(proto::StreamKind::FileData, tx);
  asio::co_spawn(h.executor(), dispatch_file_streams(shared_, link, std::move(rx)), asio::detached);
  if (clipboard_sink_) {
    clipboard_sink_(std::make_shared<EngineClipboardService>(shared_, link, h.data_dir() / "Incoming",
                                                             clipboard_sources_, clipboard_sources_mu_));
  }
}

void FilesFeature::shutdown(Host&, engine::ShutdownStep) {
  if (shared_) shared_->stopping->store(true, std::memory_order_relaxed);
}

void FilesFeature::session_ended(Host& h, std::string_view) {
  if (auto* link = h.session_link()) link->register_stream_consumer(proto::StreamKind::FileData, std::nullopt);
  if (clipboard_sink_) clipboard_sink_(nullptr);
  clean_up(h);
  // Pasted partner files of this session can no longer be read.
  std::vector<std::shared_ptr<EngineClipboardSource>> live;
  {
    std::lock_guard lk(*clipboard_sources_mu_);
    for (auto& w : *clipboard_sources_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    clipboard_sources_->clear();
  }
  for (auto& s : live) s->finish_entry(std::string(text::kDisconnected));
}

void FilesFeature::clean_up(Host& h) {
  std::map<std::uint64_t, ReceiveTransfer> receive;
  {
    std::lock_guard lk(tables_->receive_mu);
    receive.swap(tables_->receive);
  }
  for (auto& [id, rec] : receive) {
    rec.permits->close();
    rec.handle.finish("failed", std::string(text::kDisconnected));
    if (rec.completion) rec.completion->send(false);
  }
  std::map<std::uint64_t, OutgoingTransfer> outgoing;
  {
    std::lock_guard lk(tables_->outgoing_mu);
    outgoing.swap(tables_->outgoing);
  }
  for (auto& [id, t] : outgoing) t.handle.finish("failed", std::string(text::kDisconnected));
  decltype(tables_->fetch) fetch;
  {
    std::lock_guard lk(tables_->fetch_mu);
    fetch.swap(tables_->fetch);
  }
  fetch.clear();  // every waiting fetch sees its hand-over closed
  h.mark_dirty();
}

bool FilesFeature::control(Host& h, const pb::Control& msg) {
  switch (msg.msg_case()) {
    case pb::Control::kSendFiles: on_send_files(h, msg.send_files()); return true;
    case pb::Control::kFileRequest: on_file_request(h, msg.file_request()); return true;
    case pb::Control::kTransferProgress: on_transfer_progress(h, msg.transfer_progress()); return true;
    default: return false;
  }
}

void FilesFeature::on_send_files(Host& h, const pb::SendFiles& msg) {
  if (h.logon_mode() || !shared_->fa) {
    CV_LOG_WARN(kTarget, "SendFiles dropped: no file transfer runs here", "transfer_id", msg.transfer_id());
    return;
  }
  if (!h.has_session()) return;
  auto link = h.shared_session_link();
  if (!link) return;
  // Nothing would ever arrive to end it: the entry would show "running" until the session ends.
  if (msg.files().empty()) {
    CV_LOG_WARN(kTarget, "SendFiles without files rejected", "transfer_id", msg.transfer_id());
    return;
  }
  for (const auto& e : msg.files()) {
    if (!check_relative_path(e.rel_path())) {
      CV_LOG_WARN(kTarget, "SendFiles with unsafe paths rejected");
      return;
    }
  }
  auto hint = update_hint_for(msg.target_hint(), msg, accepted_update_ ? accepted_update_() : std::nullopt);
  const fs::path folder = hint ? h.data_dir() / "Updates" : incoming_folder(h.config(), env_);
  std::vector<pb::FileEntry> entries(msg.files().begin(), msg.files().end());
  std::uint64_t total = 0;
  std::uint32_t files = 0;
  for (const auto& e : entries) {
    total += e.size();
    if (!e.is_dir()) ++files;
  }
  const std::string name = transfer_display_name(entries);
  auto handle = manager_->add(msg.transfer_id(), "receive", name, files, total, path_to_utf8(folder));
  auto permits = std::make_shared<PermitPool>(kRequestPermits);
  tables_->insert_receive(msg.transfer_id(), ReceiveTransfer{std::nullopt, folder, name, std::nullopt, hint, std::nullopt,
                                                             handle, permits, entries.size(), 0});
  asio::co_spawn(h.executor(),
                 request_transfer_files(shared_, link, std::move(entries), folder, permits, msg.transfer_id(), true),
                 asio::detached);
  h.mark_dirty();
}

void FilesFeature::on_file_request(Host& h, const pb::FileRequest& msg) {
  if (!h.has_session() || !shared_->fa) return;
  auto link = h.shared_session_link();
  std::optional<SourceFile> source;
  std::optional<TransferHandle> handle;
  bool known = false;
  {
    std::lock_guard lk(tables_->outgoing_mu);
    auto it = tables_->outgoing.find(msg.transfer_id());
    if (it != tables_->outgoing.end()) {
      known = true;
      if (msg.index() < it->second.files.size()) {
        source = it->second.files[msg.index()];
        handle = it->second.handle;
      }
    }
    if (!known && clipboard_offer_files_) {
      if (auto offered = clipboard_offer_files_(msg.transfer_id()); offered && msg.index() < offered->size())
        source = (*offered)[msg.index()];
    }
  }
  if (!source) {
    CV_LOG_WARN(kTarget, "file request for unknown transfer", "id", msg.transfer_id(), "idx", msg.index());
    return;
  }
  asio::co_spawn(h.executor(),
                 send_file_stream(shared_, link, msg.transfer_id(), msg.index(), msg.offset(), std::move(*source), handle),
                 asio::detached);
}

void FilesFeature::on_transfer_progress(Host& h, const pb::TransferProgress& msg) {
  if (!msg.finished() && !msg.failed()) return;
  std::optional<OutgoingTransfer> t;
  {
    std::lock_guard lk(tables_->outgoing_mu);
    auto it = tables_->outgoing.find(msg.transfer_id());
    if (it == tables_->outgoing.end()) return;
    if (msg.failed()) {
      it->second.handle.finish("failed", std::string(text::kReceiverFailed));
    } else {
      it->second.handle.finish("done", std::nullopt);
    }
    t = std::move(it->second);
    tables_->outgoing.erase(it);
  }
  h.mark_dirty();
}

namespace {

// A request may name any number of paths of any length: the log line names the first few, each
// cut, so that one request cannot fill the log (and the diagnostics bundle made from it).
constexpr std::size_t kLoggedPaths = 8;
constexpr std::size_t kLoggedPathBytes = 260;
// Notes of one collection logged one by one; the rest are counted.
constexpr std::size_t kLoggedNotes = 20;

std::string logged_paths(const std::vector<std::string>& paths) {
  nlohmann::json shown = nlohmann::json::array();
  for (std::size_t i = 0; i < paths.size() && i < kLoggedPaths; ++i) {
    const auto head = utf8_head(paths[i], kLoggedPathBytes);
    shown.push_back(head.size() < paths[i].size() ? std::string(head) + "…" : paths[i]);
  }
  std::string out = shown.dump();
  if (paths.size() > kLoggedPaths) out += fmt::format(" and {} more", paths.size() - kLoggedPaths);
  return out;
}

void log_notes(const std::vector<std::string>& notes) {
  for (std::size_t i = 0; i < notes.size() && i < kLoggedNotes; ++i) {
    CV_LOG_WARN(kTarget, std::string(utf8_head(notes[i], 2 * kLoggedPathBytes)));
  }
  if (notes.size() > kLoggedNotes) CV_LOG_WARN(kTarget, "further notes not logged", "count", notes.size() - kLoggedNotes);
}

}  // namespace

void FilesFeature::start_send_files(Host& h, std::vector<std::string> paths, std::string target_hint, Done done) {
  if (!h.has_session()) return done(std::unexpected(std::string(text::kNotConnected)));
  if (!shared_->fa) return done(std::unexpected(std::string(engine::kRequestNotSupported)));
  // The walk reads the file system: it runs on the pool, and the answer waits for it.
  asio::post(shared_->pool, [sh = shared_, sid = h.session_id(), paths = std::move(paths),
                             hint = std::move(target_hint), done = std::move(done)]() mutable {
    std::vector<fs::path> selected;
    for (const auto& p : paths) selected.push_back(path_from_utf8(p));
    auto ev = std::make_shared<WalkDone>();
    ev->session_id = sid;
    ev->selection = collect_source_files(*sh->fa, selected, sh->stopping.get());
    ev->target_hint = std::move(hint);
    ev->done = std::move(done);
    sh->post(std::move(ev));
  });
}

bool FilesFeature::event(Host& h, engine::FeatureEvent& event) {
  if (dynamic_cast<Changed*>(&event)) {
    h.mark_dirty();
    return true;
  }
  if (auto* n = dynamic_cast<Notice*>(&event)) {
    h.push_ui_event(ui::ev::Notification{n->level, n->text});
    h.mark_dirty();
    return true;
  }
  auto* w = dynamic_cast<WalkDone*>(&event);
  if (!w) return false;
  auto& done = w->done;
  if (!h.has_session() || h.session_id() != w->session_id) {
    done(std::unexpected(std::string(text::kNotConnected)));
    return true;
  }
  if (!w->selection) {
    done(std::unexpected(std::string(text::kFilesUnreadable) + w->selection.error()));
    return true;
  }
  auto& sel = *w->selection;
  if (sel.files.empty()) {
    // What was selected but cannot be sent (a pipe, a socket, a device) says why.
    if (sel.notes.empty()) {
      done(std::unexpected(std::string(text::kNoFiles)));
    } else if (sel.notes.size() == 1) {
      done(std::unexpected(sel.notes.front()));
    } else {
      done(std::unexpected(fmt::format("{}{}{}{}", sel.notes.front(), text::kAnd, sel.notes.size() - 1, text::kMore)));
    }
    log_notes(sel.notes);
    return true;
  }
  log_notes(sel.notes);
  pb::Control c;
  auto* offer = c.mutable_send_files();
  const std::uint64_t id = manager_->next_transfer_id();
  offer->set_transfer_id(id);
  offer->set_target_hint(w->target_hint);
  std::uint64_t total = 0;
  std::uint32_t files = 0;
  std::vector<pb::FileEntry> entries;
  for (const auto& f : sel.files) {
    *offer->add_files() = f.entry;
    entries.push_back(f.entry);
    total += f.entry.size();
    if (!f.entry.is_dir()) ++files;
  }
  // An announcement the partner's reader would refuse must not leave a transfer behind.
  if (c.ByteSizeLong() > proto::MAX_FRAME_LEN) {
    done(std::unexpected(std::string(text::kOfferTooLarge)));
    return true;
  }
  auto handle = manager_->add(id, "send", transfer_display_name(entries), files, total, std::nullopt);
  {
    std::lock_guard lk(tables_->outgoing_mu);
    tables_->outgoing.insert_or_assign(id, OutgoingTransfer{std::move(sel.files), handle});
  }
  h.send_control(std::move(c));
  h.mark_dirty();
  done(nlohmann::json{{"transfer_id", id}});
  return true;
}

fs::path FilesFeature::folder_for_ui(const Host& h) const { return incoming_folder(h.config(), env_); }

std::optional<UiReply> FilesFeature::ui_request(Host& h, const ui::UiRequest& request) {
  using namespace ui::req;
  auto later = [&h]() -> Done {
    auto tx = h.take_ui_reply();
    if (!tx) return [](UiReply) {};
    auto shared_tx = std::make_shared<OneShot<UiReply>::Sender>(std::move(*tx));
    return [shared_tx](UiReply r) { shared_tx->send(std::move(r)); };
  };
  if (const auto* send = std::get_if<SendFiles>(&request)) {
    if (std::ranges::any_of(send->paths, [](const std::string& p) { return has_control_char(p); }))
      return UiReply(std::unexpected(std::string(text::kPathControlChar)));
    CV_LOG_INFO("corvane_core::engine::ui", "ui request", "type", "send_files", "paths", logged_paths(send->paths), "count",
                send->paths.size());
    start_send_files(h, send->paths, "", later());
    return UiReply(ui::ok_value());  // not sent: the reply was taken
  }
  auto show = [&](fs::path folder, bool create) {
    auto services = h.platform().system_services;
    auto done = later();
    asio::post(h.blocking(), [folder = std::move(folder), create, services, done] {
      std::error_code ec;
      if (create) fs::create_directories(folder, ec);
      if (services) (void)services->open_in_explorer(path_to_utf8(folder));
      done(ui::ok_value());
    });
    return UiReply(ui::ok_value());
  };
  if (std::holds_alternative<OpenIncomingFolder>(request)) return show(folder_for_ui(h), true);
  if (const auto* r = std::get_if<ShowTransferInFolder>(&request)) {
    for (const auto& t : manager_->snapshot()) {
      if (t.id != r->transfer_id) continue;
      if (!t.path) return UiReply(ui::ok_value());
      return show(path_from_utf8(*t.path), false);
    }
    return UiReply(std::unexpected(std::string(text::kUnknownTransfer)));
  }
  if (std::holds_alternative<ClearTransferHistory>(request)) {
    manager_->clear_finished();
    h.mark_dirty();
    return UiReply(ui::ok_value());
  }
  return std::nullopt;
}

void FilesFeature::snapshot(const Host&, ui::AppState& s) const {
  s.transfers.clear();
  for (const auto& t : manager_->snapshot()) {
    s.transfers.push_back(ui::TransferDto{t.id, t.direction, t.name, t.files, t.total_bytes, t.done_bytes, t.status, t.path,
                                          t.started_unix_ms});
  }
}

bool FilesFeature::busy(const Host&) const { return manager_ && manager_->any_running(); }

}  // namespace cv::files
