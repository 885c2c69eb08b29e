// Pairs two agent data roots for a cross-process test.
//   cv-pair-roots ROOT_A PORT_A NAME_A ROOT_B PORT_B NAME_B
#include <string>

#include <fmt/format.h>

#include "tests/input/pair_roots.hpp"

int main(int argc, char** argv) {
  if (argc != 7) {
    fmt::print(stderr, "usage: cv-pair-roots ROOT_A PORT_A NAME_A ROOT_B PORT_B NAME_B\n");
    return 2;
  }
  cv::test::PairSide a{argv[1], static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], {}};
  cv::test::PairSide b{argv[4], static_cast<std::uint16_t>(std::stoi(argv[5])), argv[6], {}};
  if (auto r = cv::test::pair_roots(a, b); !r) {
    fmt::print(stderr, "{}\n", r.error());
    return 1;
  }
  fmt::print("{} {}\n", a.device_id, b.device_id);
  return 0;
}
