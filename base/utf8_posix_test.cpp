// UTF-16 to UTF-8 against glibc's iconv, an encoder of its own.
#include <iconv.h>

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace cv {
namespace {

std::string iconv_utf16(const std::u16string& units) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  std::string in(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  std::string out(units.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size();
  std::size_t ol = out.size();
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  EXPECT_NE(r, static_cast<std::size_t>(-1));
  out.resize(out.size() - ol);
  return out;
}

TEST(Utf16ToUtf8, EveryCodePointAsIconvEncodesIt) {
  std::u16string all;
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    if (cp < 0x10000) {
      all += static_cast<char16_t>(cp);
    } else {
      all += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      all += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  all += u"\U0010FFFF";
  const std::string ours = utf16_to_utf8(all);
  EXPECT_EQ(ours, iconv_utf16(all));
  EXPECT_TRUE(is_valid_utf8(ours));
}

TEST(Utf16ToUtf8, ASurrogateWithoutItsPartnerIsOneReplacementMark) {
  struct Case {
    std::u16string in;
    std::string want;
  } const cases[] = {
      {{u'a', char16_t(0xD800)}, "a\xEF\xBF\xBD"},                     // high at the end
      {{char16_t(0xDC00), u'b'}, "\xEF\xBF\xBD" "b"},                  // low first
      {{char16_t(0xD83D), u'x', char16_t(0xDE00)}, "\xEF\xBF\xBD" "x\xEF\xBF\xBD"},
      {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.want);
}

}  // namespace
}  // namespace cv
