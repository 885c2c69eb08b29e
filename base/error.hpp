#pragma once
// A user-facing error: a display text plus the chain of causes that led to it.
// Library errors are enum-class variants returned through std::expected; when one is
// shown to a person it is wrapped in a Report so the cause chain is not lost.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

class Report {
public:
  Report() = default;
  explicit Report(std::string text) : text_(std::move(text)) {}

  // Wraps this report in an outer context: the current text becomes the first cause.
  Report context(std::string outer) && {
    Report r(std::move(outer));
    r.causes_.reserve(causes_.size() + 1);
    r.causes_.push_back(std::move(text_));
    for (auto& c : causes_) r.causes_.push_back(std::move(c));
    return r;
  }
  Report& caused_by(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  const std::string& text() const { return text_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "outer: cause: root cause"
  std::string display() const {
    std::string out = text_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

private:
  std::string text_;
  std::vector<std::string> causes_;
};

}  // namespace cv
