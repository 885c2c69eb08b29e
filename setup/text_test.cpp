#include "setup/text.hpp"

#include <gtest/gtest.h>

namespace cv::setup {
namespace {

TEST(SetupText, QuoteArgumentFollowsTheSplitterRules) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"install", "install"},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\Program Files\\Corvane\\", "\"C:\\Program Files\\Corvane\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"x\\\\\"y", "\"x\\\\\\\\\\\"y\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\no\\blank\\", "C:\\no\\blank\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.in), c.out) << c.in;
}

TEST(SetupText, QuotedFormEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_form("Root\\CorvaneDisplay"), "\"Root\\\\CorvaneDisplay\"");
  EXPECT_EQ(quoted_form("a\"b\t\r\n"), "\"a\\\"b\\t\\r\\n\"");
  EXPECT_EQ(quoted_form(std::string("n\0x", 3)), "\"n\\0x\"");
  EXPECT_EQ(quoted_form("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(quoted_form("\xC2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(quoted_form("Gr\xC3\xBC\xC3\x9F"), "\"Gr\xC3\xBC\xC3\x9F\"");
}

TEST(SetupText, ExitCodeTextIsHexWhenTheTopBitIsSet) {
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  EXPECT_EQ(exit_code_text(0xC0000135u), "exit code: 0xc0000135");
  EXPECT_EQ(exit_code_text(0x7FFFFFFFu), "exit code: 2147483647");
}

TEST(SetupText, HresultFromWin32) {
  EXPECT_EQ(hresult_from_win32(5), 0x80070005u);
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(hresult_from_win32(0xE0000203u), 0xE0000203u);
  EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
}

TEST(SetupText, VerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Program Files\\Corvane"), "C:\\Program Files\\Corvane");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(strip_verbatim_prefix("C:\\x"), "C:\\x");
}

TEST(SetupText, WindowsPathForms) {
  EXPECT_EQ(win_join("C:\\a", "b.txt"), "C:\\a\\b.txt");
  EXPECT_EQ(win_join("C:\\a\\", "b.txt"), "C:\\a\\b.txt");
  EXPECT_EQ(win_parent("C:\\a\\b.txt"), "C:\\a");
  EXPECT_EQ(win_parent("C:\\b.txt"), "C:\\");
  EXPECT_EQ(win_parent("b.txt"), std::nullopt);
  for (const char* p : {"C:\\x", "c:/x", "\\\\server\\share\\x", "\\\\?\\C:\\x", "\\\\.\\pipe\\x"})
    EXPECT_TRUE(win_is_absolute(p)) << p;
  for (const char* p : {"settings\\x.xml", "C:x", "\\x", "\\\\server", "x"}) EXPECT_FALSE(win_is_absolute(p)) << p;
}

TEST(SetupText, HardwareIdsMatchTrimmedIgnoringAsciiCase) {
  EXPECT_TRUE(hwid_match(" ROOT\\CORVANEDISPLAY ", "Root\\CorvaneDisplay"));
  EXPECT_FALSE(hwid_match("Root\\CorvaneDisplay2", "Root\\CorvaneDisplay"));
  EXPECT_FALSE(hwid_match("Root\\\xC3\x84", "root\\\xC3\xA4"));
}

TEST(SetupText, Thumbprints) {
  const std::string want = "abcd12ef00112233445566778899aabbccddeeff";
  EXPECT_EQ(normalize_thumbprint("AB CD 12 EF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), want);
  EXPECT_EQ(normalize_thumbprint("ab:cd:12:ef:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"), want);
  const std::string out =
      "SHA1 hash of C:\\x\\abcd12ef00112233445566778899aabbccddeeff.cer:\r\n"
      "ab cd 12 ef 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\r\n"
      "CertUtil: -hashfile command completed successfully.\r\n";
  EXPECT_EQ(certutil_hash(out), want);
  // A line naming the file with 40 hex digits in it never counts.
  EXPECT_EQ(certutil_hash("SHA1 hash of abcd12ef00112233445566778899aabbccddeeff:\r\nCertUtil: ok\r\n"), std::nullopt);
  EXPECT_EQ(certutil_hash("CertUtil: -hashfile command completed successfully.\r\n"), std::nullopt);
}

TEST(SetupText, RegQueryToken) {
  const char* head = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\...\\System\r\n    SoftwareSASGeneration    REG_DWORD    ";
  const struct {
    const char* token;
    std::optional<std::uint32_t> value;
  } cases[] = {{"0x1", 1}, {"0x3", 3}, {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0x100000000", std::nullopt}, {"12", 12},
               {"+7", 7}, {"0x+A", 10}, {"-1", std::nullopt}, {"yes", std::nullopt}, {"0x", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(reg_query_value(std::string(head) + c.token + "\r\n", "SoftwareSASGeneration"), c.value) << c.token;
  EXPECT_EQ(reg_query_value("nothing here\r\n", "SoftwareSASGeneration"), std::nullopt);
}

TEST(SetupText, MultiSzStrings) {
  using namespace std::string_literals;
  EXPECT_TRUE(multi_sz_strings("").empty());
  const std::string two = "R\0o\0\0\0\0\0x\0\0\0\0\0z"s;  // "Ro", "", "x", odd byte
  EXPECT_EQ(multi_sz_strings(two), (std::vector<std::string>{"Ro", "x"}));
  EXPECT_EQ(multi_sz_strings("\x00\xD8\x41\x00"s), (std::vector<std::string>{"\xEF\xBF\xBD" "A"}));
}

}  // namespace
}  // namespace cv::setup
