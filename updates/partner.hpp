#pragma once
// The partner update exchange's state and its decisions: which offers may start, how a
// partner's offer is taken, the timers and the partner's return. The engine side sends the
// messages and shows the texts that these return.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/packages.hpp"

namespace cv::updates {

using Instant = std::chrono::steady_clock::time_point;

struct OutgoingOffer {
  std::filesystem::path path;
  std::string version;
  Sha256 sha256{};
};

struct PushRecord {
  std::string version;
  Instant started;
};

// The partner's offer as this agent keeps it.
struct PendingOffer {
  std::string version;
  std::uint64_t size = 0;
  Sha256 sha256{};
  bool install = false;
};

struct PartnerUpdateState {
  std::optional<std::filesystem::path> own_installer;
  std::optional<OutgoingOffer> outgoing_offer;
  std::optional<PendingOffer> pending_offer;
  bool pending_offer_accepted = false;
  std::optional<PushRecord> push_record;
  std::optional<Instant> asked_at;

  static constexpr std::chrono::seconds kPushTimeout{600};
  static constexpr std::chrono::seconds kAskTimeout{120};

  bool updating_from_partner() const { return asked_at ? true : pending_offer ? pending_offer_accepted : false; }
};

// What this side knows of the partner; `session` false means no live session.
struct PartnerView {
  bool session = false;
  std::string name;         // the paired record's name
  std::string app_version;  // from its Hello
  bool remote = false;      // its capabilities hold "update.remote"
  std::string label() const { return session ? name : std::string("Das andere Gerät"); }
};

// Checks of an offer this agent starts; the value is `confirm_on_partner`.
std::expected<bool, std::string> check_offer(const PartnerUpdateState& s, const PartnerView& p, bool offer_setting,
                                             std::string_view version, bool install, bool path_is_file,
                                             std::string_view path);

// The checks of asking the partner for its installer.
std::expected<void, std::string> check_request(const PartnerView& p, std::string_view own_version);

enum class OfferDecision { Accept, Ask, Decline };
struct OfferVerdict {
  OfferDecision decision = OfferDecision::Ask;
  std::string reason;  // Decline only
  bool operator==(const OfferVerdict&) const = default;
};

// How a partner's offer is taken. `sha256_size` is the offer's hash length: anything but 32
// bytes could never match the arriving file, so the offer is declined.
OfferVerdict decide_offer(std::string_view offered, std::string_view own, bool install, bool asked,
                          bool allow_partner_install, std::size_t sha256_size);

// Drops a push the partner never came back from and an unanswered request (strictly older
// than their bounds). True when anything changed.
bool expire_partner_timers(PartnerUpdateState& s, Instant now);

struct PartnerNotice {
  bool error = false;
  std::string text;
  bool operator==(const PartnerNotice&) const = default;
};

// A session started: the pushed version is compared with what the partner runs now.
std::optional<PartnerNotice> partner_back(PartnerUpdateState& s, std::string_view name, std::string_view running);

// The partner's status report on an update this side pushed or asked for.
PartnerNotice partner_status(PartnerUpdateState& s, std::string_view name, std::string_view version,
                             std::string_view error);

// The partner's answer to this side's offer, when refused.
std::string declined_text(std::string_view reason);

// The own installer is absent.
std::string no_installer_text(std::string_view own_version);

// "update:<version>:<sha256 in lower-case hex>".
std::string update_target_hint(std::string_view version, const Sha256& sha256);

}  // namespace cv::updates
