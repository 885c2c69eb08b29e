// The access list a Windows camera section gets, as text: the three entries and nothing a SID
// could smuggle in.
#include "camera/section.hpp"

#include <gtest/gtest.h>

namespace cv::camera {
namespace {

TEST(CameraSectionSddl, OnlyTheSystemTheCameraServiceAndThePlainUserSid) {
  const struct {
    std::string_view sid;
    std::optional<std::string> sddl;
  } table[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-1001",
       "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)"},
      {"S-1-5-18", "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;S-1-5-18)"},
      {"S-1-5", "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;S-1-5)"},
      {"", std::nullopt},
      {"S-1-", std::nullopt},
      {"S-1-5-", std::nullopt},
      {"S-1-5--21", std::nullopt},
      {"-S-1-5-21", std::nullopt},
      {"s-1-5-21-1", std::nullopt},
      {"S-2-5-21-1", std::nullopt},
      {"S-1-0x5-21", std::nullopt},
      {"S-1-5-21-1 ", std::nullopt},
      {"WD", std::nullopt},
      {"IU", std::nullopt},
      // An entry for everyone, appended through the SID.
      {"S-1-5-21-1)(A;;GA;;;WD", std::nullopt},
      {std::string_view("S-1-5-21\0-1", 11), std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(camera_section_sddl(c.sid), c.sddl) << c.sid;
}

}  // namespace
}  // namespace cv::camera
