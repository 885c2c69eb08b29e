// The machine data folder's access list as the system's own SDDL reader understands it. Wine
// keeps no file security, so the folder itself cannot show it; the text is what gets applied.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "setup/com_win.hpp"
#include "setup/objects.hpp"

namespace cv::setup {
namespace {

TEST(SetupMachineFolderWin, TheAccessListLetsOnlySystemAndAdministratorsWrite) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(to_wide(kMachineDataSddl).c_str(), SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // Nothing inherited from the parent, which users may have made.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Files and folders made inside get the same list.
    EXPECT_EQ(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid));
    entries.push_back({from_wide(sid), allowed->Mask, (header->AceFlags & INHERIT_ONLY_ACE) != 0});
    LocalFree(sid);
  }
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].sid, "S-1-5-18");
  EXPECT_EQ(entries[0].mask, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(entries[1].sid, "S-1-5-32-544");
  EXPECT_EQ(entries[1].mask, static_cast<DWORD>(FILE_ALL_ACCESS));
  EXPECT_EQ(entries[2].sid, "S-1-5-32-545");
  EXPECT_EQ(entries[2].mask, static_cast<DWORD>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
  EXPECT_FALSE(grants_write_to_users(entries));
  // The same check that guards the service and task sees a list that lets users write.
  entries[2].mask |= FILE_APPEND_DATA;
  EXPECT_TRUE(grants_write_to_users(entries));

  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                   nullptr));
  EXPECT_EQ(from_wide(text), kMachineDataSddl);
  LocalFree(text);
  LocalFree(sd);
}

}  // namespace
}  // namespace cv::setup
