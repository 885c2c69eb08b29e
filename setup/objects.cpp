#include "setup/objects.hpp"

#include <nlohmann/json.hpp>

#include "setup/inf.hpp"
#include "setup/json_strict.hpp"
#include "setup/text.hpp"
#include "setup/version.hpp"

namespace cv::setup {

Result<LidBackup> parse_lid_backup(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + json_kind(*doc) + ", expected the lid backup object");
  const FieldReader f(*doc, "the lid backup");
  auto scheme = f.find("scheme") ? f.text("scheme") : Result<std::string>(std::string());
  if (!scheme) return std::unexpected(scheme.error());
  auto ac = f.unsigned_number("ac", 0xFFFFFFFFu);
  if (!ac) return std::unexpected(ac.error());
  auto dc = f.unsigned_number("dc", 0xFFFFFFFFu);
  if (!dc) return std::unexpected(dc.error());
  if (*ac > 3 || *dc > 3)
    return fail("lid action out of range (ac=" + std::to_string(*ac) + ", dc=" + std::to_string(*dc) + ")");
  std::string s = *scheme;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  if (!s.empty() && !is_guid_text(s)) return fail("invalid power scheme guid " + *scheme);
  return LidBackup{s, static_cast<std::uint32_t>(*ac), static_cast<std::uint32_t>(*dc)};
}

std::vector<std::string> lid_action_args(const std::string& scheme_arg, const std::string& verb, std::uint32_t value) {
  return {"/" + verb, scheme_arg, "SUB_BUTTONS", "LIDACTION", std::to_string(value)};
}

std::optional<std::string> parse_scheme_guid(std::string_view out) {
  const std::u16string u = utf8_to_utf16(out);
  std::u16string token;
  auto white = [](char16_t c) {
    return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  for (std::size_t i = 0; i <= u.size(); ++i) {
    if (i == u.size() || white(u[i]) || u[i] == u'(' || u[i] == u')') {
      const std::string p = utf16_units_to_utf8(token);
      if (is_guid_text(p)) return p;
      token.clear();
    } else {
      token += u[i];
    }
  }
  return std::nullopt;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string task_xml(const std::string& agent, const std::string& dir, const std::optional<std::string>& user) {
  std::string x;
  auto line = [&](int depth, const std::string& text) { x += std::string(2 * depth, ' ') + text + "\n"; };
  auto leaf = [&](int depth, const std::string& tag, const std::string& value) {
    line(depth, "<" + tag + ">" + xml_escape(value) + "</" + tag + ">");
  };
  line(0, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
  line(0, "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">");
  line(1, "<RegistrationInfo>");
  leaf(2, "Author", "velmora");
  leaf(2, "Description", "Starts the Corvane agent (mouse/keyboard sharing, audio, clipboard) elevated at logon.");
  leaf(2, "URI", "\\" + std::string(kTaskName));
  line(1, "</RegistrationInfo>");
  line(1, "<Triggers>");
  line(2, "<LogonTrigger>");
  leaf(3, "Enabled", "true");
  if (user) leaf(3, "UserId", *user);
  line(2, "</LogonTrigger>");
  line(1, "</Triggers>");
  line(1, "<Principals>");
  line(2, "<Principal id=\"Author\">");
  if (user) {
    leaf(3, "UserId", *user);
    leaf(3, "LogonType", "InteractiveToken");
  } else {
    leaf(3, "GroupId", "S-1-5-32-545");
  }
  leaf(3, "RunLevel", "HighestAvailable");
  line(2, "</Principal>");
  line(1, "</Principals>");
  line(1, "<Settings>");
  leaf(2, "MultipleInstancesPolicy", "IgnoreNew");
  leaf(2, "DisallowStartIfOnBatteries", "false");
  leaf(2, "StopIfGoingOnBatteries", "false");
  leaf(2, "AllowHardTerminate", "true");
  leaf(2, "StartWhenAvailable", "true");
  leaf(2, "RunOnlyIfNetworkAvailable", "false");
  line(2, "<IdleSettings>");
  leaf(3, "StopOnIdleEnd", "false");
  leaf(3, "RestartOnIdle", "false");
  line(2, "</IdleSettings>");
  leaf(2, "AllowStartOnDemand", "true");
  leaf(2, "Enabled", "true");
  leaf(2, "Hidden", "false");
  leaf(2, "RunOnlyIfIdle", "false");
  leaf(2, "WakeToRun", "false");
  leaf(2, "ExecutionTimeLimit", "PT0S");
  leaf(2, "Priority", "4");
  line(2, "<RestartOnFailure>");
  leaf(3, "Interval", "PT1M");
  leaf(3, "Count", "999");
  line(2, "</RestartOnFailure>");
  line(1, "</Settings>");
  line(1, "<Actions Context=\"Author\">");
  line(2, "<Exec>");
  leaf(3, "Command", agent);
  leaf(3, "WorkingDirectory", dir);
  line(2, "</Exec>");
  line(1, "</Actions>");
  line(0, "</Task>");
  return x;
}

std::string task_xml_file_bytes(const std::string& xml) {
  std::string out = "\xFF\xFE";
  for (char16_t u : utf8_to_utf16(xml)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::vector<std::string> netsh_delete_rule_args() {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(kRuleName)};
}

std::vector<std::string> netsh_add_rule_args(const std::string& program, bool include_domain) {
  return {"advfirewall", "firewall", "add", "rule", "name=" + std::string(kRuleName), "dir=in", "action=allow",
          "protocol=UDP", "localport=47820,5353", include_domain ? "profile=private,domain" : "profile=private",
          "remoteip=LocalSubnet", "program=" + program, "enable=yes"};
}

NetworkCategory network_category(std::uint32_t v) {
  return v <= 2 ? static_cast<NetworkCategory>(v) : NetworkCategory::Unknown;
}

std::string network_report_json(const std::vector<NetworkEntry>& entries) {
  static constexpr const char* names[] = {"Public", "Private", "Domain", "Unknown"};
  nlohmann::json nets = nlohmann::json::array();
  bool has_domain = false, has_public = false;
  for (const auto& e : entries) {
    has_domain = has_domain || e.category == NetworkCategory::Domain;
    has_public = has_public || e.category == NetworkCategory::Public;
    nets.push_back({{"category", names[static_cast<int>(e.category)]}, {"name", e.name}});
  }
  nlohmann::json j = {{"connected", entries.size()},
                      {"has_domain", has_domain},
                      {"has_public", has_public},
                      {"networks", nets},
                      {"peer_traffic_allowed", !entries.empty() && !has_public}};
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool service_path_needs_correction(std::string_view registered, std::string_view wanted) {
  return !ascii_iequal(trim(registered), trim(wanted));
}

bool grants_write_to_users(const std::vector<AccessEntry>& entries) {
  // FILE_WRITE_DATA|FILE_APPEND_DATA|FILE_WRITE_EA|FILE_WRITE_ATTRIBUTES|DELETE|WRITE_DAC|
  // WRITE_OWNER|GENERIC_WRITE|GENERIC_ALL|FILE_DELETE_CHILD
  constexpr std::uint32_t kWriteBits = 0x0002 | 0x0004 | 0x0010 | 0x0100 | 0x00010000 | 0x00040000 | 0x00080000 |
                                       0x40000000 | 0x10000000 | 0x0040;
  for (const auto& e : entries) {
    if (e.inherit_only) continue;
    const bool broad = e.sid == "S-1-5-32-545" || e.sid == "S-1-5-11" || e.sid == "S-1-5-4" || e.sid == "S-1-1-0";
    if (broad && (e.mask & kWriteBits)) return true;
  }
  return false;
}

}  // namespace cv::setup
