// Root device installation and driver removal over a device tree in memory: the order of the
// checks, what a dry run leaves alone, the "nothing better" answers, and which packages go.
#include <gtest/gtest.h>

#include <map>

#include "setup/devices.hpp"
#include "setup/fake_system_for_test.hpp"
#include "setup/text.hpp"

namespace cv::setup {
namespace {

using testing::RecordingOutput;

struct FakeDevice {
  std::vector<std::string> hwids;
  std::optional<std::string> inf;
};

class FakeDevices : public DeviceApi {
 public:
  std::map<std::string, std::string> files;  // canonical path -> bytes
  std::map<std::string, std::string> aliases;  // path as passed -> canonical (verbatim) path
  std::vector<FakeDevice> devices;
  std::vector<std::string> calls;
  std::uint32_t install_hr = 0, update_hr = 0, remove_hr = 0, list_hr = 0;
  std::map<std::string, std::uint32_t> uninstall_hr;  // by path
  bool install_reboot = false, update_reboot = false, uninstall_reboot = false;
  std::optional<RootDeviceRequest> created;

  std::string error_text(std::uint32_t hr) override {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", hr);
    return std::string("error (0x") + buf + ")";
  }
  Result<std::string> canonical_path(const std::string& path) override {
    calls.push_back("canonical " + path);
    if (auto a = aliases.find(path); a != aliases.end()) return a->second;
    if (files.contains(path)) return path;
    return fail("The system cannot find the file specified. (os error 2)");
  }
  Result<std::string> read_file(const std::string& path) override {
    calls.push_back("read " + path);
    if (auto f = files.find(path); f != files.end()) return f->second;
    return fail("Access is denied. (os error 5)");
  }
  class View : public DeviceView {
   public:
    View(FakeDevices& api, std::size_t i) : api_(api), i_(i) {}
    std::vector<std::string> hardware_ids() override { return api_.devices[i_].hwids; }
    std::optional<std::string> driver_inf_name() override { return api_.devices[i_].inf; }
    std::uint32_t remove() override {
      api_.calls.push_back("DIF_REMOVE " + api_.devices[i_].hwids.at(0));
      if (api_.remove_hr) return api_.remove_hr;
      api_.removed.push_back(i_);
      return 0;
    }

   private:
    FakeDevices& api_;
    std::size_t i_;
  };
  std::vector<std::size_t> removed;
  Status each_device(const std::function<Status(DeviceView&)>& visit) override {
    calls.push_back("enumerate");
    if (list_hr) return fail("SetupDiGetClassDevsW", error_text(list_hr));
    removed.clear();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      View v(*this, i);
      if (auto r = visit(v); !r) return r;
    }
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) devices.erase(devices.begin() + static_cast<long>(*it));
    return {};
  }
  std::uint32_t install_driver_package(const std::string& inf, bool& reboot) override {
    calls.push_back("DiInstallDriverW " + inf);
    reboot = install_reboot;
    return install_hr;
  }
  Status create_root_device(const RootDeviceRequest& r) override {
    calls.push_back("create " + r.hwid);
    created = r;
    devices.push_back({{r.hwid}, std::nullopt});
    return {};
  }
  std::uint32_t update_driver(const std::string& hwid, const std::string& inf, bool& reboot) override {
    calls.push_back("UpdateDriverForPlugAndPlayDevicesW " + hwid + " " + inf);
    reboot = update_reboot;
    return update_hr;
  }
  std::uint32_t uninstall_driver_package(const std::string& path, bool& reboot) override {
    calls.push_back("DiUninstallDriverW " + path);
    reboot = uninstall_reboot;
    auto it = uninstall_hr.find(path);
    return it == uninstall_hr.end() ? 0 : it->second;
  }
};

const std::string kDisplayInfPath = "C:\\drivers\\display.inf";
const std::string kDisplayInf =
    "[Version]\nSignature=\"$Windows NT$\"\nClass=Display\n"
    "ClassGuid={4d36e968-e325-11ce-bfc1-08002be10318}\n"
    "[Manufacturer]\n%Mfg%=Models,NTamd64\n[Models.NTamd64]\n%Desc%=Install, ROOT\\CORVANEDISPLAY ; the one device\n";

struct DevicesTest : ::testing::Test {
  FakeDevices api;
  RecordingOutput out;
  void SetUp() override { api.files[kDisplayInfPath] = kDisplayInf; }
  Result<DriverOutcome> install(const std::string& hwid = "Root\\CorvaneDisplay", bool dry = false,
                                const std::string& inf = kDisplayInfPath) {
    return install_root_device(api, out, inf, hwid, "Corvane Display", dry);
  }
};

TEST_F(DevicesTest, AHardwareIdOfBlanksOrWithANulFailsBeforeTheInfIsRead) {
  for (const std::string& hwid : {std::string("  \t"), std::string(""), std::string("Root\\A\0B", 8)})
    for (bool dry : {true, false}) {
      api.calls.clear();
      auto r = install(hwid, dry);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), "empty or invalid hardware id");
      EXPECT_TRUE(api.calls.empty());
    }
}

TEST_F(DevicesTest, AMissingInfFailsInADryRunToo) {
  auto r = install("Root\\CorvaneDisplay", true, "C:\\nowhere\\x.inf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "INF not found: C:\\nowhere\\x.inf: The system cannot find the file specified. (os error 2)");
}

TEST_F(DevicesTest, ADryRunReadsButChangesNothing) {
  auto r = install("Root\\CorvaneDisplay", true);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(r->created);
  EXPECT_FALSE(r->existed);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"canonical " + kDisplayInfPath, "read " + kDisplayInfPath, "enumerate"}));
  EXPECT_TRUE(api.devices.empty());
}

TEST_F(DevicesTest, TheInfsIdInOtherCaseServesAndTheDeviceGetsTheIdAsWritten) {
  // The canonical path comes with the verbatim prefix; every later step uses it without.
  api.aliases["drivers\\display.inf"] = "\\\\?\\" + kDisplayInfPath;
  auto r = install("Root\\CorvaneDisplay", false, "drivers\\display.inf");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE(r->created);
  EXPECT_FALSE(r->existed);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"canonical drivers\\display.inf", "read " + kDisplayInfPath, "enumerate",
                                                 "DiInstallDriverW " + kDisplayInfPath, "create Root\\CorvaneDisplay",
                                                 "UpdateDriverForPlugAndPlayDevicesW Root\\CorvaneDisplay " + kDisplayInfPath}));
  ASSERT_TRUE(api.created);
  EXPECT_EQ(api.created->hwid, "Root\\CorvaneDisplay");
  EXPECT_EQ(api.created->description, "Corvane Display");
  EXPECT_EQ(api.created->class_guid, "{4d36e968-e325-11ce-bfc1-08002be10318}");
  EXPECT_EQ(api.created->class_name, "Display");
}

TEST_F(DevicesTest, AnExistingDeviceEvenNotPresentIsNotCreatedAgainButGetsTheDriver) {
  api.devices.push_back({{"root\\corvanedisplay"}, "oem3.inf"});
  auto r = install();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE(r->existed);
  EXPECT_FALSE(r->created);
  EXPECT_EQ(api.devices.size(), 1u);
  EXPECT_EQ(api.calls.back(), "UpdateDriverForPlugAndPlayDevicesW Root\\CorvaneDisplay " + kDisplayInfPath);
}

TEST_F(DevicesTest, AnInfWithoutTheIdNamesWhatItDeclares) {
  struct Case {
    std::string inf, text;
  } cases[] = {
      {"[Version]\nClass=Display\n[Manufacturer]\nm=M\n[M]\n%D%=I, ROOT\\OTHER\n%E%=I, PCI\\VEN_1\n",
       kDisplayInfPath + " does not declare hardware id \"Root\\\\CorvaneDisplay\" (declared: ROOT\\OTHER, PCI\\VEN_1)"},
      {"[Version]\nClass=Display\n", kDisplayInfPath + " does not declare hardware id \"Root\\\\CorvaneDisplay\" (declared: none)"},
  };
  for (const auto& c : cases) {
    api.files[kDisplayInfPath] = c.inf;
    auto r = install("Root\\CorvaneDisplay", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.text);
  }
}

TEST_F(DevicesTest, TheClassComesFromTheGuidOrTheNameAndNeitherFailsBeforeAnyChange) {
  api.files[kDisplayInfPath] = "[Version]\nClassGuid=not-a-guid\nClass=Media\n[Manufacturer]\nm=M\n[M]\n%D%=I, ROOT\\CorvaneDisplay\n";
  auto r = install();
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_TRUE(api.created);
  EXPECT_FALSE(api.created->class_guid);
  EXPECT_EQ(api.created->class_name, "Media");

  api = FakeDevices();
  api.files[kDisplayInfPath] = "[Version]\nClassGuid=not-a-guid\n[Manufacturer]\nm=M\n[M]\n%D%=I, ROOT\\CorvaneDisplay\n";
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), kDisplayInfPath + " has neither ClassGuid nor Class in [Version]");
  EXPECT_EQ(api.calls.size(), 2u);  // path and read only
}

TEST_F(DevicesTest, NothingBetterToInstallIsNoErrorOtherFailuresAre) {
  api.install_hr = kNoMoreItems;
  api.update_hr = kNoMoreItems;
  api.update_reboot = true;  // not filled on a failure
  auto r = install();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(r->reboot_required);
  EXPECT_TRUE(out.logged("driver package " + kDisplayInfPath + " is already installed"));
  EXPECT_TRUE(out.logged("driver for Root\\CorvaneDisplay is already up to date"));

  api.install_hr = 0x80070005u;
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "DiInstallDriverW(" + kDisplayInfPath + "): error (0x80070005)");

  // A failed binding leaves the new device for the next run, which only binds again.
  api = FakeDevices();
  api.files[kDisplayInfPath] = kDisplayInf;
  api.update_hr = 0xe000020bu;
  r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "error (0xe000020b)");
  EXPECT_EQ(api.devices.size(), 1u);
  api.update_hr = 0;
  r = install();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->existed);
  EXPECT_EQ(api.devices.size(), 1u);
}

TEST_F(DevicesTest, EitherCallAskingForARebootIsReported) {
  for (auto [a, b] : {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
    api.devices.clear();
    api.install_reboot = a;
    api.update_reboot = b;
    auto r = install();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reboot_required, a || b);
  }
}

TEST_F(DevicesTest, ListingErrorsEndTheCall) {
  api.list_hr = 0x80070005u;
  auto e = device_with_hwid_exists(api, "Root\\X");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().render(), "SetupDiGetClassDevsW: error (0x80070005)");
  EXPECT_FALSE(install());
  EXPECT_FALSE(remove_driver(api, out, "Root\\X", "C:\\Windows", false));
}

TEST_F(DevicesTest, OnlyHardwareIdsMatchTrimmedAndIgnoringCase) {
  api.devices.push_back({{"PCI\\VEN_1", " root\\corvanetest "}, std::nullopt});
  EXPECT_EQ(device_with_hwid_exists(api, "Root\\CorvaneTest"), true);
  EXPECT_EQ(device_with_hwid_exists(api, "Root\\CorvaneTes"), false);
  EXPECT_EQ(device_with_hwid_exists(api, "Root\\CorvaneTest2"), false);
}

struct RemovalTest : DevicesTest {
  void SetUp() override {
    api.devices = {{{"Root\\CorvaneDisplay"}, "oem12.inf"},
                   {{"PCI\\OTHER"}, "oem3.inf"},
                   {{"ROOT\\CORVANEDISPLAY"}, "OEM12.INF"},
                   {{"root\\corvanedisplay"}, "display.inf"},
                   {{"root\\corvanedisplay"}, std::nullopt}};
  }
};

TEST_F(RemovalTest, EveryMatchingDeviceGoesAndEachOemPackageOnce) {
  auto r = remove_driver(api, out, "Root\\CorvaneDisplay", "C:\\Windows", false);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->devices, 4u);
  EXPECT_EQ(r->packages, 1u);
  EXPECT_FALSE(r->reboot_required);
  ASSERT_EQ(api.devices.size(), 1u);
  EXPECT_EQ(api.devices[0].hwids[0], "PCI\\OTHER");
  EXPECT_EQ(std::count_if(api.calls.begin(), api.calls.end(), [](auto& c) { return c.starts_with("DiUninstall"); }), 1);
  EXPECT_EQ(api.calls.back(), "DiUninstallDriverW C:\\Windows\\INF\\oem12.inf");
  EXPECT_TRUE(out.logged("WARN not removing non-OEM package display.inf"));
}

TEST_F(RemovalTest, ADryRunCountsWhatWouldGo) {
  auto r = remove_driver(api, out, "Root\\CorvaneDisplay", "C:\\Windows", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->devices, 4u);
  EXPECT_EQ(r->packages, 1u);
  EXPECT_EQ(api.devices.size(), 5u);
  for (const auto& c : api.calls) EXPECT_FALSE(c.starts_with("DIF_REMOVE") || c.starts_with("DiUninstall")) << c;
}

TEST_F(RemovalTest, NoMatchingDeviceRemovesNothing) {
  auto r = remove_driver(api, out, "Root\\Absent", "C:\\Windows", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->devices, 0u);
  EXPECT_EQ(r->packages, 0u);
  EXPECT_EQ(api.devices.size(), 5u);
}

TEST_F(RemovalTest, ADeviceThatCannotBeRemovedEndsTheCallBeforeAnyPackage) {
  api.remove_hr = 0x80070005u;
  auto r = remove_driver(api, out, "Root\\CorvaneDisplay", "C:\\Windows", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "SetupDiCallClassInstaller(DIF_REMOVE): error (0x80070005)");
  for (const auto& c : api.calls) EXPECT_FALSE(c.starts_with("DiUninstall")) << c;
}

TEST_F(RemovalTest, APackageThatCannotBeDeletedIsAWarningAndNotCounted) {
  api.devices.push_back({{"Root\\CorvaneDisplay"}, "oem7.inf"});
  api.uninstall_hr["D:\\Win\\INF\\oem12.inf"] = 0x80070005u;
  api.uninstall_reboot = true;
  auto r = remove_driver(api, out, "Root\\CorvaneDisplay", "D:\\Win", false);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->packages, 1u);
  EXPECT_TRUE(r->reboot_required);  // from oem7's removal
  EXPECT_TRUE(out.logged("WARN DiUninstallDriverW(D:\\Win\\INF\\oem12.inf): error (0x80070005)"));
}

}  // namespace
}  // namespace cv::setup
