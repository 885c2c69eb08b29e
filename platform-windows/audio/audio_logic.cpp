#include "platform-windows/audio/audio_logic.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace cv::platform::win::audio {

namespace {

// UTF-8 to code points; a broken sequence gives U+FFFD for its first byte.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Lower case for the scripts device names are written in (Latin, Greek, Cyrillic); other code
// points have no case or stay.
char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower, but 0x139..0x148 and 0x179..0x17E the other way.
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Letters and digits: ASCII ones, and every code point outside the punctuation, symbol,
// space, control and private-use blocks.
bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA || c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE);
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x2E00 && c <= 0x2E7F) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xD800 && c <= 0xF8FF) return false;
  if (c >= 0xFE10 && c <= 0xFE6F) return false;
  if ((c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
      (c >= 0xFF5B && c <= 0xFF65)) {
    return false;
  }
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;
  return true;
}

}  // namespace

bool is_virtual_device_name(std::string_view name, std::optional<std::string_view> description,
                            std::optional<std::string_view> enumerator) {
  std::string joined(name);
  if (description) joined += ' ', joined += *description;
  std::u32string text = decode_utf8(joined);
  for (auto& c : text) c = to_lower(c);
  static const std::u32string substrings[] = {U"corvane", U"vb-audio", U"steam streaming", U"remote audio", U"virtual"};
  for (const auto& s : substrings) {
    if (text.find(s) != std::u32string::npos) return true;
  }
  static const std::u32string words[] = {U"vac", U"voicemeeter", U"cable"};
  std::u32string word;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && is_alnum(text[i])) {
      word.push_back(text[i]);
      continue;
    }
    for (const auto& w : words) {
      if (word == w) return true;
    }
    word.clear();
  }
  if (enumerator && enumerator->size() == 4) {
    bool root = true;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = (*enumerator)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != "root"[i]) root = false;
    }
    if (root) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> render_order(const std::vector<EndpointRecord>& records) {
  std::vector<const EndpointRecord*> sorted;
  for (const auto& r : records) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const EndpointRecord* a, const EndpointRecord* b) {
    return std::pair{!a->info.is_default, !a->info.is_default_communications} <
           std::pair{!b->info.is_default, !b->info.is_default_communications};
  });
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* r : sorted) {
    if (r->info.is_virtual && !r->info.is_default) continue;
    if (out.size() == 16) break;
    out.emplace_back(r->info.id, r->info.name);
  }
  return out;
}

std::string windows_error_text(std::string_view system_message, std::int32_t hresult) {
  const auto code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hresult));
  if (system_message.empty()) return code;
  return fmt::format("{} ({})", system_message, code);
}

std::string inactive_endpoint_text(std::string_view id, std::uint32_t state) {
  return fmt::format("{} (state 0x{:x}, not active)", id, state);
}

std::optional<AudioDeviceEvent> PresenceTracker::presence(
    const std::string& id, bool active, const std::function<std::optional<AudioDeviceInfo>()>& describe) {
  const bool known = active_.contains(id);
  if (known && !active) {
    active_.erase(id);
    return audio_event::Removed{id};
  }
  if (known || !active) return std::nullopt;
  auto info = describe();
  if (!info) return std::nullopt;
  active_.insert(id);
  return audio_event::Added{std::move(*info)};
}

std::optional<AudioDeviceEvent> PresenceTracker::removed(const std::string& id) {
  if (active_.erase(id) == 0) return std::nullopt;
  return audio_event::Removed{id};
}

std::optional<AudioDeviceEvent> default_changed_event(std::uint32_t flow, std::uint32_t role,
                                                      std::optional<std::string> id) {
  if (role != 0 && role != 2) return std::nullopt;
  if (flow > 1) return std::nullopt;
  return audio_event::DefaultChanged{flow == 0 ? DeviceKind::Render : DeviceKind::Capture, std::move(id)};
}

std::uint64_t packet_timestamp(std::uint64_t qpc_position_hns, std::uint32_t flags, std::uint64_t now_us,
                               std::uint32_t frames) {
  if (qpc_position_hns != 0 && (flags & kFlagTimestampError) == 0) return qpc_position_hns / 10;
  const auto len = frames_to_us(frames);
  return now_us > len ? now_us - len : 0;
}

bool log_discontinuity(std::uint32_t count) { return count != 0 && (count & (count - 1)) == 0; }

bool send_chunks(std::span<const float> samples, std::uint16_t channels, std::uint64_t ts,
                 const Sink<CapturedChunk>& sink) {
  if (channels == 0) return true;
  const std::size_t step = std::size_t{channels} * kChunkFrames;
  for (std::size_t at = 0; at < samples.size(); at += step) {
    const auto piece = samples.subspan(at, std::min(step, samples.size() - at));
    CapturedChunk c{std::vector<float>(piece.begin(), piece.end()), ts, channels};
    if (!sink(std::move(c))) return false;
    ts += frames_to_us(piece.size() / channels);
  }
  return true;
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels == 0) return {};
  if (channels == 1) return {samples.begin(), samples.end()};
  const float k = 1.0f / channels;
  std::vector<float> out;
  out.reserve(samples.size() / channels);
  for (std::size_t f = 0; f + channels <= samples.size(); f += channels) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[f + c] * k;
    out.push_back(sum);
  }
  return out;
}

std::vector<std::uint64_t> SilenceFiller::due(std::uint64_t now_us) {
  std::vector<std::uint64_t> out;
  if (now_us < start_ || now_us - start_ < 20000) return out;
  for (;;) {
    if (now_us >= next_ && now_us - next_ >= 100001) next_ = now_us >= 10000 ? now_us - 10000 : 0;
    if (next_ + 10000 > now_us) break;
    out.push_back(next_);
    next_ += 10000;
  }
  return out;
}

void LoopbackMixer::append(std::size_t output, std::span<const float> stereo) {
  auto& q = outs_[output].queue;
  q.insert(q.end(), stereo.begin(), stereo.end());
}

void LoopbackMixer::append_silence(std::size_t output, std::uint32_t frames) {
  auto& q = outs_[output].queue;
  q.insert(q.end(), std::size_t{frames} * 2, 0.0f);
}

std::optional<LoopbackMixer::Step> LoopbackMixer::step(std::uint64_t now_us) {
  const std::uint64_t target = now_us > start_ ? (now_us - start_) * kRate / 1000000 : 0;
  const std::uint64_t behind = target > produced_ ? target - produced_ : 0;
  std::uint64_t n = behind;
  if (behind >= 4801) {
    produced_ = target - kChunkFrames;
    n = kChunkFrames;
  }
  if (n < 240) return std::nullopt;
  mix_.assign(2 * n, 0.0f);
  for (auto& o : outs_) {
    const std::uint64_t avail = o.queue.size() / 2;
    if (!o.primed) {
      if (avail < n + 240) continue;
      o.primed = true;
    }
    std::uint64_t have = avail;
    if (avail > n + 2400) {
      const auto drop = avail - (n + 240);
      o.queue.erase(o.queue.begin(), o.queue.begin() + static_cast<std::ptrdiff_t>(2 * drop));
      have = n + 240;
    }
    const std::uint64_t take = std::min(have, n);
    for (std::size_t i = 0; i < 2 * take; ++i) mix_[i] += o.queue[i];
    o.queue.erase(o.queue.begin(), o.queue.begin() + static_cast<std::ptrdiff_t>(2 * take));
    if (take < n) o.primed = false;
  }
  for (auto& s : mix_) s = std::clamp(s, -1.0f, 1.0f);
  return Step{mix_, start_ + frames_to_us(produced_), n};
}

std::uint32_t period_frames_from_hns(std::int64_t period_hns) {
  if (period_hns <= 0) return 1;
  const auto hns = static_cast<std::uint64_t>(period_hns);
  if (hns > UINT64_MAX / kRate) return 0xFFFFFFFFu;
  const std::uint64_t product = hns * kRate;
  if (product < 10000000) return 1;
  const std::uint64_t frames = product / 10000000;
  return frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(frames);
}

std::uint32_t render_fill_target(std::uint32_t period_frames, std::uint32_t buffer_frames, bool robust) {
  std::uint64_t raw = std::uint64_t{period_frames} + period_frames / 2;
  if (robust) raw = std::max<std::uint64_t>(raw, 1920);
  if (raw == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(raw, std::max<std::uint32_t>(buffer_frames, 1)));
}

float render_latency_ms(std::uint32_t fill_target, std::uint32_t period_frames, float engine_latency_ms) {
  const float queued = std::max(static_cast<float>(fill_target) - 0.5f * static_cast<float>(period_frames), 0.0f);
  return queued * 1000.0f / static_cast<float>(kRate) + engine_latency_ms;
}

RenderWrite render_write(std::uint32_t queued, std::uint32_t target, std::uint32_t previous_target) {
  if (queued >= target) return {};
  const std::uint32_t missing = target - queued;
  const std::uint32_t growth = target > previous_target ? target - previous_target : 0;
  return {missing, std::min(growth, missing)};
}

MicDefaults previous_mic_defaults(const std::vector<AudioDeviceInfo>& capture, const std::string& cable_id) {
  MicDefaults out;
  for (const auto& d : capture) {
    if (d.id == cable_id) continue;
    if (d.is_default && !out.console) out.console = d.id;
    if (d.is_default_communications && !out.communications) out.communications = d.id;
  }
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> restore_mic_plan(const std::vector<AudioDeviceInfo>& capture,
                                                                    const AudioDeviceInfo& cable,
                                                                    const MicDefaults& saved) {
  std::optional<std::string> fallback;
  for (const auto& d : capture) {
    if (!d.is_virtual) {
      fallback = d.id;
      break;
    }
  }
  auto listed_or_fallback = [&](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (id && std::any_of(capture.begin(), capture.end(), [&](const AudioDeviceInfo& d) { return d.id == *id; })) {
      return id;
    }
    return fallback;
  };
  std::vector<std::pair<std::string, std::uint32_t>> plan;
  if (cable.is_default) {
    if (auto t = listed_or_fallback(saved.console)) {
      plan.emplace_back(*t, 0);
      plan.emplace_back(*t, 1);
    }
  }
  if (cable.is_default_communications) {
    if (auto t = listed_or_fallback(saved.communications)) plan.emplace_back(*t, 2);
  }
  return plan;
}

std::optional<MicUsers> MicUsersDiff::update(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  if (previous_ && *previous_ == names) return std::nullopt;
  MicUsers r{!names.empty(), names.empty() ? std::nullopt : std::optional<std::string>(names.front())};
  previous_ = std::move(names);
  return r;
}

std::string image_file_name(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace cv::platform::win::audio
