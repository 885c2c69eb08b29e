// The Windows builds of the outside libraries, exercised the way the product uses them. Each of
// them is a static archive cross-built from Debian's sources, and the ways that goes wrong show
// up only when a program links and runs: a missing import shim, a library order pkg-config got
// wrong, fortify calls into a runtime we do not link, a thread model without std::mutex.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <opus.h>
#include <sodium.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <toml++/toml.h>
#include <vector>

// mdnsd's own header names a parameter `class`, which C++ cannot read; these are the two calls
// this test makes.
extern "C" {
struct mdns_daemon;
mdns_daemon* mdnsd_new(int klass, int frame);
void mdnsd_free(mdns_daemon* d);
}

namespace {

TEST(WindowsDeps, GnutlsMakesAKeyAndFreesWhatItAllocated) {
  ASSERT_EQ(gnutls_global_init(), 0);  // the static library has no constructor doing it
  gnutls_x509_privkey_t key = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
  ASSERT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0), 0);
  gnutls_datum_t pem{};
  // PKCS#8: GnuTLS has no other form for an Ed25519 key, and heads the plain export "UNKNOWN".
  ASSERT_EQ(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem), 0);
  std::string text(reinterpret_cast<const char*>(pem.data), pem.size);
  EXPECT_NE(text.find("PRIVATE KEY"), std::string::npos) << text;
  gnutls_free(pem.data);  // through the dllimport pointer of gnutls.h
  gnutls_x509_privkey_deinit(key);

  std::array<unsigned char, 32> digest{};
  const char msg[] = "abc";
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, msg, 3, digest.data()), 0);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  gnutls_global_deinit();
}

TEST(WindowsDeps, Ngtcp2TakesAGnutlsClientSession) {
  ASSERT_EQ(gnutls_global_init(), 0);
  const ngtcp2_info* info = ngtcp2_version(0);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->version_str, NGTCP2_VERSION);
  gnutls_session_t session = nullptr;
  ASSERT_EQ(gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA), 0);
  EXPECT_EQ(ngtcp2_crypto_gnutls_configure_client_session(session), 0);
  gnutls_deinit(session);
  gnutls_global_deinit();
}

TEST(WindowsDeps, SodiumSignsAndVerifies) {
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  ASSERT_EQ(crypto_sign_keypair(pk.data(), sk.data()), 0);
  const unsigned char msg[] = "pairing";
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  ASSERT_EQ(crypto_sign_detached(sig.data(), nullptr, msg, sizeof msg, sk.data()), 0);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg, sizeof msg, pk.data()), 0);
  sig[0] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(sig.data(), msg, sizeof msg, pk.data()), 0);

  // The group operations the pairing exchange is built on.
  std::array<unsigned char, crypto_core_ed25519_BYTES> p{};
  crypto_core_ed25519_random(p.data());
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(p.data()), 1);
}

TEST(WindowsDeps, ProtobufRoundTrips) {
  google::protobuf::Timestamp t;
  t.set_seconds(1'700'000'000);
  t.set_nanos(42);
  std::string wire;
  ASSERT_TRUE(t.SerializeToString(&wire));
  google::protobuf::Timestamp back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.seconds(), 1'700'000'000);
  EXPECT_EQ(back.nanos(), 42);
}

TEST(WindowsDeps, OpusEncodesAFrame) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<opus_int16> pcm(480 * 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<opus_int16>((i * 37) % 2000 - 1000);
  std::array<unsigned char, 1500> packet{};
  const int n = opus_encode(enc, pcm.data(), 480, packet.data(), packet.size());
  EXPECT_GT(n, 0);
  opus_encoder_destroy(enc);
}

TEST(WindowsDeps, SpdlogFormatsFromSeveralThreads) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger log("smoke", sink);
  log.set_pattern("%v");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&log, i] { log.info("thread {} of {}", i, 4); });
  for (auto& t : threads) t.join();
  log.flush();
  const std::string text = out.str();
  for (int i = 0; i < 4; ++i) EXPECT_NE(text.find(fmt::format("thread {} of 4", i)), std::string::npos);
}

TEST(WindowsDeps, TomlAndJsonParse) {
  auto table = toml::parse("[peer]\nname = \"desk\"\nport = 4433\n");
  EXPECT_EQ(table["peer"]["name"].value_or(std::string()), "desk");
  EXPECT_EQ(table["peer"]["port"].value_or(0), 4433);
  auto j = nlohmann::json::parse(R"({"a":[1,2,3]})");
  EXPECT_EQ(j["a"].size(), 3u);
}

TEST(WindowsDeps, MdnsdStartsAndStops) {
  mdns_daemon* d = mdnsd_new(1, 1000);
  ASSERT_NE(d, nullptr);
  mdnsd_free(d);
}

}  // namespace
