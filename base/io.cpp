#include "base/io.hpp"

#include <fmt/format.h>

#include <system_error>

namespace cv {

const char* IoError::describe(Kind k) {
  switch (k) {
    case Kind::NotFound: return "entity not found";
    case Kind::BrokenPipe: return "broken pipe";
    case Kind::TimedOut: return "timed out";
    case Kind::UnexpectedEof: return "unexpected end of file";
    case Kind::WriteZero: return "write zero";
    case Kind::InvalidData: return "invalid data";
    case Kind::Other: return "other error";
  }
  return "other error";
}

std::string IoError::display() const {
  if (message) return *message;
  if (os_code) {
    return fmt::format("{} (os error {})", std::system_category().message(static_cast<int>(*os_code)), *os_code);
  }
  return describe(kind);
}

}  // namespace cv
