// The camera DLL as the camera service meets it: loaded by path, asked for its class object,
// activated into a media source, started, and asked for samples. Each test runs in a process of
// its own (as CTest runs them): the DLL keeps the camera section it once opened for the life of
// the process, so a test without a section must not follow one with a section.
#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera/nv12.hpp"
#include "camera/section.hpp"
#include "vcam/mf_extra.hpp"

namespace {

using namespace std::chrono_literals;
namespace mf = cv::vcam::mf;
using cv::camera::CameraSection;
using cv::camera::PictureState;

template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** out() {
    reset();
    return &p;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

using GetClassObject = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNow = HRESULT(STDMETHODCALLTYPE*)();

class Vcam : public ::testing::Test {
protected:
  void SetUp() override {
    // Never shut down, as in the camera service, which keeps Media Foundation for its life:
    // MFShutdown ends wine's work-queue threads, and one still ending while the process exits
    // can crash wine's own exit after every check passed.
    ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
    dll_ = LoadLibraryW(L"corvane_vcam.dll");
    ASSERT_NE(dll_, nullptr) << GetLastError();
    get_ = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllGetClassObject")));
    unload_ = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(dll_, "DllCanUnloadNow")));
    ASSERT_TRUE(get_ && unload_);
  }

  void factory(Com<IClassFactory>& f) { ASSERT_EQ(get_(mf::CLSID_CorvaneCamera, IID_IClassFactory, f.out_void()), S_OK); }
  void activate(Com<IMFActivate>& a) {
    Com<IClassFactory> f;
    factory(f);
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IMFActivate, a.out_void()), S_OK);
  }
  void source(Com<IMFMediaSource>& s) {
    Com<IMFActivate> a;
    activate(a);
    ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s.out_void()), S_OK);
  }

  HMODULE dll_ = nullptr;
  GetClassObject get_ = nullptr;
  CanUnloadNow unload_ = nullptr;
};

struct Event {
  MediaEventType type = MEUnknown;
  HRESULT status = S_OK;
  PROPVARIANT value{};
  Event() { PropVariantInit(&value); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&& o) noexcept : type(o.type), status(o.status), value(o.value) { PropVariantInit(&o.value); }
  ~Event() { PropVariantClear(&value); }
};

// The next event of a generator within `limit`, or none.
std::optional<Event> next_event(IMFMediaEventGenerator* g, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Com<IMFMediaEvent> e;
    const HRESULT hr = g->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.out());
    if (SUCCEEDED(hr)) {
      Event out;
      e->GetType(&out.type);
      e->GetStatus(&out.status);
      e->GetValue(&out.value);
      return out;
    }
    if (hr != MF_E_NO_EVENTS_AVAILABLE || std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The identity pointer of an object.
IUnknown* identity(IUnknown* o) {
  IUnknown* id = nullptr;
  o->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
  if (id) id->Release();
  return id;
}

// A started source and its stream, as the camera service has them after Start.
struct Started {
  Com<IMFMediaSource> source;
  Com<IMFMediaStream> stream;
};

void start(IMFMediaSource* s, Started& out) {
  Com<IMFPresentationDescriptor> pd;
  ASSERT_EQ(s->CreatePresentationDescriptor(pd.out()), S_OK);
  ASSERT_EQ(s->Start(pd.p, nullptr, nullptr), S_OK);
  auto first = next_event(s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->type, MENewStream);
  ASSERT_EQ(first->value.vt, VT_UNKNOWN);
  ASSERT_EQ(first->value.punkVal->QueryInterface(IID_IMFMediaStream, out.stream.out_void()), S_OK);
  auto started = next_event(out.stream.p);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->type, MEStreamStarted);
  auto source_started = next_event(s);
  ASSERT_TRUE(source_started);
  ASSERT_EQ(source_started->type, MESourceStarted);
}

// The next sample the stream delivers, as NV12 bytes, with the sample itself.
struct Delivered {
  Com<IMFSample> sample;
  std::vector<std::uint8_t> bytes;
};
void next_sample(IMFMediaStream* st, Delivered& d) {
  for (;;) {
    auto e = next_event(st, 5000ms);
    ASSERT_TRUE(e) << "no sample";
    if (e->type != MEMediaSample) continue;
    ASSERT_EQ(e->value.vt, VT_UNKNOWN);
    ASSERT_EQ(e->value.punkVal->QueryInterface(IID_IMFSample, d.sample.out_void()), S_OK);
    Com<IMFMediaBuffer> buf;
    ASSERT_EQ(d.sample->ConvertToContiguousBuffer(buf.out()), S_OK);
    BYTE* data = nullptr;
    DWORD len = 0;
    ASSERT_EQ(buf->Lock(&data, nullptr, &len), S_OK);
    d.bytes.assign(data, data + len);
    buf->Unlock();
    return;
  }
}

// The lines the DLL wrote into the section's log ring.
std::vector<std::string> log_lines(CameraSection& s) {
  std::vector<std::string> out;
  std::string text = s.shm().drain_log(0).bytes;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}
int count_line(CameraSection& s, const std::string& text) {
  const std::string want = "[pid " + std::to_string(GetCurrentProcessId()) + "] " + text;
  int n = 0;
  for (const auto& l : log_lines(s)) n += l == want;
  return n;
}

CameraSection make_section() {
  auto s = CameraSection::create(cv::camera::default_section_name());
  if (!s) ADD_FAILURE() << s.error().message;
  return std::move(*s);
}

// The producer's side: a live picture of w x h, each byte of it from `fill`.
void write_picture(CameraSection& s, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& nv12) {
  auto& shm = s.shm();
  shm.set_picture_state(PictureState::Streaming);
  auto slot = shm.begin_picture();
  std::memcpy(slot.pixels.data(), nv12.data(), nv12.size());
  shm.publish_picture(slot, w, h, 77, GetTickCount64());
}

std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(w * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p[y * w + x] = static_cast<std::uint8_t>((x * 7 + y * 3) & 0xFF);
  for (std::size_t i = std::size_t{w} * h; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13);
  return p;
}

std::uint8_t luma(const std::vector<std::uint8_t>& nv12, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  return nv12[std::size_t{y} * w + x];
}

// --- entry points and class factory ---

TEST_F(Vcam, OnlyItsClassIsServed) {
  const CLSID other = {0x5b3f8c21, 0x7a4e, 0x4d19, {0xb6, 0xc2, 0x9e, 0x1f, 0x04, 0xa7, 0xd3, 0x86}};
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(get_(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get_(mf::CLSID_CorvaneCamera, IID_IClassFactory, nullptr), E_POINTER);
  out = reinterpret_cast<void*>(0x1234);
  // A class object that does not answer the interface is gone at once.
  EXPECT_EQ(get_(mf::CLSID_CorvaneCamera, IID_IMFActivate, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(unload_(), S_OK);
}

TEST_F(Vcam, UnloadWaitsForObjectsAndLocks) {
  EXPECT_EQ(unload_(), S_OK);
  {
    Com<IClassFactory> f;
    factory(f);
    EXPECT_EQ(unload_(), S_FALSE);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
  }
  EXPECT_EQ(unload_(), S_FALSE);  // locked, though no object lives
  {
    Com<IClassFactory> f;
    factory(f);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(unload_(), S_FALSE);  // the factory itself
  }
  EXPECT_EQ(unload_(), S_OK);
  {
    Com<IMFMediaSource> s;
    source(s);  // the activation object is gone again; the source and its stream live
    EXPECT_EQ(unload_(), S_FALSE);
    EXPECT_EQ(s->Shutdown(), S_OK);
    EXPECT_EQ(unload_(), S_FALSE);
  }
  // Shutting down broke the source's cycle with its stream: everything went.
  EXPECT_EQ(unload_(), S_OK);
}

TEST_F(Vcam, TheFactoryRefusesAggregation) {
  Com<IClassFactory> f;
  factory(f);
  IUnknown* outer = f.p;
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(f->CreateInstance(outer, IID_IMFActivate, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f->CreateInstance(outer, IID_IMFActivate, nullptr), E_POINTER);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IMFActivate, nullptr), E_POINTER);
  out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

// --- interface rules of every object ---

TEST_F(Vcam, EveryObjectAnswersItsInterfacesWithOneIdentity) {
  Com<IClassFactory> f;
  factory(f);
  Com<IMFActivate> a;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IMFActivate, a.out_void()), S_OK);
  Com<IMFMediaSource> s;
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s.out_void()), S_OK);
  Com<IMFMediaStream> st;
  {
    Com<IMFPresentationDescriptor> pd;
    ASSERT_EQ(s->CreatePresentationDescriptor(pd.out()), S_OK);
    ASSERT_EQ(s->Start(pd.p, nullptr, nullptr), S_OK);
    auto e = next_event(s.p);
    ASSERT_TRUE(e && e->type == MENewStream);
    ASSERT_EQ(e->value.punkVal->QueryInterface(IID_IMFMediaStream, st.out_void()), S_OK);
  }
  struct Case {
    const char* name;
    IUnknown* object;
    std::vector<std::vector<IID>> groups;  // each group answers with one pointer
  };
  const Case cases[] = {
      {"factory", f.p, {{IID_IClassFactory}}},
      {"activate", a.p, {{IID_IMFActivate, IID_IMFAttributes}}},
      {"source",
       s.p,
       {{IID_IMFMediaSourceEx, IID_IMFMediaSource, IID_IMFMediaEventGenerator}, {IID_IMFGetService}, {mf::IID_IKsControl}}},
      {"stream", st.p, {{mf::IID_IMFMediaStream2, IID_IMFMediaStream, IID_IMFMediaEventGenerator}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IUnknown* id = identity(c.object);
    ASSERT_NE(id, nullptr);
    for (const IID& same : {mf::IID_IInspectable, mf::IID_IAgileObject}) {
      Com<IUnknown> p;
      ASSERT_EQ(c.object->QueryInterface(same, p.out_void()), S_OK);
      EXPECT_EQ(p.p, id);
    }
    for (const auto& group : c.groups) {
      void* first = nullptr;
      for (const IID& iid : group) {
        Com<IUnknown> p;
        ASSERT_EQ(c.object->QueryInterface(iid, p.out_void()), S_OK);
        if (!first) first = p.p;
        EXPECT_EQ(p.p, first);
        EXPECT_NE(static_cast<void*>(p.p), static_cast<void*>(id));
        EXPECT_EQ(identity(p.p), id);
      }
    }
    Com<IUnknown> none;
    EXPECT_EQ(c.object->QueryInterface(IID_IMFSample, none.out_void()), E_NOINTERFACE);
    EXPECT_EQ(none.p, nullptr);
    EXPECT_EQ(c.object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    Com<IInspectable> insp;
    ASSERT_EQ(c.object->QueryInterface(mf::IID_IInspectable, insp.out_void()), S_OK);
    ULONG n = 99;
    IID* iids = reinterpret_cast<IID*>(0x1);
    EXPECT_EQ(insp->GetIids(&n, &iids), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(iids, nullptr);
    TrustLevel level = FullTrust;
    EXPECT_EQ(insp->GetTrustLevel(&level), S_OK);
    EXPECT_EQ(level, BaseTrust);
    HSTRING name = reinterpret_cast<HSTRING>(0x1);
    EXPECT_EQ(insp->GetRuntimeClassName(&name), S_OK);
    EXPECT_EQ(name, nullptr);

    // The weak reference is made once and resolves to the living object.
    Com<mf::IWeakReferenceSource> wsrc;
    ASSERT_EQ(c.object->QueryInterface(mf::IID_IWeakReferenceSource, wsrc.out_void()), S_OK);
    Com<mf::IWeakReference> w1, w2;
    ASSERT_EQ(wsrc->GetWeakReference(w1.out()), S_OK);
    ASSERT_EQ(wsrc->GetWeakReference(w2.out()), S_OK);
    EXPECT_EQ(w1.p, w2.p);
    Com<IInspectable> back;
    ASSERT_EQ(w1->Resolve(IID_IUnknown, back.out()), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(back.p), id);
  }
  s->Shutdown();
}

TEST_F(Vcam, AWeakReferenceOutlivesItsObject) {
  Com<mf::IWeakReference> weak;
  {
    Com<IClassFactory> f;
    factory(f);
    Com<mf::IWeakReferenceSource> src;
    ASSERT_EQ(f->QueryInterface(mf::IID_IWeakReferenceSource, src.out_void()), S_OK);
    ASSERT_EQ(src->GetWeakReference(weak.out()), S_OK);
  }
  Com<IInspectable> back;
  EXPECT_EQ(weak->Resolve(IID_IClassFactory, back.out()), S_OK);
  EXPECT_EQ(back.p, nullptr);
  EXPECT_EQ(unload_(), S_FALSE);  // the weak reference is code of the library too
  weak.reset();
  EXPECT_EQ(unload_(), S_OK);
}

// --- activation object ---

TEST_F(Vcam, ActivationKeepsOneSourceUntilShutDownOrDetached) {
  CameraSection section = make_section();
  Com<IMFActivate> a;
  activate(a);
  const GUID key = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(a->SetUINT32(key, 4711), S_OK);
  Com<IMFMediaSource> s1, s2;
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s1.out_void()), S_OK);
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s2.out_void()), S_OK);
  EXPECT_EQ(s1.p, s2.p);
  EXPECT_EQ(count_line(section, "media source created"), 1);
  {
    Com<IMFMediaSourceEx> ex;
    ASSERT_EQ(a->ActivateObject(IID_IMFMediaSourceEx, ex.out_void()), S_OK);
    EXPECT_EQ(identity(ex.p), identity(s1.p));
    Com<IMFAttributes> attrs;
    ASSERT_EQ(ex->GetSourceAttributes(attrs.out()), S_OK);
    UINT32 v = 0;
    EXPECT_EQ(attrs->GetUINT32(key, &v), S_OK);
    EXPECT_EQ(v, 4711u);
  }
  Com<IUnknown> refused;
  EXPECT_EQ(a->ActivateObject(IID_IClassFactory, refused.out_void()), E_NOINTERFACE);
  Com<IMFMediaSource> s3;
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s3.out_void()), S_OK);
  EXPECT_EQ(s3.p, s1.p);  // still the stored one

  EXPECT_EQ(a->ShutdownObject(), S_OK);
  DWORD c = 0;
  EXPECT_EQ(s1->GetCharacteristics(&c), MF_E_SHUTDOWN);
  Com<IMFMediaSource> s4;
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s4.out_void()), S_OK);
  EXPECT_NE(s4.p, s1.p);
  EXPECT_EQ(count_line(section, "media source created"), 2);

  EXPECT_EQ(a->DetachObject(), S_OK);
  EXPECT_EQ(s4->GetCharacteristics(&c), S_OK);  // detached, not shut down
  EXPECT_EQ(c, static_cast<DWORD>(MFMEDIASOURCE_IS_LIVE));
  Com<IMFMediaSource> s5;
  ASSERT_EQ(a->ActivateObject(IID_IMFMediaSource, s5.out_void()), S_OK);
  EXPECT_NE(s5.p, s4.p);
  EXPECT_EQ(a->ShutdownObject(), S_OK);
  EXPECT_EQ(a->ShutdownObject(), S_OK);  // empty: nothing to do
  EXPECT_EQ(a->DetachObject(), S_OK);
  s4->Shutdown();
}

// --- media source ---

TEST_F(Vcam, TheSourceOffersThreeNv12SizesWithDeviceStreamAttributes) {
  Com<IMFMediaSource> s;
  source(s);
  Com<IMFPresentationDescriptor> pd;
  ASSERT_EQ(s->CreatePresentationDescriptor(pd.out()), S_OK);
  DWORD count = 0;
  ASSERT_EQ(pd->GetStreamDescriptorCount(&count), S_OK);
  ASSERT_EQ(count, 1u);
  BOOL selected = FALSE;
  Com<IMFStreamDescriptor> sd;
  ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &selected, sd.out()), S_OK);
  EXPECT_TRUE(selected);
  Com<IMFMediaTypeHandler> h;
  ASSERT_EQ(sd->GetMediaTypeHandler(h.out()), S_OK);
  DWORD types = 0;
  ASSERT_EQ(h->GetMediaTypeCount(&types), S_OK);
  ASSERT_EQ(types, 3u);
  const UINT32 sizes[3][3] = {{1280, 720, 1382400}, {1920, 1080, 3110400}, {640, 360, 345600}};
  for (DWORD i = 0; i < 3; ++i) {
    Com<IMFMediaType> t;
    ASSERT_EQ(h->GetMediaTypeByIndex(i, t.out()), S_OK);
    GUID sub{};
    t->GetGUID(MF_MT_SUBTYPE, &sub);
    EXPECT_TRUE(IsEqualGUID(sub, MFVideoFormat_NV12));
    UINT64 v = 0;
    t->GetUINT64(MF_MT_FRAME_SIZE, &v);
    EXPECT_EQ(v, (UINT64{sizes[i][0]} << 32) | sizes[i][1]);
    t->GetUINT64(MF_MT_FRAME_RATE, &v);
    EXPECT_EQ(v, (UINT64{30} << 32) | 1);
    UINT32 u = 0;
    t->GetUINT32(MF_MT_SAMPLE_SIZE, &u);
    EXPECT_EQ(u, sizes[i][2]);
    t->GetUINT32(MF_MT_AVG_BITRATE, &u);
    EXPECT_EQ(u, sizes[i][2] * 240);
    t->GetUINT32(MF_MT_DEFAULT_STRIDE, &u);
    EXPECT_EQ(u, sizes[i][0]);
  }
  Com<IMFMediaType> current;
  ASSERT_EQ(h->GetCurrentMediaType(current.out()), S_OK);
  UINT64 size = 0;
  current->GetUINT64(MF_MT_FRAME_SIZE, &size);
  EXPECT_EQ(size, (UINT64{1280} << 32) | 720);

  Com<IMFMediaSourceEx> ex;
  ASSERT_EQ(s->QueryInterface(IID_IMFMediaSourceEx, ex.out_void()), S_OK);
  Com<IMFAttributes> stream_attrs, sd_attrs;
  ASSERT_EQ(ex->GetStreamAttributes(0, stream_attrs.out()), S_OK);
  ASSERT_EQ(sd->QueryInterface(IID_IMFAttributes, sd_attrs.out_void()), S_OK);
  for (IMFAttributes* attrs : {stream_attrs.p, sd_attrs.p}) {
    GUID cat{};
    EXPECT_EQ(attrs->GetGUID(mf::MF_DEVICESTREAM_STREAM_CATEGORY, &cat), S_OK);
    EXPECT_TRUE(IsEqualGUID(cat, mf::PINNAME_VIDEO_CAPTURE));
    UINT32 v = 99;
    EXPECT_EQ(attrs->GetUINT32(mf::MF_DEVICESTREAM_STREAM_ID, &v), S_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(attrs->GetUINT32(mf::MF_DEVICESTREAM_FRAMESERVER_SHARED, &v), S_OK);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(attrs->GetUINT32(mf::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &v), S_OK);
    EXPECT_EQ(v, 1u);
  }
  Com<IMFAttributes> none;
  EXPECT_EQ(ex->GetStreamAttributes(1, none.out()), MF_E_INVALIDSTREAMNUMBER);
  s->Shutdown();
}

TEST_F(Vcam, FixedAnswersAndRefusals) {
  Com<IMFMediaSource> s;
  source(s);
  DWORD c = 0;
  EXPECT_EQ(s->GetCharacteristics(&c), S_OK);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(s->Pause(), MF_E_INVALID_STATE_TRANSITION);
  EXPECT_EQ(s->Start(nullptr, nullptr, nullptr), E_INVALIDARG);
  Com<IMFPresentationDescriptor> pd;
  ASSERT_EQ(s->CreatePresentationDescriptor(pd.out()), S_OK);
  const GUID other_format = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(s->Start(pd.p, &other_format, nullptr), MF_E_UNSUPPORTED_TIME_FORMAT);
  Com<IMFGetService> gs;
  ASSERT_EQ(s->QueryInterface(IID_IMFGetService, gs.out_void()), S_OK);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(gs->GetService(GUID_NULL, IID_IUnknown, &out), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(out, nullptr);
  Com<mf::IKsControl> ks;
  ASSERT_EQ(s->QueryInterface(mf::IID_IKsControl, ks.out_void()), S_OK);
  ULONG n = 0;
  EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &n), static_cast<HRESULT>(0x80070492));
  EXPECT_EQ(ks->KsMethod(nullptr, 0, nullptr, 0, &n), static_cast<HRESULT>(0x80070492));
  EXPECT_EQ(ks->KsEvent(nullptr, 0, nullptr, 0, &n), static_cast<HRESULT>(0x80070492));
  // Nothing was queued by the refused starts.
  EXPECT_FALSE(next_event(s.p, 50ms));
  s->Shutdown();
  EXPECT_EQ(gs->GetService(GUID_NULL, IID_IUnknown, &out), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(ks->KsProperty(nullptr, 0, nullptr, 0, &n), static_cast<HRESULT>(0x80070492));
}

TEST_F(Vcam, StartQueuesItsEventsInOrderAndLogs) {
  CameraSection section = make_section();
  Com<IMFMediaSource> s;
  source(s);
  Com<IMFPresentationDescriptor> pd;
  ASSERT_EQ(s->CreatePresentationDescriptor(pd.out()), S_OK);
  ASSERT_EQ(s->Start(pd.p, nullptr, nullptr), S_OK);
  auto e1 = next_event(s.p);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->type, MENewStream);
  EXPECT_EQ(e1->status, S_OK);
  ASSERT_EQ(e1->value.vt, VT_UNKNOWN);
  Com<IMFMediaStream> st;
  ASSERT_EQ(e1->value.punkVal->QueryInterface(IID_IMFMediaStream, st.out_void()), S_OK);
  auto e2 = next_event(s.p);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->type, MESourceStarted);
  auto se = next_event(st.p);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->type, MEStreamStarted);
  EXPECT_EQ(count_line(section, "stream started 1280x720 @ 30/1 fps"), 1);
  {
    Com<IMFMediaSource> back;
    ASSERT_EQ(st->GetMediaSource(back.out()), S_OK);
    EXPECT_EQ(identity(back.p), identity(s.p));
  }

  // Again while running, now at 1920 x 1080: the stream is updated, not new.
  {
    BOOL sel = FALSE;
    Com<IMFStreamDescriptor> sd;
    ASSERT_EQ(pd->GetStreamDescriptorByIndex(0, &sel, sd.out()), S_OK);
    Com<IMFMediaTypeHandler> h;
    ASSERT_EQ(sd->GetMediaTypeHandler(h.out()), S_OK);
    Com<IMFMediaType> big;
    ASSERT_EQ(h->GetMediaTypeByIndex(1, big.out()), S_OK);
    ASSERT_EQ(h->SetCurrentMediaType(big.p), S_OK);
  }
  ASSERT_EQ(s->Start(pd.p, &GUID_NULL, nullptr), S_OK);
  auto u1 = next_event(s.p);
  ASSERT_TRUE(u1);
  EXPECT_EQ(u1->type, MEUpdatedStream);
  EXPECT_EQ(next_event(s.p)->type, MESourceStarted);
  EXPECT_EQ(next_event(st.p)->type, MEStreamStarted);
  EXPECT_EQ(count_line(section, "stream started 1920x1080 @ 30/1 fps"), 1);
  ASSERT_EQ(st->RequestSample(nullptr), S_OK);
  Delivered d;
  next_sample(st.p, d);
  EXPECT_EQ(d.bytes.size(), 3110400u);

  // Deselected: the stream stops, the source still reports started.
  ASSERT_EQ(pd->DeselectStream(0), S_OK);
  ASSERT_EQ(s->Start(pd.p, nullptr, nullptr), S_OK);
  EXPECT_EQ(next_event(st.p)->type, MEStreamStopped);
  EXPECT_EQ(next_event(s.p)->type, MESourceStarted);
  EXPECT_EQ(count_line(section, "stream stopped"), 1);
  EXPECT_EQ(st->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);

  ASSERT_EQ(s->Stop(), S_OK);
  EXPECT_EQ(next_event(s.p)->type, MESourceStopped);
  EXPECT_FALSE(next_event(st.p, 50ms));  // was not running: no second stop
  s->Shutdown();
}

TEST_F(Vcam, StopOnANeverStartedSourceQueuesOnlySourceStopped) {
  Com<IMFMediaSource> s;
  source(s);
  ASSERT_EQ(s->Stop(), S_OK);
  auto e = next_event(s.p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, MESourceStopped);
  EXPECT_FALSE(next_event(s.p, 50ms));
  s->Shutdown();
}

TEST_F(Vcam, ShutdownIsIdempotentAndFinal) {
  CameraSection section = make_section();
  Com<IMFMediaSource> s;
  source(s);
  Started run;
  start(s.p, run);
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered d;
  next_sample(run.stream.p, d);
  EXPECT_NE(section.shm().load64(cv::camera::offset::consumer_heartbeat), 0u);
  EXPECT_EQ(s->Shutdown(), S_OK);
  EXPECT_EQ(s->Shutdown(), S_OK);
  EXPECT_EQ(count_line(section, "media source shut down"), 1);
  // The pump ended and said so in the section.
  EXPECT_EQ(section.shm().load64(cv::camera::offset::consumer_heartbeat), 0u);
  DWORD c = 0;
  EXPECT_EQ(s->GetCharacteristics(&c), MF_E_SHUTDOWN);
  Com<IMFPresentationDescriptor> pd;
  EXPECT_EQ(s->CreatePresentationDescriptor(pd.out()), MF_E_SHUTDOWN);
  EXPECT_EQ(s->Stop(), MF_E_SHUTDOWN);
  Com<IMFMediaEvent> e;
  EXPECT_EQ(s->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.out()), MF_E_SHUTDOWN);
  EXPECT_EQ(run.stream->GetEvent(MF_EVENT_FLAG_NO_WAIT, e.out()), MF_E_SHUTDOWN);
  EXPECT_EQ(run.stream->RequestSample(nullptr), MF_E_SHUTDOWN);
  Com<IMFMediaSource> back;
  EXPECT_EQ(run.stream->GetMediaSource(back.out()), MF_E_SHUTDOWN);
  Com<mf::IMFMediaStream2> st2;
  ASSERT_EQ(run.stream->QueryInterface(mf::IID_IMFMediaStream2, st2.out_void()), S_OK);
  EXPECT_EQ(st2->SetStreamState(mf::kStreamRunning), MF_E_SHUTDOWN);
}

// --- stream and samples ---

TEST_F(Vcam, RequestsBeforeAStartAreRefused) {
  Com<IMFMediaSource> s;
  source(s);
  Com<IMFPresentationDescriptor> pd;
  ASSERT_EQ(s->CreatePresentationDescriptor(pd.out()), S_OK);
  ASSERT_EQ(s->Start(pd.p, nullptr, nullptr), S_OK);
  auto e = next_event(s.p);
  ASSERT_TRUE(e && e->type == MENewStream);
  Com<IMFMediaStream> st;
  ASSERT_EQ(e->value.punkVal->QueryInterface(IID_IMFMediaStream, st.out_void()), S_OK);
  ASSERT_EQ(s->Stop(), S_OK);
  EXPECT_EQ(st->RequestSample(nullptr), MF_E_MEDIA_SOURCE_WRONGSTATE);
  s->Shutdown();
}

TEST_F(Vcam, ASampleIs1280x720Nv12WithItsTokenAndTime) {
  Com<IMFMediaSource> s;
  source(s);
  Started run;
  start(s.p, run);
  Com<IMFAttributes> token;
  ASSERT_EQ(MFCreateAttributes(token.out(), 1), S_OK);
  const MFTIME before = MFGetSystemTime();
  ASSERT_EQ(run.stream->RequestSample(token.p), S_OK);
  Delivered d;
  next_sample(run.stream.p, d);
  const MFTIME after = MFGetSystemTime();
  EXPECT_EQ(d.bytes.size(), 1382400u);
  Com<IUnknown> carried;
  ASSERT_EQ(d.sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.out_void()), S_OK);
  EXPECT_EQ(carried.p, identity(token.p));
  LONGLONG t = 0, dur = 0;
  ASSERT_EQ(d.sample->GetSampleTime(&t), S_OK);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  ASSERT_EQ(d.sample->GetSampleDuration(&dur), S_OK);
  EXPECT_EQ(dur, 333333);

  // Without a token the sample carries none.
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered d2;
  next_sample(run.stream.p, d2);
  Com<IUnknown> none;
  EXPECT_EQ(d2.sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, none.out_void()), MF_E_ATTRIBUTENOTFOUND);
  s->Shutdown();
}

TEST_F(Vcam, APausedStreamKeepsItsRequestsAndServesThemOldestFirst) {
  Com<IMFMediaSource> s;
  source(s);
  Started run;
  start(s.p, run);
  Com<mf::IMFMediaStream2> st2;
  ASSERT_EQ(run.stream->QueryInterface(mf::IID_IMFMediaStream2, st2.out_void()), S_OK);
  ASSERT_EQ(st2->SetStreamState(mf::kStreamPaused), S_OK);
  DWORD state = 0;
  ASSERT_EQ(st2->GetStreamState(&state), S_OK);
  EXPECT_EQ(state, static_cast<DWORD>(mf::kStreamPaused));
  Com<IMFAttributes> t1, t2;
  ASSERT_EQ(MFCreateAttributes(t1.out(), 1), S_OK);
  ASSERT_EQ(MFCreateAttributes(t2.out(), 1), S_OK);
  ASSERT_EQ(run.stream->RequestSample(t1.p), S_OK);
  ASSERT_EQ(run.stream->RequestSample(t2.p), S_OK);
  EXPECT_FALSE(next_event(run.stream.p, 300ms));  // held
  ASSERT_EQ(st2->SetStreamState(mf::kStreamRunning), S_OK);
  for (IUnknown* want : {identity(t1.p), identity(t2.p)}) {
    Delivered d;
    next_sample(run.stream.p, d);
    Com<IUnknown> carried;
    ASSERT_EQ(d.sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, carried.out_void()), S_OK);
    EXPECT_EQ(carried.p, want);
  }
  ASSERT_EQ(st2->SetStreamState(77), S_OK);  // stored as given
  ASSERT_EQ(st2->GetStreamState(&state), S_OK);
  EXPECT_EQ(state, 77u);
  s->Shutdown();
}

// --- pictures ---

TEST_F(Vcam, WithoutASectionTheIdlePlaceholderShowsAndNoSectionIsMade) {
  Com<IMFMediaSource> s;
  source(s);
  Started run;
  start(s.p, run);
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered d;
  next_sample(run.stream.p, d);
  ASSERT_EQ(d.bytes.size(), 1382400u);
  std::vector<std::uint8_t> want(1382400);
  cv::camera::draw_placeholder(want, 1280, 720, false);
  EXPECT_TRUE(d.bytes == want);
  EXPECT_EQ(luma(d.bytes, 1280, 0, 0), 53);
  EXPECT_EQ(luma(d.bytes, 1280, 470, 250), 196);
  EXPECT_EQ(luma(d.bytes, 1280, 600, 350), 53);
  EXPECT_EQ(luma(d.bytes, 1280, 630, 560), 116);  // the grey dot
  // The camera only opens the agent's section: none exists after it ran.
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\CorvaneCamera.v1");
  EXPECT_EQ(h, nullptr);
  if (h) CloseHandle(h);
  s->Shutdown();
}

TEST_F(Vcam, TheLivePictureShowsOnceTheAgentWritesIt) {
  Com<IMFMediaSource> s;
  source(s);
  Started run;
  start(s.p, run);
  // First without the agent: the camera tries the section and finds none.
  const auto first_try = std::chrono::steady_clock::now();
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered idle;
  next_sample(run.stream.p, idle);
  EXPECT_EQ(luma(idle.bytes, 1280, 630, 560), 116);

  // The agent comes, waits for the partner's webcam, then streams a 640 x 360 picture.
  CameraSection section = make_section();
  section.shm().set_picture_state(PictureState::Waiting);
  section.shm().set_producer_heartbeat(GetTickCount64());
  // Within a second of the failed try the camera does not look again.
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered too_soon;
  next_sample(run.stream.p, too_soon);
  if (std::chrono::steady_clock::now() - first_try < 900ms) {
    EXPECT_EQ(luma(too_soon.bytes, 1280, 630, 560), 116);
    EXPECT_EQ(section.shm().load64(cv::camera::offset::consumer_heartbeat), 0u);
  }
  std::this_thread::sleep_for(1100ms);  // the camera tries again after a second
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered waiting;
  next_sample(run.stream.p, waiting);
  EXPECT_EQ(luma(waiting.bytes, 1280, 630, 560), 147);  // the orange dot
  EXPECT_EQ(section.shm().load32(cv::camera::offset::wanted_width), 1280u);
  EXPECT_EQ(section.shm().load32(cv::camera::offset::wanted_height), 720u);
  EXPECT_EQ(section.shm().load32(cv::camera::offset::wanted_fps), 30u);
  EXPECT_NE(section.shm().load64(cv::camera::offset::consumer_heartbeat), 0u);

  const auto picture = pattern(640, 360);
  write_picture(section, 640, 360, picture);
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered live;
  next_sample(run.stream.p, live);
  std::vector<std::uint8_t> want(1382400);
  cv::camera::scale_nv12(picture, 640, 360, want, 1280, 720);
  EXPECT_TRUE(live.bytes == want);
  EXPECT_EQ(luma(live.bytes, 1280, 2 * 101 + 1, 2 * 57), luma(picture, 640, 101, 57));
  EXPECT_EQ(section.shm().load32(cv::camera::offset::delivered_count), 1u);

  // No newer picture: the last one again.
  ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
  Delivered again;
  next_sample(run.stream.p, again);
  EXPECT_TRUE(again.bytes == want);
  EXPECT_EQ(section.shm().load32(cv::camera::offset::delivered_count), 1u);
  EXPECT_GE(section.shm().load32(cv::camera::offset::placeholder_count), 2u);

  s->Shutdown();
  const auto lines = log_lines(section);
  const std::string pid = "[pid " + std::to_string(GetCurrentProcessId()) + "] ";
  EXPECT_EQ(count_line(section, "camera picture source: Waiting"), 1);
  EXPECT_EQ(count_line(section, "camera picture source: Streaming"), 1);
  for (const auto& l : lines) EXPECT_EQ(l.rfind(pid, 0), 0u) << l;
}

TEST_F(Vcam, APictureOfAnImpossibleSizeIsNotTaken) {
  CameraSection section = make_section();
  Com<IMFMediaSource> s;
  source(s);
  Started run;
  start(s.p, run);
  // Width 1 would make the chroma arithmetic underflow; an odd height has no chroma row.
  for (auto [w, h] : {std::pair{1u, 720u}, std::pair{640u, 359u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    write_picture(section, w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2, 200));
    ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
    Delivered d;
    next_sample(run.stream.p, d);
    EXPECT_EQ(luma(d.bytes, 1280, 0, 0), 53);  // the placeholder instead
  }
  EXPECT_EQ(section.shm().load32(cv::camera::offset::delivered_count), 0u);
  s->Shutdown();
}

}  // namespace
