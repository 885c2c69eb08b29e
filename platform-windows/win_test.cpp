#include "platform-windows/win.hpp"

#include <gtest/gtest.h>

#include "platform-windows/secret_store.hpp"
#include "platform-windows/system_info.hpp"

namespace cv::platform::win {
namespace {

TEST(WinError, AWin32ErrorBecomesItsHresultShownWithSixteenDigits) {
  const PlatformError e = os_error("CryptProtectData", ERROR_ACCESS_DENIED);
  EXPECT_EQ(e.kind, PlatformError::Kind::Os);
  EXPECT_EQ(e.code, static_cast<std::int64_t>(static_cast<std::int32_t>(0x80070005u)));
  EXPECT_TRUE(e.display().starts_with("os error 0xffffffff80070005: CryptProtectData: ")) << e.display();
  EXPECT_GT(e.display().size(), std::string("os error 0xffffffff80070005: CryptProtectData: ").size());
}

TEST(WinError, HresultOfWin32Errors) {
  EXPECT_EQ(hresult_from_win32(0), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_win32(2)), 0x80070002u);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_win32(0x12345)), 0x80072345u);  // low 16 bits only
  // A value that already is a failure HRESULT stays as it is.
  EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_win32(0x80004005u)), 0x80004005u);
  EXPECT_EQ(os_error("X", 0).code, 0);
}

TEST(WinText, WideAndBack) {
  EXPECT_EQ(to_wide("Grüße"), std::wstring(L"Gr\u00fc\u00dfe"));
  EXPECT_EQ(from_wide(L"Gr\u00fc\u00dfe \U0001F600"), "Grüße \xF0\x9F\x98\x80");
  const auto nul = to_wide_nul("ab");
  ASSERT_EQ(nul.size(), 3u);
  EXPECT_EQ(nul[2], L'\0');
  // An unpaired surrogate is no character: it becomes U+FFFD.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  EXPECT_EQ(from_wide(std::wstring_view(lone, 3)), "a\xEF\xBF\xBD" "b");
  const wchar_t buffer[4] = {L'x', L'y', 0, L'z'};
  EXPECT_EQ(from_wide_buffer(buffer, 4), "xy");
  EXPECT_EQ(from_wide_buffer(buffer, 1), "x");
}

// Every access list this program builds is one the system accepts.
TEST(WinSecurity, TheAccessListsAreAcceptedBySddlConversion) {
  auto sid = own_user_sid();
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
  const std::string pipe = user_and_system_sddl(*sid);
  EXPECT_EQ(pipe, "D:P(A;;GA;;;" + *sid + ")(A;;GA;;;SY)");
  for (const std::string& sddl : {pipe, user_and_system_sddl(kSystemSid), std::string("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")}) {
    auto sd = SecurityDescriptor::from_sddl(sddl);
    ASSERT_TRUE(sd.has_value()) << sddl << ": " << sd.error().display();
    EXPECT_TRUE(::IsValidSecurityDescriptor(sd->get())) << sddl;
    EXPECT_FALSE(sd->attributes().bInheritHandle);
  }
  auto bad = SecurityDescriptor::from_sddl("D:P(A;;GA;;;not-a-sid)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text.starts_with("ConvertStringSecurityDescriptorToSecurityDescriptorW: ")) << bad.error().text;
}

TEST(WinSecretStore, RoundTripInBothScopes) {
  for (bool machine : {false, true}) {
    DpapiSecretStore store(machine);
    EXPECT_EQ(store.local_machine(), machine);
    const Bytes secret{0, 1, 2, 250, 251, 0};
    auto blob = store.protect(secret);
    ASSERT_TRUE(blob.has_value()) << blob.error().display();
    EXPECT_NE(*blob, secret);
    auto back = store.unprotect(*blob);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, secret);
  }
}

TEST(WinSecretStore, EmptyDataGivesABlobAndEmptyBlobsAreRefused) {
  DpapiSecretStore store(false);
  auto blob = store.protect({});
  ASSERT_TRUE(blob.has_value()) << blob.error().display();
  EXPECT_FALSE(blob->empty());
  auto back = store.unprotect(*blob);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(back->empty());
  auto empty = store.unprotect({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), PlatformError::other("DPAPI blob is empty"));
}

TEST(WinSecretStore, ADamagedBlobFailsWithTheSystemError) {
  DpapiSecretStore store(false);
  auto blob = store.protect(Bytes{1, 2, 3});
  ASSERT_TRUE(blob.has_value());
  blob->back() ^= 0x5A;  // inside the blob's signature
  auto back = store.unprotect(*blob);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().kind, PlatformError::Kind::Os);
  EXPECT_TRUE(back.error().text.starts_with("CryptUnprotectData: ")) << back.error().text;
  auto garbage = store.unprotect(Bytes{1, 2, 3, 4});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind, PlatformError::Kind::Os);
}

TEST(WinSystemInfo, CallClientNamesMatchWholeAndWithoutCase) {
  struct Case {
    const char* image;
    bool match;
  };
  for (const Case& c : {Case{"teams.exe", true}, Case{"Teams.EXE", true}, Case{"MS-TEAMS.exe", true},
                        Case{"teams.exe.bak", false}, Case{"myteams.exe", false}, Case{"teams", false},
                        Case{"ms-teams.ex", false}, Case{"", false}}) {
    EXPECT_EQ(is_call_client_image(c.image), c.match) << c.image;
  }
}

TEST(WinSystemInfo, IdleTimeAcrossTheTickCounterWrap) {
  EXPECT_EQ(tick_difference(1000, 400), 600u);
  EXPECT_EQ(tick_difference(5, 0xFFFFFFF0u), 21u);
  WinSystemInfo info;
  EXPECT_TRUE(info.idle_ms().has_value());
}

}  // namespace
}  // namespace cv::platform::win
