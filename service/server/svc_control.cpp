#include "service/server/svc_control.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace cv::service {

namespace {
constexpr std::string_view kControlTarget = "corvane_service::control";

std::string names_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    log::append_quoted(out, names[i]);
  }
  return out + "]";
}
}  // namespace

std::string sas_state_text(const SasState& s) {
  if (std::holds_alternative<sas::NotAllowedByPolicy>(s)) return "NotAllowedByPolicy";
  if (std::holds_alternative<sas::Disabled>(s)) return "Disabled";
  std::string out = "Unavailable(";
  log::append_quoted(out, std::get<sas::Unavailable>(s).text);
  return out + ")";
}

answer::Error sas_refusal_reply(const SasState& s) {
  if (std::holds_alternative<sas::NotAllowedByPolicy>(s)) {
    return {ServiceErrorCode::SasNotAllowed, "SoftwareSASGeneration policy does not allow services (set it to 1 or 3)"};
  }
  if (std::holds_alternative<sas::Disabled>(s)) return {ServiceErrorCode::Disabled, "SendSAS disabled (--no-sas)"};
  return {ServiceErrorCode::Unsupported, std::get<sas::Unavailable>(s).text};
}

ServicePipeHandler::ServicePipeHandler(std::shared_ptr<SasSender> sas, std::shared_ptr<ServiceState> state,
                                       NetworksPrivate networks, std::uint32_t own_pid)
    : sas_(std::move(sas)), state_(std::move(state)), networks_(std::move(networks)), pid_(own_pid) {}

std::optional<ServiceResponse> ServicePipeHandler::handle(const ServiceRequest& r) {
  if (std::holds_alternative<request::Ping>(r)) return answer::Pong{kServicePipeVersion, pid_};
  if (std::holds_alternative<request::SendSas>(r)) {
    if (auto refused = sas_->send_sas()) {
      CV_LOG_WARN(kControlTarget, fmt::format("SendSAS refused: {}", sas_state_text(*refused)));
      return sas_refusal_reply(*refused);
    }
    CV_LOG_INFO(kControlTarget, "SendSAS issued");
    return answer::Ok{};
  }
  if (std::holds_alternative<request::QueryStatus>(r)) {
    const auto h = state_->helper_status();
    return answer::HelperStatus{h.running, h.pid, h.session};
  }
  if (const auto* m = std::get_if<request::SetCableMic>(&r)) {
    if (auto res = state_->cable_mic->set_cable_mic(m->visible, m->managed); !res) {
      return answer::Error{ServiceErrorCode::Failed, res.error()};
    }
    return answer::Ok{};
  }
  if (std::holds_alternative<request::MakeNetworkPrivate>(r)) {
    auto res = networks_();
    if (!res) {
      CV_LOG_WARN(kControlTarget, fmt::format("make network private failed: {}", res.error().display));
      return answer::Error{ServiceErrorCode::Failed, res.error().message};
    }
    CV_LOG_INFO(kControlTarget, "network profile set to Private", "networks", names_list(*res));
    return answer::Ok{};
  }
  if (std::holds_alternative<request::ActivateRealDisplays>(r)) {
    return answer::Error{ServiceErrorCode::BadRequest, "served by the helper pipe"};
  }
  if (is_capture_request(r)) return answer::Error{ServiceErrorCode::BadRequest, "not served by the service pipe"};
  CV_LOG_DEBUG(kControlTarget, "ignoring injection request on the control pipe");
  return std::nullopt;
}

HelperPipeHandler::HelperPipeHandler(std::shared_ptr<SecureCaptureHandler> capture,
                                     std::shared_ptr<InjectionQueue> queue, DisplayActivation displays,
                                     std::uint32_t own_pid)
    : capture_(std::move(capture)), queue_(std::move(queue)), displays_(std::move(displays)), pid_(own_pid) {}

HelperPipeHandler::~HelperPipeHandler() { queue_->close(); }

void HelperPipeHandler::client_gone() {
  std::lock_guard lk(queue_mu_);
  queue_->push(ClientGone{});
}

std::optional<ServiceResponse> HelperPipeHandler::handle(const ServiceRequest& r) {
  if (std::holds_alternative<request::Ping>(r)) return answer::Pong{kServicePipeVersion, pid_};
  if (std::holds_alternative<request::SendSas>(r) || std::holds_alternative<request::QueryStatus>(r) ||
      std::holds_alternative<request::SetCableMic>(r) || std::holds_alternative<request::MakeNetworkPrivate>(r)) {
    return answer::Error{ServiceErrorCode::BadRequest, "not served by the helper pipe"};
  }
  if (is_input_request(r)) {
    std::lock_guard lk(queue_mu_);
    queue_->push(r);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<request::SecureStart>(&r)) return capture_->start(*s);
  if (const auto* p = std::get_if<request::SecurePoll>(&r)) {
    return capture_->poll(p->generation, std::chrono::milliseconds(p->wait_ms));
  }
  if (std::holds_alternative<request::SecureStop>(r)) {
    capture_->stop();
    return answer::Ok{};
  }
  // ActivateRealDisplays: on a thread of its own, because attaching to a desktop changes the
  // calling thread.
  std::optional<std::expected<void, std::string>> result;
  bool panicked = false;
  try {
    std::thread t([&] {
      name_this_thread("helper-displays");
      try {
        result = displays_();
      } catch (...) {
        panicked = true;
      }
    });
    t.join();
  } catch (const std::system_error& e) {
    return answer::Error{ServiceErrorCode::Failed, e.what()};
  }
  if (panicked || !result) return answer::Error{ServiceErrorCode::Failed, "display thread panicked"};
  if (!*result) {
    CV_LOG_WARN(kHelperTarget, fmt::format("activating the real displays failed: {}", result->error()));
    return answer::Error{ServiceErrorCode::Failed, result->error()};
  }
  CV_LOG_INFO(kHelperTarget, "real displays activated on the input desktop");
  return answer::Ok{};
}

}  // namespace cv::service
