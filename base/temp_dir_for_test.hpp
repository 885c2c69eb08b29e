#pragma once
// Tests only: a fresh folder of a test's own under the system's temporary folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

namespace cv::test {

// Created on construction, removed with everything in it on destruction. Test cases run as
// separate processes side by side, so the name carries a tag drawn once per process and a count
// per instance; a name that is taken all the same is skipped rather than shared.
class TempDir {
public:
  TempDir() {
    static const std::uint64_t process_tag = draw_process_tag();
    static std::atomic<std::uint64_t> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    do {
      path_ = base / ("cv-test-" + std::to_string(process_tag) + "-" + std::to_string(counter++));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    // A file still held open (wine, a child process) must not fail the test that made it.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
  static std::uint64_t draw_process_tag() {
    // The clock joins in where random_device is weak (some runtimes make it deterministic).
    std::random_device rd;
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return ((std::uint64_t{rd()} << 32) | rd()) ^ now;
  }

  std::filesystem::path path_;
};

}  // namespace cv::test
