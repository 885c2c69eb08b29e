#pragma once
// The request object of a UI pipe request line: `UiRequest`, 35 kinds told apart by "type".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/state.hpp"

namespace cv::ui {

// What "set_feature" switches; the mute kinds take true for muted.
enum class FeatureKind : std::uint8_t {
  input,
  laptop_audio,
  mic,
  clipboard,
  focus,  // true acts as "set_focus" "full", false as "off"
  mute_laptop_audio,
  mute_mic,
  camera,
  mute_camera,
};

std::string_view to_string(FeatureKind kind);

namespace req {

struct GetState { bool operator==(const GetState&) const = default; };
struct GetConfig { bool operator==(const GetConfig&) const = default; };
// The whole configuration in its JSON form; reading and applying it is the configuration's
// business, so it stays a generic value here.
struct SetConfig {
  nlohmann::json config;
  // The state's `config_revision` the edit started from; without it the record is taken as is.
  std::optional<std::uint64_t> config_revision;
  bool operator==(const SetConfig&) const = default;
};
struct CompleteOnboarding {
  std::string name;
  bool is_pc = false;
  bool operator==(const CompleteOnboarding&) const = default;
};
struct StartPairing { bool operator==(const StartPairing&) const = default; };
struct CancelPairing { bool operator==(const CancelPairing&) const = default; };
struct PairWith {
  std::optional<std::string> device_id;
  std::optional<std::string> address;
  std::string code;
  bool operator==(const PairWith&) const = default;
};
struct Unpair {
  std::string device_id;
  bool operator==(const Unpair&) const = default;
};
struct RenamePeer {
  std::string device_id;
  std::string name;
  bool operator==(const RenamePeer&) const = default;
};
struct AddManualHost {
  std::string host;
  bool operator==(const AddManualHost&) const = default;
};
struct SetFeature {
  FeatureKind feature = FeatureKind::input;
  bool enabled = false;
  bool operator==(const SetFeature&) const = default;
};
struct SetLayout {
  std::vector<PlacementDto> placements;
  bool operator==(const SetLayout&) const = default;
};
struct SetFocus {
  std::string mode;  // "full", "window", "split", "off" or "cycle"; checked by the handler
  bool operator==(const SetFocus&) const = default;
};
struct JumpToOtherDevice { bool operator==(const JumpToOtherDevice&) const = default; };
struct SetCursorLock {
  bool locked = false;
  bool operator==(const SetCursorLock&) const = default;
};
struct ListAudioDevices { bool operator==(const ListAudioDevices&) const = default; };
struct ListCameras { bool operator==(const ListCameras&) const = default; };
struct PlayTestTone { bool operator==(const PlayTestTone&) const = default; };
struct SendFiles {
  std::vector<std::string> paths;
  bool operator==(const SendFiles&) const = default;
};
struct OpenIncomingFolder { bool operator==(const OpenIncomingFolder&) const = default; };
struct FetchPeerLogs { bool operator==(const FetchPeerLogs&) const = default; };
struct GetPeerLog {
  std::string name;
  bool operator==(const GetPeerLog&) const = default;
};
struct ShowTransferInFolder {
  std::uint64_t transfer_id = 0;
  bool operator==(const ShowTransferInFolder&) const = default;
};
struct ClearTransferHistory { bool operator==(const ClearTransferHistory&) const = default; };
struct ExportDiagnostics {
  std::optional<std::string> target;
  bool operator==(const ExportDiagnostics&) const = default;
};
struct CheckForUpdate { bool operator==(const CheckForUpdate&) const = default; };
struct OfferPartnerUpdate {
  std::string path;
  std::string version;
  bool install = false;
  bool operator==(const OfferPartnerUpdate&) const = default;
};
struct UpdatePartner { bool operator==(const UpdatePartner&) const = default; };
struct RequestPartnerUpdate { bool operator==(const RequestPartnerUpdate&) const = default; };
struct AnswerPartnerUpdate {
  bool accept = false;
  bool operator==(const AnswerPartnerUpdate&) const = default;
};
struct MakeNetworkPrivate { bool operator==(const MakeNetworkPrivate&) const = default; };
struct SetPaused {
  bool paused = false;
  bool operator==(const SetPaused&) const = default;
};
struct RestartAgent {
  bool elevated = false;
  bool operator==(const RestartAgent&) const = default;
};
struct ShutdownAgent { bool operator==(const ShutdownAgent&) const = default; };
struct Ping { bool operator==(const Ping&) const = default; };

}  // namespace req

// The alternative's index is the kind's index (0 to 34).
using UiRequest =
    std::variant<req::GetState, req::GetConfig, req::SetConfig, req::CompleteOnboarding, req::StartPairing,
                 req::CancelPairing, req::PairWith, req::Unpair, req::RenamePeer, req::AddManualHost,
                 req::SetFeature, req::SetLayout, req::SetFocus, req::JumpToOtherDevice, req::SetCursorLock,
                 req::ListAudioDevices, req::ListCameras, req::PlayTestTone, req::SendFiles,
                 req::OpenIncomingFolder, req::FetchPeerLogs, req::GetPeerLog, req::ShowTransferInFolder,
                 req::ClearTransferHistory, req::ExportDiagnostics, req::CheckForUpdate,
                 req::OfferPartnerUpdate, req::UpdatePartner, req::RequestPartnerUpdate,
                 req::AnswerPartnerUpdate, req::MakeNetworkPrivate, req::SetPaused, req::RestartAgent,
                 req::ShutdownAgent, req::Ping>;

inline constexpr std::size_t kUiRequestKinds = std::variant_size_v<UiRequest>;

// The "type" tag of a kind, and its variant name as the reader's messages print it.
std::string_view ui_request_type(std::size_t kind_index);
std::string_view ui_request_type(const UiRequest& request);
std::string_view ui_request_variant_name(std::size_t kind_index);

// Reads one request object from the request line's parsed value (object or array form).
// Failures carry the reader's message without a position; the line reader adds it.
std::expected<UiRequest, std::string> deserialize_ui_request(const nlohmann::ordered_json& value);
std::expected<UiRequest, std::string> deserialize_ui_request(const nlohmann::json& value);

// The kind index from the tag, given as the value of "type" (or the array form's first element).
std::expected<std::size_t, std::string> ui_request_tag(const nlohmann::ordered_json& tag);

std::expected<FeatureKind, std::string> read_feature_kind(const nlohmann::ordered_json& value);

// Appends the object form: "type" first, then every member in order (absent optional ones as
// null). This is what clients write.
void write_ui_request(std::string& out, const UiRequest& request);

// {"ok":true}: the reply data of a request without a result of its own.
nlohmann::json ok_value();

}  // namespace cv::ui
