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
inline constexpr std::string_view kReasonUnpaired = "unpaired";

// The addresses pair_with dials: the discovered device's own, then every typed entry.
PairingTarget pair_with_target(const Engine& e, const ui::req::PairWith& request);
// The entered code trimmed, when it is exactly six ASCII digits.
std::optional<std::string> entered_code(std::string_view text);

// Answers the five requests; nothing for any other kind.
std::optional<UiReply> handle_pairing_request(Engine& e, const ui::UiRequest& request);

}  // namespace cv::engine
