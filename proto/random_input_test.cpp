// Bounded, deterministic random-input run of the fuzz entry (frame_fuzz.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "proto/sample_messages.hpp"
#include "proto/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace cv::proto {
namespace {

TEST(RandomInput, FrameReaderAndControlParserSurviveGarbage) {
  std::mt19937_64 rng(20261216);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& s : testing::control_samples()) {
    const Bytes b = encode_to_bytes(s.control);
    std::vector<std::uint8_t> framed(4);
    const auto n = static_cast<std::uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) framed[i] = static_cast<std::uint8_t>(n >> (8 * i));
    for (auto x : b) framed.push_back(std::to_integer<std::uint8_t>(x));
    seeds.push_back(framed);
    seeds.emplace_back(framed.begin() + 4, framed.end());
  }
  // CV_PROTO_RANDOM_ROUNDS lets a local run go longer than the default short one.
  int rounds = 20000;
  if (const char* env = std::getenv("CV_PROTO_RANDOM_ROUNDS")) rounds = std::atoi(env);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::uint8_t> in;
    if (round % 4 == 0) {
      in.resize(rng() % 64);
      for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    } else {
      in = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !in.empty(); ++e) {
        switch (rng() % 4) {
          case 0: in[rng() % in.size()] = static_cast<std::uint8_t>(rng()); break;
          case 1: in.resize(rng() % in.size()); break;
          case 2: in.insert(in.begin() + static_cast<std::ptrdiff_t>(rng() % in.size()), static_cast<std::uint8_t>(rng())); break;
          case 3: in[rng() % in.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        }
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace cv::proto
