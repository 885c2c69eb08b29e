#pragma once
// The requests of the service pipe (Ctrl+Alt+Del, the helper's status, the cable microphone,
// the network category) and of the helper pipe (input, capture, real displays).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/codec.hpp"
#include "service/server/helper_capture.hpp"
#include "service/server/helper_inject.hpp"
#include "service/server/svc_pipe_server.hpp"
#include "service/server/svc_state.hpp"

namespace cv::service {

inline constexpr std::uint16_t kServicePipeVersion = 2;

namespace sas {
struct NotAllowedByPolicy { bool operator==(const NotAllowedByPolicy&) const = default; };
struct Unavailable {
  std::string text;
  bool operator==(const Unavailable&) const = default;
};
struct Disabled { bool operator==(const Disabled&) const = default; };
}  // namespace sas
// Why Ctrl+Alt+Del was not sent.
using SasState = std::variant<sas::NotAllowedByPolicy, sas::Unavailable, sas::Disabled>;
std::string sas_state_text(const SasState& s);  // "NotAllowedByPolicy", "Unavailable(\"...\")", "Disabled"
answer::Error sas_refusal_reply(const SasState& s);

class SasSender {
public:
  virtual ~SasSender() = default;
  // None: the system was asked to send the sequence.
  virtual std::optional<SasState> send_sas() = 0;
};

// The sender of `--no-sas`.
class DisabledSasSender final : public SasSender {
public:
  std::optional<SasState> send_sas() override { return sas::Disabled{}; }
};

// Why the category change failed: the system's message, and the form with the HRESULT.
struct NetworkError {
  std::string message;
  std::string display;
};
// The names of the networks moved from Public to Private.
using NetworksPrivate = std::function<std::expected<std::vector<std::string>, NetworkError>()>;

class ServicePipeHandler final : public PipeHandler {
public:
  ServicePipeHandler(std::shared_ptr<SasSender> sas, std::shared_ptr<ServiceState> state, NetworksPrivate networks,
                     std::uint32_t own_pid);
  std::optional<ServiceResponse> handle(const ServiceRequest& r) override;
  void client_gone() override {}
  void capture_client_gone() override {}

private:
  std::shared_ptr<SasSender> sas_;
  std::shared_ptr<ServiceState> state_;
  NetworksPrivate networks_;
  std::uint32_t pid_;
};

// Switches the real displays on from the input desktop; the error is its display text.
using DisplayActivation = std::function<std::expected<void, std::string>()>;

class HelperPipeHandler final : public PipeHandler {
public:
  HelperPipeHandler(std::shared_ptr<SecureCaptureHandler> capture, std::shared_ptr<InjectionQueue> queue,
                    DisplayActivation displays, std::uint32_t own_pid);
  ~HelperPipeHandler() override;  // closes the injection queue
  std::optional<ServiceResponse> handle(const ServiceRequest& r) override;
  // Releases what an input client held.
  void client_gone() override;
  void capture_client_gone() override { capture_->stop(); }

private:
  std::shared_ptr<SecureCaptureHandler> capture_;
  std::mutex queue_mu_;
  std::shared_ptr<InjectionQueue> queue_;
  DisplayActivation displays_;
  std::uint32_t pid_;
};

}  // namespace cv::service
