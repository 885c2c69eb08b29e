#include "net/identity.hpp"
#include "net/gnutls_init.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "net/identity_tls.hpp"
#include "base/json_input.hpp"

namespace cv::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// PKCS#8 v2 (OneAsymmetricKey) for Ed25519: version 1, algorithm 1.3.101.112, the seed as an
// OCTET STRING inside the privateKey OCTET STRING, then [1] the public key as a BIT STRING.
constexpr std::uint8_t kPkcs8V2Head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                         0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kPkcs8V2PubHead[] = {0x81, 0x21, 0x00};
constexpr std::uint8_t kPkcs8V1Head[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                         0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

std::string gnutls_text(const char* what, int rc) { return fmt::format("{}: {}", what, gnutls_strerror(rc)); }

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

Bytes pkcs8_v2(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> pub) {
  Bytes out(std::begin(kPkcs8V2Head), std::end(kPkcs8V2Head));
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), std::begin(kPkcs8V2PubHead), std::end(kPkcs8V2PubHead));
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

// Seconds since 1970 of 1 January of `year`, 00:00 UTC.
std::time_t year_start(int year) {
  using namespace std::chrono;
  return static_cast<std::time_t>(sys_days{std::chrono::year{year} / January / 1}.time_since_epoch().count() * 86400LL);
}

// ---- reading the stored record -------------------------------------------------------------

// An input iterator over the plain text that tells the reader how far the parser has got, so
// shape faults can name a line and column like syntax faults do.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char** furthest = nullptr;
  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    ++p;
    if (p > *furthest) *furthest = p;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& o) const { return p == o.p; }
  bool operator!=(const TrackingIterator& o) const { return p != o.p; }
};

using json = nlohmann::json;

class StoredReader final : public nlohmann::json_sax<json> {
public:
  StoredReader(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  std::string fields[3];
  std::string error;  // the first fault, with its position

  bool null() override { return scalar("unit value"); }
  bool boolean(bool v) override { return scalar(fmt::format("boolean `{}`", v)); }
  bool number_integer(number_integer_t v) override { return scalar(fmt::format("integer `{}`", v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(fmt::format("integer `{}`", v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(fmt::format("floating point `{}`", v)); }
  bool binary(binary_t&) override { return scalar("byte array"); }
  bool string(string_t& v) override {
    if (depth_ == 0) return fail(fmt::format("invalid type: string {:?}, expected struct Stored", v));
    if (depth_ == 1) {
      if (!top_object_) next_element();
      if (slot_ >= 0) fields[slot_] = std::move(v);
      slot_ = -1;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_object_ = true;
    else if (depth_ == 1 && !nested("map")) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    static constexpr const char* names[] = {"device_id", "cert_hex", "key_hex"};
    slot_ = -1;
    for (int i = 0; i < 3; ++i) {
      if (k == names[i]) {
        if (seen_[i]) return fail(fmt::format("duplicate field `{}`", names[i]));
        seen_[i] = true;
        slot_ = i;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 0) {
      static constexpr const char* names[] = {"device_id", "cert_hex", "key_hex"};
      for (int i = 0; i < 3; ++i)
        if (!seen_[i]) return fail(fmt::format("missing field `{}`", names[i]));
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top_object_ = false;
    else if (depth_ == 1 && !nested("sequence")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 0) {
      if (elements_ < 3) return fail(fmt::format("invalid length {}, expected struct Stored with 3 elements", elements_));
      if (elements_ > 3) return fail(fmt::format("invalid length {}, expected fewer elements in array", elements_));
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    std::string what = ex.what();
    auto colon = what.find(": ", what.find("column"));
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    error = with_position(reason, position);
    return false;
  }

private:
  // An array element at the top level: the first three must be strings and fill the slots.
  void next_element() {
    if (elements_ < 3) slot_ = elements_;
    else slot_ = -1;
    ++elements_;
  }
  bool scalar(const std::string& met) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected struct Stored", met));
    return depth_ != 1 || nested(met);
  }
  // A value that is not a string directly inside the record: a fault where a field is due.
  bool nested(const std::string& met) {
    if (!top_object_) next_element();
    if (slot_ >= 0) return fail(fmt::format("invalid type: {}, expected a string", met));
    return true;
  }
  bool fail(std::string msg) {
    if (error.empty()) error = with_position(msg, static_cast<std::size_t>(*furthest_ - text_.data()));
    return false;
  }
  std::string with_position(const std::string& msg, std::size_t pos) const {
    pos = std::min(pos, text_.size());
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < pos; ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return fmt::format("{} at line {} column {}", msg, line, col);
  }

  std::string_view text_;
  const char** furthest_;
  int depth_ = 0;
  bool top_object_ = true;
  bool seen_[3] = {false, false, false};
  int slot_ = -1;
  std::size_t elements_ = 0;
};

// Whether a load failure means the file itself is bad (and so will never load), as opposed to
// a failure of the moment (the secret store unreachable, a key it cannot read) after which the
// file may well load again.
bool file_is_damaged(const NetError& e) {
  if (e.kind == NetError::Kind::Identity) return true;
  if (e.kind != NetError::Kind::Platform) return false;
  const auto& p = std::get<platform::PlatformError>(e.payload);
  if (p.kind == platform::PlatformError::Kind::Other) return p.text == "DPAPI blob is empty";
  if (p.kind != platform::PlatformError::Kind::Os) return false;
  constexpr std::int64_t kInvalidData = static_cast<std::int32_t>(0x8007000D);   // ERROR_INVALID_DATA
  constexpr std::int64_t kBadData = static_cast<std::int32_t>(0x80090005);       // NTE_BAD_DATA
  constexpr std::int64_t kBadKeyState = static_cast<std::int32_t>(0x8009000B);   // another user's blob
  return p.code == kInvalidData || p.code == kBadData || p.code == kBadKeyState;
}

}  // namespace

std::string fingerprint_short(std::span<const std::uint8_t> bytes) {
  const std::string hex = hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += '-';
    out += hex.substr(i, 4);
  }
  return out;
}

std::string identity_json(const Identity& id) {
  // Hex and UUID texts need no escaping, so the record is put together directly in key order.
  return fmt::format(R"({{"device_id":"{}","cert_hex":"{}","key_hex":"{}"}})", to_string(id.device_id),
                     hex_encode(id.cert_der), hex_encode(id.key_der));
}

std::expected<Identity, NetError> generate_identity_cert() {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return std::unexpected(NetError::identity(gnutls_text("key init", rc)));
  X509PrivateKey key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_EDDSA_ED25519, 0, 0); rc < 0)
    return std::unexpected(NetError::identity(gnutls_text("key generation", rc)));

  Datum pub, seed;
  gnutls_ecc_curve_t curve{};
  if (int rc = gnutls_x509_privkey_export_ecc_raw(key.get(), &curve, &pub.d, nullptr, &seed.d); rc < 0)
    return std::unexpected(NetError::identity(gnutls_text("key export", rc)));
  if (curve != GNUTLS_ECC_CURVE_ED25519 || pub.d.size != 32 || seed.d.size != 32)
    return std::unexpected(NetError::identity("key export: unexpected Ed25519 key form"));

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return std::unexpected(NetError::identity(gnutls_text("certificate init", rc)));
  X509Certificate crt(raw_crt);
  std::uint8_t serial[16];
  if (sodium_init() < 0) return std::unexpected(NetError::identity("no random source"));
  randombytes_buf(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive INTEGER
  static constexpr char kCommonName[] = "corvane device";
  const char dns_name[] = "corvane";
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), year_start(1975));
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), year_start(4096));
  if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName, sizeof kCommonName - 1);
  if (rc >= 0) rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, dns_name, sizeof dns_name - 1, GNUTLS_FSAN_SET);
  if (rc < 0) return std::unexpected(NetError::identity(gnutls_text("certificate fields", rc)));
  if (rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA512, 0); rc < 0)
    return std::unexpected(NetError::identity(gnutls_text("signing", rc)));

  Datum der;
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.d); rc < 0)
    return std::unexpected(NetError::identity(gnutls_text("certificate export", rc)));

  Identity id;
  id.cert_der = der.bytes();
  id.key_der = pkcs8_v2({seed.d.data, seed.d.size}, {pub.d.data, pub.d.size});
  sodium_memzero(seed.d.data, seed.d.size);
  id.device_id = new_uuid_v7();
  id.fingerprint = sha256_fingerprint(id.cert_der);
  return id;
}

namespace {
std::expected<platform::Bytes, NetError> sealed_identity(const Identity& identity, const platform::SecretStore& store) {
  std::string text = identity_json(identity);
  platform::Bytes plain(text.begin(), text.end());
  sodium_memzero(text.data(), text.size());
  auto blob = store.protect(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!blob) return std::unexpected(NetError::platform(blob.error()));
  return std::move(*blob);
}
}  // namespace

std::expected<void, NetError> save_identity(const Identity& identity, const std::filesystem::path& path,
                                            const platform::SecretStore& store) {
  auto blob = sealed_identity(identity, store);
  if (!blob) return std::unexpected(blob.error());
  auto written = write_file_atomic(path, {reinterpret_cast<const char*>(blob->data()), blob->size()});
  if (!written) return std::unexpected(NetError::io(io_error_from(written.error(), fmt::format("cannot write {}", path.string()))));
  return {};
}

std::expected<Identity, NetError> parse_identity_file(const std::vector<std::uint8_t>& file_bytes,
                                                      const platform::SecretStore& store) {
  auto plain = store.unprotect(file_bytes);
  if (!plain) return std::unexpected(NetError::platform(plain.error()));
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());

  const char* furthest = text.data();
  StoredReader reader(text, &furthest);
  TrackingIterator first{text.data(), &furthest}, last{text.data() + text.size(), &furthest};
  bool ok = false;
  if (auto nul = json_nul_error(text)) {
    reader.error = *nul;
  } else {
    try {
      ok = json::sax_parse(first, last, &reader) && reader.error.empty();
    } catch (const std::exception& e) {
      reader.error = e.what();
    }
  }
  if (!ok) {
    sodium_memzero(plain->data(), plain->size());
    return std::unexpected(NetError::identity("corrupt identity: " + (reader.error.empty() ? std::string("invalid record") : reader.error)));
  }
  sodium_memzero(plain->data(), plain->size());

  Identity id;
  auto cert = hex_decode(reader.fields[1]);
  if (!cert) return std::unexpected(NetError::identity("bad cert"));
  auto key = hex_decode(reader.fields[2]);
  sodium_memzero(reader.fields[2].data(), reader.fields[2].size());
  if (!key) return std::unexpected(NetError::identity("bad key"));
  auto device = parse_uuid(reader.fields[0]);
  if (!device) return std::unexpected(NetError::identity("bad device id: " + device.error()));
  id.cert_der = std::move(*cert);
  id.key_der = std::move(*key);
  id.device_id = *device;
  id.fingerprint = sha256_fingerprint(id.cert_der);
  return id;
}

std::expected<Identity, NetError> load_or_create_identity(const std::filesystem::path& path,
                                                          const platform::SecretStore& store,
                                                          std::optional<SetAside>* set_aside) {
  if (set_aside) set_aside->reset();
  // Why the file in place cannot be used; none when there is no file.
  std::optional<std::string> damaged;
  // A folder in the file's place holds no identity this agent could ever read: it is kept
  // aside like a damaged file, and the agent starts with a new identity instead of not at all.
  if (std::error_code ec; std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    damaged = "identity.bin ist ein Ordner";
  } else {
    auto content = read_stored_file(path, kMaxIdentityFileBytes);
    if (!content && is_too_large(content.error())) {
      damaged = fmt::format("größer als {} KiB", kMaxIdentityFileBytes >> 10);
    } else if (!content) {
      return std::unexpected(NetError::io(content.error()));
    } else if (*content) {
      std::vector<std::uint8_t> bytes((*content)->begin(), (*content)->end());
      auto loaded = parse_identity_file(bytes, store);
      if (loaded) return loaded;
      // A file that was read but does not open is no reason to stop the agent on every start:
      // it is kept for recovery, and a new identity is made as at a first start.
      if (!file_is_damaged(loaded.error())) return std::unexpected(loaded.error());
      damaged = loaded.error().display();
    }
  }

  auto fresh = generate_identity_cert();
  if (!fresh) return fresh;
  if (!damaged) {
    if (auto saved = save_identity(*fresh, path, store); !saved) return std::unexpected(saved.error());
    return fresh;
  }
  // The damaged file moves aside only once the new identity is written whole in its place.
  auto blob = sealed_identity(*fresh, store);
  if (!blob) return std::unexpected(blob.error());
  auto kept = replace_keeping_original(path, {reinterpret_cast<const char*>(blob->data()), blob->size()},
                                       KeptChain{"damaged", std::nullopt});
  if (!kept)
    return std::unexpected(NetError::io(io_error_from(kept.error(), fmt::format("cannot write {}", path.string()))));
  spdlog::warn("identity file unusable, kept aside and a new identity written: path={} moved_to={} error={}",
               path.string(), kept->string(), *damaged);
  if (set_aside) {
    SetAside aside;
    aside.moved_to = *kept;
    aside.reason = *damaged;
    *set_aside = std::move(aside);
  }
  return fresh;
}

// ---- GnuTLS objects --------------------------------------------------------------------------

std::expected<X509PrivateKey, NetError> import_identity_key(const Identity& identity) {
  const auto& k = identity.key_der;
  std::uint8_t pub[32];
  const std::uint8_t* seed = nullptr;
  bool have_pub = false;
  if (k.size() == 83 && std::memcmp(k.data(), kPkcs8V2Head, sizeof kPkcs8V2Head) == 0 &&
      std::memcmp(k.data() + 48, kPkcs8V2PubHead, sizeof kPkcs8V2PubHead) == 0) {
    seed = k.data() + 16;
    std::memcpy(pub, k.data() + 51, 32);
    have_pub = true;
  } else if (k.size() == 48 && std::memcmp(k.data(), kPkcs8V1Head, sizeof kPkcs8V1Head) == 0) {
    seed = k.data() + 16;
  } else {
    return std::unexpected(NetError::tls("private key is not an Ed25519 PKCS#8 key"));
  }
  if (sodium_init() < 0) return std::unexpected(NetError::tls("no crypto library"));
  std::uint8_t derived_pub[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(derived_pub, sk, seed);
  sodium_memzero(sk, sizeof sk);
  // A public key that does not belong to the seed would make every signature fail later.
  if (have_pub && sodium_memcmp(pub, derived_pub, 32) != 0)
    return std::unexpected(NetError::tls("private key's public half does not match its seed"));

  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return std::unexpected(NetError::tls(gnutls_text("key init", rc)));
  X509PrivateKey key(raw);
  gnutls_datum_t x{derived_pub, 32};
  gnutls_datum_t s{const_cast<std::uint8_t*>(seed), 32};
  if (int rc = gnutls_x509_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &s); rc < 0)
    return std::unexpected(NetError::tls(gnutls_text("key import", rc)));
  return key;
}

std::expected<X509Certificate, NetError> import_identity_cert(const Identity& identity) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return std::unexpected(NetError::tls(gnutls_text("certificate init", rc)));
  X509Certificate crt(raw);
  gnutls_datum_t d{const_cast<std::uint8_t*>(identity.cert_der.data()), static_cast<unsigned>(identity.cert_der.size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER); rc < 0)
    return std::unexpected(NetError::tls(gnutls_text("certificate import", rc)));
  return crt;
}

std::expected<CertificateCredentials, NetError> make_certificate_credentials(const Identity& identity) {
  auto key = import_identity_key(identity);
  if (!key) return std::unexpected(key.error());
  auto crt = import_identity_cert(identity);
  if (!crt) return std::unexpected(crt.error());
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0)
    return std::unexpected(NetError::tls(gnutls_text("credentials", rc)));
  CertificateCredentials cred(raw);
  gnutls_x509_crt_t chain[1] = {crt->get()};
  if (int rc = gnutls_certificate_set_x509_key(cred.get(), chain, 1, key->get()); rc < 0)
    return std::unexpected(NetError::tls(gnutls_text("certificate and key", rc)));
  return cred;
}

}  // namespace cv::net
