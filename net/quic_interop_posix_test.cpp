// Interoperability with foreign QUIC peers: ngtcp2's example programs gtlsclient and gtlsserver
// (HTTP/3, built on the same ngtcp2 and GnuTLS but not by us), with certificates made by
// certtool. certtool's own SHA-256 fingerprint of each certificate is the oracle for pinning.
// The tests are skipped where the programs are not installed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/temp_dir_for_test.hpp"
#include "net/testing/free_port.hpp"
#include "net/testing/transport_test_util.hpp"

extern char** environ;

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testing::identity_a;
using testing::identity_b;
using testing::free_udp_port;
using testing::loopback;
using testing::run_async;
using testing::within;
namespace fs = std::filesystem;

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    auto p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A foreign program with its output in a file; killed when the test ends.
class Program {
public:
  Program(const std::vector<std::string>& argv, fs::path log) : log_(std::move(log)) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once the program has ended within `limit`; nothing if it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

private:
  fs::path log_;
  pid_t pid_ = -1;
};

// The first line of `text` holding both `a` and `b`; empty when there is none.
std::string line_with(const std::string& text, std::string_view a, std::string_view b) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return line;
  }
  return {};
}

struct ForeignCert {
  fs::path key, cert;
  std::string sha256_hex;  // as certtool reports it
};

// A self-signed certificate for a foreign peer, and certtool's SHA-256 fingerprint of it.
std::optional<ForeignCert> make_foreign_cert(const cv::test::TempDir& dir, const std::string& name) {
  const auto certtool = find_program("certtool");
  if (certtool.empty()) return std::nullopt;
  ForeignCert c{dir / (name + "-key.pem"), dir / (name + "-cert.pem"), {}};
  const auto tmpl = dir / (name + ".tmpl");
  std::ofstream(tmpl) << "cn = " << name << "\nexpiration_days = 2\nsigning_key\n";
  Program key({certtool, "--generate-privkey", "--key-type=ecdsa", "--outfile", c.key.string()}, dir / (name + "-k.log"));
  if (key.wait(30s) != 0) return std::nullopt;
  Program self({certtool, "--generate-self-signed", "--load-privkey", c.key.string(), "--template", tmpl.string(), "--outfile",
                c.cert.string()},
               dir / (name + "-c.log"));
  if (self.wait(30s) != 0) return std::nullopt;
  Program info({certtool, "--certificate-info", "--infile", c.cert.string()}, dir / (name + "-i.log"));
  if (info.wait(30s) != 0) return std::nullopt;
  const auto text = info.output();
  const auto at = text.find("sha256:");
  if (at == std::string::npos) return std::nullopt;
  c.sha256_hex = text.substr(at + 7, 64);
  return c;
}

struct ForeignPeerTest : ::testing::Test {
  void SetUp() override {
    gtlsclient = find_program("gtlsclient");
    gtlsserver = find_program("gtlsserver");
    if (gtlsclient.empty() || gtlsserver.empty()) GTEST_SKIP() << "ngtcp2-client/ngtcp2-server are not installed";
    auto c = make_foreign_cert(dir, "foreign");
    ASSERT_TRUE(c) << "certtool could not make a certificate";
    cert = *c;
  }
  cv::test::TempDir dir;
  std::string gtlsclient, gtlsserver;
  ForeignCert cert;
};

struct OurServer {
  Endpoint ep;
  std::uint16_t port = 0;
};
OurServer our_server() {
  auto cfg = server_crypto_config(identity_b());
  EXPECT_TRUE(cfg);
  auto ep = Endpoint::bind(loopback(), *cfg);
  EXPECT_TRUE(ep);
  return {*ep, ep->local_address()->port()};
}

TEST_F(ForeignPeerTest, AnHttp3ClientIsClosedWith1062AndNeverRoutedToSessionCode) {
  run_async([&]() -> asio::awaitable<void> {
    auto server = our_server();
    const auto port = std::to_string(server.port);
    Program client({gtlsclient, "--timeout=5s", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close", "--key",
                    cert.key.string(), "--cert", cert.cert.string(), "127.0.0.1", port, "https://127.0.0.1:" + port + "/"},
                   dir / "client.log");
    EXPECT_TRUE(client.started());
    auto in = co_await within(15000ms, server.ep.accept());
    EXPECT_TRUE(in && *in) << client.output();
    if (!in || !*in) co_return;
    auto& conn = **in;
    // The handshake completed without an application protocol: h3 is not one of ours.
    EXPECT_EQ(connection_alpn(conn), std::nullopt);
    auto fp = peer_fingerprint(conn);
    EXPECT_TRUE(fp);
    if (fp) {
      EXPECT_EQ(hex_encode(*fp), cert.sha256_hex);
    }
    auto routed = route_incoming(conn);
    EXPECT_FALSE(routed);
    if (!routed) {
      EXPECT_EQ(routed.error().kind, NetError::Kind::Protocol);
      EXPECT_EQ(routed.error().display(), "protocol violation: unsupported ALPN");
    }
    auto cause = co_await within(5000ms, conn.closed());
    EXPECT_TRUE(cause);
    if (cause) {
      EXPECT_EQ(cause->kind, QuicConnectionError::Kind::LocallyClosed);
      EXPECT_EQ(cause->code, 1062u);
      EXPECT_EQ(cause->reason, "unsupported alpn");
    }
    // The foreign client sees the close and ends on its own, long before its idle timeout.
    auto status = client.wait(4000ms);
    EXPECT_TRUE(status.has_value()) << client.output();
    // Its own log shows the application close it received: code 0x426 (1062) and our reason.
    const auto log = client.output();
    const auto line = line_with(log, "frm rx", "CONNECTION_CLOSE(0x1d)");
    EXPECT_FALSE(line.empty()) << log;
    EXPECT_NE(line.find("(0x426)"), std::string::npos) << line;
    EXPECT_NE(line.find("reason=[unsupported alpn]"), std::string::npos) << line;
    // Nothing more arrives: the refused peer did not come back as a second connection.
    auto again = co_await within(300ms, server.ep.accept());
    EXPECT_FALSE(again);
  });
}

TEST_F(ForeignPeerTest, AForeignClientWithoutCertificateFailsTheHandshake) {
  run_async([&]() -> asio::awaitable<void> {
    auto server = our_server();
    const auto port = std::to_string(server.port);
    Program client({gtlsclient, "--timeout=3s", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close", "127.0.0.1", port,
                    "https://127.0.0.1:" + port + "/"},
                   dir / "client.log");
    EXPECT_TRUE(client.started());
    auto status = client.wait(15000ms);
    EXPECT_TRUE(status.has_value()) << "the foreign client did not give up";
    // Its own log shows our refusal: the TLS alert certificate_required (116) as crypto error 0x174.
    EXPECT_NE(client.output().find("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x174)"), std::string::npos)
        << client.output();
    auto in = co_await within(300ms, server.ep.accept());
    EXPECT_FALSE(in) << "a client without a certificate reached accept()";
  });
}

TEST_F(ForeignPeerTest, OurClientPinsAForeignServerByItsCertificate) {
  run_async([&]() -> asio::awaitable<void> {
    const auto port = free_udp_port();
    Program server({gtlsserver, "--quiet", "--verify-client", "--timeout=5s", "-d", dir.path().string(), "127.0.0.1",
                    std::to_string(port), cert.key.string(), cert.cert.string()},
                   dir / "server.log");
    EXPECT_TRUE(server.started());
    auto client = *Endpoint::bind(loopback(), std::nullopt);
    auto cfg = *client_crypto_config(identity_a(), "h3");
    // The server needs a moment to bind; each try is bounded.
    std::optional<Connection> conn;
    for (int i = 0; i < 20 && !conn; ++i) {
      auto r = co_await within(1000ms, client.connect(loopback(port), cfg));
      if (r && *r) conn = **r;
    }
    EXPECT_TRUE(conn) << server.output();
    if (!conn) co_return;
    EXPECT_EQ(conn->alpn(), std::optional<std::string>("h3"));
    auto fp = peer_fingerprint(*conn);
    EXPECT_TRUE(fp);
    if (fp) {
      EXPECT_EQ(hex_encode(*fp), cert.sha256_hex);
    }
    conn->close(0, "");
  });
}

}  // namespace
}  // namespace cv::net
