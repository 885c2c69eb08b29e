#include "net/identity.hpp"

#include <gnutls/abstract.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "base/atomic_file.hpp"
#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"
#include "net/identity_tls.hpp"
#include "platform-sim/secret_store_sim.hpp"

using namespace cv::net;
using cv::platform::sim::SealedSecretStore;

namespace {

using cv::test::output_of;

void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class IdentityTest : public ::testing::Test {
protected:
  cv::test::TempDir dir;
  SealedSecretStore user{dir / "keys", false};
  SealedSecretStore machine{dir / "keys", true};
};

}  // namespace

TEST_F(IdentityTest, GeneratedCertificateHasTheRequiredForm) {
  auto id = generate_identity_cert();
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->fingerprint, sha256_fingerprint(id->cert_der));
  ASSERT_EQ(id->key_der.size(), 83u);
  // PKCS#8 v2: version 1 and the [1] public key after the seed.
  EXPECT_EQ(id->key_der[4], 0x01);
  EXPECT_EQ(id->key_der[48], 0x81);
  EXPECT_EQ(id->device_id.bytes[6] >> 4, 7);         // version 7
  EXPECT_EQ(id->device_id.bytes[8] & 0xc0, 0x80);    // RFC variant

  auto crt = import_identity_cert(*id);
  ASSERT_TRUE(crt) << crt.error().display();
  EXPECT_EQ(gnutls_x509_crt_get_version(crt->get()), 3);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt->get()), GNUTLS_SIGN_EDDSA_ED25519);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt->get()), 157766400);     // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt->get()), 67090118400);   // 4096-01-01 (python calendar.timegm)
  char san[64];
  size_t san_size = sizeof san;
  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt->get(), 0, san, &san_size, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_size), "corvane");
  san_size = sizeof san;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt->get(), 1, san, &san_size, &critical), 0);  // exactly one
  unsigned status = 99;
  gnutls_x509_crt_t self = crt->get();
  ASSERT_EQ(gnutls_x509_crt_verify(self, &self, 1, GNUTLS_VERIFY_ALLOW_UNSORTED_CHAIN, &status), 0);
  EXPECT_EQ(status, 0u) << "not validly self-signed";
}

TEST_F(IdentityTest, StoredKeyBelongsToTheCertificate) {
  auto id = generate_identity_cert();
  ASSERT_TRUE(id);
  auto key = import_identity_key(*id);
  ASSERT_TRUE(key) << key.error().display();
  gnutls_privkey_t priv;
  gnutls_privkey_init(&priv);
  ASSERT_EQ(gnutls_privkey_import_x509(priv, key->get(), 0), 0);
  const char msg[] = "challenge";
  gnutls_datum_t data{(unsigned char*)msg, sizeof msg}, sig{};
  ASSERT_EQ(gnutls_privkey_sign_data2(priv, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig), 0);
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  auto crt = import_identity_cert(*id);
  ASSERT_EQ(gnutls_pubkey_import_x509(pub, crt->get(), 0), 0);
  EXPECT_GE(gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig), 0);
  gnutls_free(sig.data);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  EXPECT_TRUE(make_certificate_credentials(*id));

  // A key whose public half was swapped for another key's is refused, not loaded half-broken.
  auto other = generate_identity_cert();
  Identity mixed = *id;
  std::copy(other->key_der.begin() + 51, other->key_der.end(), mixed.key_der.begin() + 51);
  EXPECT_FALSE(import_identity_key(mixed));
}

TEST_F(IdentityTest, FingerprintMatchesCerttool) {
  if (output_of("command -v certtool").empty()) GTEST_SKIP() << "certtool not installed";
  auto id = generate_identity_cert();
  ASSERT_TRUE(id);
  auto der = dir / "cert.der";
  write_bytes(der, id->cert_der);
  const std::string info = output_of("certtool -i --inder --infile " + der.string());
  EXPECT_NE(info.find("sha256:" + hex_encode(id->fingerprint)), std::string::npos) << info;
  EXPECT_NE(info.find("DNSname: corvane"), std::string::npos) << info;
  EXPECT_NE(info.find("EdDSA (Ed25519)"), std::string::npos) << info;
  if (!output_of("command -v openssl").empty()) {
    const std::string fp = output_of("openssl x509 -inform der -in " + der.string() + " -noout -fingerprint -sha256");
    std::string colon_hex;
    for (auto b : id->fingerprint) colon_hex += fmt::format("{}{:02X}", colon_hex.empty() ? "" : ":", b);
    EXPECT_NE(fp.find(colon_hex), std::string::npos) << fp;
  }
}

TEST_F(IdentityTest, FirstLoadCreatesAndSecondLoadReturnsTheSame) {
  auto path = dir / "cfg" / "identity.bin";
  std::optional<SetAside> aside;
  auto first = load_or_create_identity(path, user, &aside);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(aside);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "identity.tmp"));
  auto second = load_or_create_identity(path, user, &aside);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->cert_der, first->cert_der);
  EXPECT_EQ(second->key_der, first->key_der);
  EXPECT_EQ(second->fingerprint, first->fingerprint);

  // The sealed plain text is the compact record, keys in order.
  auto plain = user.unprotect(read_bytes(path));
  ASSERT_TRUE(plain);
  std::string text(plain->begin(), plain->end());
  EXPECT_TRUE(text.starts_with("{\"device_id\":\"" + to_string(first->device_id) + "\",\"cert_hex\":\"")) << text;
  EXPECT_NE(text.find("\",\"key_hex\":\""), std::string::npos);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST_F(IdentityTest, RecordFaults) {
  auto id = generate_identity_cert();
  ASSERT_TRUE(id);
  const std::string dev = to_string(id->device_id), cert = hex_encode(id->cert_der), key = hex_encode(id->key_der);
  struct Case {
    std::string plain;
    std::string error;  // empty: loads
  } cases[] = {
      {identity_json(*id), ""},
      {R"({"extra":[1,{"a":null}],"device_id":")" + dev + R"(","cert_hex":")" + cert + R"(","key_hex":")" + key + R"("})", ""},
      {R"([")" + dev + R"(",")" + cert + R"(",")" + key + R"("])", ""},
      {" \n{\"device_id\":\"" + to_simple_string(id->device_id) + R"(","cert_hex":")" + cert + R"(","key_hex":")" + key + "\"}\n", ""},
      {R"({"device_id":")" + dev + R"(","cert_hex":"ABCD","key_hex":")" + key + R"("})", ""},
      {R"({"device_id":")" + dev + R"(","cert_hex":")" + cert + R"(","cert_hex":"00","key_hex":")" + key + R"("})",
       "identity: corrupt identity: duplicate field `cert_hex` at line 1 column "},
      {R"({"device_id":")" + dev + R"(","key_hex":")" + key + R"("})", "identity: corrupt identity: missing field `cert_hex` at line 1 column "},
      {R"({"device_id":7,"cert_hex":"","key_hex":""})", "identity: corrupt identity: invalid type: integer `7`, expected a string at line 1 column "},
      {R"({"device_id":null,"cert_hex":"","key_hex":""})", "identity: corrupt identity: invalid type: unit value, expected a string"},
      {R"({"device_id":{},"cert_hex":"","key_hex":""})", "identity: corrupt identity: invalid type: map, expected a string"},
      {R"(["a","b"])", "identity: corrupt identity: invalid length 2, expected struct Stored with 3 elements"},
      {R"(["a",true,"c"])", "identity: corrupt identity: invalid type: boolean `true`, expected a string"},
      {R"("text")", "identity: corrupt identity: invalid type: string \"text\", expected struct Stored"},
      {R"(1.5)", "identity: corrupt identity: invalid type: floating point `1.5`, expected struct Stored"},
      {identity_json(*id) + "x", "identity: corrupt identity: "},
      {identity_json(*id) + std::string(1, '\0') + "x", "identity: corrupt identity: a NUL byte at line 1 column "},
      {"{\"device_id\":", "identity: corrupt identity: "},
      {"", "identity: corrupt identity: "},
      {R"({"device_id":")" + dev + R"(","cert_hex":"abc","key_hex":")" + key + R"("})", "identity: bad cert"},
      {R"({"device_id":")" + dev + R"(","cert_hex":")" + cert + R"(","key_hex":"zz"})", "identity: bad key"},
      {R"({"device_id":"not-a-uuid","cert_hex":")" + cert + R"(","key_hex":")" + key + R"("})", "identity: bad device id: "},
  };
  for (const auto& c : cases) {
    auto blob = user.protect({c.plain.begin(), c.plain.end()});
    ASSERT_TRUE(blob);
    auto r = parse_identity_file(*blob, user);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.plain << " -> " << r.error().display();
      EXPECT_EQ(r->device_id, id->device_id);
    } else {
      ASSERT_FALSE(r) << c.plain;
      EXPECT_EQ(r.error().kind, NetError::Kind::Identity);
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.plain << " -> " << r.error().display();
    }
  }
}

TEST_F(IdentityTest, BareDigitIdIsWrittenBackHyphenated) {
  auto id = generate_identity_cert();
  const std::string plain = "{\"device_id\":\"" + to_simple_string(id->device_id) + "\",\"cert_hex\":\"" +
                            hex_encode(id->cert_der) + "\",\"key_hex\":\"" + hex_encode(id->key_der) + "\"}";
  auto path = dir / "identity.bin";
  write_bytes(path, *user.protect({plain.begin(), plain.end()}));
  auto loaded = load_or_create_identity(path, user);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_identity(*loaded, path, user));
  auto text = *user.unprotect(read_bytes(path));
  EXPECT_NE(std::string(text.begin(), text.end()).find(to_string(id->device_id)), std::string::npos);
}

// A damaged file must neither stop every start nor be thrown away: it is kept aside, the
// caller learns of it, and the agent goes on with a new identity.
TEST_F(IdentityTest, DamagedFilesAreMovedAsideAndReplaced) {
  auto id = generate_identity_cert();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  } cases[] = {
      {"empty", {}, "platform: DPAPI blob is empty"},
      {"truncated", {}, "platform: os error 0xffffffff8007000d: CryptUnprotectData: "},
      {"other scope", *machine.protect({'{', '}'}), "platform: os error 0xffffffff8007000d: CryptUnprotectData: "},
      {"not json", *user.protect({'x'}), "identity: corrupt identity: "},
  };
  auto good = *user.protect([&] { auto s = identity_json(*id); return std::vector<std::uint8_t>(s.begin(), s.end()); }());
  cases[1].bytes.assign(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  for (const auto& c : cases) {
    cv::test::TempDir d;
    auto path = d / "identity.bin";
    write_bytes(path, c.bytes);
    std::optional<SetAside> aside;
    auto r = load_or_create_identity(path, user, &aside);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    ASSERT_TRUE(aside) << c.what;
    EXPECT_TRUE(aside->reason.starts_with(c.reason)) << c.what << ": " << aside->reason;
    EXPECT_EQ(aside->moved_to, d / "identity.bin.damaged");
    EXPECT_EQ(read_bytes(aside->moved_to.value()), c.bytes) << c.what;
    EXPECT_NE(r->device_id, id->device_id);
    auto again = load_or_create_identity(path, user, &aside);
    ASSERT_TRUE(again);
    EXPECT_FALSE(aside);
    EXPECT_EQ(again->device_id, r->device_id);
  }
  // A second damage keeps the first copy too.
  cv::test::TempDir d;
  write_bytes(d / "identity.bin", {1});
  write_bytes(d / "identity.bin.damaged", {2});
  std::optional<SetAside> aside;
  ASSERT_TRUE(load_or_create_identity(d / "identity.bin", user, &aside));
  EXPECT_EQ(aside->moved_to, d / "identity.bin.damaged-1");
  EXPECT_EQ(read_bytes(d / "identity.bin.damaged"), std::vector<std::uint8_t>{2});
}

// Only a missing file may lead to a new identity; a path that cannot be read is an error and
// nothing is written.
TEST_F(IdentityTest, UnreadablePathIsAnErrorNotAFirstStart) {
  write_bytes(dir / "plainfile", {1, 2, 3});
  auto r = load_or_create_identity(dir / "plainfile" / "identity.bin", user);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Io);

}

// A folder in the file's place holds no identity: it is kept aside whole, as a damaged file
// is, and the agent goes on with a new identity instead of failing every start.
TEST_F(IdentityTest, AFolderInTheFilesPlaceIsKeptAside) {
  std::filesystem::create_directories(dir / "isdir" / "identity.bin" / "inside");
  write_bytes(dir / "isdir" / "identity.bin" / "inside" / "kept", {7});
  std::optional<SetAside> aside;
  auto r = load_or_create_identity(dir / "isdir" / "identity.bin", user, &aside);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(aside);
  EXPECT_EQ(aside->moved_to, dir / "isdir" / "identity.bin.damaged");
  EXPECT_EQ(read_bytes(dir / "isdir" / "identity.bin.damaged" / "inside" / "kept"), std::vector<std::uint8_t>{7});
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "isdir" / "identity.bin"));
  auto again = load_or_create_identity(dir / "isdir" / "identity.bin", user);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, r->device_id);
}

// A secret store that cannot be used right now is no sign of a damaged file: the error goes
// to the caller and the file stays where it is.
TEST_F(IdentityTest, StoreFailureIsNotDamage) {
  auto path = dir / "identity.bin";
  ASSERT_TRUE(load_or_create_identity(path, user));
  const auto before = read_bytes(path);
  write_bytes(dir / "not-a-folder", {0});
  SealedSecretStore broken(dir / "not-a-folder", false);
  std::optional<SetAside> aside;
  auto r = load_or_create_identity(path, broken, &aside);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Platform);
  EXPECT_FALSE(aside);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.bin.damaged"));
}

TEST_F(IdentityTest, SaveFailureLeavesTheOldFile) {
  auto path = dir / "identity.bin";
  auto first = load_or_create_identity(path, user);
  ASSERT_TRUE(first);
  auto before = read_bytes(path);
  // The temporary sibling cannot be created: a directory stands in its place.
  std::filesystem::create_directories(dir / "identity.tmp" / "x");
  auto other = generate_identity_cert();
  auto r = save_identity(*other, path, user);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Io);
  EXPECT_EQ(read_bytes(path), before);
}

TEST(IdentityShortFingerprint, Cases) {
  std::vector<std::uint8_t> fp(32);
  for (int i = 0; i < 32; ++i) fp[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(fingerprint_short(fp), "a0a1-a2a3-a4a5-a6a7");
  EXPECT_EQ(fingerprint_short(std::vector<std::uint8_t>{0x01, 0x02, 0x03}), "0102-03");
  EXPECT_EQ(fingerprint_short({}), "");
}
