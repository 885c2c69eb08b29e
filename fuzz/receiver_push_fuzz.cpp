// Fuzz entry for the audio receiver: datagrams from the partner, parsed and pushed into a
// receiver in any order and shape, with pulls of any size between them, as the output thread
// makes them. Whatever arrives, every pulled sample is a number within -1..1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/packet.hpp"
#include "audio/receiver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto now = std::make_shared<std::uint64_t>(1000000);
  for (std::uint16_t channels : {1, 2}) {
    auto rx = cv::audio::AudioReceiver::create({5, channels == 1 ? 150.0f : 60.0f, channels, true}, [now] { return *now; });
    if (!rx) std::abort();
    std::vector<float> out;
    std::size_t pos = 0;
    while (pos + 3 <= size) {
      const std::uint8_t op = data[pos];
      const std::size_t len = data[pos + 1] | (data[pos + 2] << 8);
      pos += 3;
      const std::size_t take = std::min(len, size - pos);
      *now += static_cast<std::uint64_t>(op >> 2) * 100;
      if (op & 1) {
        if (auto p = cv::audio::parse_audio_packet({data + pos, take})) (*rx)->push(std::move(*p));
      }
      if (op & 2) {
        out.assign(2 * (len % 1024), 1.5f);
        (*rx)->fill(out);
        for (float x : out) {
          if (!(x >= -1.0f && x <= 1.0f)) std::abort();
        }
      }
      pos += take;
    }
    const auto st = (*rx)->stats();
    if (!std::isfinite(st.target_ms) || st.target_ms < 5 || st.target_ms > 150) std::abort();
  }
  return 0;
}
