#include "ui/event.hpp"

#include "ui/record_io.hpp"

namespace cv::ui::io {

template <>
struct Enum<OsdIcon> {
  static constexpr std::array<std::string_view, 8> names{"laptop", "monitor", "lock",    "alert",
                                                         "mic",    "mic-off", "speaker", "speaker-off"};
  static constexpr bool accept_empty_object = false;
};

template <>
struct Enum<NotificationLevel> {
  static constexpr std::array<std::string_view, 2> names{"info", "error"};
  static constexpr bool accept_empty_object = false;
};

template <>
struct Record<AudioDeviceDto> {
  using R = AudioDeviceDto;
  static constexpr std::string_view name = "AudioDeviceDto";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("name", &R::name), field("is_default", &R::is_default),
                 field("is_default_communications", &R::is_default_communications),
                 field("is_virtual", &R::is_virtual)};
};

template <>
struct Record<PeerLogFileDto> {
  using R = PeerLogFileDto;
  static constexpr std::string_view name = "PeerLogFileDto";
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("size", &R::size), field("truncated", &R::truncated)};
};

#define CV_UI_EVENT(T, ...)                                  \
  template <>                                                \
  struct Record<ev::T> {                                     \
    using R = ev::T;                                         \
    static constexpr std::string_view name = #T;             \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  };
CV_UI_EVENT(Osd, field("icon", &R::icon), field("text", &R::text))
CV_UI_EVENT(PairingResult, field("ok", &R::ok), field("message", &R::message), field("peer_name", &R::peer_name))
CV_UI_EVENT(Notification, field("level", &R::level), field("text", &R::text))
CV_UI_EVENT(AudioDevices, field("render", &R::render), field("capture", &R::capture))
CV_UI_EVENT(UpdateAvailable, field("version", &R::version), field("notes", &R::notes))
CV_UI_EVENT(PartnerUpdateOffered, field("version", &R::version), field("size", &R::size), field("from", &R::from))
CV_UI_EVENT(PartnerUpdateReady, field("path", &R::path), field("version", &R::version))
CV_UI_EVENT(DiagnosticsExported, field("path", &R::path))
CV_UI_EVENT(PeerLogs, field("peer", &R::peer), field("folder", &R::folder), field("files", &R::files),
            field("error", &R::error))
#undef CV_UI_EVENT

}  // namespace cv::ui::io

namespace cv::ui {
namespace {
constexpr std::array<std::string_view, std::variant_size_v<UiEvent>> kKinds{
    "osd",           "pairing_result", "notification",         "audio_devices", "update_available",
    "partner_update_offered", "partner_update_ready", "diagnostics_exported", "peer_logs"};
}  // namespace

std::string_view to_string(OsdIcon icon) { return io::enum_name(icon); }
std::string_view to_string(NotificationLevel level) { return io::enum_name(level); }

std::string_view ui_event_kind(const UiEvent& event) { return kKinds[event.index()]; }

void write_ui_event(std::string& out, const UiEvent& event) {
  std::visit(
      [&](const auto& e) {
        io::LineWriter w(out);
        w.raw("{");
        w.key("kind");
        w.value(ui_event_kind(event));
        w.members(e, false);
        w.raw("}");
      },
      event);
}

ev::PeerLogs peer_logs_no_answer() {
  return ev::PeerLogs{.peer = "", .folder = std::nullopt, .files = {}, .error = "Das andere Gerät hat nicht geantwortet."};
}

}  // namespace cv::ui
