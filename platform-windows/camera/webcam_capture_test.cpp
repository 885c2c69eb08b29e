#include "platform-windows/camera/webcam_capture.hpp"

#include <mfapi.h>
#include <mfidl.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "base/utf8.hpp"
#include "platform-windows/platform.hpp"
#include "platform-windows/test_support.hpp"

namespace cv::platform::win::camera {
namespace {

// An interface pointer the test owns.
template <class T>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

std::vector<std::uint8_t> numbered(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

// A plain memory buffer holding `bytes`, its current length `length`.
void add_plain_buffer(IMFSample* sample, const std::vector<std::uint8_t>& bytes, DWORD length) {
  Owned<IMFMediaBuffer> b;
  ASSERT_EQ(::MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), &b.p), S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(b->Lock(&data, nullptr, nullptr), S_OK);
  std::memcpy(data, bytes.data(), bytes.size());
  ASSERT_EQ(b->Unlock(), S_OK);
  ASSERT_EQ(b->SetCurrentLength(length), S_OK);
  ASSERT_EQ(sample->AddBuffer(b.p), S_OK);
}

class WinWebcamSample : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    ASSERT_EQ(::MFCreateSample(&sample.p), S_OK);
  }
  Owned<IMFSample> sample;
};

TEST_F(WinWebcamSample, PlainBuffersLieAsTheirDefaultStrideSays) {
  constexpr std::uint32_t w = 3, h = 4, row = w * 4;
  const auto bytes = numbered(row * h);
  add_plain_buffer(sample.p, bytes, static_cast<DWORD>(bytes.size()));
  EXPECT_EQ(picture_from_sample(sample.p, w, h, false), bytes);
  const auto flipped = picture_from_sample(sample.p, w, h, true);
  ASSERT_TRUE(flipped);
  for (std::uint32_t r = 0; r < h; ++r)
    EXPECT_EQ(std::memcmp(flipped->data() + r * row, bytes.data() + (h - 1 - r) * row, row), 0) << "row " << r;
}

TEST_F(WinWebcamSample, APictureShortOfItsSizeIsDroppedNotSentBlack) {
  constexpr std::uint32_t w = 3, h = 4;
  const auto bytes = numbered(w * 4 * h);
  add_plain_buffer(sample.p, bytes, static_cast<DWORD>(bytes.size() - 1));
  EXPECT_EQ(picture_from_sample(sample.p, w, h, false), std::nullopt);
  EXPECT_EQ(picture_from_sample(sample.p, w, h, true), std::nullopt);
}

TEST_F(WinWebcamSample, ASizeWhoseByteCountWouldWrapIsNotRead) {
  // 2^31 x 2^31 pixels are 2^64 bytes: counted in 64 bits that is 0, which any buffer "holds".
  add_plain_buffer(sample.p, numbered(64), 64);
  EXPECT_EQ(picture_from_sample(sample.p, 0x80000000u, 0x80000000u, false), std::nullopt);
  EXPECT_EQ(picture_from_sample(sample.p, 0x80000000u, 0x80000000u, true), std::nullopt);
  EXPECT_EQ(picture_from_sample(sample.p, 4, 4, false), numbered(64));
}

TEST_F(WinWebcamSample, SeveralBuffersAreJoinedAndNoBufferIsNoPicture) {
  EXPECT_EQ(picture_from_sample(sample.p, 2, 2, false), std::nullopt);
  const auto bytes = numbered(2 * 4 * 2);
  const std::vector<std::uint8_t> first(bytes.begin(), bytes.begin() + 8), second(bytes.begin() + 8, bytes.end());
  add_plain_buffer(sample.p, first, 8);
  add_plain_buffer(sample.p, second, 8);
  EXPECT_EQ(picture_from_sample(sample.p, 2, 2, false), bytes);
}

TEST_F(WinWebcamSample, TwoDimensionalBuffersAreReadRowByRowTheRightWayUp) {
  constexpr std::uint32_t w = 5, h = 3;
  for (const BOOL bottom_up : {FALSE, TRUE}) {
    Owned<IMFSample> s;
    ASSERT_EQ(::MFCreateSample(&s.p), S_OK);
    Owned<IMFMediaBuffer> b;
    ASSERT_EQ(::MFCreate2DMediaBuffer(w, h, MFVideoFormat_RGB32.Data1, bottom_up, &b.p), S_OK);
    Owned<IMF2DBuffer> two_d;
    ASSERT_EQ(b->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(&two_d.p)), S_OK);
    BYTE* scan0 = nullptr;
    LONG pitch = 0;
    ASSERT_EQ(two_d->Lock2D(&scan0, &pitch), S_OK);
    EXPECT_EQ(pitch < 0, bottom_up != FALSE) << pitch;
    for (std::uint32_t r = 0; r < h; ++r) std::memset(scan0 + static_cast<std::ptrdiff_t>(r) * pitch, int(r + 1), w * 4);
    ASSERT_EQ(two_d->Unlock2D(), S_OK);
    ASSERT_EQ(s->AddBuffer(b.p), S_OK);
    // The default stride is not asked: the pitch tells which way the rows run.
    const auto rows = picture_from_sample(s.p, w, h, bottom_up == FALSE);
    ASSERT_TRUE(rows) << bottom_up;
    ASSERT_EQ(rows->size(), std::size_t{w} * 4 * h);
    for (std::uint32_t r = 0; r < h; ++r)
      EXPECT_EQ((*rows)[r * w * 4], r + 1) << "row " << r << ", bottom-up " << bottom_up;
  }
}

TEST_F(WinWebcamSample, ATwoDimensionalBufferSmallerThanTheAnnouncedPictureIsNotReadPastItsEnd) {
  Owned<IMFMediaBuffer> b;
  ASSERT_EQ(::MFCreate2DMediaBuffer(4, 2, MFVideoFormat_RGB32.Data1, FALSE, &b.p), S_OK);
  ASSERT_EQ(sample->AddBuffer(b.p), S_OK);
  EXPECT_TRUE(picture_from_sample(sample.p, 4, 2, false));
  EXPECT_EQ(picture_from_sample(sample.p, 4, 200, false), std::nullopt);
  EXPECT_EQ(picture_from_sample(sample.p, 400, 2, false), std::nullopt);
}

TEST(WinWebcamError, TheStepComesFirstThenTheErrorsDescriptionAndCode) {
  const auto plain = hresult_error("MFStartup", E_ACCESSDENIED);
  EXPECT_EQ(plain.kind, PlatformError::Kind::Other);
  EXPECT_TRUE(plain.text.starts_with("MFStartup: ") && plain.text.ends_with(" (0x80070005)")) << plain.text;
  EXPECT_GT(plain.text.size(), std::string("MFStartup:  (0x80070005)").size()) << plain.text;

  // The thread's error information names the error better than the system's table, and is used
  // up by being read.
  Owned<ICreateErrorInfo> create;
  ASSERT_EQ(::CreateErrorInfo(&create.p), S_OK);
  ASSERT_EQ(create->SetDescription(const_cast<wchar_t*>(L"Die Kamera ist belegt\r\n")), S_OK);
  Owned<IErrorInfo> info;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info.p)), S_OK);
  ASSERT_EQ(::SetErrorInfo(0, info.p), S_OK);
  EXPECT_EQ(hresult_error("Webcam öffnen", static_cast<HRESULT>(0xC00D3704u)).text,
            "Webcam öffnen: Die Kamera ist belegt (0xC00D3704)");
  EXPECT_EQ(hresult_error("x", static_cast<HRESULT>(0xC00D3704u)).text.find("belegt"), std::string::npos);
}

TEST(WinWebcamCapture, TheAgentsPlatformListsTheWebcamsWithoutOurVirtualCamera) {
  const Platform p = build_win_platform();
  ASSERT_NE(dynamic_cast<const WinCameraCapture*>(p.camera_capture.get()), nullptr);
  const auto cams = p.camera_capture->list_cameras();
  ASSERT_TRUE(cams) << cams.error().display();
  for (const auto& c : *cams) {
    EXPECT_NE(c.name, "Corvane Kamera");
    EXPECT_TRUE(is_valid_utf8(c.id) && is_valid_utf8(c.name));
  }
  // wine has no capture devices.
  if (running_under_wine()) {
    EXPECT_TRUE(cams->empty()) << cams->size();
  }
}

TEST(WinWebcamCapture, AWebcamThatIsNotThereFailsAtOnceAndNoPictureArrives) {
  WinCameraCapture capture;
  std::atomic<int> pictures{0};
  auto sink = [&pictures](VideoFrame) {
    ++pictures;
    return true;
  };
  // A configured camera that is gone is not replaced by the first one.
  const std::string gone = "\\\\?\\usb#vid_0000&pid_0000#gone#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
  auto r = capture.open_webcam(gone, 1280, 720, 30, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlatformError::device_not_found(gone));
  const auto cams = capture.list_cameras();
  ASSERT_TRUE(cams) << cams.error().display();
  if (cams->empty()) {
    r = capture.open_webcam(std::nullopt, 0, 0, 0, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PlatformError::device_not_found("Webcam"));
  }
  EXPECT_EQ(pictures.load(), 0);
}

}  // namespace
}  // namespace cv::platform::win::camera
