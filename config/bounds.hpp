#pragma once
// How large each setting may be. Every road into the settings holds to the same bounds:
// set_config refuses a record over them, the dedicated requests check what they change, and a
// config.toml over them is cut when read. Without them a client (or an old file) could make
// the saved file, and every state snapshot built from it, as large as it liked.
#include "config/config.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::config {

// How a text's length is counted.
enum class TextUnit {
  Bytes,  // UTF-8 bytes
  Utf16,  // UTF-16 code units, as Windows counts a path; a byte of no valid sequence counts one
};

// A manual host is dialled at every attempt: a handful is what a person types in.
inline constexpr std::size_t kMaxManualHosts = 16;
// A DNS name (253) with a colon and a port.
inline constexpr std::size_t kMaxHostBytes = 259;
// Announced addresses are IP addresses, as many as a person lists by hand.
inline constexpr std::size_t kMaxAdvertiseAddresses = 16;
// An IPv6 address with a zone, and the white space around it that the reader trims.
inline constexpr std::size_t kMaxAddressBytes = 64;
// The receive folder: a Windows path without the long-path prefix, MAX_PATH less its ending
// zero.
inline constexpr std::size_t kMaxPathUnits = 259;
// Texts that pick one of a few words ("auto", "system", "split", "right", ...).
inline constexpr std::size_t kMaxChoiceBytes = 32;
// An audio endpoint or webcam id: a device interface path, whose instance id alone may take
// 200 characters, with its prefix, class GUID and reference string.
inline constexpr std::size_t kMaxEndpointIdBytes = 512;
// A placement's device: the hyphenated UUID text.
inline constexpr std::size_t kMaxPlacementDeviceIdBytes = 36;
// Placements: a PC's own screens and the partner's, with room for screens that come and go.
inline constexpr std::size_t kMaxPlacements = 64;
// A key combination ("Ctrl+Alt+Shift+Backspace" is 24).
inline constexpr std::size_t kMaxHotkeyBytes = 64;
// Hotkey entries: the nine actions of this version and room for those a newer one adds, which
// are kept unchanged so that its bindings survive a start of this one.
inline constexpr std::size_t kMaxHotkeyEntries = 32;
// An action name ("laptop_audio_mute" is 17).
inline constexpr std::size_t kMaxHotkeyNameBytes = 64;
// Any other text of a section, and the entries of a list that has no bound of its own.
inline constexpr std::size_t kMaxTextBytes = 256;
inline constexpr std::size_t kMaxListEntries = 16;

std::size_t text_length(std::string_view s, TextUnit unit);

// The first setting over its bound, as set_config refuses it.
struct BoundBreach {
  enum class Kind {
    TooLong,       // the text of `setting`
    TooMany,       // the entries of `setting`
    EntryTooLong,  // one entry of the list `setting`
    ControlChar,       // the text of `setting` holds a control character
    EntryControlChar,  // one entry of the list `setting` does
    BadEntryName,      // an entry of the map `setting` has an empty name or one with a control character
  };
  Kind kind = Kind::TooLong;
  std::string setting;  // the dotted key: "files.target_dir", "layout.placement.device_id"
  std::size_t limit = 0;
  TextUnit unit = TextUnit::Bytes;

  // The user's text: "Die Einstellung „files.target_dir“ ist zu lang (höchstens 259 Zeichen)".
  std::string message() const;
  bool operator==(const BoundBreach&) const = default;
};

// What reading config.toml had to cut, for the log and the user's warning.
struct BoundCut {
  std::string setting;
  std::string what;  // "100000 entries, the first 64 kept", ...
  enum class Why {
    Bound,          // over its bound
    Controls,       // control characters removed from the text
    NotUtf8,        // held bytes that are not UTF-8: the default taken
    NotUtf8Entries  // `entries` entries of the list held such bytes and were left out
  };
  Why why = Why::Bound;
  std::size_t entries = 0;
  bool operator==(const BoundCut&) const = default;
};

std::optional<BoundBreach> first_bound_breach(const Config& c);
// Cuts every setting to its bound: a list or map loses the entries over their bound and those
// past its count, a text over its bound becomes its default. Nothing within bounds changes.
std::vector<BoundCut> enforce_bounds(Config& c);

// The placements a layout request would store, against the bounds of `layout.placement`.
std::optional<BoundBreach> placements_breach(const std::vector<PlacementConfig>& placements);

}  // namespace cv::config
