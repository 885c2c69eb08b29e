#include "platform-sim/secret_store_sim.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

using cv::platform::Bytes;
using cv::platform::sim::SealedSecretStore;

namespace {

struct Dir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("cv-sim-secret-" + std::to_string(std::random_device{}()));
  ~Dir() { std::filesystem::remove_all(path); }
};

TEST(SealedSecretStore, TheKeyFileIsPrivateToItsOwner) {
  Dir d;
  SealedSecretStore user(d.path, false);
  ASSERT_TRUE(user.protect(Bytes{'s'}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((d.path / "user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

}  // namespace
