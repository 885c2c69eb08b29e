// The camera section the service makes for the console user, looked at through the system:
// its name, its size, its access list, and the agent's side opening it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "camera/section.hpp"
#include "platform-windows/win.hpp"
#include "service/server/svc_os_win.hpp"

namespace cv::service::win {
namespace {

namespace pw = cv::platform::win;

std::string test_name(std::string_view what) {
  return "Global\\CorvaneCamera.test-" + std::string(what) + "-" + std::to_string(::GetCurrentProcessId());
}

HANDLE open_mapping(std::string_view name, DWORD access) {
  return ::OpenFileMappingW(access, FALSE, pw::to_wide_nul(name).data());
}

camera::PictureState state_of(const camera::CameraShm& shm) {
  return camera::picture_state_from(shm.load32(camera::offset::picture_state));
}

using Ace = std::tuple<int, std::string>;  // type, trustee

// The entries of the section's access list; the access of each must be all of it.
std::vector<Ace> section_aces(std::string_view name, bool* is_protected) {
  std::vector<Ace> out;
  HANDLE h = open_mapping(name, READ_CONTROL);
  EXPECT_NE(h, nullptr) << ::GetLastError();
  if (!h) return out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
  ::CloseHandle(h);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  if (is_protected) *is_protected = (control & SE_DACL_PROTECTED) != 0;
  EXPECT_NE(dacl, nullptr);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.emplace_back(header->AceType, "");
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Generic all, or its mapping onto a section's rights.
    EXPECT_TRUE(allowed->Mask == GENERIC_ALL || allowed->Mask == SECTION_ALL_ACCESS) << std::hex << allowed->Mask;
    LPWSTR text = nullptr;
    std::string sid;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      sid = pw::from_wide(text);
      ::LocalFree(text);
    }
    out.emplace_back(header->AceType, sid);
  }
  ::LocalFree(sd);
  return out;
}

std::vector<Ace> expected_aces(const std::string& user) {
  return {{ACCESS_ALLOWED_ACE_TYPE, "S-1-5-18"}, {ACCESS_ALLOWED_ACE_TYPE, "S-1-5-19"}, {ACCESS_ALLOWED_ACE_TYPE, user}};
}

TEST(WinCameraSection, TheServiceMakesItForTheUserAndTheAgentOpensIt) {
  const auto user = own_user_sid();
  ASSERT_TRUE(user);
  const auto name = test_name("made");
  WinSupervisorOs os(name);
  auto held = os.hold_camera_section(*user);
  ASSERT_TRUE(held) << held.error();

  bool is_protected = false;
  EXPECT_EQ(section_aces(name, &is_protected), expected_aces(*user));
  EXPECT_TRUE(is_protected);

  // The whole section, measured by the system: the header and three slots.
  HANDLE h = open_mapping(name, FILE_MAP_READ);
  ASSERT_NE(h, nullptr);
  void* view = ::MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(::VirtualQuery(view, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.RegionSize, 0x8E9000u);
  EXPECT_EQ(std::string(static_cast<const char*>(view), 4), "CVCM");
  ::UnmapViewOfFile(view);
  ::CloseHandle(h);

  // The agent's side: its open, and its own creation, both find the service's section.
  {
    auto agent = camera::CameraSection::open_existing(name);
    ASSERT_TRUE(agent) << agent.error().message;
    agent->shm().set_picture_state(camera::PictureState::Waiting);
    auto again = camera::CameraSection::open_or_create(name);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(state_of(again->shm()), camera::PictureState::Waiting);
    auto created = camera::CameraSection::create(name);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(state_of(created->shm()), camera::PictureState::Waiting);
    EXPECT_EQ(section_aces(name, nullptr), expected_aces(*user));  // the agent's openings changed nothing

    // The service lets go; the agent keeps it.
    held->reset();
    EXPECT_EQ(state_of(again->shm()), camera::PictureState::Waiting);
  }
  // Once both have let go, it is gone.
  EXPECT_EQ(open_mapping(name, FILE_MAP_READ), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Wine checks a section's access list when it is opened, so this process stands for the
// former user here and for anyone else on the machine.
TEST(WinCameraSection, ASectionLeftByTheFormerUsersAgentPassesToTheNewUser) {
  const auto user = own_user_sid();
  ASSERT_TRUE(user);
  const std::string next = "S-1-5-21-1-2-3-1001";
  ASSERT_NE(*user, next);
  const auto name = test_name("left");
  WinSupervisorOs os(name);
  auto first = os.hold_camera_section(*user);
  ASSERT_TRUE(first) << first.error();
  // This user's agent still has it open when the service lets go of its own.
  auto former_agent = camera::CameraSection::open_existing(name);
  ASSERT_TRUE(former_agent) << former_agent.error().message;
  first->reset();

  auto second = os.hold_camera_section(next);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(section_aces(name, nullptr), expected_aces(next));
  // The same section, in which an opening made before keeps its access...
  former_agent->shm().set_picture_state(camera::PictureState::Streaming);
  EXPECT_EQ(state_of(former_agent->shm()), camera::PictureState::Streaming);
  // ...and nobody but the new user opens it again: not with the agent's open, not with its
  // creation (refused, then the open after it refused too).
  const auto denied = static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  auto opened = camera::CameraSection::open_existing(name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, denied) << opened.error().message;
  auto created = camera::CameraSection::open_or_create(name);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, denied) << created.error().message;
}

TEST(WinCameraSection, ASidThatIsNotPlainMakesNoSection) {
  const auto name = test_name("bad");
  WinSupervisorOs os(name);
  for (const std::string_view sid : {"S-1-5-21-1)(A;;GA;;;WD", "", "WD", "S-1-5-"}) {
    auto held = os.hold_camera_section(sid);
    ASSERT_FALSE(held) << sid;
    EXPECT_NE(held.error().find("not a plain user SID"), std::string::npos) << held.error();
    EXPECT_EQ(open_mapping(name, FILE_MAP_READ), nullptr) << sid;
  }
}

// The name the virtual camera source opens (it takes turns with the other tests of that name).
TEST(WinCameraSection, TheServiceMakesTheSectionTheCameraSourceOpens) {
  const auto user = own_user_sid();
  ASSERT_TRUE(user);
  WinSupervisorOs os;
  auto held = os.hold_camera_section(*user);
  ASSERT_TRUE(held) << held.error();
  HANDLE h = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"Global\\CorvaneCamera.v1");
  ASSERT_NE(h, nullptr) << ::GetLastError();
  ::CloseHandle(h);
  EXPECT_EQ(section_aces("Global\\CorvaneCamera.v1", nullptr), expected_aces(*user));
}

}  // namespace
}  // namespace cv::service::win
