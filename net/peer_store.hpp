#pragma once
// The paired devices, mirrored after every change in peers.toml. A session is accepted only
// from a device whose certificate fingerprint is stored here; a dialled device must present
// the stored one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/fingerprint.hpp"
#include "net/stored_file.hpp"
#include "net/uuid.hpp"

namespace cv::net {

struct Peer {
  Uuid id;
  std::string name;
  std::string fingerprint;  // lower-case hex of the certificate's SHA-256 when made by make()
  std::optional<std::string> last_ip;
  std::optional<std::uint16_t> last_port;
  // The user named this device: the name it gives itself in its Hello no longer replaces it.
  // Stored only when set, so a file of a peer never renamed reads and writes as before.
  bool renamed = false;

  static Peer make(Uuid id, std::string name, const Fingerprint& fingerprint);
  // The 32 bytes of `fingerprint`, or nothing when it is not 64 hex digits.
  std::optional<Fingerprint> fingerprint_bytes() const;
  bool operator==(const Peer&) const = default;
};

// The bounds of what peers.toml may hold. Pairing keeps one partner; a hand-written file may
// list more, but every connection looks through the list, so it stays short.
inline constexpr std::size_t kMaxPeers = 16;
// The name shows where the device's own name does (as rename_peer holds it).
inline constexpr std::size_t kMaxPeerNameChars = 54;
// An IPv6 address with its zone.
inline constexpr std::size_t kMaxAddressBytes = 64;
// The largest peers.toml a start reads. The agent writes some 600 bytes a peer, under 10 KiB for
// a full list; the cap leaves room for a file of an older version or a hand edit hundreds of
// times that (a peer list of some 30,000 entries, a name of a megabyte), whose bounds are then
// cut as it is read. A larger file is kept aside whole.
inline constexpr std::uint64_t kMaxPeersFileBytes = 4 * 1024 * 1024;

// A peer of the file that could not be read: which one, and why.
struct LeftOutPeer {
  std::string peer;    // "peer 2 at line 7 (id \"...\")"
  std::string reason;  // "line 9, column 8: invalid type: integer `5`, expected a string"
  std::uint32_t line = 0, column = 0;  // where the fault is
};

// What a read of peers.toml kept, and what it left out or cut.
struct PeerFile {
  std::vector<Peer> peers;  // in file order, at most kMaxPeers, each id once
  std::vector<LeftOutPeer> left_out;
  std::vector<std::string> cuts;  // what the bounds cut, for the log
  std::size_t beyond_bound = 0;    // peers past the first kMaxPeers
  std::size_t duplicates = 0;      // entries of an id listed before
  std::size_t names_cut = 0;       // names cut to their bound or freed of control characters
  std::size_t names_repaired = 0;  // names with bytes that are not UTF-8, read with U+FFFD
};

// The text of peers.toml for `peers`; fails only for a text that is not valid UTF-8.
std::expected<std::string, NetError> write_peers_toml(const std::vector<Peer>& peers);
// Reads the text of peers.toml (a leading byte order mark read past). Only a text that is not
// TOML, or whose `peer` is not a list, fails whole; a peer with a field of the wrong type or
// form (an id that is no UUID, a fingerprint that is not 64 hex digits, a last_ip that is no
// IP address, a port out of range) is left out and the others are kept. Names are cut to their
// bound, a repeated id keeps its first entry, and peers past the bound are dropped. Bytes that
// are not UTF-8 (an editor saving in its code page) cost only where they stand: in a comment
// nothing, in a name the name keeps its other characters with U+FFFD in their place, in any
// other field the peer is left out.
std::expected<PeerFile, NetError> read_peers_toml(std::string_view text);
// The same, failing on the first peer that cannot be read.
std::expected<std::vector<Peer>, NetError> parse_peers_toml(std::string_view text);

// Copies share one list: a change through one copy is seen through all.
class PeerStore {
public:
  // A missing file gives an empty store (nothing is created). A file that cannot be read is an
  // error. A file that is not TOML, or larger than kMaxPeersFileBytes, is moved aside and the
  // store starts empty. A file of which some peers could not be read, or that was over its
  // bounds, is written back with what was read, its original kept aside; when that write fails
  // nothing is moved, the file is read again at the next start, and the next change made here
  // keeps the original aside before it writes. With `set_aside` given the caller learns what
  // was done, to warn the user.
  static std::expected<PeerStore, NetError> load(std::filesystem::path path,
                                                 std::optional<SetAside>* set_aside = nullptr);

  std::vector<Peer> list() const;
  std::optional<Peer> get(const Uuid& id) const;
  std::optional<Peer> find_by_fingerprint(const Fingerprint& fingerprint) const;

  // Each change is written to the file before it returns; a failed write keeps the change in
  // memory and returns the error (remove excepted, below).
  // A new peer beyond kMaxPeers is refused and nothing changes.
  std::expected<void, NetError> upsert(Peer peer);
  // Makes `peer` the only stored peer: a new pairing takes the place of any other partner.
  // With `undo_on_failure` a write that fails leaves the list as it was.
  std::expected<void, NetError> replace_all(Peer peer, bool undo_on_failure = false);
  // A removal whose write fails is undone, so the list never shows a device as unpaired while
  // the file still pairs it.
  std::expected<bool, NetError> remove(const Uuid& id);
  // The user's name for the device; it stays until the user renames it again or it is paired anew.
  std::expected<void, NetError> rename(const Uuid& id, std::string name);
  // The name the device gives itself, taken for a peer the user never renamed; written only
  // when it changes something.
  std::expected<void, NetError> take_own_name(const Uuid& id, std::string name);
  std::expected<void, NetError> set_last_address(const Uuid& id, std::string ip, std::uint16_t port);

  const std::filesystem::path& path() const { return path_; }

private:
  struct Shared {
    mutable std::shared_mutex mu;
    std::vector<Peer> peers;
    std::mutex save_mu;  // keeps the file in step with the list when two copies save at once
    // The file on disk is one the list was not read from whole: the next save keeps it aside.
    bool keep_original = false;  // guarded by save_mu
  };
  PeerStore(std::filesystem::path path, std::shared_ptr<Shared> shared)
      : path_(std::move(path)), shared_(std::move(shared)) {}
  // `kept_as`: where the original went, when this save kept it aside.
  std::expected<void, NetError> save(std::optional<std::filesystem::path>* kept_as = nullptr) const;

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace cv::net
