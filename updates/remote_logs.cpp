#include "updates/remote_logs.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/utf8.hpp"
#include "files/names.hpp"

namespace cv::updates {
namespace fs = std::filesystem;
namespace {

struct Candidate {
  std::string name;
  fs::file_time_type modified;
  std::uint64_t size = 0;
};

std::optional<LogFile> read_tail(const fs::path& path, const Candidate& c, std::uint64_t budget) {
  const std::uint64_t to_read = std::min({c.size, budget, kMaxLogFileBytes});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(end);
  const std::uint64_t start = length > to_read ? length - to_read : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(std::min(to_read, length - start)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string text = to_valid_utf8(bytes);
  if (length > to_read) {
    // The read began inside the file: start at the next whole line.
    if (const auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return LogFile{c.name, std::move(text), c.size, to_read < c.size};
}

}  // namespace

std::vector<LogSource> log_sources(const fs::path& own_logs, const std::optional<fs::path>& program_data) {
  std::vector<LogSource> out{{own_logs, ""}};
  if (program_data) {
    const fs::path machine = *program_data / "velmora" / "Corvane" / "logs";
    if (machine.lexically_normal() != own_logs.lexically_normal()) out.push_back({machine, "service/"});
  }
  return out;
}

std::vector<LogFile> gather_logs(const std::string& system_info, const std::vector<LogSource>& sources) {
  std::vector<LogFile> out{{"system-info.txt", system_info, system_info.size(), false}};
  std::vector<std::pair<Candidate, fs::path>> candidates;
  for (const auto& src : sources) {
    std::error_code ec;
    fs::directory_iterator it(src.folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code st_ec;
      // The entry itself, not what a link points to.
      const auto st = it->symlink_status(st_ec);
      if (st_ec || !fs::is_regular_file(st)) continue;
      const std::string name = files::path_to_utf8(it->path().filename());
      if (name.find(".log") == std::string::npos) continue;
      std::error_code m_ec, s_ec;
      const auto modified = it->last_write_time(m_ec);
      const auto size = it->file_size(s_ec);
      if (m_ec || s_ec) continue;
      candidates.push_back({Candidate{src.prefix + name, modified, size}, it->path()});
    }
  }
  std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) { return a.first.modified > b.first.modified; });
  std::uint64_t budget = kMaxLogTotalBytes;
  for (std::size_t i = 0; i < candidates.size() && i < kMaxLogFiles; ++i) {
    if (budget == 0) break;
    const auto& [c, path] = candidates[i];
    auto file = read_tail(path, c, budget);
    if (!file) continue;  // takes a place, but none of the budget
    budget -= std::min(budget, std::min({c.size, budget, kMaxLogFileBytes}));
    out.push_back(std::move(*file));
  }
  return out;
}

fs::path peer_log_path(const fs::path& folder, std::string_view name) {
  fs::path target = folder;
  for (;;) {
    const auto slash = name.find('/');
    target /= files::path_from_utf8(files::sanitize_file_name(name.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return target;
}

std::vector<LogFile> log_files_from_wire(const corvane::v1::LogsResponse& response) {
  std::vector<LogFile> out;
  out.reserve(static_cast<std::size_t>(response.files_size()));
  for (const auto& f : response.files())
    out.push_back(LogFile{to_valid_utf8(f.name()), to_valid_utf8(f.content()), f.size(), f.truncated()});
  return out;
}

corvane::v1::LogsResponse logs_response(std::uint32_t request_id, const std::vector<LogFile>& files) {
  corvane::v1::LogsResponse r;
  r.set_request_id(request_id);
  for (const auto& f : files) {
    auto* w = r.add_files();
    w->set_name(f.name);
    w->set_content(f.content);
    w->set_size(f.size);
    w->set_truncated(f.truncated);
  }
  return r;
}

std::expected<void, std::string> save_peer_logs(const fs::path& folder, const std::vector<LogFile>& files) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& f : files) {
    const fs::path target = peer_log_path(folder, f.name);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + target.string());
  }
  return {};
}

}  // namespace cv::updates
