#include "net/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "net/fingerprint.hpp"
#include "net/pairing_keys.hpp"
#include "net/testing/pairing_test_util.hpp"

namespace cv::net {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view h) {
  auto v = hex_decode(h);
  EXPECT_TRUE(v.has_value()) << h;
  return v.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> msg_of(char side, const std::vector<std::uint8_t>& element) {
  std::vector<std::uint8_t> m(1 + element.size());
  m[0] = static_cast<std::uint8_t>(side);
  std::copy(element.begin(), element.end(), m.begin() + 1);
  return m;
}

TEST(Spake2, BothSidesDeriveOneKeyOnlyWithTheSameCodeAndIdentities) {
  struct Case {
    const char* what;
    std::string pw_b;
    std::string_view id_a_b, id_b_b;
    bool same;
  } cases[] = {
      {"same code", "482913", kSpakeIdShowing, kSpakeIdEntering, true},
      {"one digit off", "482914", kSpakeIdShowing, kSpakeIdEntering, false},
      {"other identity of A", "482913", "corvane-shows-codf", kSpakeIdEntering, false},
      {"identities swapped", "482913", kSpakeIdEntering, kSpakeIdShowing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spake2 a(SpakeSide::A, "482913", kSpakeIdShowing, kSpakeIdEntering);
    Spake2 b(SpakeSide::B, c.pw_b, c.id_a_b, c.id_b_b);
    auto ka = a.finish(b.message());
    auto kb = b.finish(a.message());
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(*ka == *kb, c.same);
  }
}

TEST(Spake2, MessageIsSideLetterAndAFreshValidElementEachAttempt) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    for (auto side : {SpakeSide::A, SpakeSide::B}) {
      auto s = Spake2::for_pairing(side, "000042");
      const auto& m = s.message();
      EXPECT_EQ(m.size(), 33u);
      EXPECT_EQ(m[0], static_cast<std::uint8_t>(side));
      EXPECT_EQ(crypto_core_ed25519_is_valid_point(m.data() + 1), 1);
      EXPECT_TRUE(seen.insert(hex_encode(m)).second) << "a message repeated";
    }
  }
}

TEST(Spake2, RefusesUnusableMessages) {
  auto valid_b = Spake2::for_pairing(SpakeSide::B, "123456").message();
  std::vector<std::uint8_t> good(valid_b.begin() + 1, valid_b.end());

  // A prime-order element plus the point of order 2 is on the curve but outside the subgroup.
  std::vector<std::uint8_t> order2 = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::vector<std::uint8_t> mixed(32);
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), good.data(), order2.data()), 0);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> msg;
    SpakeError want;
  } cases[] = {
      {"empty", {}, SpakeError::WrongLength},
      {"32 bytes", std::vector<std::uint8_t>(valid_b.begin(), valid_b.end() - 1), SpakeError::WrongLength},
      {"34 bytes", [&] { auto m = msg_of('B', good); m.push_back(0); return m; }(), SpakeError::WrongLength},
      {"own side letter", msg_of('A', good), SpakeError::WrongSide},
      {"unknown side letter", msg_of('S', good), SpakeError::WrongSide},
      {"identity", msg_of('B', from_hex("0100000000000000000000000000000000000000000000000000000000000000")),
       SpakeError::CorruptMessage},
      {"identity with the sign bit", msg_of('B', from_hex("0100000000000000000000000000000000000000000000000000000000000080")),
       SpakeError::CorruptMessage},
      {"order 2", msg_of('B', order2), SpakeError::CorruptMessage},
      {"order 4", msg_of('B', from_hex("0000000000000000000000000000000000000000000000000000000000000000")),
       SpakeError::CorruptMessage},
      {"order 8", msg_of('B', from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")),
       SpakeError::CorruptMessage},
      {"not on the curve (y = 2)", msg_of('B', from_hex("0200000000000000000000000000000000000000000000000000000000000000")),
       SpakeError::CorruptMessage},
      {"non-canonical y = p + 3", msg_of('B', from_hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
       SpakeError::CorruptMessage},
      {"outside the prime-order subgroup", msg_of('B', mixed), SpakeError::CorruptMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Spake2::for_pairing(SpakeSide::A, "123456");
    auto k = a.finish(c.msg);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error(), c.want);
  }
}

TEST(Spake2, RefusesItsOwnElementReflectedAndASecondFinish) {
  auto a = Spake2::for_pairing(SpakeSide::A, "123456");
  auto reflected = msg_of('B', std::vector<std::uint8_t>(a.message().begin() + 1, a.message().end()));
  auto k = a.finish(reflected);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), SpakeError::CorruptMessage);

  auto a2 = Spake2::for_pairing(SpakeSide::A, "123456");
  auto b2 = Spake2::for_pairing(SpakeSide::B, "123456");
  ASSERT_TRUE(a2.finish(b2.message()));
  auto again = a2.finish(b2.message());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SpakeError::AlreadyFinished);
}

TEST(Spake2, ErrorTextsNameTheFailure) {
  EXPECT_EQ(spake_error_text(SpakeError::WrongSide), "wrong side");
  EXPECT_EQ(spake_error_text(SpakeError::WrongLength), "wrong length");
  EXPECT_EQ(spake_error_text(SpakeError::CorruptMessage), "corrupt message");
}

#if !defined(_WIN32)
using testing::PythonChild;
using testing::python_has_spake2;

// One side of python-spake2 0.8: reads role, password, idA, idB (hex lines), prints its
// message, reads ours, prints the key (or "ERR <exception>") and the confirmation key that
// python's hmac computes from it with our salt and info.
constexpr const char* kSpakeScript = R"PY(
import sys, hmac, hashlib
from spake2 import SPAKE2_A, SPAKE2_B
rl = lambda: sys.stdin.readline().strip()
role = rl(); pw = bytes.fromhex(rl()); ida = bytes.fromhex(rl()); idb = bytes.fromhex(rl())
s = (SPAKE2_A if role == "A" else SPAKE2_B)(pw, idA=ida, idB=idb)
print(s.start().hex())
try:
    key = s.finish(bytes.fromhex(rl()))
except Exception as e:
    print("ERR " + type(e).__name__)
    sys.exit(0)
print(key.hex())
prk = hmac.new(b"corvane-pair-salt1", key, hashlib.sha256).digest()
print(hmac.new(prk, b"confirm\x01", hashlib.sha256).hexdigest())
)PY";

std::string hex_of(std::string_view s) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

struct PythonRun {
  std::vector<std::uint8_t> our_key, their_key, their_confirm_key;
  std::string error;
};

// Our side `ours` with `our_pw` against python in the other role with `their_pw`.
PythonRun run_against_python(SpakeSide ours, const std::string& our_pw, const std::string& their_pw) {
  PythonRun out;
  auto py = PythonChild::start(kSpakeScript);
  if (!py) {
    out.error = "python did not start";
    return out;
  }
  const char their_role = ours == SpakeSide::A ? 'B' : 'A';
  py->send(std::string(1, their_role));
  py->send(hex_of(their_pw));
  py->send(hex_of(kSpakeIdShowing));
  py->send(hex_of(kSpakeIdEntering));
  auto their_msg = py->line();
  if (!their_msg) {
    out.error = "no message from python";
    return out;
  }
  Spake2 s = Spake2::for_pairing(ours, our_pw);
  py->send(hex_encode(s.message()));
  auto k = s.finish(from_hex(*their_msg));
  if (!k) {
    out.error = std::string(spake_error_text(k.error()));
    return out;
  }
  out.our_key.assign(k->begin(), k->end());
  auto their_key = py->line();
  if (!their_key || their_key->starts_with("ERR")) {
    out.error = their_key.value_or("python ended");
    return out;
  }
  out.their_key = from_hex(*their_key);
  out.their_confirm_key = from_hex(py->line().value_or(""));
  EXPECT_EQ(py->wait(), 0);
  return out;
}

TEST(Spake2Python, FixedElementsAreThoseOfPythonSpake2) {
  if (!python_has_spake2()) GTEST_SKIP() << "python3-spake2 is not installed";
  auto py = PythonChild::start(
      "from spake2.parameters.ed25519 import ParamsEd25519 as P\n"
      "print(P.M.to_bytes().hex()); print(P.N.to_bytes().hex())");
  ASSERT_TRUE(py);
  EXPECT_EQ(py->line().value_or(""), hex_encode(spake_element_m()));
  EXPECT_EQ(py->line().value_or(""), hex_encode(spake_element_n()));
}

TEST(Spake2Python, BothRolesAgreeWithPythonOnTheKeyAndConfirmationKey) {
  if (!python_has_spake2()) GTEST_SKIP() << "python3-spake2 is not installed";
  for (auto side : {SpakeSide::A, SpakeSide::B}) {
    for (const char* code : {"000000", "482913", "999999"}) {
      SCOPED_TRACE(std::string(1, static_cast<char>(side)) + " " + code);
      auto r = run_against_python(side, code, code);
      ASSERT_TRUE(r.error.empty()) << r.error;
      EXPECT_EQ(hex_encode(r.our_key), hex_encode(r.their_key));
      EXPECT_EQ(hex_encode(derive_confirm_key(r.our_key)), hex_encode(r.their_confirm_key));
    }
  }
}

TEST(Spake2Python, AWrongCodeGivesDifferentKeysInBothRoles) {
  if (!python_has_spake2()) GTEST_SKIP() << "python3-spake2 is not installed";
  for (auto side : {SpakeSide::A, SpakeSide::B}) {
    SCOPED_TRACE(static_cast<char>(side));
    auto r = run_against_python(side, "482913", "482931");
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_NE(hex_encode(r.our_key), hex_encode(r.their_key));
  }
}

// derive_confirm_key and confirm_tag against python's hmac/hashlib: HKDF-SHA256 extract with
// the fixed 18-character salt, one expand block with info "confirm", then the tag over role
// letter, sender fingerprint, receiver fingerprint and the device id text.
TEST(PairingKeysPython, ConfirmKeyAndTagsMatchAnIndependentRecomputation) {
  if (!python_has_spake2()) GTEST_SKIP() << "/usr/bin/python3 with python3-spake2 is not installed";
  auto py = PythonChild::start(R"PY(
import sys, hmac, hashlib
for line in sys.stdin:
    secret, role, fs, fr, dev = (bytes.fromhex(x) for x in line.split(","))
    prk = hmac.new(b"corvane-pair-salt1", secret, hashlib.sha256).digest()
    key = hmac.new(prk, b"confirm" + bytes([1]), hashlib.sha256).digest()
    tag = hmac.new(key, role + fs + fr + dev, hashlib.sha256).hexdigest()
    print(key.hex() + " " + tag)
)PY");
  ASSERT_TRUE(py);
  std::vector<std::uint8_t> counting(32);
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  Fingerprint fa{}, fb{};
  fa.fill(0xa1);
  for (int i = 0; i < 32; ++i) fb[i] = static_cast<std::uint8_t>(0xff - 7 * i);
  struct Case {
    std::vector<std::uint8_t> secret;
    char role;
    const Fingerprint* sender;
    const Fingerprint* receiver;
    std::string device_id;
  } cases[] = {
      {std::vector<std::uint8_t>(32, 0), kRoleEntering, &fb, &fa, "0190a6e2-7b3c-7def-8123-456789abcdef"},
      {counting, kRoleShowing, &fa, &fb, "0190a6e2-7b3c-7def-8123-456789abcdef"},
      {counting, kRoleEntering, &fb, &fa, "0190a6e27b3c7def8123456789abcdef"},
      {std::vector<std::uint8_t>(32, 0x42), kRoleShowing, &fa, &fb, ""},
      {std::vector<std::uint8_t>(32, 0x42), kRoleEntering, &fb, &fa, "ger\xc3\xa4t-\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_id);
    const std::string role(1, c.role);
    py->send(hex_encode(c.secret) + "," + hex_of(role) + "," + hex_encode(*c.sender) + "," + hex_encode(*c.receiver) +
             "," + hex_of(c.device_id));
    auto key = derive_confirm_key(c.secret);
    auto tag = confirm_tag(key, c.role, *c.sender, *c.receiver, c.device_id);
    EXPECT_EQ(py->line().value_or(""), hex_encode(key) + " " + hex_encode(tag));
  }
}

TEST(Spake2Python, PythonRefusesAMessageFromItsOwnSide) {
  if (!python_has_spake2()) GTEST_SKIP() << "python3-spake2 is not installed";
  auto py = PythonChild::start(kSpakeScript);
  ASSERT_TRUE(py);
  py->send("A");
  py->send(hex_of("482913"));
  py->send(hex_of(kSpakeIdShowing));
  py->send(hex_of(kSpakeIdEntering));
  ASSERT_TRUE(py->line());
  auto ours = Spake2::for_pairing(SpakeSide::A, "482913");
  py->send(hex_encode(ours.message()));
  EXPECT_EQ(py->line().value_or(""), "ERR OffSides");
}
#endif

}  // namespace
}  // namespace cv::net
