#pragma once
// One-off happenings that the agent pushes to its UI clients besides the state snapshot. Each
// is one `UiEvent`, written as {"kind":...,members in order}; nobody reads them back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv::ui {

// The icons of the desktop app's on-screen display.
enum class OsdIcon : std::uint8_t { laptop, monitor, lock, alert, mic, mic_off, speaker, speaker_off };
enum class NotificationLevel : std::uint8_t { info, error };

std::string_view to_string(OsdIcon icon);  // "mic-off", "speaker-off", …
std::string_view to_string(NotificationLevel level);

// One audio endpoint; the list that holds it tells its direction.
struct AudioDeviceDto {
  std::string id;
  std::string name;
  bool is_default = false;
  bool is_default_communications = false;
  bool is_virtual = false;
  bool operator==(const AudioDeviceDto&) const = default;
};

struct PeerLogFileDto {
  std::string name;
  std::uint64_t size = 0;
  bool truncated = false;
  bool operator==(const PeerLogFileDto&) const = default;
};

namespace ev {

struct Osd {
  OsdIcon icon = OsdIcon::laptop;
  std::string text;
  bool operator==(const Osd&) const = default;
};
struct PairingResult {
  bool ok = false;
  std::string message;
  std::optional<std::string> peer_name;  // the new partner's name on success
  bool operator==(const PairingResult&) const = default;
};
struct Notification {
  NotificationLevel level = NotificationLevel::info;
  std::string text;
  bool operator==(const Notification&) const = default;
};
struct AudioDevices {
  std::vector<AudioDeviceDto> render;
  std::vector<AudioDeviceDto> capture;
  bool operator==(const AudioDevices&) const = default;
};
struct UpdateAvailable {
  std::string version;
  std::string notes;
  bool operator==(const UpdateAvailable&) const = default;
};
struct PartnerUpdateOffered {
  std::string version;
  std::uint64_t size = 0;
  std::string from;
  bool operator==(const PartnerUpdateOffered&) const = default;
};
struct PartnerUpdateReady {
  std::string path;
  std::string version;
  bool operator==(const PartnerUpdateReady&) const = default;
};
struct DiagnosticsExported {
  std::string path;
  bool operator==(const DiagnosticsExported&) const = default;
};
struct PeerLogs {
  std::string peer;
  std::optional<std::string> folder;
  std::vector<PeerLogFileDto> files;
  std::optional<std::string> error;
  bool operator==(const PeerLogs&) const = default;
};

}  // namespace ev

using UiEvent = std::variant<ev::Osd, ev::PairingResult, ev::Notification, ev::AudioDevices, ev::UpdateAvailable,
                             ev::PartnerUpdateOffered, ev::PartnerUpdateReady, ev::DiagnosticsExported, ev::PeerLogs>;

// The "kind" tag of the event.
std::string_view ui_event_kind(const UiEvent& event);

// Appends the event object: "kind" first, then its members in order, every one present.
void write_ui_event(std::string& out, const UiEvent& event);

// The event posted when the partner did not answer a log request in time.
ev::PeerLogs peer_logs_no_answer();

}  // namespace cv::ui
