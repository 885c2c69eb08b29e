#include "platform-sim/sim_clipboard_driver.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "platform-sim/script_follower.hpp"

namespace cv::platform::sim {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<ClipBytes> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return ClipBytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

SimClipboardDriver::SimClipboardDriver(std::shared_ptr<SimClipboard> clipboard, std::filesystem::path script)
    : clipboard_(std::move(clipboard)), script_(std::move(script)) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

SimClipboardDriver::~SimClipboardDriver() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SimClipboardDriver::execute(const std::string& line, SimClipboard& c, std::stop_token st) {
  const auto w = split(line);
  if (w.empty() || w[0].starts_with('#')) return;
  const auto bad = [&] { c.record("error unreadable line: " + line); };
  const auto& op = w[0];
  if (op == "copy" && w.size() >= 2) {
    std::vector<std::pair<std::string, ClipBytes>> formats;
    bool sensitive = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "sensitive") {
        sensitive = true;
        continue;
      }
      const auto eq = w[i].find('=');
      if (eq == std::string::npos) return bad();
      auto bytes = slurp(w[i].substr(eq + 1));
      if (!bytes) return c.record("error cannot read " + w[i].substr(eq + 1));
      formats.emplace_back(w[i].substr(0, eq), std::move(*bytes));
    }
    c.copy(std::move(formats), sensitive);
  } else if (op == "copyfiles" && w.size() >= 2) {
    c.copy_files({w.begin() + 1, w.end()});
  } else if (op == "paste" && w.size() == 3) {
    auto r = c.paste(w[1]);
    if (!r) return c.record("error paste " + w[1] + ": " + r.error());
    std::ofstream(w[2], std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(r->data()),
                                                                  static_cast<std::streamsize>(r->size()));
    c.record(fmt::format("paste {} size={} b3={}", w[1], r->size(), to_hex(blake3(*r))));
  } else if (op == "pastefiles" && (w.size() == 2 || (w.size() == 3 && w[2].starts_with("pace=")))) {
    unsigned pace = 0;
    if (w.size() == 3) {
      const auto v = std::string_view(w[2]).substr(5);
      if (std::from_chars(v.data(), v.data() + v.size(), pace).ec != std::errc{}) return bad();
    }
    auto r = c.paste_files(w[1], std::chrono::milliseconds(pace));
    if (!r) return c.record("error pastefiles: " + r.error());
    c.record(fmt::format("pastefiles {}", *r));
  } else if (op == "sleep" && w.size() == 2) {
    unsigned ms = 0;
    if (std::from_chars(w[1].data(), w[1].data() + w[1].size(), ms).ec != std::errc{}) return bad();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!st.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  } else if (op == "mark" && w.size() >= 2) {
    c.record("mark " + line.substr(line.find(w[1])));
  } else {
    bad();
  }
}

void SimClipboardDriver::run(std::stop_token st) {
  follow_script_lines(
      script_, st, [&] { return !clipboard_.expired(); },
      [&](const std::string& line) {
        if (auto c = clipboard_.lock()) execute(line, *c, st);
      },
      [] { std::this_thread::sleep_for(10ms); });
}

std::unique_ptr<SimClipboardDriver> clipboard_driver_from_environment(const Platform& platform,
                                                                      const std::filesystem::path& data_dir) {
  const auto backend = std::dynamic_pointer_cast<SimClipboardBackend>(platform.clipboard);
  if (!backend) return nullptr;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  backend->store()->set_record(data_dir / kSimClipboardRecordFile);
  const char* script = std::getenv(kSimClipboardScriptVariable);
  if (!script || !*script) return nullptr;
  return std::make_unique<SimClipboardDriver>(backend->store(), script);
}

}  // namespace cv::platform::sim
