#include "files/sha256.hpp"

#include <gnutls/crypto.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace cv::files {

namespace {

constexpr std::size_t kPiece = 262144;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::expected<Sha256, std::error_code> sha256_file(const std::filesystem::path& path) {
#ifdef _WIN32
  std::unique_ptr<std::FILE, FileCloser> f(_wfopen(path.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
#endif
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
  gnutls_hash_hd_t h = nullptr;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) return std::unexpected(std::make_error_code(std::errc::not_supported));
  std::vector<std::uint8_t> buf(kPiece, 0);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) gnutls_hash(h, buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(f.get())) {
        const int err = errno != 0 ? errno : EIO;
        gnutls_hash_deinit(h, nullptr);
        return std::unexpected(std::error_code(err, std::generic_category()));
      }
      if (std::feof(f.get())) break;
    }
  }
  Sha256 digest{};
  gnutls_hash_deinit(h, digest.data());
  return digest;
}

}  // namespace cv::files
