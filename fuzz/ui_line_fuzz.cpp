// Fuzz entry for the UI pipe: the line framer, the request line reader and the request
// parser behind it, as the agent meets any local client's bytes; and the reply line reader of
// the clients.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/line.hpp"

namespace ui = cv::ui;

namespace {

void check_line(std::string_view line) {
  if (ui::is_blank_line(line)) return;
  auto req = ui::decode_request_line(line);
  if (req) {
    // A request the agent read is one a client can write: written again, it reads the same.
    const std::string written = ui::encode_request_line(*req);
    auto again = ui::decode_request_line(written);
    if (!again || !(*again == *req)) std::abort();
    (void)ui::encode_reply(ui::ResponseEnvelope::success(req->id, ui::ok_value()));
  } else {
    if (req.error().message.empty()) std::abort();
    if (auto reply = ui::failure_reply(req.error())) {
      if (!req.error().id || reply->id != *req.error().id) std::abort();
      (void)ui::encode_reply(*reply);
    }
  }
  if (auto resp = ui::decode_response_line(line)) (void)ui::encode_reply(*resp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A small line limit, so the cutting of long lines is reached too.
  ui::LineFramer framer(4096);
  std::size_t pos = 0, step = 1;
  while (pos < size) {
    const std::size_t n = std::min(step, size - pos);
    for (const auto& line : framer.push(bytes.substr(pos, n))) {
      if (line.oversized) {
        if (!line.text.empty()) std::abort();
        continue;
      }
      if (line.text.size() > 4096 || line.text.find('\n') != std::string::npos) std::abort();
      check_line(line.text);
    }
    pos += n;
    step = step * 7 % 61 + 1;
  }
  if (auto last = framer.finish(); last && !last->oversized) check_line(last->text);
  if (framer.has_partial()) std::abort();
  return 0;
}
