#include "display/vdd_settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace cv::display {

namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view xml_trim(std::string_view s) {
  while (!s.empty() && xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && xml_space(s.back())) s.remove_suffix(1);
  return s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string resolution_line(std::uint32_t w, std::uint32_t h, std::uint32_t hz) {
  return fmt::format("<resolution><width>{}</width><height>{}</height><refresh_rate>{}</refresh_rate></resolution>", w,
                     h, hz);
}

std::string build_default() {
  std::string t;
  auto line = [&](std::string_view s) {
    t += s;
    t += '\n';
  };
  line("<?xml version='1.0' encoding='utf-8'?>");
  line("<!--");
  line("  Corvane default configuration for the Virtual Display Driver (KivVDD, release 24.12.24 / 25.7.23, x64).");
  line("  The driver reads its install location C:\\VirtualDisplayDriver\\vdd_settings.xml; the registry value");
  line("    HKLM\\SOFTWARE\\Drevantis\\VirtualDisplayDriver VDDPATH = \"<folder>\" redirects it.");
  line("  Schema: the flat schema of the shipped x64 driver (its own sample is vdd_settings.upstream.xml).");
  line("  Changes take effect when the driver (re)starts: disable and enable the device node, or send RELOAD_DRIVER.");
  line("");
  line("  Rules learned from the driver source and its issue tracker:");
  line("  * <count> is the number of monitors created when the device starts (minimum 1).");
  line("  * Every <resolution> adds one mode (width x height @ refresh_rate), whereas <global><g_refresh_rate>");
  line("    would add every listed rate to every resolution (a cross product), so it is left empty to avoid");
  line("    duplicate or unwanted modes such as 5120x1440@240.");
  line("  * The mode list must stay short: the driver's issue tracker (issues 254 and 82) reports that the");
  line("    monitor fails to initialise with about 100 or more modes; this template has 7.");
  line("  * <gpu><friendlyname> must equal the DXGI adapter description (DXGI_ADAPTER_DESC.Description) of the");
  line("    render GPU, for example \"NVIDIA GeForce RTX 5060 Laptop GPU\"; \"default\" or an unknown name makes the");
  line("    driver pick the adapter with the most dedicated VRAM (the discrete GPU on an Optimus laptop), and the");
  line("    display module should write the name of the adapter that has the hardware encoder.");
  line("-->");
  line("<vdd_settings>");
  line("    <monitors>");
  line("        <count>1</count>");
  line("    </monitors>");
  line("    <gpu>");
  line("        <friendlyname>default</friendlyname>");
  line("    </gpu>");
  line("    <global>");
  line("        <!-- intentionally empty: see header -->");
  line("    </global>");
  line("    <resolutions>");
  line("        <!-- Full screen (PC target monitor: 5120x1440) -->");
  line("        " + resolution_line(5120, 1440, 120));
  line("        " + resolution_line(5120, 1440, 60));
  line("        <!-- Half width -->");
  line("        " + resolution_line(2560, 1440, 120));
  line("        " + resolution_line(2560, 1440, 60));
  line("        <!-- Split variants 2/3 + 1/3. 3413 + 1707 = 5120. UNTESTED: odd widths; if Windows rejects them");
  line("             use 3414 + 1706 (also 5120). -->");
  line("        " + resolution_line(3413, 1440, 120));
  line("        " + resolution_line(1707, 1440, 120));
  line("        <!-- Safe mode -->");
  line("        " + resolution_line(1920, 1080, 60));
  line("    </resolutions>");
  line("    <options>");
  line("        <CustomEdid>false</CustomEdid>");
  line("        <PreventSpoof>false</PreventSpoof>");
  line("        <EdidCeaOverride>false</EdidCeaOverride>");
  line("        <HardwareCursor>true</HardwareCursor>");
  line("        <SDR10bit>false</SDR10bit>");
  line("        <HDRPlus>false</HDRPlus>");
  line("        <logging>false</logging>");
  line("        <debuglogging>false</debuglogging>");
  line("    </options>");
  line("</vdd_settings>");
  return t;
}

std::optional<std::uint32_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A real number in decimal or exponent notation with an optional sign; inf and nan count.
std::optional<double> parse_real(std::string_view s) {
  if (s.empty() || s.find_first_of("xXpP") != std::string_view::npos) return std::nullopt;
  std::string z(s);
  char* end = nullptr;
  const double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return std::nullopt;
  return v;
}

std::uint32_t to_dimension(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= 0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string VddSettingsError::display() const {
  switch (kind) {
    case Kind::NoRoot: return "settings XML has no <vdd_settings> root element";
    case Kind::NoValidMode: return "no valid mode in the requested list";
    case Kind::Damaged: return "settings XML is damaged: the edited file would not hold the new values";
  }
  return "?";
}

const std::string& default_vdd_settings_text() {
  static const std::string text = build_default();
  return text;
}

std::string mask_xml_comments(std::string_view text) {
  std::string out(text);
  std::size_t at = 0;
  while ((at = out.find("<!--", at)) != std::string::npos) {
    auto close = out.find("-->", at + 4);
    const std::size_t end = close == std::string::npos ? out.size() : close + 3;
    for (std::size_t i = at; i < end; ++i) out[i] = ' ';
    at = end;
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_element(std::string_view text, std::string_view name,
                                                                std::size_t start, std::size_t end) {
  end = std::min(end, text.size());
  if (start > end) return std::nullopt;
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto range = text.substr(0, end);
  const auto o = range.find(open, start);
  if (o == std::string_view::npos) return std::nullopt;
  const auto c = range.find(close, o + open.size());
  if (c == std::string_view::npos) return std::nullopt;
  return std::pair{o + open.size(), c};
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescape_xml_text(std::string_view text) {
  std::string out(text);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

std::optional<std::string> element_text(std::string_view text, std::string_view outer, std::string_view inner) {
  const auto masked = mask_xml_comments(text);
  auto o = find_element(masked, outer, 0, masked.size());
  if (!o) return std::nullopt;
  auto i = find_element(masked, inner, o->first, o->second);
  if (!i) return std::nullopt;
  return unescape_xml_text(xml_trim(text.substr(i->first, i->second - i->first)));
}

std::optional<std::uint32_t> read_monitor_count(std::string_view text) {
  auto t = element_text(text, "monitors", "count");
  if (!t) return std::nullopt;
  return parse_count(*t);
}

std::vector<Mode> parse_vdd_resolutions(std::string_view text) {
  std::vector<Mode> out;
  const auto masked = mask_xml_comments(text);
  auto r = find_element(masked, "resolutions", 0, masked.size());
  if (!r) return out;
  std::size_t at = r->first;
  const std::string_view open = "<resolution>", close = "</resolution>";
  for (;;) {
    const auto s = std::string_view(masked).substr(0, r->second).find(open, at);
    if (s == std::string_view::npos) break;
    const auto e = std::string_view(masked).substr(0, r->second).find(close, s + open.size());
    if (e == std::string_view::npos) break;
    auto field = [&](std::string_view name) -> std::optional<double> {
      auto f = find_element(masked, name, s + open.size(), e);
      if (!f) return std::nullopt;
      return parse_real(xml_trim(text.substr(f->first, f->second - f->first)));
    };
    auto w = field("width"), h = field("height"), hz = field("refresh_rate");
    if (w && h && hz) out.push_back({to_dimension(*w), to_dimension(*h), to_dimension(*hz)});
    at = e + close.size();
  }
  return out;
}

std::vector<Mode> sanitize_modes(const std::vector<Mode>& modes) {
  std::vector<Mode> out;
  for (const auto& m : modes) {
    if (out.size() >= 40) break;
    if (m.width < 64 || m.width > 16384 || m.height < 64 || m.height > 16384 || m.hz < 1 || m.hz > 1000) continue;
    if (std::ranges::find(out, m) != out.end()) continue;
    out.push_back(m);
  }
  return out;
}

std::vector<Mode> build_mode_list(Mode requested, const std::vector<Mode>& base) {
  std::vector<Mode> all{requested};
  if (requested.hz != 60) all.push_back({requested.width, requested.height, 60});
  all.insert(all.end(), base.begin(), base.end());
  all.push_back({1920, 1080, 60});
  return sanitize_modes(all);
}

std::string insert_before_root_end(std::string_view text, std::string_view block) {
  const auto masked = mask_xml_comments(text);
  const auto at = masked.rfind("</vdd_settings>");
  std::string out(text);
  if (at == std::string::npos) {
    out += block;
  } else {
    out.insert(at, block);
  }
  return out;
}

std::string set_element_text(std::string_view text, std::optional<std::string_view> outer, std::string_view inner,
                             std::string_view value) {
  const auto masked = mask_xml_comments(text);
  std::size_t start = 0, end = masked.size();
  const std::string element = fmt::format("<{0}>{1}</{0}>", inner, value);
  if (outer) {
    auto o = find_element(masked, *outer, 0, masked.size());
    if (!o) {
      return insert_before_root_end(text, fmt::format("    <{0}>\n        {1}\n    </{0}>\n", *outer, element));
    }
    start = o->first;
    end = o->second;
  }
  std::string out(text);
  if (auto i = find_element(masked, inner, start, end)) {
    out.replace(i->first, i->second - i->first, value);
    return out;
  }
  const auto range = std::string_view(masked).substr(0, end);
  for (const auto& tag : {fmt::format("<{}/>", inner), fmt::format("<{} />", inner)}) {
    const auto at = range.find(tag, start);
    if (at != std::string_view::npos) {
      out.replace(at, tag.size(), element);
      return out;
    }
  }
  const std::string line = fmt::format("    {}\n", element);
  if (outer) {
    out.insert(end, line);
    return out;
  }
  return insert_before_root_end(text, line);
}

std::expected<std::string, VddSettingsError> patch_vdd_settings(std::string_view text, const std::vector<Mode>& modes,
                                                                std::optional<std::string_view> gpu,
                                                                std::uint32_t count) {
  const auto masked = mask_xml_comments(text);
  const auto root = masked.find("<vdd_settings>");
  if (root == std::string::npos) return std::unexpected(VddSettingsError{VddSettingsError::Kind::NoRoot});
  // A file cut short (its root, an element or a comment left open) would take the edit where the
  // driver's XML reader fails or never looks; writing it would report success for modes the
  // monitor will not have.
  if (masked.find("</vdd_settings>", root) == std::string::npos) {
    return std::unexpected(VddSettingsError{VddSettingsError::Kind::Damaged});
  }
  const auto clean = sanitize_modes(modes);
  if (clean.empty()) return std::unexpected(VddSettingsError{VddSettingsError::Kind::NoValidMode});
  std::string out = set_element_text(text, "monitors", "count", std::to_string(count == 0 ? 1 : count));
  if (gpu) out = set_element_text(out, "gpu", "friendlyname", escape_xml_text(*gpu));
  std::string content = "\n";
  for (const auto& m : clean) content += "        " + resolution_line(m.width, m.height, m.hz) + "\n";
  content += "    ";
  out = set_element_text(out, std::nullopt, "resolutions", content);
  const bool holds = parse_vdd_resolutions(out) == clean && read_monitor_count(out) == (count == 0 ? 1 : count) &&
                     (!gpu || element_text(out, "gpu", "friendlyname") == xml_trim(*gpu));
  if (!holds) return std::unexpected(VddSettingsError{VddSettingsError::Kind::Damaged});
  return out;
}

std::string vdd_dir_from_value(std::optional<std::string_view> value) {
  if (value) {
    auto t = xml_trim(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::string(kDefaultVddDir);
}

std::optional<std::string> read_vdd_settings_file(const std::filesystem::path& folder) {
  auto text = read_file(folder / kVddSettingsFile);
  if (!text) return std::nullopt;
  if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  if (!is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string default_vdd_settings(const std::filesystem::path& folder) {
  if (auto t = read_vdd_settings_file(folder)) {
    if (read_monitor_count(*t) || !parse_vdd_resolutions(*t).empty()) return *t;
  }
  return default_vdd_settings_text();
}

std::expected<void, platform::PlatformError> write_vdd_settings_file(const std::filesystem::path& folder,
                                                                     std::string_view text,
                                                                     const SettingsFolderCheck& check) {
  const auto path = folder / kVddSettingsFile;
  auto fail = [&](std::string_view why) {
    return std::unexpected(
        platform::PlatformError::other(fmt::format("cannot write {} (administrator rights needed?): {}", path.string(), why)));
  };
  // The folder is the driver's: it is never created here, and a folder someone else could have
  // made (or a link elsewhere) is not written through.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail("the driver's settings folder does not exist");
  if (check) {
    if (auto ok = check(folder); !ok) return fail(ok.error());
  }
  if (auto w = write_file_atomic(path, text); !w) return fail(w.error().message());
  return {};
}

}  // namespace cv::display
