#include "ui/request.hpp"

#include "ui/records.hpp"

namespace cv::ui {
namespace {

struct KindName {
  std::string_view type;
  std::string_view variant;
};

// In kind order: the order of the variant and of the "unknown variant" message.
constexpr std::array<KindName, kUiRequestKinds> kKinds{{
    {"get_state", "GetState"},
    {"get_config", "GetConfig"},
    {"set_config", "SetConfig"},
    {"complete_onboarding", "CompleteOnboarding"},
    {"start_pairing", "StartPairing"},
    {"cancel_pairing", "CancelPairing"},
    {"pair_with", "PairWith"},
    {"unpair", "Unpair"},
    {"rename_peer", "RenamePeer"},
    {"add_manual_host", "AddManualHost"},
    {"set_feature", "SetFeature"},
    {"set_layout", "SetLayout"},
    {"set_focus", "SetFocus"},
    {"jump_to_other_device", "JumpToOtherDevice"},
    {"set_cursor_lock", "SetCursorLock"},
    {"list_audio_devices", "ListAudioDevices"},
    {"list_cameras", "ListCameras"},
    {"play_test_tone", "PlayTestTone"},
    {"send_files", "SendFiles"},
    {"open_incoming_folder", "OpenIncomingFolder"},
    {"fetch_peer_logs", "FetchPeerLogs"},
    {"get_peer_log", "GetPeerLog"},
    {"show_transfer_in_folder", "ShowTransferInFolder"},
    {"clear_transfer_history", "ClearTransferHistory"},
    {"export_diagnostics", "ExportDiagnostics"},
    {"check_for_update", "CheckForUpdate"},
    {"offer_partner_update", "OfferPartnerUpdate"},
    {"update_partner", "UpdatePartner"},
    {"request_partner_update", "RequestPartnerUpdate"},
    {"answer_partner_update", "AnswerPartnerUpdate"},
    {"make_network_private", "MakeNetworkPrivate"},
    {"set_paused", "SetPaused"},
    {"restart_agent", "RestartAgent"},
    {"shutdown_agent", "ShutdownAgent"},
    {"ping", "Ping"},
}};

}  // namespace
}  // namespace cv::ui

namespace cv::ui::io {

template <>
struct Enum<FeatureKind> {
  static constexpr std::array<std::string_view, 9> names{
      "input", "laptop_audio", "mic", "clipboard", "focus", "mute_laptop_audio", "mute_mic", "camera", "mute_camera"};
  static constexpr bool accept_empty_object = true;
};

// Kinds without members.
#define CV_UI_EMPTY_KIND(T)                         \
  template <>                                       \
  struct Record<req::T> {                           \
    static constexpr std::string_view name = #T;    \
    static constexpr auto fields = std::tuple<>{};  \
  };
CV_UI_EMPTY_KIND(GetState)
CV_UI_EMPTY_KIND(GetConfig)
CV_UI_EMPTY_KIND(StartPairing)
CV_UI_EMPTY_KIND(CancelPairing)
CV_UI_EMPTY_KIND(JumpToOtherDevice)
CV_UI_EMPTY_KIND(ListAudioDevices)
CV_UI_EMPTY_KIND(ListCameras)
CV_UI_EMPTY_KIND(PlayTestTone)
CV_UI_EMPTY_KIND(OpenIncomingFolder)
CV_UI_EMPTY_KIND(FetchPeerLogs)
CV_UI_EMPTY_KIND(ClearTransferHistory)
CV_UI_EMPTY_KIND(CheckForUpdate)
CV_UI_EMPTY_KIND(UpdatePartner)
CV_UI_EMPTY_KIND(RequestPartnerUpdate)
CV_UI_EMPTY_KIND(MakeNetworkPrivate)
CV_UI_EMPTY_KIND(ShutdownAgent)
CV_UI_EMPTY_KIND(Ping)
#undef CV_UI_EMPTY_KIND

#define CV_UI_KIND(T, ...)                                   \
  template <>                                                \
  struct Record<req::T> {                                    \
    using R = req::T;                                        \
    static constexpr std::string_view name = #T;             \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  };
CV_UI_KIND(SetConfig, field("config", &R::config), field("config_revision", &R::config_revision, true))
CV_UI_KIND(CompleteOnboarding, field("name", &R::name), field("is_pc", &R::is_pc))
CV_UI_KIND(PairWith, field("device_id", &R::device_id), field("address", &R::address), field("code", &R::code))
CV_UI_KIND(Unpair, field("device_id", &R::device_id))
CV_UI_KIND(RenamePeer, field("device_id", &R::device_id), field("name", &R::name))
CV_UI_KIND(AddManualHost, field("host", &R::host))
CV_UI_KIND(SetFeature, field("feature", &R::feature), field("enabled", &R::enabled))
CV_UI_KIND(SetLayout, field("placements", &R::placements))
CV_UI_KIND(SetFocus, field("mode", &R::mode))
CV_UI_KIND(SetCursorLock, field("locked", &R::locked))
CV_UI_KIND(SendFiles, field("paths", &R::paths))
CV_UI_KIND(GetPeerLog, field("name", &R::name))
CV_UI_KIND(ShowTransferInFolder, field("transfer_id", &R::transfer_id))
CV_UI_KIND(ExportDiagnostics, field("target", &R::target))
CV_UI_KIND(OfferPartnerUpdate, field("path", &R::path), field("version", &R::version),
           field("install", &R::install, true))
CV_UI_KIND(AnswerPartnerUpdate, field("accept", &R::accept))
CV_UI_KIND(SetPaused, field("paused", &R::paused))
CV_UI_KIND(RestartAgent, field("elevated", &R::elevated, true))
#undef CV_UI_KIND

}  // namespace cv::ui::io

namespace cv::ui {
namespace {

template <class J, std::size_t I>
std::expected<UiRequest, std::string> read_kind(const J& value) {
  using Kind = std::variant_alternative_t<I, UiRequest>;
  Kind kind{};
  io::Result r;
  if (value.is_object()) {
    r = io::Reader<J>::read_object(value, kind, "type");
  } else {
    r = io::Reader<J>::read_array(value, 1, kind, fmt::format("struct variant UiRequest::{}", kKinds[I].variant));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return UiRequest(std::in_place_index<I>, std::move(kind));
}

template <class J, std::size_t... I>
std::expected<UiRequest, std::string> read_kind_at(std::size_t index, const J& value, std::index_sequence<I...>) {
  using Reader = std::expected<UiRequest, std::string> (*)(const J&);
  static constexpr std::array<Reader, sizeof...(I)> readers{&read_kind<J, I>...};
  return readers[index](value);
}

template <class J>
std::expected<std::size_t, std::string> tag_index(const J& tag) {
  if (!tag.is_string()) return io::invalid_type(tag, "variant identifier");
  const auto& text = tag.template get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].type == text) return i;
  }
  std::string list;
  for (const auto& k : kKinds) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", k.type);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, list));
}

template <class J>
std::expected<UiRequest, std::string> read_request(const J& value) {
  const J* tag = nullptr;
  if (value.is_object()) {
    // The tag may stand anywhere; every other member is taken only after it is known.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != "type") continue;
      if (tag != nullptr) return io::duplicate_field("type");
      tag = &it.value();
    }
    if (tag == nullptr) return io::missing_field("type");
  } else if (value.is_array()) {
    if (value.empty()) return io::missing_field("type");
    tag = &value[0];
  } else {
    return io::invalid_type(value, "internally tagged enum UiRequest");
  }
  const auto index = tag_index(*tag);
  if (!index) return std::unexpected(index.error());
  return read_kind_at(*index, value, std::make_index_sequence<kUiRequestKinds>{});
}

}  // namespace

std::string_view to_string(FeatureKind kind) { return io::enum_name(kind); }

std::string_view ui_request_type(std::size_t kind_index) {
  return kind_index < kKinds.size() ? kKinds[kind_index].type : std::string_view{};
}
std::string_view ui_request_type(const UiRequest& request) { return ui_request_type(request.index()); }
std::string_view ui_request_variant_name(std::size_t kind_index) {
  return kind_index < kKinds.size() ? kKinds[kind_index].variant : std::string_view{};
}

std::expected<UiRequest, std::string> deserialize_ui_request(const nlohmann::ordered_json& value) {
  return read_request(value);
}
std::expected<UiRequest, std::string> deserialize_ui_request(const nlohmann::json& value) {
  return read_request(value);
}

std::expected<std::size_t, std::string> ui_request_tag(const nlohmann::ordered_json& tag) { return tag_index(tag); }

std::expected<FeatureKind, std::string> read_feature_kind(const nlohmann::ordered_json& value) {
  FeatureKind kind{};
  if (auto r = io::Reader<nlohmann::ordered_json>::read(value, kind); !r) return std::unexpected(r.error());
  return kind;
}

void write_ui_request(std::string& out, const UiRequest& request) {
  std::visit(
      [&](const auto& kind) {
        io::LineWriter w(out);
        w.raw("{");
        w.key("type");
        w.value(ui_request_type(request));
        w.members(kind, false);
        w.raw("}");
      },
      request);
}

nlohmann::json ok_value() { return nlohmann::json{{"ok", true}}; }

}  // namespace cv::ui
