#pragma once
// BLAKE3 digests (32 bytes) of files and clipboard contents: incremental hasher and one-shot helpers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cv {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&);
  Blake3& operator=(const Blake3&);
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything so far; the hasher stays usable and can take more bytes.
  Blake3Digest digest() const;
  void reset();

private:
  struct State;
  std::unique_ptr<State> state_;
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
Blake3Digest blake3(std::string_view bytes);
// Lower-case hex, as b3sum prints it.
std::string to_hex(const Blake3Digest& digest);

}  // namespace cv
