#pragma once
#include <string_view>

namespace cv::setup {
inline constexpr std::string_view kSetupVersion = "0.2.1";
inline constexpr std::string_view kServiceName = "CorvaneService";
inline constexpr std::string_view kTaskName = "Corvane Agent";
inline constexpr std::string_view kRuleName = "Corvane (UDP 47820 + mDNS)";
inline constexpr std::string_view kShortcutFile = "Corvane \xE2\x80\x93 Laptop senden.lnk";
}  // namespace cv::setup
