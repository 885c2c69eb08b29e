#include "setup/manifest.hpp"

#include <algorithm>

#include "setup/json_strict.hpp"
#include "setup/text.hpp"
#include "setup/version.hpp"

namespace cv::setup {

Manifest Manifest::create(const std::string& install_dir, std::uint64_t now_unix) {
  Manifest m;
  m.version = std::string(kSetupVersion);
  m.install_dir = install_dir;
  m.installed_at_unix = now_unix;
  return m;
}

void Manifest::record_driver(DriverRecord record) {
  std::erase_if(drivers, [&](const DriverRecord& d) { return ascii_iequal(d.hwid, record.hwid); });
  drivers.push_back(std::move(record));
}

std::string manifest_path(const std::string& install_dir) { return win_join(install_dir, "installed.json"); }

std::string render_manifest(const Manifest& m) {
  auto opt = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); };
  ojson j = ojson::object();
  j["schema"] = m.schema;
  j["version"] = m.version;
  j["install_dir"] = m.install_dir;
  j["installed_at_unix"] = m.installed_at_unix;
  j["firewall_rule"] = opt(m.firewall_rule);
  j["scheduled_task"] = opt(m.scheduled_task);
  j["send_to_shortcut"] = opt(m.send_to_shortcut);
  j["service"] = opt(m.service);
  j["sas_policy"] = m.sas_policy;
  j["trusted_certs"] = m.trusted_certs;
  ojson drivers = ojson::array();
  for (const auto& d : m.drivers) {
    ojson r = ojson::object();
    r["name"] = d.name;
    r["inf"] = d.inf;
    r["hwid"] = d.hwid;
    r["files"] = d.files;
    drivers.push_back(std::move(r));
  }
  j["drivers"] = std::move(drivers);
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("invalid type: " + json_kind(*doc) + ", expected the manifest object");
  const FieldReader f(*doc, "the manifest");
  Manifest m;
  auto schema = f.unsigned_number("schema", 0xFFFFFFFFu);
  if (!schema) return std::unexpected(schema.error());
  m.schema = static_cast<std::uint32_t>(*schema);
  auto version = f.text("version");
  if (!version) return std::unexpected(version.error());
  m.version = *version;
  auto dir = f.text("install_dir");
  if (!dir) return std::unexpected(dir.error());
  m.install_dir = *dir;
  auto at = f.unsigned_number("installed_at_unix", UINT64_MAX);
  if (!at) return std::unexpected(at.error());
  m.installed_at_unix = *at;
  for (auto [key, slot] : {std::pair{"firewall_rule", &m.firewall_rule}, std::pair{"scheduled_task", &m.scheduled_task},
                           std::pair{"send_to_shortcut", &m.send_to_shortcut}, std::pair{"service", &m.service}}) {
    auto v = f.optional_text(key);
    if (!v) return std::unexpected(v.error());
    *slot = *v;
  }
  auto sas = f.flag("sas_policy", false);
  if (!sas) return std::unexpected(sas.error());
  m.sas_policy = *sas;
  auto certs = f.text_list("trusted_certs");
  if (!certs) return std::unexpected(certs.error());
  m.trusted_certs = *certs;
  if (const ojson* drivers = f.find("drivers")) {
    if (!drivers->is_array()) return fail("invalid type for field `drivers`: " + json_kind(*drivers) + ", expected an array");
    for (const auto& d : *drivers) {
      if (!d.is_object()) return fail("invalid type in field `drivers`: " + json_kind(d) + ", expected a driver record");
      const FieldReader r(d, "a driver record");
      DriverRecord rec;
      for (auto [key, slot] : {std::pair{"name", &rec.name}, std::pair{"inf", &rec.inf}, std::pair{"hwid", &rec.hwid}}) {
        auto v = r.text(key);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
      }
      auto files = r.text_list("files");
      if (!files) return std::unexpected(files.error());
      rec.files = *files;
      m.drivers.push_back(std::move(rec));
    }
  }
  return m;
}

Result<std::optional<Manifest>> read_manifest(SetupSystem& sys, const std::string& install_dir) {
  const std::string path = manifest_path(install_dir);
  auto bytes = sys.read_file(path);
  if (!bytes) return std::unexpected(bytes.error().context("reading " + path));
  if (!*bytes) return std::optional<Manifest>();
  auto m = parse_manifest(**bytes);
  if (!m) return std::unexpected(m.error().context("parsing " + path));
  return std::optional<Manifest>(std::move(*m));
}

Status write_manifest(SetupSystem& sys, const Manifest& m, const std::string& install_dir) {
  const std::string path = manifest_path(install_dir);
  const std::string tmp = path + ".tmp";
  if (auto w = sys.write_file(tmp, render_manifest(m)); !w) return std::unexpected(w.error().context("writing " + tmp));
  if (auto r = sys.rename_replace(tmp, path); !r) return std::unexpected(r.error().context("renaming to " + path));
  return {};
}

}  // namespace cv::setup
