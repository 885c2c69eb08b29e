#include "platform-sim/secret_store_sim.hpp"

#include "base/temp_dir_for_test.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using cv::platform::Bytes;
using cv::platform::sim::SealedSecretStore;
using cv::test::TempDir;

namespace {

TEST(SealedSecretStore, TheKeyFileIsPrivateToItsOwner) {
  TempDir d;
  SealedSecretStore user(d / "keys", false);
  ASSERT_TRUE(user.protect(Bytes{'s'}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((d / "keys" / "user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

}  // namespace
