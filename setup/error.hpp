#pragma once
// The setup tool's error: a message and the causes under it, shown as "message: cause: cause".
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace cv::setup {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, std::string cause) : message(std::move(m)) { causes.push_back(std::move(cause)); }

  // The same error under a new context.
  Error context(std::string outer) const {
    Error e(std::move(outer));
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }

  std::string render() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string m) { return std::unexpected(Error(std::move(m))); }
inline std::unexpected<Error> fail(std::string m, std::string cause) {
  return std::unexpected(Error(std::move(m), std::move(cause)));
}

}  // namespace cv::setup
