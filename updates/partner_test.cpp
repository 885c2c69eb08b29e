#include "updates/partner.hpp"

#include <gtest/gtest.h>

namespace cv::updates {
namespace {
using namespace std::chrono_literals;

TEST(DecideOffer, Table) {
  constexpr std::string_view own = "1.4.0-e5f6a7b";
  struct Case {
    const char* offered;
    bool install, asked, allow;
    std::size_t sha;
    OfferVerdict want;
  } const cases[] = {
      // Without install the user is always asked, even with allow_partner_install.
      {"1.5.0-x", false, false, true, 32, {OfferDecision::Ask, ""}},
      {"1.5.0-x", false, true, true, 32, {OfferDecision::Ask, ""}},
      {"junk", true, true, true, 32, {OfferDecision::Decline, "unbekanntes Versionsformat: junk"}},
      {"1.4.0-a1b2c3d", true, false, true, 32, {OfferDecision::Ask, ""}},
      {"1.4.0-a1b2c3d", true, true, false, 32, {OfferDecision::Accept, ""}},
      {"1.5.0-x", true, false, true, 32, {OfferDecision::Accept, ""}},
      {"1.5.0-x", true, false, false, 32, {OfferDecision::Ask, ""}},
      {"1.5.0-x", true, true, false, 32, {OfferDecision::Accept, ""}},
      {"1.4.0-e5f6a7b", true, true, true, 32, {OfferDecision::Decline, "Dort ist bereits Version 1.4.0-e5f6a7b installiert."}},
      {"1.3.9", true, true, true, 32, {OfferDecision::Decline, "Dort ist bereits Version 1.4.0-e5f6a7b installiert."}},
      // A hash that is not 32 bytes can never match the arriving file.
      {"1.5.0-x", true, true, true, 31, {OfferDecision::Decline, "ungültige Prüfsumme im Angebot"}},
      {"1.5.0-x", false, false, false, 0, {OfferDecision::Decline, "ungültige Prüfsumme im Angebot"}},
      // A control character would reach the user's screen, asked or not.
      {"1.5.0\x1b[2J", false, false, false, 32, {OfferDecision::Decline, "unbekanntes Versionsformat"}},
      {"1.5.0\n", true, true, true, 32, {OfferDecision::Decline, "unbekanntes Versionsformat"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_offer(c.offered, own, c.install, c.asked, c.allow, c.sha), c.want)
        << c.offered << " install=" << c.install << " asked=" << c.asked << " allow=" << c.allow;
}

TEST(CheckOffer, Table) {
  const PartnerView newer_peer{true, "B", "1.4.0-e5f6a7b", true};
  const PartnerView no_session{};
  PartnerUpdateState idle;
  PartnerUpdateState pushing;
  pushing.push_record = PushRecord{"1.5.0", Instant{1h}};
  struct Case {
    const char* what;
    const PartnerUpdateState& s;
    PartnerView p;
    bool setting;
    const char* version;
    bool install;
    bool file;
    std::expected<bool, std::string> want;
  } const cases[] = {
      {"no session", idle, no_session, true, "1.5.0", true, true, std::unexpected("Nicht verbunden")},
      {"setting off", idle, newer_peer, false, "1.5.0", true, true,
       std::unexpected("Partner-Update ist in den Einstellungen deaktiviert")},
      {"same text", idle, newer_peer, true, "1.4.0-e5f6a7b", true, true,
       std::unexpected("Das andere Gerät hat bereits Version 1.4.0-e5f6a7b.")},
      {"older", idle, newer_peer, true, "1.3.0", true, true, std::unexpected("Das andere Gerät hat bereits Version 1.4.0-e5f6a7b.")},
      {"other build", idle, newer_peer, true, "1.4.0-a1b2c3d", true, true, true},
      {"newer, remote", idle, newer_peer, true, "1.5.0", true, true, false},
      {"newer, not remote", idle, PartnerView{true, "B", "1.4.0", false}, true, "1.5.0", true, true, true},
      {"no install, older ok", idle, newer_peer, true, "1.0.0", false, true, true},
      {"pushing", pushing, newer_peer, true, "1.5.0", true, true, std::unexpected("Das andere Gerät wird bereits aktualisiert.")},
      {"pushing blocks offers too", pushing, newer_peer, true, "1.5.0", false, true,
       std::unexpected("Das andere Gerät wird bereits aktualisiert.")},
      {"missing", idle, newer_peer, true, "1.5.0", true, false, std::unexpected("Installer nicht gefunden: /x/setup.exe")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_offer(c.s, c.p, c.setting, c.version, c.install, c.file, "/x/setup.exe"), c.want) << c.what;
}

TEST(CheckRequest, Table) {
  const std::string own = "1.4.0-a";
  EXPECT_EQ(check_request(PartnerView{}, own), std::unexpected("Nicht verbunden"));
  EXPECT_EQ(check_request(PartnerView{true, "B", "1.4.0-a", true}, own),
            std::unexpected("Das andere Gerät hat keine neuere Version."));
  EXPECT_EQ(check_request(PartnerView{true, "B", "1.3.0", true}, own), std::unexpected("Das andere Gerät hat keine neuere Version."));
  EXPECT_TRUE(check_request(PartnerView{true, "B", "1.4.0-b", true}, own));
  EXPECT_TRUE(check_request(PartnerView{true, "B", "1.5.0", true}, own));
  EXPECT_EQ(check_request(PartnerView{true, "B", "1.5.0", false}, own),
            std::unexpected("Das andere Gerät (1.5.0) kann sein Update noch nicht auf Anfrage senden. Bitte dort „Installer an "
                            "Partnergerät senden“ wählen."));
}

TEST(PartnerTimers, StrictBounds) {
  const Instant t0{10h};
  struct Case {
    std::chrono::seconds after;
    bool push_left, asked_left;
  } const cases[] = {{120s, true, true}, {121s, true, false}, {600s, true, false}, {601s, false, false}};
  for (const auto& c : cases) {
    PartnerUpdateState s;
    s.push_record = PushRecord{"1.5.0", t0};
    s.asked_at = t0;
    const bool changed = expire_partner_timers(s, t0 + c.after);
    EXPECT_EQ(s.push_record.has_value(), c.push_left) << c.after.count();
    EXPECT_EQ(s.asked_at.has_value(), c.asked_left) << c.after.count();
    EXPECT_EQ(changed, !c.push_left || !c.asked_left) << c.after.count();
  }
  // An offer after the request ran out counts as unrequested.
  PartnerUpdateState s;
  s.asked_at = t0;
  expire_partner_timers(s, t0 + 121s);
  EXPECT_EQ(decide_offer("1.5.0", "1.4.0", true, s.asked_at.has_value(), false, 32).decision, OfferDecision::Ask);
}

TEST(PartnerBack, ComparesTheRunningVersion) {
  PartnerUpdateState s;
  EXPECT_EQ(partner_back(s, "B", "1.4.0"), std::nullopt);
  s.push_record = PushRecord{"1.5.0-a", Instant{1h}};
  EXPECT_EQ(partner_back(s, "B", "1.4.0-x"),
            (PartnerNotice{true, "Das Update auf B hat nicht geklappt, dort läuft noch Version 1.4.0-x. Details in den Logs des "
                                 "Partnergeräts."}));
  EXPECT_FALSE(s.push_record);
  s.push_record = PushRecord{"1.5.0-a", Instant{1h}};
  EXPECT_EQ(partner_back(s, "B", "1.5.0-a"), (PartnerNotice{false, "B läuft jetzt mit Version 1.5.0-a."}));
  EXPECT_FALSE(s.push_record);
}

TEST(PartnerStatus, TextsDependOnWhetherWeAsked) {
  PartnerUpdateState s;
  s.asked_at = Instant{1h};
  s.push_record = PushRecord{"1.5.0", Instant{1h}};
  EXPECT_EQ(partner_status(s, "B", "1.5.0", "kein Installer"), (PartnerNotice{true, "Update von B nicht möglich: kein Installer"}));
  EXPECT_FALSE(s.asked_at);
  EXPECT_FALSE(s.push_record);
  EXPECT_EQ(partner_status(s, "B", "1.5.0", "x"), (PartnerNotice{true, "Update auf B fehlgeschlagen: x"}));
  s.push_record = PushRecord{"1.5.0", Instant{1h}};
  EXPECT_EQ(partner_status(s, "B", "1.5.0", ""),
            (PartnerNotice{false, "B installiert jetzt Version 1.5.0. Die Verbindung trennt sich kurz und kommt mit der neuen "
                                  "Version zurück."}));
  EXPECT_TRUE(s.push_record) << "kept until the partner is back";
}

TEST(PartnerTexts, HintAndDecline) {
  Sha256 h{};
  h[0] = 0xAB;
  h[31] = 0x01;
  EXPECT_EQ(update_target_hint("1.5.0-a", h), "update:1.5.0-a:ab" + std::string(60, '0') + "01");
  EXPECT_EQ(declined_text(""), "Der Partner hat das Update abgelehnt.");
  EXPECT_EQ(declined_text("nein"), "Der Partner hat das Update abgelehnt: nein");
}

TEST(PartnerState, UpdatingFromPartner) {
  PartnerUpdateState s;
  EXPECT_FALSE(s.updating_from_partner());
  s.pending_offer = PendingOffer{};
  EXPECT_FALSE(s.updating_from_partner());
  s.pending_offer_accepted = true;
  EXPECT_TRUE(s.updating_from_partner());
  s.pending_offer.reset();
  s.asked_at = Instant{1h};
  EXPECT_TRUE(s.updating_from_partner());
}

}  // namespace
}  // namespace cv::updates
