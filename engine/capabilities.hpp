#pragma once
// The capability names this device offers and the local Hello that opens every session.
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "corvane/v1/session.pb.h"

namespace cv::engine {

inline constexpr std::uint32_t kProtoVersion = 0x0001'0000;  // major 1, minor 0

// The list in the order it is sent: what the features offer, plus the logon-screen mark,
// ordered as the shared vocabulary lists them (names it does not know go last, in their order).
std::vector<std::string> ordered_capabilities(std::vector<std::string> offered, bool logon_mode);
// What the installed features offer on this device now.
std::vector<std::string> local_capabilities(Engine& e);

corvane::v1::Screen to_wire_screen(const platform::ScreenInfo& s);

// The whole local Hello from its inputs.
corvane::v1::Hello build_local_hello(const std::string& device_id, const config::Config& config,
                                     const std::vector<std::string>& capabilities, const std::string& os_name,
                                     const std::vector<platform::ScreenInfo>& screens, const FacilityProbe& probe,
                                     std::string_view app_version);

// Asks the facilities what the capability list depends on. Blocking: call it on the pool.
FacilityProbe probe_facilities(const platform::Platform& p);

// True when the partner's Hello lists the capability (exact name; the version is not looked at).
bool partner_has(const corvane::v1::Hello& hello, std::string_view name);

}  // namespace cv::engine
