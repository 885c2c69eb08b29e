// Fuzz entry for the reader of a partner's log answer: any bytes that parse give files whose
// names and texts are valid UTF-8, and whose storage places stay inside the folder they are
// saved in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/utf8.hpp"
#include "updates/remote_logs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::v1::LogsResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  const auto files = cv::updates::log_files_from_wire(response);
  if (files.size() != static_cast<std::size_t>(response.files_size())) std::abort();
  const std::filesystem::path folder = "/peer-logs/Laptop-1";
  for (const auto& f : files) {
    if (!cv::is_valid_utf8(f.name) || !cv::is_valid_utf8(f.content)) std::abort();
    const auto path = cv::updates::peer_log_path(folder, f.name);
    const auto rel = path.lexically_relative(folder);
    if (rel.empty() || rel.is_absolute()) std::abort();
    for (const auto& part : rel) {
      if (part == ".." || part == "." || part.empty()) std::abort();
    }
  }
  return 0;
}
