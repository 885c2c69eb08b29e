#include "platform-sim/secret_store_sim.hpp"

#include "base/temp_dir_for_test.hpp"

#include <gtest/gtest.h>

using cv::platform::Bytes;
using cv::platform::sim::SealedSecretStore;
using cv::test::TempDir;

TEST(SealedSecretStore, RoundTripAndEmptyInput) {
  TempDir d;
  SealedSecretStore user(d / "keys", false);
  for (const Bytes& plain : {Bytes{}, Bytes{'s', 'e', 'c', 'r', 'e', 't'}, Bytes(5000, 0xab)}) {
    auto blob = user.protect(plain);
    ASSERT_TRUE(blob) << blob.error().display();
    EXPECT_FALSE(blob->empty());
    EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()) == blob->begin() && !plain.empty(), false);
    auto back = user.unprotect(*blob);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, plain);
  }
}

TEST(SealedSecretStore, Refusals) {
  TempDir d, elsewhere;
  SealedSecretStore user(d / "keys", false), machine(d / "keys", true), other_machine(elsewhere / "keys", true);
  EXPECT_FALSE(user.local_machine());
  EXPECT_TRUE(machine.local_machine());

  auto empty = user.unprotect({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "DPAPI blob is empty");

  auto blob = machine.protect({1, 2, 3});
  ASSERT_TRUE(blob);
  EXPECT_TRUE(machine.unprotect(*blob));
  for (const SealedSecretStore* wrong : {&user, &other_machine}) {
    auto r = wrong->unprotect(*blob);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("os error 0xffffffff8007000d: CryptUnprotectData: ")) << r.error().display();
  }
  Bytes damaged = *blob;
  damaged.back() ^= 1;
  EXPECT_FALSE(machine.unprotect(damaged));
  EXPECT_FALSE(machine.unprotect(Bytes(blob->begin(), blob->begin() + 10)));
}
