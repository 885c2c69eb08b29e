#include "platform-windows/audio/watcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread_name.hpp"
#include "platform-windows/audio/endpoints.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win::audio {

namespace {

struct StateChanged {
  std::string id;
  DWORD state = 0;
};
struct DeviceAdded {
  std::string id;
};
struct DeviceRemoved {
  std::string id;
};
struct DefaultDeviceChanged {
  std::uint32_t flow = 0, role = 0;
  std::optional<std::string> id;
};
using Notification = std::variant<StateChanged, DeviceAdded, DeviceRemoved, DefaultDeviceChanged>;

// Windows' notification threads put, the watcher thread takes.
class NotificationQueue {
public:
  void push(Notification n) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(n));
    }
    cv_.notify_one();
  }
  std::optional<Notification> pop_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !q_.empty(); })) return std::nullopt;
    auto n = std::move(q_.front());
    q_.pop_front();
    return n;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> q_;
};

// An id Windows passes: nothing when null or not valid UTF-16.
std::optional<std::string> checked_id(LPCWSTR id) {
  if (!id) return std::nullopt;
  auto s = strict_id(id);
  if (s.empty() && *id != 0) return std::nullopt;
  return s;
}

class DeviceNotifier final : public IMMNotificationClient {
public:
  explicit DeviceNotifier(std::shared_ptr<NotificationQueue> q) : q_(std::move(q)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    if (auto s = checked_id(id)) q_->push(StateChanged{*s, state});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
    if (auto s = checked_id(id)) q_->push(DeviceAdded{*s});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
    if (auto s = checked_id(id)) q_->push(DeviceRemoved{*s});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    q_->push(DefaultDeviceChanged{static_cast<std::uint32_t>(flow), static_cast<std::uint32_t>(role), checked_id(id)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
  std::atomic<ULONG> refs_{1};
  std::shared_ptr<NotificationQueue> q_;
};

// Opens a newly active endpoint and lists it with the defaults in force now.
std::optional<AudioDeviceInfo> describe(IMMDeviceEnumerator* en, const std::string& id) {
  Com<IMMDevice> dev;
  const auto wid = to_wide_nul(id);
  if (FAILED(en->GetDevice(wid.data(), dev.put())) || !dev) return std::nullopt;
  DWORD state = 0;
  if (FAILED(dev->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return std::nullopt;
  Com<IMMEndpoint> ep;
  EDataFlow flow = eRender;
  if (FAILED(dev->QueryInterface(__uuidof(IMMEndpoint), ep.put_void())) || FAILED(ep->GetDataFlow(&flow))) return std::nullopt;
  const DeviceKind kind = flow == eCapture ? DeviceKind::Capture : DeviceKind::Render;
  auto r = read_endpoint_record(dev.get(), kind, default_endpoint_id(en, kind, eConsole),
                                default_endpoint_id(en, kind, eCommunications));
  if (!r) return std::nullopt;
  return r->info;
}

void watcher_thread(Sink<AudioDeviceEvent> events, std::shared_ptr<std::atomic<bool>> stop,
                    std::promise<std::expected<void, PlatformError>> setup) {
  name_this_thread("cv-audio-watch");
  ComApartment com;
  auto queue = std::make_shared<NotificationQueue>();
  auto en = make_enumerator();
  if (!en) return setup.set_value(std::unexpected(en.error()));
  std::unordered_set<std::string> active;
  for (DeviceKind k : {DeviceKind::Render, DeviceKind::Capture}) {
    auto l = list_endpoint_records(en->get(), k);
    if (!l) return setup.set_value(std::unexpected(l.error()));
    for (const auto& r : *l) active.insert(r.info.id);
  }
  Com<DeviceNotifier> client(new DeviceNotifier(queue));
  const HRESULT hr = (*en)->RegisterEndpointNotificationCallback(client.get());
  if (FAILED(hr)) return setup.set_value(std::unexpected(os_error(hr)));
  setup.set_value({});

  PresenceTracker tracker(std::move(active));
  while (!stop->load()) {
    auto n = queue->pop_for(std::chrono::milliseconds(200));
    if (!n) continue;
    std::optional<AudioDeviceEvent> ev;
    if (auto* s = std::get_if<StateChanged>(&*n)) {
      ev = tracker.presence(s->id, (s->state & DEVICE_STATE_ACTIVE) != 0, [&] { return describe(en->get(), s->id); });
    } else if (auto* a = std::get_if<DeviceAdded>(&*n)) {
      Com<IMMDevice> dev;
      const auto wid = to_wide_nul(a->id);
      DWORD state = 0;
      if (SUCCEEDED((*en)->GetDevice(wid.data(), dev.put())) && dev && SUCCEEDED(dev->GetState(&state))) {
        ev = tracker.presence(a->id, state == DEVICE_STATE_ACTIVE, [&] { return describe(en->get(), a->id); });
      }
    } else if (auto* r = std::get_if<DeviceRemoved>(&*n)) {
      ev = tracker.removed(r->id);
    } else if (auto* d = std::get_if<DefaultDeviceChanged>(&*n)) {
      ev = default_changed_event(d->flow, d->role, d->id);
    }
    if (!ev) continue;
    CV_LOG_DEBUG(kEndpointsTarget, "audio device event", "ev", platform::debug_string(*ev));
    if (!events(std::move(*ev))) break;
  }
  (*en)->UnregisterEndpointNotificationCallback(client.get());
}

}  // namespace

WinAudioDevices::~WinAudioDevices() {
  std::lock_guard lk(mu_);
  for (auto& w : watchers_) w.stop->store(true);
  for (auto& w : watchers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::expected<std::vector<AudioDeviceInfo>, PlatformError> WinAudioDevices::list(DeviceKind kind) const {
  return enumerate_audio_endpoints(kind);
}

std::expected<void, PlatformError> WinAudioDevices::watch(Sink<AudioDeviceEvent> sink) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::expected<void, PlatformError>> setup;
  auto result = setup.get_future();
  std::thread t;
  try {
    t = std::thread(watcher_thread, std::move(sink), stop, std::move(setup));
  } catch (const std::system_error& e) {
    return std::unexpected(PlatformError::other(fmt::format("spawn audio watcher: {}", e.what())));
  }
  std::expected<void, PlatformError> r = std::unexpected(PlatformError::other("audio watcher thread died during setup"));
  try {
    r = result.get();
  } catch (const std::future_error&) {
  }
  if (!r) {
    stop->store(true);
    t.join();  // a failed set-up ends the thread at once
    return r;
  }
  std::lock_guard lk(mu_);
  watchers_.push_back({stop, std::move(t)});
  return {};
}

}  // namespace cv::platform::win::audio
