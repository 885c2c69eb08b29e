// The Windows side of display control, as far as wine runs it.
#include "platform-windows/display/win_display_calls.hpp"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "display/ccd.hpp"
#include "display/facility.hpp"
#include "platform-windows/power/win_power.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {
namespace {

constexpr GUID kDisplayClass{0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

TEST(WinDisplay, MultiStrings) {
  const std::uint16_t units[] = {'A', 0, 0, 'B', 0, 0};
  EXPECT_EQ(parse_multi_sz(units, sizeof(units)), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(parse_multi_sz(units, 0).empty());
  EXPECT_TRUE(parse_multi_sz(units, 1).empty());
}

TEST(WinDisplay, CaptureAnswersOrFailsCleanly) {
  WinDisplayCalls calls;
  auto t = display::capture_topology(calls);
  if (t) {
    EXPECT_FALSE(t->paths.empty());
    EXPECT_TRUE(display::deserialize_saved_topology(display::serialize_saved_topology(*t)));
  } else {
    EXPECT_FALSE(t.error().display().empty());
  }
  (void)display::list_live_targets(calls);
}

TEST(WinDisplay, SettingsFolderComesFromTheRegistry) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Drevantis\\VirtualDisplayDriver", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    GTEST_SKIP() << "HKLM is not writable here";
  }
  const wchar_t value[] = L"  C:\\vdd-test  ";
  RegSetValueExW(key, L"VDDPATH", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
  WinDisplayCalls calls;
  EXPECT_EQ(display::vdd_settings_dir(calls).vdd_dir.string(), "C:\\vdd-test");
  RegSetValueExW(key, L"VDDPATH", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
  EXPECT_EQ(display::vdd_settings_dir(calls).vdd_dir.string(), "C:\\VirtualDisplayDriver") << "only a REG_SZ counts";
  RegDeleteValueW(key, L"VDDPATH");
  RegCloseKey(key);
}

TEST(WinDisplay, DeviceSearchFindsARootDevice) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kDisplayClass, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof(d);
  if (!SetupDiCreateDeviceInfoW(set, L"DISPLAY", &kDisplayClass, nullptr, nullptr, DICD_GENERATE_ID, &d)) {
    SetupDiDestroyDeviceInfoList(set);
    GTEST_SKIP() << "cannot create a device here";
  }
  const wchar_t ids[] = L"root\\kivvdd\0";
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids), sizeof(ids)));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &d));
  WinDisplayCalls calls;
  auto found = display::find_vdd_device(calls);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(found->has_value()) << "the created node is found";
  EXPECT_EQ((*found)->hardware_id, "root\\kivvdd") << "the letter case as the device lists it";
  SetupDiCallClassInstaller(DIF_REMOVE, set, &d);
  SetupDiDestroyDeviceInfoList(set);
}

TEST(WinDisplay, ReloadCommandIsExactlyTheTwentySixBytes) {
  HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\KIVVirtualDisplayPipe", PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   0, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::string got;
  std::thread reader([&] {
    ConnectNamedPipe(server, nullptr);
    char buf[256];
    DWORD n = 0;
    while (ReadFile(server, buf, sizeof(buf), &n, nullptr) && n > 0) got.append(buf, n);
  });
  auto calls = std::make_shared<WinDisplayCalls>();
  display::DisplayFacility facility(calls, display::vdd_settings_dir(*calls));
  auto r = facility.reload_vdd_driver();
  EXPECT_TRUE(r) << r.error().display();
  reader.join();
  CloseHandle(server);
  EXPECT_EQ(got, std::string("R\0E\0L\0O\0A\0D\0_\0D\0R\0I\0V\0E\0R\0", 26));
}

// The driver's one pipe instance is taken by another client: each open is refused as busy and
// the client waits between tries. The pause is where the test frees the pipe (after the second
// refusal, or never), so the count of opens does not depend on the machine's speed.
class PausedCalls final : public WinDisplayCalls {
public:
  int pauses = 0;
  std::function<void()> on_second_pause;
  void sleep(std::chrono::milliseconds) override {
    if (++pauses == 2 && on_second_pause) on_second_pause();
  }
};

TEST(WinDisplay, ReloadThroughAPipeThatIsBusy) {
  const wchar_t* name = L"\\\\.\\pipe\\KIVVirtualDisplayPipe";
  auto make_server = [&] {
    return CreateNamedPipeW(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
  };
  for (const bool frees : {true, false}) {
    SCOPED_TRACE(frees ? "busy twice" : "busy three times");
    HANDLE first = make_server();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE occupier = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(occupier, INVALID_HANDLE_VALUE);
    auto calls = std::make_shared<PausedCalls>();
    HANDLE server = INVALID_HANDLE_VALUE;
    std::string got;
    std::thread reader;
    if (frees) {
      calls->on_second_pause = [&] {
        CloseHandle(occupier);
        occupier = INVALID_HANDLE_VALUE;
        CloseHandle(first);
        first = INVALID_HANDLE_VALUE;
        server = make_server();
        reader = std::thread([&] {
          ConnectNamedPipe(server, nullptr);  // a client that came first makes this fail harmlessly
          char buf[256];
          DWORD n = 0;
          while (ReadFile(server, buf, sizeof(buf), &n, nullptr) && n > 0) got.append(buf, n);
        });
      };
    }
    display::DisplayFacility facility(calls, display::vdd_settings_dir(*calls));
    auto r = facility.reload_vdd_driver();
    if (reader.joinable()) reader.join();
    for (HANDLE h : {occupier, first, server})
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (frees) {
      EXPECT_TRUE(r) << r.error().display();
      EXPECT_EQ(calls->pauses, 2);
      EXPECT_EQ(got, std::string("R\0E\0L\0O\0A\0D\0_\0D\0R\0I\0V\0E\0R\0", 26));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display().starts_with("driver pipe not available: ")) << r.error().display();
      EXPECT_EQ(calls->pauses, 3) << "three opens, each refused as busy";
    }
  }
}

TEST(WinDisplay, ReloadWithoutTheDriverSaysSo) {
  auto calls = std::make_shared<WinDisplayCalls>();
  display::DisplayFacility facility(calls, display::vdd_settings_dir(*calls));
  auto r = facility.reload_vdd_driver();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("driver pipe not available: ")) << r.error().display();
}

TEST(WinDisplay, SettingsFolderChecksRefuse) {
  WinDisplayCalls link({[](const std::filesystem::path&) { return true; }, [](const std::filesystem::path&) { return true; }});
  EXPECT_EQ(link.check_settings_folder("C:\\").error(), "the folder is a reparse point");
  WinDisplayCalls foreign({[](const std::filesystem::path&) { return false; }, [](const std::filesystem::path&) { return false; }});
  EXPECT_EQ(foreign.check_settings_folder("C:\\").error(), "the folder is not owned by the administrators or the system");

  // Through the facility: a refused folder is never written through, a missing one never made.
  const auto dir = std::filesystem::temp_directory_path() / "cv-vdd-folder-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "present");
  struct Row {
    const char* folder;
    WinDisplayCalls::FolderChecks checks;
    std::string error_end;
  };
  const auto yes = [](const std::filesystem::path&) { return true; };
  const auto no = [](const std::filesystem::path&) { return false; };
  for (const auto& r : std::vector<Row>{{"present", {yes, yes}, ": the folder is a reparse point"},
                                        {"present", {no, no}, ": the folder is not owned by the administrators or the system"},
                                        {"absent", {no, yes}, "the driver's settings folder does not exist"}}) {
    auto calls = std::make_shared<WinDisplayCalls>(r.checks);
    auto settings = display::vdd_settings_dir(*calls);
    settings.vdd_dir = dir / r.folder;
    display::DisplayFacility facility(calls, settings);
    auto w = facility.set_virtual_modes({{1920, 1080, 60}});
    ASSERT_FALSE(w) << r.folder;
    EXPECT_NE(w.error().display().find(r.error_end), std::string::npos) << w.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir / r.folder / "vdd_settings.xml")) << r.folder;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  std::filesystem::remove_all(dir);
}

TEST(WinDisplay, OwnProcessIsAlive) {
  const auto f = probe_process(current_process_id());
  EXPECT_EQ(f.open, display::ProcessFacts::Open::Opened);
  EXPECT_TRUE(f.still_active);
  EXPECT_FALSE(display::marker_owner_alive(0, 0, probe_process));
}

TEST(WinPower, WatcherAndLidRunOrFailWithTheirTexts) {
  const auto dir = std::filesystem::temp_directory_path() / "cv-lid-test";
  std::filesystem::remove_all(dir);
  {
    WinPowerControl power(dir / "lid-backup.json");
    std::atomic<int> events{0};
    auto w = power.start_power_watcher([&](PowerEvent) {
      ++events;
      return true;
    });
    if (!w) {
      EXPECT_TRUE(w.error().display().starts_with("power watch window: ")) << w.error().display();
    }
    auto on = power.set_lid_action(true);
    if (on) {
      EXPECT_TRUE(std::filesystem::exists(dir / "lid-backup.json"));
      EXPECT_TRUE(power.set_lid_action(false));
      EXPECT_FALSE(std::filesystem::exists(dir / "lid-backup.json"));
    } else {
      EXPECT_TRUE(on.error().display().ends_with(" failed")) << on.error().display();
    }
    power.set_keep_awake(true);
    power.set_keep_awake(false);
  }  // the watcher and the keep-awake thread end here
  std::filesystem::remove_all(dir);
}

// The facility's keep-awake makes its requests from its own thread, in order, and clears them
// when the facility goes; wine keeps one state per process, so the call itself is a fake here.
TEST(WinPower, KeepAwakeAsksFromItsOwnThreadAndClearsAtTheEnd) {
  std::mutex mu;
  std::vector<std::uint32_t> values;
  std::vector<std::thread::id> threads;
  {
    WinPowerControl power(std::filesystem::temp_directory_path() / "cv-keep-awake-test" / "lid-backup.json",
                          std::make_shared<WinPowerSchemes>(), [&](std::uint32_t v) {
                            std::lock_guard lk(mu);
                            values.push_back(v);
                            threads.push_back(std::this_thread::get_id());
                          });
    power.set_keep_awake(false);  // before any switch-on: nothing
    power.set_keep_awake(true);
    power.set_keep_awake(false);
    power.set_keep_awake(true);
  }
  EXPECT_EQ(values, (std::vector<std::uint32_t>{ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED, ES_CONTINUOUS,
                                                ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED, ES_CONTINUOUS}));
  for (const auto& t : threads) {
    EXPECT_EQ(t, threads.front());
    EXPECT_NE(t, std::this_thread::get_id());
  }
}

TEST(WinPower, BroadcastsBecomeEvents) {
  ManualClock clock;
  display::PowerEventFilter f(clock);
  EXPECT_EQ(power_broadcast_event(f, PBT_APMSUSPEND, nullptr), PowerEvent::Suspend);
  EXPECT_EQ(power_broadcast_event(f, PBT_APMRESUMESUSPEND, nullptr), PowerEvent::Resume);
  EXPECT_EQ(power_broadcast_event(f, PBT_APMRESUMEAUTOMATIC, nullptr), std::nullopt);
  alignas(4) unsigned char buf[sizeof(POWERBROADCAST_SETTING) + 4] = {};
  auto* s = reinterpret_cast<POWERBROADCAST_SETTING*>(buf);
  s->PowerSetting = {0xba3e0f4d, 0xb817, 0x4094, {0xa2, 0xd1, 0xd5, 0x63, 0x79, 0xe6, 0xa0, 0xf3}};
  s->DataLength = 4;
  EXPECT_EQ(power_broadcast_event(f, PBT_POWERSETTINGCHANGE, s), PowerEvent::LidClosed);
  EXPECT_EQ(power_broadcast_event(f, PBT_POWERSETTINGCHANGE, s), std::nullopt);
  s->DataLength = 0;
  EXPECT_EQ(power_broadcast_event(f, PBT_POWERSETTINGCHANGE, s), std::nullopt);
  s->DataLength = 1;
  s->Data[0] = 1;
  EXPECT_EQ(power_broadcast_event(f, PBT_POWERSETTINGCHANGE, s), PowerEvent::LidOpened);
}

}  // namespace
}  // namespace cv::platform::win
