#include "platform-windows/camera/consent_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "camera/section.hpp"
#include "platform-windows/camera/virtual_camera.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {
namespace {

// Entries written into this user's privacy records of camera access, removed again at the end.
class ConsentRecords {
public:
  ~ConsentRecords() {
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) RegDeleteTreeW(HKEY_CURRENT_USER, it->c_str());
  }
  // `name` below the webcam key ("NonPackaged\\..." for a program); a value left out is not
  // written.
  void write(const std::wstring& name, std::optional<std::uint64_t> start, std::optional<std::uint64_t> stop) {
    const std::wstring path = std::wstring(camera::kWebcamConsentKey) + L"\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    written_.push_back(path);
    auto set = [&](const wchar_t* value, std::optional<std::uint64_t> v) {
      if (!v) return;
      const ULONGLONG q = *v;
      ASSERT_EQ(RegSetValueExW(key, value, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), sizeof q), ERROR_SUCCESS);
    };
    set(L"LastUsedTimeStart", start);
    set(L"LastUsedTimeStop", stop);
    RegCloseKey(key);
  }
  // A value of another type than the 64-bit number Windows writes.
  void write_dword(const std::wstring& name, const wchar_t* value, DWORD v) {
    const std::wstring path = std::wstring(camera::kWebcamConsentKey) + L"\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(key);
  }

private:
  std::vector<std::wstring> written_;
};

TEST(WinCameraConsent, TheRegistryNamesTheAppInUseThatStartedLast) {
  ConsentRecords r;
  EXPECT_EQ(camera::camera_consumers(), std::nullopt);
  r.write(L"MSTeams_8wekyb3d8bbwe", 133000000000000100ull, 0);
  r.write(L"Microsoft.WindowsCamera_8wekyb3d8bbwe", 133000000000000050ull, 133000000000000060ull);
  r.write(L"NonPackaged\\C:#Program Files#Zoom#bin#Zoom.exe", 133000000000000200ull, 0);
  r.write(L"NonPackaged\\C:#Program Files#Corvane#corvane-agent.exe", 133000000000000900ull, 0);
  r.write(L"NonPackaged\\C:#Tools#Grüße.exe", 133000000000000050ull, 0);
  EXPECT_EQ(camera::camera_consumers(), "Zoom.exe");
  // Zoom is done with it: the packaged app, started before the other program.
  r.write(L"NonPackaged\\C:#Program Files#Zoom#bin#Zoom.exe", 133000000000000200ull, 133000000000000300ull);
  EXPECT_EQ(camera::camera_consumers(), "MSTeams");
  // A start that is no 64-bit number does not count; names come back as UTF-8.
  r.write_dword(L"MSTeams_8wekyb3d8bbwe", L"LastUsedTimeStart", 5);
  EXPECT_EQ(camera::camera_consumers(), "Grüße.exe");
}

TEST(WinVirtualCamera, TheFeedNamesTheAppThatTheRecordsNameWhileTheCameraIsInUse) {
  ConsentRecords r;
  r.write(L"NonPackaged\\C:#Program Files#Zoom#bin#Zoom.exe", 133000000000000200ull, 0);
  WinVirtualCamera cam;
  (void)cam.camera_use();  // starts the feed's writer, which makes the section
  // The camera source's side: an app reads the camera at 640 x 360.
  std::optional<::cv::camera::CameraSection> consumer;
  platform::CameraUse use;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (!consumer) {
      if (auto s = ::cv::camera::CameraSection::open_existing(::cv::camera::default_section_name())) consumer.emplace(std::move(*s));
    }
    if (consumer) consumer->shm().write_consumer(640, 360, 30, ::cv::camera::tick_ms());
    use = cam.camera_use();
    if (use.in_use && use.app) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(consumer.has_value()) << "the feed made no camera section";
  EXPECT_TRUE(use.in_use);
  EXPECT_EQ(use.width, 640u);
  EXPECT_EQ(use.app, "Zoom.exe");
  // The app closes the camera: no consumer, no app.
  consumer->shm().clear_consumer_heartbeat();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < gone && cam.camera_use().in_use)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cam.camera_use(), platform::CameraUse{});
}

}  // namespace
}  // namespace cv::platform::win
