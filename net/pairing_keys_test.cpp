#include "net/pairing_keys.hpp"

#include <gtest/gtest.h>

using namespace cv::net;

namespace {
std::vector<std::uint8_t> hex(std::string_view s) { return *hex_decode(s); }
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> repeat(std::uint8_t b, size_t n) { return std::vector<std::uint8_t>(n, b); }
}  // namespace

TEST(PairingKeys, HmacSha256Rfc4231) {
  struct Case {
    std::vector<std::uint8_t> key, data;
    const char* mac;
  } cases[] = {
      {repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac);
}

TEST(PairingKeys, HkdfSha256Rfc5869) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    size_t length;
    const char *prk, *okm;
  } cases[] = {
      {repeat(0x0b, 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {repeat(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(hex_encode(prk), c.prk);
    EXPECT_EQ(hex_encode(hkdf_sha256_expand(prk, c.info, c.length)), c.okm);
  }
}

TEST(PairingKeys, ConfirmKeyIsHkdfWithTheFixedSaltAndInfo) {
  const auto secret = repeat(0x42, 32);
  auto key = derive_confirm_key(secret);
  auto prk = hkdf_sha256_extract(text("corvane-pair-salt1"), secret);
  auto info = text("confirm");
  info.push_back(0x01);
  EXPECT_EQ(hex_encode(key), hex_encode(hmac_sha256(prk, info)));  // T(1)
  EXPECT_NE(derive_confirm_key(repeat(0x43, 32)), key);
}

TEST(PairingKeys, TagsBindRoleFingerprintsAndDeviceId) {
  const auto key = derive_confirm_key(repeat(7, 32));
  Fingerprint a, b;
  a.fill(0xa1);
  b.fill(0xb2);
  const std::string id = "0190a6e2-7b3c-7def-8123-456789abcdef";
  auto tag = confirm_tag(key, kRoleEntering, b, a, id);

  std::vector<std::uint8_t> msg{'B'};
  msg.insert(msg.end(), b.begin(), b.end());
  msg.insert(msg.end(), a.begin(), a.end());
  msg.insert(msg.end(), id.begin(), id.end());
  EXPECT_EQ(tag, hmac_sha256(key, msg));

  std::vector<std::uint8_t> t(tag.begin(), tag.end());
  EXPECT_TRUE(verify_confirm_tag(key, kRoleEntering, b, a, id, t));
  EXPECT_FALSE(verify_confirm_tag(key, kRoleEntering, b, a, id, std::span(t).first(31)));
  auto longer = t;
  longer.push_back(0);
  EXPECT_FALSE(verify_confirm_tag(key, kRoleEntering, b, a, id, longer));
  for (size_t bit = 0; bit < 256; bit += 37) {
    auto flipped = t;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify_confirm_tag(key, kRoleEntering, b, a, id, flipped));
  }
  EXPECT_FALSE(verify_confirm_tag(key, kRoleEntering, a, b, id, t));   // fingerprints swapped
  EXPECT_FALSE(verify_confirm_tag(key, kRoleShowing, b, a, id, t));    // other label
  std::string other_id = id;
  other_id.back() = 'e';
  EXPECT_FALSE(verify_confirm_tag(key, kRoleEntering, b, a, other_id, t));
  EXPECT_FALSE(verify_confirm_tag(derive_confirm_key(repeat(8, 32)), kRoleEntering, b, a, id, t));
}
