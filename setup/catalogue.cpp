#include "setup/catalogue.hpp"

#include "setup/json_strict.hpp"
#include "setup/text.hpp"

namespace cv::setup {

bool is_catalogue_relative(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '\\' || p[0] == '/') return false;
  // A colon anywhere is a drive (C:x.inf) or a stream or device name.
  if (p.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<std::vector<DriverSpec>> parse_driver_catalogue(std::string_view text, const std::string& dir) {
  auto parsed = [&]() -> Result<std::vector<std::pair<bool, DriverSpec>>> {
    auto doc = parse_strict_json(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return fail("invalid type: " + json_kind(*doc) + ", expected an array of driver entries");
    std::vector<std::pair<bool, DriverSpec>> out;
    for (const auto& e : *doc) {
      if (!e.is_object()) return fail("invalid type: " + json_kind(e) + ", expected a driver entry");
      const FieldReader f(e, "a driver entry");
      DriverSpec s;
      for (auto [key, slot] : {std::pair{"name", &s.name}, std::pair{"inf", &s.inf}, std::pair{"hwid", &s.hwid}}) {
        auto v = f.text(key);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
      }
      auto enabled = f.flag("enabled", true);
      if (!enabled) return std::unexpected(enabled.error());
      if (const ojson* files = f.find("files")) {
        if (!files->is_array()) return fail("invalid type for field `files`: " + json_kind(*files) + ", expected an array");
        for (const auto& fe : *files) {
          if (!fe.is_object()) return fail("invalid type in field `files`: " + json_kind(fe) + ", expected a file entry");
          const FieldReader ff(fe, "a file entry");
          auto from = ff.text("from");
          if (!from) return std::unexpected(from.error());
          auto to = ff.text("to");
          if (!to) return std::unexpected(to.error());
          s.files.push_back({*from, *to});
        }
      }
      if (const ojson* cert = f.find("trust_certificate"); cert && !cert->is_null()) {
        if (!cert->is_object())
          return fail("invalid type for field `trust_certificate`: " + json_kind(*cert) + ", expected an object or null");
        const FieldReader cf(*cert, "a certificate entry");
        auto file = cf.text("file");
        if (!file) return std::unexpected(file.error());
        auto sha1 = cf.text("sha1");
        if (!sha1) return std::unexpected(sha1.error());
        s.trust_certificate = DriverCert{*file, *sha1};
      }
      out.emplace_back(*enabled, std::move(s));
    }
    return out;
  }();
  if (!parsed) return std::unexpected(parsed.error().context("parsing drivers.json"));

  std::vector<DriverSpec> specs;
  for (auto& [enabled, s] : *parsed) {
    if (!enabled) continue;  // a disabled entry is as if not written, whatever its paths
    const std::string head = "driver catalogue entry " + quoted_form(s.name) + ": ";
    if (!is_catalogue_relative(s.inf)) return fail(head + "inf path must be relative and inside the install dir");
    for (const auto& file : s.files)
      if (!is_catalogue_relative(file.from) || !win_is_absolute(file.to))
        return fail(head + "file `from` must be relative, `to` absolute");
    if (s.trust_certificate && !is_catalogue_relative(s.trust_certificate->file))
      return fail(head + "certificate path must be relative");
    s.inf = win_join(dir, s.inf);
    for (auto& file : s.files) file.from = win_join(dir, file.from);
    if (s.trust_certificate) s.trust_certificate->file = win_join(dir, s.trust_certificate->file);
    specs.push_back(std::move(s));
  }
  return specs;
}

Result<std::vector<DriverSpec>> load_driver_catalogue(SetupSystem& sys, const std::string& dir) {
  const std::string path = win_join(dir, "drivers/drivers.json");
  auto bytes = sys.read_file(path);
  if (!bytes) return std::unexpected(bytes.error().context("reading " + path));
  if (!*bytes) return std::vector<DriverSpec>{};
  return parse_driver_catalogue(**bytes, dir);
}

}  // namespace cv::setup
