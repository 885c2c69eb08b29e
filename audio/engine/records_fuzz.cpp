// Fuzz entry for the audio records a start reads (speaker-mute.json, mic-default.json): what is
// taken stays within the records' bounds and writes back as the same record.
#include <cstdlib>
#include <string_view>

#include "audio/engine/records.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fits = [](const std::string& id) {
    return id.size() <= cv::audio::kMaxRecordIdBytes && !cv::has_control_char(id);
  };
  if (auto levels = cv::audio::parse_speaker_record(text)) {
    if (levels->size() > cv::audio::kMaxSpeakerEntries) std::abort();
    for (const auto& l : *levels)
      if (!fits(l.id)) std::abort();
    auto again = cv::audio::parse_speaker_record(cv::audio::speaker_record_json(*levels));
    if (!again || again->size() != levels->size()) std::abort();
    for (std::size_t i = 0; i < levels->size(); ++i)
      if ((*again)[i].id != (*levels)[i].id || (*again)[i].muted != (*levels)[i].muted) std::abort();
  }
  if (auto mics = cv::audio::parse_mic_record(text)) {
    for (const auto* id : {&mics->console, &mics->communications})
      if (*id && !fits(**id)) std::abort();
    auto again = cv::audio::parse_mic_record(cv::audio::mic_record_json(*mics));
    if (!again || *again != *mics) std::abort();
  }
  return 0;
}
