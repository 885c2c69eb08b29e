#pragma once
// The UI requests that open and close the code window, start pairing with a shown code, and
// change the stored partner: start_pairing, cancel_pairing, pair_with, unpair, rename_peer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/pairing_flow.hpp"

namespace cv::engine {

inline constexpr std::string_view kNoCandidate = "Gerät nicht gefunden – bitte die IP-Adresse des anderen Geräts eingeben";
inline constexpr std::string_view kCodeFormat = "Der Code besteht aus 6 Ziffern";
inline constexpr std::string_view kPeerNameTooLong = "Der Name darf höchstens 54 Zeichen lang sein";
inline constexpr std::string_view kPeerNameControlChar = "Der Name enthält ein Steuerzeichen";
inline constexpr std::string_view kReasonUnpaired = "unpaired";

// A person types one address and discovery offers a few: pair_with dials at most this many
// typed entries, each at most a DNS name with its port (the bounds of a manual host).
inline constexpr std::size_t kMaxPairAddresses = 16;
inline constexpr std::string_view kTooManyPairAddresses = "Das Feld „address“ nennt mehr als 16 Adressen";
inline constexpr std::string_view kPairAddressTooLong = "Eine Adresse im Feld „address“ ist zu lang (höchstens 259 Zeichen)";
inline constexpr std::string_view kPairAddressControlChar = "Eine Adresse im Feld „address“ enthält ein Steuerzeichen";

// Why the typed `address` of pair_with is refused, or nothing when it is within its bounds.
// Reads the text once, and no further than the entry that breaks a bound.
std::optional<std::string_view> pair_address_refusal(std::string_view address);

// The addresses pair_with dials: the discovered device's own, then every typed entry.
PairingTarget pair_with_target(const Engine& e, const ui::req::PairWith& request);
// The entered code trimmed, when it is exactly six ASCII digits.
std::optional<std::string> entered_code(std::string_view text);

// Answers the five requests; nothing for any other kind.
std::optional<UiReply> handle_pairing_request(Engine& e, const ui::UiRequest& request);

}  // namespace cv::engine
