#include "platform-windows/camera/registration.hpp"

#include "platform-windows/camera/mf_virtual_camera.hpp"

#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform-windows/win.hpp"

namespace cv::platform::win::camera {
namespace {

// --- who may change the DLL ---

TEST(CameraDllRights, OnlyAdministratorsTheSystemAndTheInstallerMayChangeIt) {
  struct Case {
    const char* sddl;
    const char* reason;  // part of the answer; null: nobody else can change it
  };
  const Case cases[] = {
      // What Program Files gives: users read and run, administrators and the system change.
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", nullptr},
      {"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FA;;;SY)(A;;0x1200a9;;;WD)", nullptr},
      // Entries only for children, deny entries and CREATOR OWNER grant no one a change here.
      {"O:BAD:P(A;;FA;;;SY)(A;OICIIO;FA;;;BU)", nullptr},
      {"O:BAD:P(D;;FA;;;BU)(A;;FA;;;SY)", nullptr},
      {"O:BAD:P(A;;FA;;;SY)(A;OICI;FA;;;S-1-3-0)", nullptr},
      // A folder every user may write to, as a download or a user's profile.
      {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BU)", "can be changed by S-1-5-32-545"},
      {"O:BAD:P(A;;0x2;;;AU)", "can be changed by S-1-5-11"},  // adding a file beside the DLL is enough
      {"O:BAD:P(A;;0x40000;;;WD)", "can be changed by S-1-1-0"},  // rewriting the access list
      {"O:BAD:P(A;;GW;;;IU)", "can be changed by S-1-5-4"},
      {"O:BUD:P(A;;FA;;;SY)", "belongs to S-1-5-32-545"},  // an owner may grant itself anything
      {"O:BA", "can be changed by everyone"},  // no access list at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    const auto reason = descriptor_open_to_others(sd, "the folder");
    LocalFree(sd);
    if (!c.reason) {
      EXPECT_EQ(reason, std::nullopt) << *reason;
    } else {
      ASSERT_TRUE(reason);
      EXPECT_EQ(*reason, std::string("the folder ") + c.reason);
    }
  }
}

// --- registration, with a stand-in for Windows 11's camera stack ---

struct CameraCalls {
  int created = 0, started = 0, stopped = 0, removed = 0, shut_down = 0, released = 0;
  HRESULT create_result = S_OK, start_result = S_OK;
  int type = -1, lifetime = -1, access = -1;
  std::wstring name, source_id;
  const GUID* categories = reinterpret_cast<const GUID*>(1);
  ULONG category_count = 99;
};
CameraCalls* g_calls = nullptr;

#define CV_NOT_USED(name, params) \
  HRESULT STDMETHODCALLTYPE name params override { return E_NOTIMPL; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // a COM object: it ends in Release
class FakeCamera final : public mfvc::IMFVirtualCamera {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    if (--refs_ == 0) {
      ++g_calls->released;
      delete this;
      return 0;
    }
    return refs_;
  }
  CV_NOT_USED(GetItem, (REFGUID, PROPVARIANT*))
  CV_NOT_USED(GetItemType, (REFGUID, MF_ATTRIBUTE_TYPE*))
  CV_NOT_USED(CompareItem, (REFGUID, REFPROPVARIANT, BOOL*))
  CV_NOT_USED(Compare, (IMFAttributes*, MF_ATTRIBUTES_MATCH_TYPE, BOOL*))
  CV_NOT_USED(GetUINT32, (REFGUID, UINT32*))
  CV_NOT_USED(GetUINT64, (REFGUID, UINT64*))
  CV_NOT_USED(GetDouble, (REFGUID, double*))
  CV_NOT_USED(GetGUID, (REFGUID, GUID*))
  CV_NOT_USED(GetStringLength, (REFGUID, UINT32*))
  CV_NOT_USED(GetString, (REFGUID, LPWSTR, UINT32, UINT32*))
  CV_NOT_USED(GetAllocatedString, (REFGUID, LPWSTR*, UINT32*))
  CV_NOT_USED(GetBlobSize, (REFGUID, UINT32*))
  CV_NOT_USED(GetBlob, (REFGUID, UINT8*, UINT32, UINT32*))
  CV_NOT_USED(GetAllocatedBlob, (REFGUID, UINT8**, UINT32*))
  CV_NOT_USED(GetUnknown, (REFGUID, REFIID, LPVOID*))
  CV_NOT_USED(SetItem, (REFGUID, REFPROPVARIANT))
  CV_NOT_USED(DeleteItem, (REFGUID))
  CV_NOT_USED(DeleteAllItems, ())
  CV_NOT_USED(SetUINT32, (REFGUID, UINT32))
  CV_NOT_USED(SetUINT64, (REFGUID, UINT64))
  CV_NOT_USED(SetDouble, (REFGUID, double))
  CV_NOT_USED(SetGUID, (REFGUID, REFGUID))
  CV_NOT_USED(SetString, (REFGUID, LPCWSTR))
  CV_NOT_USED(SetBlob, (REFGUID, const UINT8*, UINT32))
  CV_NOT_USED(SetUnknown, (REFGUID, IUnknown*))
  CV_NOT_USED(LockStore, ())
  CV_NOT_USED(UnlockStore, ())
  CV_NOT_USED(GetCount, (UINT32*))
  CV_NOT_USED(GetItemByIndex, (UINT32, GUID*, PROPVARIANT*))
  CV_NOT_USED(CopyAllItems, (IMFAttributes*))
  CV_NOT_USED(AddDeviceSourceInfo, (LPCWSTR))
  CV_NOT_USED(AddProperty, (const void*, ULONG, const BYTE*, ULONG))
  CV_NOT_USED(AddRegistryEntry, (LPCWSTR, LPCWSTR, DWORD, const BYTE*, ULONG))
  HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* cb) override {
    EXPECT_EQ(cb, nullptr);
    ++g_calls->started;
    return g_calls->start_result;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    ++g_calls->stopped;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Remove() override {
    ++g_calls->removed;
    return E_FAIL;  // ignored
  }
  CV_NOT_USED(GetMediaSource, (IMFMediaSource**))
  CV_NOT_USED(SendCameraProperty, (REFGUID, ULONG, ULONG, void*, ULONG, void*, ULONG, ULONG*))
  CV_NOT_USED(CreateSyncEvent, (REFGUID, ULONG, ULONG, HANDLE, IUnknown**))
  CV_NOT_USED(CreateSyncSemaphore, (REFGUID, ULONG, ULONG, HANDLE, LONG, IUnknown**))
  HRESULT STDMETHODCALLTYPE Shutdown() override {
    ++g_calls->shut_down;
    return E_FAIL;  // ignored
  }

private:
  ULONG refs_ = 1;
};

#pragma GCC diagnostic pop
#undef CV_NOT_USED

HRESULT WINAPI fake_create(mfvc::Type type, mfvc::Lifetime lifetime, mfvc::Access access, LPCWSTR name,
                           LPCWSTR source_id, const GUID* categories, ULONG count, mfvc::IMFVirtualCamera** out) {
  auto& c = *g_calls;
  c.type = type, c.lifetime = lifetime, c.access = access;
  c.name = name, c.source_id = source_id;
  c.categories = categories, c.category_count = count;
  if (FAILED(c.create_result)) return c.create_result;
  ++c.created;
  *out = new FakeCamera();
  return S_OK;
}

std::wstring read_value(const wchar_t* key, const wchar_t* name) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"-";
  return buf;
}

void set_value(const wchar_t* key, const wchar_t* name, const std::wstring& v) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>((v.size() + 1) * 2));
  RegCloseKey(k);
}

struct TempDll {
  std::filesystem::path path;
  explicit TempDll(const char* name) {
    path = std::filesystem::temp_directory_path() / ("cv_camera_" + std::to_string(GetCurrentProcessId())) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "MZ";
  }
  ~TempDll() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.parent_path(), ec);
  }
};

// All of it in one test: the class key in HKLM is one for the whole machine.
TEST(CameraRegistration, RegistersOnceStartsAndRemovesTheCamera) {
  CameraCalls calls;
  g_calls = &calls;
  std::optional<std::string> open_reason;
  CameraSystem sys{[] { return &fake_create; },
                   [&](const std::filesystem::path&) { return open_reason; }};
  ASSERT_TRUE(delete_camera_registration());
  EXPECT_EQ(virtual_camera_setup_hint(sys),
            "Die virtuelle Kamera ist nicht eingerichtet (Corvane einmal als Administrator starten oder neu "
            "installieren)");
  EXPECT_FALSE(virtual_camera_supported(sys));

  // The registered path is read into 2048 bytes with its terminating zero.
  for (auto [units, fits] : {std::pair{1023u, true}, std::pair{1024u, false}}) {
    SCOPED_TRACE(units);
    const std::wstring long_path = L"C:\\" + std::wstring(units - 3, L'a');
    ASSERT_TRUE(write_camera_registration(long_path));
    const auto back = camera_registration();
    if (fits) {
      ASSERT_TRUE(back);
      EXPECT_EQ(back->wstring(), long_path);
    } else {
      EXPECT_EQ(back, std::nullopt);
    }
  }

  TempDll first("corvane_vcam.dll");
  ASSERT_TRUE(register_virtual_camera(first.path, sys));
  EXPECT_EQ(read_value(kClassKey, nullptr), L"Corvane Kamera");
  EXPECT_EQ(read_value(kServerKey, nullptr), first.path.wstring());
  EXPECT_EQ(read_value(kServerKey, L"ThreadingModel"), L"Both");
  EXPECT_EQ(calls.created, 1);
  EXPECT_EQ(calls.started, 1);
  EXPECT_EQ(calls.shut_down, 1);
  EXPECT_EQ(calls.released, 1);
  EXPECT_EQ(calls.type, mfvc::SoftwareCameraSource);
  EXPECT_EQ(calls.lifetime, mfvc::LifetimeSystem);
  EXPECT_EQ(calls.access, mfvc::AccessAllUsers);
  EXPECT_EQ(calls.name, L"Corvane Kamera");
  EXPECT_EQ(calls.source_id, L"{5B3F8C21-7A4E-4D19-B6C2-9E1F04A7D385}");
  EXPECT_EQ(calls.categories, nullptr);
  EXPECT_EQ(calls.category_count, 0u);
  EXPECT_TRUE(virtual_camera_supported(sys));
  EXPECT_EQ(virtual_camera_setup_hint(sys), std::nullopt);

  // The same path again: the registry is left as it is, the camera started again.
  set_value(kServerKey, L"ThreadingModel", L"marker");
  ASSERT_TRUE(register_virtual_camera(first.path, sys));
  EXPECT_EQ(read_value(kServerKey, L"ThreadingModel"), L"marker");
  EXPECT_EQ(calls.started, 2);

  // Another installation's DLL takes the registration over.
  TempDll second("other.dll");
  ASSERT_TRUE(register_virtual_camera(second.path, sys));
  EXPECT_EQ(read_value(kServerKey, nullptr), second.path.wstring());
  EXPECT_EQ(read_value(kServerKey, L"ThreadingModel"), L"Both");

  // A DLL other users can change is not registered; the registration stays as it was.
  open_reason = "the folder can be changed by S-1-5-32-545";
  auto refused = register_virtual_camera(first.path, sys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PlatformError::Kind::Other);
  EXPECT_NE(refused.error().text.find("not registered: the folder can be changed by S-1-5-32-545"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(read_value(kServerKey, nullptr), second.path.wstring());
  open_reason.reset();

  // A path that is no file fails before the registry is touched.
  auto missing = register_virtual_camera(first.path.parent_path() / "gone.dll", sys);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.ends_with("gone.dll not found")) << missing.error().text;
  auto folder = register_virtual_camera(first.path.parent_path(), sys);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text.ends_with(" not found"));
  EXPECT_EQ(read_value(kServerKey, nullptr), second.path.wstring());

  // Failures of the camera stack carry the call's name; the camera is shut down anyway.
  calls.start_result = E_ACCESSDENIED;
  const int shut_before = calls.shut_down;
  auto start_failed = register_virtual_camera(second.path, sys);
  ASSERT_FALSE(start_failed);
  EXPECT_TRUE(start_failed.error().text.starts_with("IMFVirtualCamera::Start: ")) << start_failed.error().text;
  EXPECT_TRUE(start_failed.error().text.ends_with("(0x80070005)")) << start_failed.error().text;
  EXPECT_EQ(calls.shut_down, shut_before + 1);
  calls.start_result = S_OK;
  calls.create_result = E_OUTOFMEMORY;
  auto create_failed = set_virtual_camera_enabled(true, sys);
  ASSERT_FALSE(create_failed);
  EXPECT_TRUE(create_failed.error().text.starts_with("MFCreateVirtualCamera: ")) << create_failed.error().text;
  calls.create_result = S_OK;

  // The switch.
  const int started = calls.started;
  ASSERT_TRUE(set_virtual_camera_enabled(false, sys));
  EXPECT_EQ(calls.stopped, 1);
  ASSERT_TRUE(set_virtual_camera_enabled(true, sys));
  EXPECT_EQ(calls.started, started + 1);

  // A registered DLL that vanished.
  const std::wstring shown = second.path.wstring();
  std::filesystem::remove(second.path);
  EXPECT_FALSE(virtual_camera_supported(sys));
  EXPECT_EQ(virtual_camera_setup_hint(sys), "Kamera-Modul fehlt: " + from_wide(shown));

  // Removal: the camera first (its failure ignored), then the class key; twice is fine.
  ASSERT_TRUE(unregister_virtual_camera(sys));
  EXPECT_EQ(calls.removed, 1);
  EXPECT_EQ(camera_registration(), std::nullopt);
  EXPECT_EQ(read_value(kClassKey, nullptr), L"-");
  ASSERT_TRUE(unregister_virtual_camera(sys));
  EXPECT_EQ(calls.created, calls.released);  // every camera object went again

  // Where Windows has no virtual cameras (wine, Windows 10), everything says so, and removal
  // still deletes the class key.
  CameraSystem old_windows{[] { return mfvc::CreateVirtualCamera(nullptr); },
                           [](const std::filesystem::path&) { return std::optional<std::string>(); }};
  auto r = register_virtual_camera(first.path, old_windows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlatformError::unsupported("virtual cameras (needs Windows 11)"));
  EXPECT_EQ(set_virtual_camera_enabled(true, old_windows).error(), PlatformError::unsupported(kNeedsWindows11));
  EXPECT_EQ(virtual_camera_setup_hint(old_windows), "Die virtuelle Kamera braucht Windows 11");
  ASSERT_TRUE(write_camera_registration(first.path));
  EXPECT_FALSE(virtual_camera_supported(old_windows));
  ASSERT_TRUE(unregister_virtual_camera(old_windows));
  EXPECT_EQ(camera_registration(), std::nullopt);

  // The real system, where it offers no virtual cameras (it never registers for real here).
  if (!find_create_virtual_camera()) {
    auto real = register_virtual_camera(first.path);
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().display(), "not supported on this platform: virtual cameras (needs Windows 11)");
    EXPECT_EQ(virtual_camera_setup_hint(), "Die virtuelle Kamera braucht Windows 11");
    EXPECT_FALSE(virtual_camera_supported());
  }
  g_calls = nullptr;
}

}  // namespace
}  // namespace cv::platform::win::camera
