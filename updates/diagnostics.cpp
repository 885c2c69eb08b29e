#include "updates/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#if CV_HAVE_LIBZIP
#include <zip.h>
#endif

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "files/names.hpp"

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

#if CV_HAVE_LIBZIP
std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// A folder of its own in the data folder for the copies of the log files: the archive is
// written at close, so each entry reads a copy that no logger changes meanwhile, one at a time,
// instead of every log held in memory until then.
fs::path snapshot_folder(const fs::path& data_dir, const fs::path& archive) {
  std::random_device rd;
  const fs::path name = fmt::format("diagnostics-parts-{:08x}", rd());
  return data_dir.empty() ? archive.parent_path() / name : data_dir / name;
}

class Archive {
public:
  explicit Archive(zip_t* z) : z_(z) {}
  ~Archive() {
    if (z_) zip_discard(z_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Takes the source over, also on failure.
  std::expected<void, std::string> add(const std::string& name, zip_source_t* src) {
    if (!src) return std::unexpected(std::string(zip_strerror(z_)));
    const zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return std::unexpected(std::string(zip_strerror(z_)));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // Stored, dated 1980-01-01 00:00, no attributes: the same bytes for the same files.
    if (zip_set_file_compression(z_, i, ZIP_CM_STORE, 0) < 0 || zip_file_set_dostime(z_, i, 0, 33, 0) < 0 ||
        zip_file_set_external_attributes(z_, i, 0, ZIP_OPSYS_DOS, 0) < 0)
      return std::unexpected(std::string(zip_strerror(z_)));
    return {};
  }
  std::expected<void, std::string> add_bytes(const std::string& name, const std::string& bytes) {
    // The buffer is copied, so the caller's string may go.
    void* copy = bytes.empty() ? nullptr : std::malloc(bytes.size());
    if (!bytes.empty() && !copy) return std::unexpected(std::string("out of memory"));
    if (copy) std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z_, copy, bytes.size(), 1);
    if (!src) std::free(copy);
    return add(name, src);
  }
  std::expected<void, std::string> add_file(const std::string& name, const fs::path& path) {
    return add(name, zip_source_file(z_, files::path_to_utf8(path).c_str(), 0, -1));
  }
  std::expected<void, std::string> close() {
    if (zip_close(z_) < 0) return std::unexpected(std::string(zip_strerror(z_)));
    z_ = nullptr;
    return {};
  }

private:
  zip_t* z_;
};
#endif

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

#if !CV_HAVE_LIBZIP
std::expected<fs::path, std::string> write_diagnostics_zip(const DiagnosticsInput&) {
  return std::unexpected(std::string("this build has no ZIP writer"));
}
#else
std::expected<fs::path, std::string> write_diagnostics_zip(const DiagnosticsInput& in) {
  const fs::path archive = diagnostics_archive_path(in);
  std::error_code ec;
  // A folder whose name reads as a file's: say so, rather than what opening it gives.
  if (fs::is_directory(archive, ec)) return std::unexpected(fmt::format("{} ist ein Ordner", files::path_to_utf8(archive)));
  if (archive.has_parent_path()) {
    fs::create_directories(archive.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  int code = 0;
  zip_t* z = zip_open(files::path_to_utf8(archive).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return std::unexpected(zip_error_text(code));
  Archive zip(z);

  if (auto r = zip.add_bytes("system-info.txt", in.system_info); !r) return std::unexpected(r.error());
  for (const char* name : {"config.toml", "peers.toml"}) {
    // identity.bin lies in the same folder and is never read.
    if (auto bytes = read_file(in.config_dir / name)) {
      if (auto r = zip.add_bytes(name, *bytes); !r) return std::unexpected(r.error());
    }
  }

  const fs::path parts = snapshot_folder(in.data_dir, archive);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{parts};
  bool parts_made = false;
  fs::directory_iterator it(in.data_dir / "logs", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    const auto st = it->symlink_status(st_ec);
    if (st_ec || !fs::is_regular_file(st)) continue;  // folders, links and the like stay out
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec || size >= kMaxBundledLogBytes) continue;
    if (!parts_made) {
      fs::create_directories(parts, st_ec);
      if (st_ec) return std::unexpected(st_ec.message());
      parts_made = true;
    }
    // A log that vanished or cannot be read stays out; the export goes on.
    const fs::path copy = parts / it->path().filename();
    std::error_code copy_ec;
    if (!fs::copy_file(it->path(), copy, fs::copy_options::overwrite_existing, copy_ec) || copy_ec) continue;
    if (auto r = zip.add_file("logs/" + files::path_to_utf8(it->path().filename()), copy); !r)
      return std::unexpected(r.error());
  }
  if (auto r = zip.close(); !r) return std::unexpected(r.error());
  return archive;
}
#endif

}  // namespace cv::updates
