#pragma once
// The web UI's files as packed into the program, and the headers they are served with.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cv::app {

struct PackedAsset {
  std::string_view path;  // "/index.html"
  std::string_view data;  // Brotli-compressed when `compressed`
  std::size_t size;       // the content's size
  bool compressed;
};

// Generated at build time.
std::span<const PackedAsset> packed_assets();
// "sha256-..." of index.html's one inline script; empty when it has none.
std::string_view pre_paint_hash();

struct Asset {
  std::string body;
  std::string mime;
};

// The content of a request path ("/" is "/index.html"; a query or fragment is ignored);
// none for a path that is not packed.
std::optional<Asset> find_asset(std::string_view path);

// The content-security policy of the pages; `extra_connect` (for example the bridge's
// ws:// origin) is appended to connect-src.
std::string content_security_policy(std::string_view extra_connect = {});

std::string_view mime_type(std::string_view path);

}  // namespace cv::app
