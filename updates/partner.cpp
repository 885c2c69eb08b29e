#include "updates/partner.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "updates/version.hpp"

namespace cv::updates {

std::expected<bool, std::string> check_offer(const PartnerUpdateState& s, const PartnerView& p, bool offer_setting,
                                             std::string_view version, bool install, bool path_is_file,
                                             std::string_view path) {
  if (!p.session) return std::unexpected("Nicht verbunden");
  if (!offer_setting) return std::unexpected("Partner-Update ist in den Einstellungen deaktiviert");
  bool other_build = false;
  if (install) {
    other_build = same_version_other_build(version, p.app_version);
    if (!is_newer(version, p.app_version) && !other_build)
      return std::unexpected("Das andere Gerät hat bereits Version " + p.app_version + ".");
  }
  if (s.push_record) return std::unexpected("Das andere Gerät wird bereits aktualisiert.");
  if (!path_is_file) return std::unexpected("Installer nicht gefunden: " + std::string(path));
  if (install && p.remote) return other_build;
  return true;
}

std::expected<void, std::string> check_request(const PartnerView& p, std::string_view own_version) {
  if (!p.session) return std::unexpected("Nicht verbunden");
  if (!is_newer(p.app_version, own_version) && !same_version_other_build(p.app_version, own_version))
    return std::unexpected("Das andere Gerät hat keine neuere Version.");
  if (!p.remote)
    return std::unexpected("Das andere Gerät (" + p.app_version +
                           ") kann sein Update noch nicht auf Anfrage senden. Bitte dort „Installer an Partnergerät "
                           "senden“ wählen.");
  return {};
}

OfferVerdict decide_offer(std::string_view offered, std::string_view own, bool install, bool asked,
                          bool allow_partner_install, std::size_t sha256_size) {
  if (sha256_size != 32) return {OfferDecision::Decline, "ungültige Prüfsumme im Angebot"};
  // The version is shown to the user: one with a control character is no version, and is not echoed.
  if (has_control_char(offered)) return {OfferDecision::Decline, "unbekanntes Versionsformat"};
  if (!install) return {OfferDecision::Ask, ""};
  if (!parse_version(offered)) return {OfferDecision::Decline, "unbekanntes Versionsformat: " + std::string(offered)};
  if (same_version_other_build(offered, own)) return {asked ? OfferDecision::Accept : OfferDecision::Ask, ""};
  if (is_newer(offered, own)) return {asked || allow_partner_install ? OfferDecision::Accept : OfferDecision::Ask, ""};
  return {OfferDecision::Decline, "Dort ist bereits Version " + std::string(own) + " installiert."};
}

bool expire_partner_timers(PartnerUpdateState& s, Instant now) {
  bool changed = false;
  if (s.push_record && now - s.push_record->started > PartnerUpdateState::kPushTimeout) {
    CV_LOG_INFO(kTarget, "partner did not come back with the pushed version");
    s.push_record.reset();
    changed = true;
  }
  if (s.asked_at && now - *s.asked_at > PartnerUpdateState::kAskTimeout) {
    s.asked_at.reset();
    changed = true;
  }
  return changed;
}

std::optional<PartnerNotice> partner_back(PartnerUpdateState& s, std::string_view name, std::string_view running) {
  if (!s.push_record) return std::nullopt;
  const PushRecord rec = std::move(*s.push_record);
  s.push_record.reset();
  if (rec.version != running) {
    CV_LOG_INFO(kTarget, "partner is back without the pushed version", "version", rec.version, "running", running);
    return PartnerNotice{true, "Das Update auf " + std::string(name) + " hat nicht geklappt, dort läuft noch Version " +
                                   std::string(running) + ". Details in den Logs des Partnergeräts."};
  }
  CV_LOG_INFO(kTarget, "partner is back with the pushed version", "version", rec.version);
  return PartnerNotice{false, std::string(name) + " läuft jetzt mit Version " + std::string(running) + "."};
}

PartnerNotice partner_status(PartnerUpdateState& s, std::string_view name, std::string_view version,
                             std::string_view error) {
  if (!error.empty()) {
    CV_LOG_INFO(kTarget, "partner update failed: " + std::string(error), "version", version);
    const bool asked = s.asked_at.has_value();
    s.asked_at.reset();
    s.push_record.reset();
    return {true, asked ? "Update von " + std::string(name) + " nicht möglich: " + std::string(error)
                        : "Update auf " + std::string(name) + " fehlgeschlagen: " + std::string(error)};
  }
  CV_LOG_INFO(kTarget, "partner started the installer", "version", version);
  return {false, std::string(name) + " installiert jetzt Version " + std::string(version) +
                     ". Die Verbindung trennt sich kurz und kommt mit der neuen Version zurück."};
}

std::string declined_text(std::string_view reason) {
  if (reason.empty()) return "Der Partner hat das Update abgelehnt.";
  return "Der Partner hat das Update abgelehnt: " + std::string(reason);
}

std::string no_installer_text(std::string_view own_version) {
  return "Für Version " + std::string(own_version) +
         " liegt kein Installer vor. Bitte über „Installer an Partnergerät senden“ auswählen.";
}

std::string update_target_hint(std::string_view version, const Sha256& sha256) {
  return "update:" + std::string(version) + ":" + hex_lower(sha256);
}

}  // namespace cv::updates
