#include "service/helper_client.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::service {

namespace {

using platform::PlatformError;
using Result = std::expected<void, PlatformError>;

constexpr std::string_view kSecureTarget = "corvane_agent::secure";
constexpr std::string_view kPlatformTarget = "corvane_agent::winplatform";

constexpr auto kConnectTimeout = std::chrono::milliseconds(100);
constexpr auto kRequestTimeout = std::chrono::milliseconds(2500);
constexpr auto kCacheSeconds = 2;
constexpr auto kDisplaysConnectTimeout = std::chrono::milliseconds(500);
constexpr auto kDisplaysTimeout = std::chrono::seconds(10);

constexpr std::string_view kServiceNotRunning = "the Corvane service is not running";
constexpr std::string_view kNoAdminNoService =
    "Corvane läuft ohne Administratorrechte und der Dienst ist nicht erreichbar. Stelle das Netzwerk in den "
    "Windows-Einstellungen auf „Privat“.";

PlatformError unexpected_answer(const ServiceResponse& r) {
  return PlatformError::other("unexpected service answer: " + debug_string(r));
}

PlatformError pipe_error(const IoError& e) { return PlatformError::other("service pipe: " + e.display()); }

}  // namespace

HelperClient::HelperClient(std::string pipe, PipeOpener open, const cv::Clock& clock)
    : pipe_(std::move(pipe)), open_(std::move(open)), clock_(clock) {}

CallResult HelperClient::helper_call(const ServiceRequest& request) {
  std::lock_guard lk(conn_mu_);
  for (int attempt = 1;; ++attempt) {
    if (!conn_) {
      auto c = open_(pipe_, kConnectTimeout);
      if (!c) return std::unexpected(std::move(c.error()));
      conn_.emplace(std::move(*c));
    }
    auto answer = helper_pipe_request(*conn_, request, kRequestTimeout);
    if (answer) return answer;
    // The stream may be out of step now; never read it again.
    conn_.reset();
    // A service that did not answer in time would most likely not answer a second time either.
    if (answer.error().kind == IoError::Kind::TimedOut || attempt == 2) return answer;
  }
}

bool HelperClient::service_available() {
  {
    std::lock_guard lk(cache_mu_);
    if (cache_ && std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - cache_->first).count() <= kCacheSeconds) {
      return cache_->second;
    }
  }
  const auto answer = helper_call(request::Ping{});
  const bool available = answer && std::holds_alternative<answer::Pong>(*answer);
  std::lock_guard lk(cache_mu_);
  cache_.emplace(clock_.now(), available);
  return available;
}

Result send_sas_result(const CallResult& r) {
  if (!r) {
    if (r.error().kind == IoError::Kind::NotFound) return std::unexpected(PlatformError::unsupported(std::string(kServiceNotRunning)));
    return std::unexpected(pipe_error(r.error()));
  }
  if (std::holds_alternative<answer::Ok>(*r)) return {};
  if (const auto* e = std::get_if<answer::Error>(&*r)) {
    switch (e->code) {
      case ServiceErrorCode::Unsupported:
      case ServiceErrorCode::Disabled:
        return std::unexpected(PlatformError::other("Strg+Alt+Entf nicht verfügbar: " + e->text));
      case ServiceErrorCode::SasNotAllowed:
        return std::unexpected(PlatformError::other(
            "Strg+Alt+Entf ist nicht erlaubt: Richtlinie SoftwareSASGeneration muss 1 oder 3 sein"));
      case ServiceErrorCode::BadRequest:
      case ServiceErrorCode::Failed: return std::unexpected(PlatformError::other(e->text));
    }
  }
  return std::unexpected(unexpected_answer(*r));
}

std::optional<std::string> service_failure_text(const CallResult& r) {
  if (!r) return pipe_error(r.error()).text;
  if (std::holds_alternative<answer::Ok>(*r)) return std::nullopt;
  if (const auto* e = std::get_if<answer::Error>(&*r)) return e->text;
  return unexpected_answer(*r).text;
}

Result network_private_result(const CallResult& r) {
  if (!r && r.error().kind == IoError::Kind::NotFound) return std::unexpected(PlatformError::other(std::string(kNoAdminNoService)));
  if (auto text = service_failure_text(r)) return std::unexpected(PlatformError::other(std::move(*text)));
  return {};
}

HelperSystemServices::HelperSystemServices(std::shared_ptr<platform::SystemServices> network, LocalSystem local,
                                           std::unique_ptr<HelperClient> client)
    : network_(std::move(network)), local_(std::move(local)), client_(std::move(client)) {}

bool HelperSystemServices::service_available() { return client_->service_available(); }

Result HelperSystemServices::send_sas() { return send_sas_result(client_->helper_call(request::SendSas{})); }

std::optional<std::vector<std::string>> HelperSystemServices::public_networks() { return network_->public_networks(); }

std::optional<std::string> HelperSystemServices::route_interface(const asio::ip::address& addr) {
  return network_->route_interface(addr);
}

Result HelperSystemServices::make_network_private() {
  if (local_.is_elevated()) {
    auto changed = local_.set_network_private_local();
    if (!changed) return std::unexpected(PlatformError::other(changed.error().text));
    return {};
  }
  return network_private_result(client_->helper_call(request::MakeNetworkPrivate{}));
}

Result HelperSystemServices::launch_installer(const std::string&) {
  // Nothing checks an installer's publisher on this platform yet, and the file came from the
  // partner: it is never started by itself. The user starts it from the UI.
  return std::unexpected(PlatformError::other(std::string(kUntrustedInstaller)));
}

Result set_cable_mic_via_service(HelperClient& client, bool visible, bool managed,
                                 const CableMicSwitch& set_cable_mic_visible) {
  const auto text = service_failure_text(client.helper_call(request::SetCableMic{visible, managed}));
  if (!text) return {};
  CV_LOG_DEBUG(kPlatformTarget, fmt::format("cable mic via service failed ({}); switching directly", *text));
  return set_cable_mic_visible(visible || !managed);
}

CableMicCallback make_cable_mic_callback(CableMicSwitch set_cable_mic_visible, std::unique_ptr<HelperClient> client) {
  std::shared_ptr<HelperClient> shared = std::move(client);
  return [shared, direct = std::move(set_cable_mic_visible)](bool visible, bool managed) {
    return set_cable_mic_via_service(*shared, visible, managed, direct);
  };
}

Result activate_real_displays(const PipeOpener& open, const std::string& pipe) {
  auto conn = open(pipe, kDisplaysConnectTimeout);
  if (!conn) return std::unexpected(PlatformError::other("helper pipe: " + conn.error().display()));
  const auto r = helper_pipe_request(*conn, request::ActivateRealDisplays{}, kDisplaysTimeout);
  if (!r) return std::unexpected(PlatformError::other("helper pipe: " + r.error().display()));
  if (std::holds_alternative<answer::Ok>(*r)) return {};
  if (const auto* e = std::get_if<answer::Error>(&*r)) return std::unexpected(PlatformError::other(e->text));
  return std::unexpected(PlatformError::other("unexpected helper answer: " + debug_string(*r)));
}

}  // namespace cv::service
