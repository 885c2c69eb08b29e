#include "ui/event.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/line.hpp"

namespace cv::ui {
namespace {

std::vector<UiEvent> golden_events() {
  return {
      ev::Osd{OsdIcon::laptop, ""},
      ev::Osd{OsdIcon::speaker_off, "Laptop-Ton im Headset stumm"},
      ev::PairingResult{false, "Falscher Code", std::nullopt},
      ev::PairingResult{true, "Gekoppelt", "Laptop"},
      ev::Notification{NotificationLevel::error, "Fokusmodus: Kein Monitor gefunden"},
      ev::AudioDevices{{AudioDeviceDto{"{0.0.0.00000000}.{a1}", "Headset (USB)", true, false, false}}, {}},
      ev::UpdateAvailable{"0.3.0", "Neu:\n- schneller"},
      ev::PartnerUpdateOffered{"0.3.0", 4294967296ULL, "Büro-PC"},
      ev::PartnerUpdateReady{"C:\\Temp\\corvane-setup.exe", "0.3.0"},
      ev::DiagnosticsExported{"C:\\Users\\anna\\corvane-diagnose.zip"},
      peer_logs_no_answer(),
      ev::PeerLogs{"Laptop", "C:\\Logs\\Laptop", {PeerLogFileDto{"agent.log", 18446744073709551615ULL, true}},
                   std::nullopt},
  };
}

TEST(UiEventGolden, EveryKindIsWrittenWithItsMembersInOrder) {
  std::ifstream in("testdata/events.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto events = golden_events();
  ASSERT_EQ(lines.size(), events.size());
  std::vector<bool> kinds_seen(std::variant_size_v<UiEvent>);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(encode_reply(PushEnvelope{events[i]}), lines[i]);
    kinds_seen[events[i].index()] = true;
  }
  EXPECT_EQ(std::count(kinds_seen.begin(), kinds_seen.end(), true), 9) << "every kind has a golden line";
}

TEST(UiEvent, IconAndLevelNames) {
  EXPECT_EQ(to_string(OsdIcon::mic_off), "mic-off");
  EXPECT_EQ(to_string(OsdIcon::speaker), "speaker");
  EXPECT_EQ(to_string(NotificationLevel::info), "info");
  EXPECT_EQ(ui_event_kind(ev::PartnerUpdateReady{}), "partner_update_ready");
}

}  // namespace
}  // namespace cv::ui
