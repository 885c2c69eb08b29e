#include "engine/pairing_requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv::engine {
namespace {

std::string many(std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  }
  return out;
}

// A person types one address and discovery offers a few: pair_with takes up to 16 typed
// entries, each a DNS name with its port at most, none with a control character.
TEST(PairWithAddress, TheTypedListIsBoundedAndRefusedNamingTheField) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"192.168.1.20", std::nullopt},
      {"", std::nullopt},
      {" ,; ", std::nullopt},
      {many(16, ", "), std::nullopt},
      {many(17, ";"), kTooManyPairAddresses},
      {many(20000, ", "), kTooManyPairAddresses},
      // Separators alone make no entries.
      {" , ; " + many(16, " ,, ") + " ;;", std::nullopt},
      {std::string(259, 'h'), std::nullopt},
      {"10.0.0.1, " + std::string(260, 'h'), kPairAddressTooLong},
      {std::string("10.0.0.1\0x", 10), kPairAddressControlChar},
      {"host\x1b[2J", kPairAddressControlChar},
      // White space around an entry is trimmed; inside one it is a control character.
      {"\t10.0.0.1\t", std::nullopt},
      {"10.0.0.1\t:5000", kPairAddressControlChar},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(pair_address_refusal(text), want);
  }
  EXPECT_EQ(kTooManyPairAddresses, "Das Feld „address“ nennt mehr als 16 Adressen");
}

}  // namespace
}  // namespace cv::engine
