#include "updates/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "files/names.hpp"
#include "updates/zip_writer.hpp"

namespace cv::updates {
namespace fs = std::filesystem;
namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

template <class T>
std::string optional_number(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}

// The archive file behind a buffer of 8 KiB.
class ArchiveFile {
public:
  explicit ArchiveFile(const fs::path& path) : path_(path) {
    out_.rdbuf()->pubsetbuf(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    out_.open(path, std::ios::binary | std::ios::trunc);
  }
  bool is_open() const { return out_.is_open(); }
  std::expected<void, std::string> write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return std::unexpected(failure("cannot write"));
    return {};
  }
  std::expected<void, std::string> flush() {
    out_.flush();
    if (!out_) return std::unexpected(failure("cannot write"));
    return {};
  }
  std::string failure(std::string_view what) const {
    return fmt::format("{} {}: {}", what, files::path_to_utf8(path_), std::error_code(errno, std::generic_category()).message());
  }

private:
  fs::path path_;
  std::array<char, 8192> buf_{};
  std::ofstream out_;
};

}  // namespace

std::string system_info_text(const SystemFacts& f) {
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("Corvane {} (proto {:#x})", f.version, f.protocol));
  line("os: " + f.os);
  line(fmt::format("device: {} ({})", f.device_name, f.device_id));
  line(fmt::format("roles: input_source={} headset_sink={} stream_source={}", flag(f.input_source),
                   flag(f.headset_sink), flag(f.stream_source)));
  line(fmt::format("connection: {}, last error: {}", f.connection_state, optional_text(f.last_error)));
  if (f.peer) {
    std::string caps = "[";
    for (std::size_t i = 0; i < f.peer->caps.size(); ++i) caps += (i ? ", " : "") + debug_quoted(f.peer->caps[i]);
    caps += "]";
    line(fmt::format("peer: {} v{} caps={}", f.peer->id, f.peer->version, caps));
    line(fmt::format("rtt_us: {}, clock_offset_us: {}", optional_number(f.peer->rtt_us),
                     optional_number(f.peer->clock_offset_us)));
  }
  line(fmt::format("process: cpu {:.1f}% rss {:.1f} MB", f.cpu_pct, f.rss_mb));
  for (const auto& s : f.screens)
    line(fmt::format("screen {}: {}x{}+{}+{} dpi={} {} mHz primary={} '{}'", s.id, s.w, s.h, s.x, s.y, s.dpi,
                     s.refresh_mhz, flag(s.primary), s.name));
  for (const auto& a : f.audio)
    line(fmt::format("audio {}: {} [{}] default={} virtual={}", a.kind, a.name, a.id, flag(a.is_default),
                     flag(a.is_virtual)));
  for (const auto& [code, message] : f.warnings) line(fmt::format("warning {}: {}", code, message));
  return out;
}

fs::path diagnostics_archive_path(const DiagnosticsInput& in) {
  const fs::path name = fmt::format("corvane-diagnostics-{}.zip", std::max<std::int64_t>(in.unix_seconds, 0));
  const auto full = [](const fs::path& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return ec ? p.lexically_normal() : a.lexically_normal();
  };
  if (!in.target) return full(in.data_dir / name);
  // A relative target lies in the data folder, where the bundle goes without one: the agent's
  // working folder is nothing the user chose or can see.
  const fs::path target = in.target->is_absolute() ? *in.target : in.data_dir / *in.target;
  // A dot after the first character of the last part names a file.
  const std::string last = files::path_to_utf8(target.filename());
  if (const auto dot = last.find('.', 1); dot != std::string::npos) return full(target);
  return full(target / name);
}

std::expected<fs::path, std::string> write_diagnostics_zip(const DiagnosticsInput& in) {
  const fs::path archive = diagnostics_archive_path(in);
  std::error_code ec;
  // A folder whose name reads as a file's: say so, rather than what opening it gives.
  if (fs::is_directory(archive, ec)) return std::unexpected(fmt::format("{} ist ein Ordner", files::path_to_utf8(archive)));
  if (archive.has_parent_path()) {
    fs::create_directories(archive.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  ArchiveFile file(archive);
  if (!file.is_open()) return std::unexpected(file.failure("cannot create"));
  ZipWriter zip([&file](std::string_view bytes) { return file.write(bytes); });

  if (auto r = zip.write_entry("system-info.txt", in.system_info); !r) return std::unexpected(r.error());
  for (const char* name : {"config.toml", "peers.toml"}) {
    // identity.bin lies in the same folder and is never read.
    if (auto bytes = read_file(in.config_dir / name)) {
      if (auto r = zip.write_entry(name, *bytes); !r) return std::unexpected(r.error());
    }
  }
  fs::directory_iterator it(in.data_dir / "logs", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    const auto st = it->symlink_status(st_ec);
    if (st_ec || !fs::is_regular_file(st)) continue;  // folders, links and the like stay out
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec || size >= kMaxBundledLogBytes) continue;
    // A log that vanished or cannot be read stays out; the export goes on. Read whole as it is
    // now, the day's file too, which its logger goes on writing.
    auto bytes = read_file(it->path());
    if (!bytes) continue;
    if (auto r = zip.write_entry("logs/" + files::path_to_utf8(it->path().filename()), *bytes); !r)
      return std::unexpected(r.error());
  }
  if (auto r = zip.finish(); !r) return std::unexpected(r.error());
  if (auto r = file.flush(); !r) return std::unexpected(r.error());
  return archive;
}

}  // namespace cv::updates
