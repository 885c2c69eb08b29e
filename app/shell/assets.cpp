#include "app/shell/assets.hpp"

#if __has_include(<brotli/decode.h>)
#include <brotli/decode.h>
#define CV_APP_BROTLI 1
#endif

namespace cv::app {

std::string_view mime_type(std::string_view path) {
  auto ends = [&](std::string_view e) { return path.ends_with(e); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  const auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : packed_assets()) {
    if (a.path != path) continue;
    Asset out;
    out.mime = std::string(mime_type(path));
    if (!a.compressed) {
      out.body = std::string(a.data);
      return out;
    }
#ifdef CV_APP_BROTLI
    out.body.resize(a.size);
    std::size_t len = a.size;
    if (BrotliDecoderDecompress(a.data.size(), reinterpret_cast<const std::uint8_t*>(a.data.data()), &len,
                                reinterpret_cast<std::uint8_t*>(out.body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        len != a.size) {
      return std::nullopt;
    }
    return out;
#else
    return std::nullopt;  // this build packs its files uncompressed
#endif
  }
  return std::nullopt;
}

std::string content_security_policy(std::string_view extra_connect) {
  std::string script = "script-src 'self'";
  if (!pre_paint_hash().empty()) {
    script += " '";
    script += pre_paint_hash();
    script += "'";
  }
  std::string csp = "default-src 'self'; " + script +
                    "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'";
  if (!extra_connect.empty()) {
    csp += ' ';
    csp += extra_connect;
  }
  return csp;
}

}  // namespace cv::app
