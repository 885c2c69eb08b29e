// One update of the logon-screen profile per case, over real files in a temporary folder and a
// played Windows for what only Windows has: owners and the root's access list, links in the
// path, and the two scopes of the identity's protection.
#include "agent/logon_profile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"
#include "config/config_file.hpp"

namespace cv::agent {
namespace {

namespace fs = std::filesystem;

const std::string kProfileOn = "schema_version = 1\n\n[general]\nlogon_screen = true\n\n[device]\ninput_source = false\n";
const std::string kProfileOff = "schema_version = 1\n\n[general]\nlogon_screen = false\n\n[device]\ninput_source = false\n";
const std::string kProfilePeers = "[[peer]]\nname = \"desk\"\n";

void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string get_file(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// An identity file of the played stores holds one letter: the device; anything else is
// unreadable. The user's scope and the machine's are told apart by a prefix.
net::Identity profile_identity_of(char device) {
  net::Identity id;
  id.device_id.bytes[0] = static_cast<std::uint8_t>(device);
  id.fingerprint[0] = static_cast<std::uint8_t>(device);
  return id;
}

struct PlayedProfile {
  test::TempDir tmp;
  fs::path machine = tmp.path() / "ProgramData" / "velmora" / "Corvane";
  fs::path root = machine / "logon";
  config::AgentPaths source = config::paths_from_root(tmp.path() / "user");
  config::AgentPaths profile = config::paths_from_root(root);

  std::set<fs::path> links, foreign, owner_unreadable, write_fails;
  bool root_acl_fails = false;
  std::set<fs::path> trusted_made;  // what was created or given to Administrators
  std::vector<fs::path> written;
  int roots_created = 0;

  LogonProfileSystem sys() {
    LogonProfileSystem s;
    s.machine_data_dir = machine;
    s.refuse_links = [this](const fs::path& base, const fs::path& p) -> std::expected<void, std::string> {
      EXPECT_FALSE(p.lexically_relative(base).empty()) << p << " outside " << base;
      for (const auto& l : links) {
        if (!l.lexically_relative(base).empty() && *l.lexically_relative(base).begin() != ".." &&
            !p.lexically_relative(l).empty() && *p.lexically_relative(l).begin() != "..") {
          return std::unexpected(l.string() + " is a junction or symbolic link");
        }
      }
      return {};
    };
    s.inspect = [this](const fs::path& p) -> std::expected<ProfilePathKind, std::string> {
      if (links.contains(p)) return ProfilePathKind::Link;
      std::error_code ec;
      const auto st = fs::symlink_status(p, ec);
      if (!fs::exists(st)) return ProfilePathKind::Missing;
      return fs::is_directory(st) ? ProfilePathKind::Directory : ProfilePathKind::File;
    };
    s.owned_by_system_or_admins = [this](const fs::path& p) -> std::expected<bool, std::string> {
      if (owner_unreadable.contains(p)) return std::unexpected(std::string("owner SID not readable"));
      return !foreign.contains(p);
    };
    s.remove_tree = [this](const fs::path& p) -> std::expected<bool, std::string> {
      links.erase(p);
      std::error_code ec;
      const auto n = fs::remove_all(p, ec);
      if (ec) return std::unexpected(ec.message());
      foreign.erase(p);
      return n > 0;
    };
    s.create_root = [this](const fs::path& p) -> std::expected<void, std::string> {
      fs::create_directories(p.parent_path());
      if (root_acl_fails) return std::unexpected(std::string("The security ID structure is invalid."));
      if (!fs::create_directory(p)) return std::unexpected(p.string() + ": Cannot create a file when that file already exists.");
      trusted_made.insert(p);
      ++roots_created;
      return {};
    };
    s.create_directories = [](const fs::path& p) -> std::expected<void, std::string> {
      std::error_code ec;
      fs::create_directories(p, ec);
      if (ec) return std::unexpected(ec.message());
      return {};
    };
    s.load_config = [](const fs::path& p) -> std::expected<config::Config, std::string> {
      auto c = config::load_config(p);
      if (!c) return std::unexpected(c.error().display());
      return std::move(*c);
    };
    s.exists = [](const fs::path& p) {
      std::error_code ec;
      return fs::exists(p, ec);
    };
    s.load_user_identity = [](const fs::path& p) -> std::expected<net::Identity, std::string> {
      const auto bytes = get_file(p);
      if (bytes.size() != 6 || !bytes.starts_with("user:")) return std::unexpected(std::string("identity unreadable"));
      return profile_identity_of(bytes[5]);
    };
    s.load_profile_identity = [](const fs::path& p) -> std::optional<net::Identity> {
      const auto bytes = get_file(p);
      // Same device, other bytes: the machine store seals anew each time.
      if (!bytes.starts_with("machine:") || bytes.size() < 9) return std::nullopt;
      return profile_identity_of(bytes[8]);
    };
    s.save_profile_identity = [this](const net::Identity& id, const fs::path& p) -> std::expected<void, std::string> {
      if (write_fails.contains(p)) return std::unexpected(std::string("identity not saved"));
      written.push_back(p);
      if (auto w = write_file_atomic(p, "machine:" + std::string(1, static_cast<char>(id.device_id.bytes[0]))); !w) {
        return std::unexpected(w.error().message());
      }
      return {};
    };
    s.read_file = [](const fs::path& p) { return read_file(p); };
    s.write_file_atomic = [this](const fs::path& p, const std::string& bytes) -> std::expected<void, std::string> {
      if (write_fails.contains(p)) return std::unexpected(p.string() + ": Access is denied.");
      written.push_back(p);
      if (auto w = write_file_atomic(p, bytes); !w) return std::unexpected(w.error().message());
      return {};
    };
    s.set_owner_administrators = [this](const fs::path& p) { trusted_made.insert(p); };
    return s;
  }

  void user_files(const std::string& cfg = kProfileOn, std::optional<std::string> peers = kProfilePeers, char device = 'A') {
    put_file(config::config_file_path(source), cfg);
    if (peers) put_file(config::peers_file_path(source), *peers);
    put_file(config::identity_file_path(source), std::string("user:") + device);
  }
  void first_copy() {
    ASSERT_EQ(prepare_logon_profile_on(sys(), source), LogonProfileOutcome::Written);
    written.clear();
    trusted_made.clear();
    roots_created = 0;
  }
};

TEST(LogonProfile, UpdateTable) {
  struct Case {
    const char* what;
    std::function<void(PlayedProfile&)> set;
    std::expected<LogonProfileOutcome, std::string> result;  // an error: a part of its text
    std::vector<std::string> written;                         // names below the profile's config folder
    bool root_created;
    bool root_present;
  };
  using O = LogonProfileOutcome;
  auto err = [](std::string t) { return std::unexpected(std::move(t)); };
  const std::vector<Case> cases = {
      {"first copy", [](PlayedProfile& p) { p.user_files(); }, O::Written, {"identity.bin", "peers.toml", "config.toml"}, true, true},
      {"sources unchanged: nothing written", [](PlayedProfile& p) { p.user_files(); p.first_copy(); }, O::Unchanged, {}, false, true},
      {"peers changed: only peers written",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); put_file(config::peers_file_path(p.source), kProfilePeers + "[[peer]]\n"); },
       O::Written, {"peers.toml"}, false, true},
      {"copy of the same device with other bytes is kept",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); put_file(config::identity_file_path(p.profile), "machine:A-resealed"); },
       O::Unchanged, {}, false, true},
      {"unreadable identity copy replaced",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); put_file(config::identity_file_path(p.profile), "garbage"); },
       O::Written, {"identity.bin"}, false, true},
      {"new device identity",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.user_files(kProfileOn, kProfilePeers, 'B'); }, O::Written, {"identity.bin"}, false, true},
      {"never paired: empty peers copy", [](PlayedProfile& p) { p.user_files(kProfileOn, std::nullopt); }, O::Written,
       {"identity.bin", "peers.toml", "config.toml"}, true, true},
      {"never paired, empty copy already there",
       [](PlayedProfile& p) { p.user_files(kProfileOn, std::nullopt); p.first_copy(); }, O::Unchanged, {}, false, true},
      {"no user identity yet", [](PlayedProfile& p) { p.user_files(); fs::remove(config::identity_file_path(p.source)); },
       O::Unchanged, {}, false, false},
      {"switched off: root removed", [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.user_files(kProfileOff); }, O::Disabled, {},
       false, false},
      {"no user settings: defaults share the keyboard, so disabled", [](PlayedProfile& p) { p.user_files(); p.first_copy();
         fs::remove(config::config_file_path(p.source)); }, O::Disabled, {}, false, false},
      {"settings of a newer schema", [](PlayedProfile& p) { p.user_files("schema_version = 99\n"); }, err("schema"), {}, false, false},
      {"root of an ordinary user: recreated, all written anew",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.foreign.insert(p.root); }, O::Written,
       {"identity.bin", "peers.toml", "config.toml"}, true, true},
      {"root's owner unreadable: reported, old copy kept",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.owner_unreadable.insert(p.root);
         put_file(config::peers_file_path(p.source), "changed"); }, err("owner SID not readable"), {}, false, true},
      {"root's access list cannot be made: reported", [](PlayedProfile& p) { p.user_files(); p.root_acl_fails = true; },
       err("security ID"), {}, false, false},
      {"a link above the profile refused, nothing touched",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.links.insert(p.machine); put_file(config::peers_file_path(p.source), "changed"); },
       err("junction or symbolic link"), {}, false, true},
      {"a link as the root: removed as the link, root made anew",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.links.insert(p.root); }, O::Written,
       {"identity.bin", "peers.toml", "config.toml"}, true, true},
      {"a link as the config folder refused",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.links.insert(p.profile.config_dir); }, err("junction or symbolic link"),
       {}, false, true},
      {"a link as the temporary sibling refused, old copy kept",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.links.insert(atomic_temp_path(config::peers_file_path(p.profile)));
         put_file(config::peers_file_path(p.source), "changed"); }, err("junction or symbolic link"), {}, false, true},
      {"writing the settings copy fails: peers stay written, old settings kept",
       [](PlayedProfile& p) { p.user_files(); p.first_copy(); p.write_fails.insert(config::config_file_path(p.profile));
         put_file(config::peers_file_path(p.source), "changed"); put_file(config::config_file_path(p.source), kProfileOn + "\n"); },
       err("Access is denied."), {"peers.toml"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayedProfile p;
    c.set(p);
    const auto before_peers = get_file(config::peers_file_path(p.profile));
    const auto before_cfg = get_file(config::config_file_path(p.profile));
    const auto before_id = get_file(config::identity_file_path(p.profile));
    const auto r = prepare_logon_profile_on(p.sys(), p.source);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << outcome_name(*r);
      EXPECT_NE(r.error().find(c.result.error()), std::string::npos) << r.error();
    }
    std::vector<std::string> names;
    for (const auto& w : p.written) {
      EXPECT_EQ(w.parent_path(), p.profile.config_dir);
      names.push_back(w.filename().string());
    }
    EXPECT_EQ(names, c.written);
    EXPECT_EQ(p.roots_created, c.root_created ? 1 : 0);
    EXPECT_EQ(fs::exists(p.root), c.root_present);
    // Every file written is given to Administrators; the root is made owned by them.
    std::set<fs::path> expected_trusted;
    if (c.root_created) expected_trusted.insert(p.root);
    for (const auto& w : p.written) expected_trusted.insert(w);
    EXPECT_EQ(p.trusted_made, expected_trusted);

    const auto source_peers = read_file(config::peers_file_path(p.source)).value_or("");
    const auto source_cfg = get_file(config::config_file_path(p.source));
    auto after = [&](const char* name, const fs::path& f, const std::string& before, const std::string& wanted) {
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        EXPECT_EQ(get_file(f), wanted) << name;
      } else if (c.root_present && !c.root_created) {
        EXPECT_EQ(get_file(f), before) << name << " left alone";
      }
    };
    after("peers.toml", config::peers_file_path(p.profile), before_peers, source_peers);
    after("config.toml", config::config_file_path(p.profile), before_cfg, source_cfg);
    after("identity.bin", config::identity_file_path(p.profile), before_id,
          "machine:" + get_file(config::identity_file_path(p.source)).substr(5));
  }
}

}  // namespace
}  // namespace cv::agent
