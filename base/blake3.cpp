#include "base/blake3.hpp"

#include <blake3.h>

namespace cv {

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;
Blake3::Blake3(const Blake3& other) : state_(std::make_unique<State>(*other.state_)) {}
Blake3& Blake3::operator=(const Blake3& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}
// A moved-from hasher starts over rather than holding nothing.
Blake3::Blake3(Blake3&& other) noexcept : state_(std::move(other.state_)) {
  other.state_ = std::make_unique<State>();
  blake3_hasher_init(&other.state_->hasher);
}
Blake3& Blake3::operator=(Blake3&& other) noexcept {
  if (this != &other) std::swap(state_, other.state_);
  return *this;
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

void Blake3::update(std::string_view bytes) {
  if (!bytes.empty()) blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

Blake3Digest Blake3::digest() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

void Blake3::reset() { blake3_hasher_reset(&state_->hasher); }

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3 h;
  h.update(bytes);
  return h.digest();
}

Blake3Digest blake3(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.digest();
}

std::string to_hex(const Blake3Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace cv
