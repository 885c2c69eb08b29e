#include "net/fingerprint.hpp"

#include <gtest/gtest.h>

using namespace cv::net;

TEST(Fingerprint, Sha256OfKnownInput) {
  const std::string abc = "abc";
  auto fp = sha256_fingerprint({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  EXPECT_EQ(hex_encode(fp), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, HexDecodeCases) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> want;
  } cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff", std::vector<std::uint8_t>{0x00, 0xff}},
      {"AbCd", std::vector<std::uint8_t>{0xab, 0xcd}},
      {"abc", std::nullopt},
      {"+1", std::nullopt},
      {"0g", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.want) << c.text;
}

TEST(Fingerprint, HexRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}
