#include "platform-sim/sim_clipboard.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/blake3.hpp"

namespace cv::platform::sim {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kExclude = "ExcludeClipboardContentFromMonitorProcessing";
constexpr std::string_view kHistory = "CanIncludeInClipboardHistory";
constexpr std::string_view kCloud = "CanUploadToCloudClipboard";

bool supported(std::string_view m) {
  return m == "text/plain" || m == "text/html" || m == "text/rtf" || m == "image/png" || m == "text/uri-list";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const ClipBytes* find(const std::vector<std::pair<std::string, ClipBytes>>& data, std::string_view name, bool any_case = false) {
  for (const auto& [m, b] : data) {
    if (any_case ? iequals(m, name) : m == name) return &b;
  }
  return nullptr;
}

// A marker format whose value is missing, short or zero opts the content out.
bool opts_out(const ClipBytes* v) { return !v || v->size() < 4 || ((*v)[0] | (*v)[1] | (*v)[2] | (*v)[3]) == 0; }

bool is_sensitive(const std::vector<std::pair<std::string, ClipBytes>>& data) {
  bool has_history = false, has_cloud = false;
  const ClipBytes *history = nullptr, *cloud = nullptr;
  for (const auto& [m, b] : data) {
    if (iequals(m, kExclude)) return true;
    if (iequals(m, kHistory)) has_history = true, history = &b;
    if (iequals(m, kCloud)) has_cloud = true, cloud = &b;
  }
  if (has_history && opts_out(history)) return true;
  return has_cloud && opts_out(cloud);
}

std::uint64_t next_owner() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

class SimWaker final : public ClipboardWaker {
public:
  std::expected<void, PlatformError> wake() override {
    {
      std::lock_guard lk(mu_);
      flag_ = true;
    }
    cv_.notify_one();
    return {};
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return flag_; });
    flag_ = false;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = false;
};

std::string b3(const ClipBytes& b) { return to_hex(blake3(b)); }

struct Thread {
  std::shared_ptr<SimClipboard> store;
  std::uint64_t owner;
  std::uint32_t own_seq = 0;
  ClipboardEvents::Sender events;

  std::expected<void, PlatformError> own(SimClipboard::Content c, const std::string& what) {
    c.owner = owner;
    own_seq = store->write(std::move(c));
    store->record("write " + what);
    return {};
  }

  void run(ClipboardCommand& cmd) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, clipcmd::Read>) {
            const auto content = store->content();
            if (const auto* b = find(content.data, c.mime); b && supported(c.mime)) {
              c.reply.send(std::optional<ClipBytes>(*b));
            } else if (auto it = content.rendered.find(c.mime); it != content.rendered.end()) {
              c.reply.send(std::optional<ClipBytes>(it->second));
            } else {
              c.reply.send(std::optional<ClipBytes>());
            }
          } else if constexpr (std::is_same_v<T, clipcmd::WriteText>) {
            SimClipboard::Content content;
            ClipBytes bytes(c.text.begin(), c.text.end());
            const auto what = fmt::format("text size={} b3={}", bytes.size(), b3(bytes));
            content.data.emplace_back("text/plain", std::move(bytes));
            c.reply.send(own(std::move(content), what));
          } else if constexpr (std::is_same_v<T, clipcmd::Offer>) {
            SimClipboard::Content content;
            std::string mimes;
            for (const auto& f : c.formats) {
              if (f.mime == "text/uri-list" || !supported(f.mime)) continue;
              if (std::any_of(content.delayed.begin(), content.delayed.end(), [&](const auto& d) { return d.mime == f.mime; })) continue;
              content.delayed.push_back(f);
              mimes += (mimes.empty() ? "" : ",") + f.mime;
            }
            if (content.delayed.empty()) {
              c.reply.send(std::unexpected(PlatformError::other("clipboard offer contains no supported format")));
              return;
            }
            content.source = std::move(c.source);
            c.reply.send(own(std::move(content), "offer " + mimes));
          } else if constexpr (std::is_same_v<T, clipcmd::OfferVirtualFiles>) {
            if (c.files.empty()) {
              c.reply.send(std::unexpected(PlatformError::other("no files to offer")));
              return;
            }
            SimClipboard::Content content;
            const auto n = c.files.size();
            content.virtual_files = std::move(c.files);
            content.file_source = std::move(c.source);
            c.reply.send(own(std::move(content), fmt::format("files {}", n)));
          } else if constexpr (std::is_same_v<T, clipcmd::SetFileList>) {
            if (c.paths.empty()) {
              c.reply.send(std::unexpected(PlatformError::other("no files to offer")));
              return;
            }
            SimClipboard::Content content;
            const auto n = c.paths.size();
            content.file_list = std::move(c.paths);
            c.reply.send(own(std::move(content), fmt::format("filelist {}", n)));
          }
        },
        cmd);
  }

  // Another program's content as the event it makes; none for our own writes (they carry our
  // origin marker) and for content without a supported format.
  std::optional<ClipboardEvent> foreign_content() const {
    const auto c = store->content();
    if (c.owner != 0) return std::nullopt;
    ClipboardEvent ev;
    ev.sensitive = is_sensitive(c.data);
    for (const auto& [m, b] : c.data) {
      if (!supported(m) || m == "text/uri-list") continue;
      ClipFormat f{m, 0};
      if (m == "text/plain" && !ev.sensitive) {
        f.size = b.size();
        if (b.size() <= kUnreadText && b.size() < kInlineEventText) ev.text = std::string(b.begin(), b.end());
      }
      ev.formats.push_back(f);
    }
    if (!c.file_list.empty()) {
      ev.formats.push_back({"text/uri-list", 0});
      if (!ev.sensitive) ev.files = c.file_list;
    }
    if (ev.formats.empty()) return std::nullopt;
    return ev;
  }

  // A change made by another program becomes an event.
  void changed() {
    auto found = foreign_content();
    if (!found) return;
    ClipboardEvent ev = std::move(*found);
    std::string list;
    for (const auto& f : ev.formats) list += fmt::format("{}{}:{}", list.empty() ? "" : ",", f.mime, f.size);
    store->record(fmt::format("event formats={} text={} files={} sensitive={}", list, ev.text ? std::to_string(ev.text->size()) : "none",
                              ev.files.size(), ev.sensitive ? 1 : 0));
    events.send(std::move(ev));
  }

  void body(ClipboardThreadStart start) {
    events = std::move(start.events);
    auto waker = std::make_shared<SimWaker>();
    store->set_watcher([w = std::weak_ptr<SimWaker>(waker)] {
      if (auto s = w.lock()) (void)s->wake();
    });
    std::uint32_t last_seen = store->sequence();
    if (start.found_foreign && foreign_content()) start.found_foreign->store(true);
    start.setup.send(std::shared_ptr<ClipboardWaker>(waker));
    for (;;) {
      waker->wait();
      while (auto cmd = start.commands->try_pop()) {
        if (std::holds_alternative<clipcmd::Quit>(*cmd)) {
          store->set_watcher(nullptr);
          store->clear_if_owner(owner);  // delayed formats nobody could render any more
          return;
        }
        run(*cmd);
      }
      const auto seq = store->sequence();
      if (seq != last_seen) {
        last_seen = seq;
        if (seq != own_seq) changed();
      }
    }
  }
};

}  // namespace

SimClipboard::SimClipboard(std::filesystem::path record) : record_(std::move(record)) {}

void SimClipboard::set_record(std::filesystem::path record) {
  std::lock_guard lk(record_mu_);
  record_ = std::move(record);
}

void SimClipboard::record(const std::string& line) {
  std::lock_guard lk(record_mu_);
  if (record_.empty()) return;
  std::ofstream(record_, std::ios::app) << line << '\n';
}

std::uint32_t SimClipboard::sequence() const {
  std::lock_guard lk(mu_);
  return seq_;
}

SimClipboard::Content SimClipboard::content() const {
  std::lock_guard lk(mu_);
  return content_;
}

std::uint32_t SimClipboard::replace(Content c) {
  std::function<void()> w;
  std::uint32_t seq;
  {
    std::lock_guard lk(mu_);
    content_ = std::move(c);
    seq = ++seq_;
    w = watcher_;
  }
  if (w) w();
  return seq;
}

std::uint32_t SimClipboard::write(Content c) { return replace(std::move(c)); }

void SimClipboard::clear_if_owner(std::uint64_t owner) {
  {
    std::lock_guard lk(mu_);
    if (content_.owner != owner || (!content_.source && !content_.file_source)) return;
  }
  replace(Content{});
  record("clear");
}

void SimClipboard::set_watcher(std::function<void()> w) {
  std::lock_guard lk(mu_);
  watcher_ = std::move(w);
}

void SimClipboard::copy(std::vector<std::pair<std::string, ClipBytes>> formats, bool sensitive) {
  Content c;
  c.data = std::move(formats);
  if (sensitive) c.data.emplace_back(std::string(kExclude), ClipBytes{});
  replace(std::move(c));
}

void SimClipboard::copy_files(std::vector<std::string> paths) {
  Content c;
  c.file_list = std::move(paths);
  replace(std::move(c));
}

std::expected<ClipBytes, std::string> SimClipboard::paste(const std::string& mime) {
  const auto c = content();
  if (const auto* b = find(c.data, mime)) return *b;
  if (auto it = c.rendered.find(mime); it != c.rendered.end()) return it->second;
  const bool announced = std::any_of(c.delayed.begin(), c.delayed.end(), [&](const auto& f) { return f.mime == mime; });
  if (!announced || !c.source) return std::unexpected("nothing to paste as " + mime);

  // Rendered on a fetch thread; the paste waits while the source makes progress.
  auto fetched = fetch_while_active(c.source, mime, render_idle_limit, 200ms);
  if (!fetched) return std::unexpected(fetched.error().display());
  ClipBytes bytes = std::move(*fetched);
  {
    std::lock_guard g(mu_);
    if (content_.source == c.source) content_.rendered[mime] = bytes;  // one transfer per format
  }
  return bytes;
}

std::expected<std::size_t, std::string> SimClipboard::paste_files(const std::filesystem::path& folder, std::chrono::milliseconds pace) {
  namespace fs = std::filesystem;
  const auto c = content();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!c.file_list.empty()) {
    for (const auto& p : c.file_list) {
      fs::copy(p, folder / fs::path(p).filename(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(fmt::format("copy {}: {}", p, ec.message()));
    }
    return c.file_list.size();
  }
  if (c.virtual_files.empty() || !c.file_source) return std::unexpected(std::string("no files on the clipboard"));
  for (std::size_t i = 0; i < c.virtual_files.size(); ++i) {
    const auto& e = c.virtual_files[i];
    const fs::path rel = fs::path(e.rel_path).lexically_normal();
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::unexpected("unsafe file name " + e.rel_path);
    const fs::path target = folder / rel;
    if (e.is_dir) {
      fs::create_directories(target, ec);
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    auto reader = c.file_source->open(i);
    if (!reader) return std::unexpected(reader.error().display());
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = (*reader)->read(buf);
      if (!n) return std::unexpected(n.error().display());
      if (*n == 0) break;
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*n));
      total += *n;
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
    if (total != e.size) return std::unexpected(fmt::format("{}: {} of {} bytes", e.rel_path, total, e.size));
  }
  return c.virtual_files.size();
}

SimClipboardBackend::SimClipboardBackend(std::shared_ptr<SimClipboard> store, ClipboardLimits limits)
    : ClipboardCommandBackend(
          "cv-clipboard",
          [store, owner = next_owner()](ClipboardThreadStart start) {
            Thread t{store, owner};
            t.body(std::move(start));
          },
          limits),
      store_(std::move(store)) {}

SimClipboardBackend::~SimClipboardBackend() { shutdown(); }

}  // namespace cv::platform::sim
