#include "setup/devices.hpp"

#include <algorithm>

#include "setup/inf.hpp"
#include "setup/text.hpp"

namespace cv::setup {

namespace {

std::unexpected<Error> call_failed(DeviceApi& api, const std::string& context, std::uint32_t hr) {
  return std::unexpected(Error(context, api.error_text(hr)));
}

bool any_match(const std::vector<std::string>& ids, const std::string& hwid) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return hwid_match(id, hwid); });
}

}  // namespace

Result<bool> device_with_hwid_exists(DeviceApi& api, const std::string& hwid) {
  bool found = false;
  auto r = api.each_device([&](DeviceView& d) -> Status {
    found = found || any_match(d.hardware_ids(), hwid);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

Result<DriverOutcome> install_root_device(DeviceApi& api, Output& out, const std::string& inf, const std::string& hwid,
                                          const std::string& name, bool dry_run) {
  // Everything up to the dry-run return only reads: a dry run reports the same failures.
  if (trim(hwid).empty() || hwid.find('\0') != std::string::npos) return fail("empty or invalid hardware id");
  auto canonical = api.canonical_path(inf);
  if (!canonical) return std::unexpected(canonical.error().context("INF not found: " + inf));
  const std::string path = strip_verbatim_prefix(*canonical);
  auto bytes = api.read_file(path);
  if (!bytes) return std::unexpected(bytes.error().context("reading " + path));
  const InfInfo info = parse_inf(decode_inf_text(*bytes));
  if (!any_match(info.hwids, hwid)) {
    std::string declared;
    for (const auto& id : info.hwids) declared += (declared.empty() ? "" : ", ") + id;
    return fail(path + " does not declare hardware id " + quoted_form(hwid) + " (declared: " +
                (declared.empty() ? std::string("none") : declared) + ")");
  }
  const bool guid_usable = info.class_guid && parse_guid_text(*info.class_guid);
  if (!guid_usable && !info.class_name) return fail(path + " has neither ClassGuid nor Class in [Version]");
  auto existed = device_with_hwid_exists(api, hwid);
  if (!existed) return std::unexpected(existed.error());
  DriverOutcome o;
  o.inf_path = path;
  o.existed = *existed;
  if (dry_run) return o;

  bool reboot = false;
  if (const auto hr = api.install_driver_package(path, reboot); hr == 0) {
    o.reboot_required = reboot;
  } else if (hr == kNoMoreItems) {
    out.log(Level::Info, kDriverTarget, "driver package " + path + " is already installed");
  } else {
    return call_failed(api, "DiInstallDriverW(" + path + ")", hr);
  }
  if (!o.existed) {
    RootDeviceRequest req;
    if (guid_usable) req.class_guid = info.class_guid;
    req.class_name = info.class_name;
    req.hwid = hwid;
    req.description = name;
    if (auto c = api.create_root_device(req); !c) return std::unexpected(c.error());
    o.created = true;
  }
  // No rollback: a device made above stays when the binding fails, and the next run finds it.
  bool update_reboot = false;
  if (const auto hr = api.update_driver(hwid, path, update_reboot); hr == 0) {
    o.reboot_required = o.reboot_required || update_reboot;
  } else if (hr == kNoMoreItems) {
    out.log(Level::Info, kDriverTarget, "driver for " + hwid + " is already up to date");
  } else {
    return std::unexpected(Error(api.error_text(hr)));
  }
  return o;
}

Result<DriverRemovalCount> remove_driver(DeviceApi& api, Output& out, const std::string& hwid,
                                         const std::string& windows_dir, bool dry_run) {
  DriverRemovalCount c;
  std::vector<std::string> packages;
  auto listed = api.each_device([&](DeviceView& d) -> Status {
    if (!any_match(d.hardware_ids(), hwid)) return {};
    if (auto p = d.driver_inf_name()) {
      const bool known = std::any_of(packages.begin(), packages.end(),
                                     [&](const std::string& q) { return ascii_iequal(q, *p); });
      if (!known) packages.push_back(*p);
    }
    ++c.devices;
    if (!dry_run)
      if (const auto hr = d.remove(); hr != 0) return call_failed(api, "SetupDiCallClassInstaller(DIF_REMOVE)", hr);
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  for (const auto& p : packages) {
    const std::string lower = ascii_lower(p);
    // Only packages staged from outside: an inbox INF other devices rely on is never deleted.
    if (!lower.starts_with("oem") || !lower.ends_with(".inf")) {
      out.log(Level::Warn, kDriverTarget, "not removing non-OEM package " + p);
      continue;
    }
    if (dry_run) {
      ++c.packages;
      continue;
    }
    const std::string path = win_join(win_join(windows_dir, "INF"), p);
    bool reboot = false;
    if (const auto hr = api.uninstall_driver_package(path, reboot); hr != 0) {
      out.log(Level::Warn, kDriverTarget, "DiUninstallDriverW(" + path + "): " + api.error_text(hr));
      continue;
    }
    ++c.packages;
    c.reboot_required = c.reboot_required || reboot;
  }
  return c;
}

}  // namespace cv::setup
