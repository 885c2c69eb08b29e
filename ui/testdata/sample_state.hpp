#pragma once
// A snapshot with every member set, a PC in a running session, for the golden files.
#include <cstdint>

#include "ui/state.hpp"

namespace cv::ui::testing {

inline AppState sample_state() {
  AppState s;
  const PeerDto laptop{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Laptop", true, "0123-4567-89ab-cdef", "192.168.1.20"};
  s.device = {"0190a1b2-c3d4-7e5f-8a9b-000000000001", "Büro-PC", "0.2.1-abc1234", "Windows", true, true, false, true,
              {"192.168.1.10:47820", "[fe80::1]:47820"}};
  s.connection = {ConnectionState::degraded, laptop, 4294967295U, -250, "unknown", 9007199254740993ULL,
                  std::nullopt, false, "0.2.1-def5678", true};
  s.peers = {laptop, PeerDto{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c", "Alt\tGerät\x01", false, "", std::nullopt}};
  s.discovered = {DiscoveredDto{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Laptop", "192.168.1.20:47820", "0.2.1-def5678", true}};
  s.pairing = PairingDto{"004711", 119};
  s.features.input = {true, FeatureState::live, std::nullopt};
  s.features.laptop_audio = {true, FeatureState::live, "Stummgeschaltet – im Headset ist nichts zu hören",
                             true, 0.1F, 30.0F, "opus", 20.0F, "Headset (USB)", false};
  s.features.mic = {true, FeatureState::live,
                    "Laptop nutzt dein Mikro (Teams) \xC2\xB7 Laptop-Puffer 38 ms, 3 Aussetzer",
                    false, 0.25F, std::nullopt, "opus", std::nullopt, std::nullopt, false};
  s.features.camera = {true, FeatureState::live, "Laptop nutzt deine Kamera", false, "HD Webcam", "Zoom",
                       "1280\xC3\x97" "720", 29.97F};
  s.features.clipboard = {false, FeatureState::off, std::nullopt};
  s.features.focus = {true, FeatureState::live, std::nullopt, "streaming", "split", 2560, 1440, 60, 40000,
                      "hevc", "hevc_nvenc", StreamStatsDto{59, 38500, 0.1F, 0.0F, 2.5F, 1.25F, 16.75F}, std::nullopt};
  s.screens.screens = {ScreenDto{"0190a1b2-c3d4-7e5f-8a9b-000000000001", 0, 0, 0, 2560, 1440, 96, true, "DELL U2720Q"},
                       ScreenDto{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", 1, -1920, -120, 1920, 1200, 144, false,
                                 "Built-in \"Display\""}};
  s.screens.placements = {PlacementDto{"0190a1b2-c3d4-7e5f-8a9b-000000000001", 0, 0, 0},
                          PlacementDto{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", 1, -1280, 0}};
  s.screens.revision = 9007199254740993ULL;
  s.location = "remote";
  s.cursor_locked = true;
  s.warnings = {WarningDto{"vpn_route", "Die Verbindung läuft über ein VPN."}};
  s.transfers = {TransferDto{18446744073709551615ULL, "receive", "Fotos", 12, 9007199254740993ULL, 1024, "running",
                             "C:\\Users\\anna\\Downloads\\Corvane", 1765900000123ULL},
                 TransferDto{2, "send", "Bericht.pdf", 1, 300, 300, "done", std::nullopt, 1765900000000ULL}};
  s.update = {"0.2.1-abc1234", "0.3.0", false, "https://example.invalid/releases/0.3.0", std::nullopt,
              1765900000000ULL, true, true, std::nullopt, false};
  s.metrics = {{1200, 4294967295U, 980}, 800, 1500, 4200, 20.0F, -12.5F, 0.0F, 3.5F, 128.0F};
  s.paused = false;
  s.teams_running = true;
  s.config_revision = 1765900000042ULL;
  return s;
}

}  // namespace cv::ui::testing
