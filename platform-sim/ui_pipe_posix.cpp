#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-sim/pipe_path.hpp"
#include "platform-sim/ui_pipe_sim.hpp"

namespace cv::platform::sim {

namespace {

constexpr std::string_view kTarget = "corvane_agent::pipe";

IoError io_error(const std::error_code& ec) {
  IoError e;
  e.kind = ec == asio::error::eof                 ? IoError::Kind::UnexpectedEof
           : ec == asio::error::broken_pipe ||
                     ec == asio::error::connection_reset ? IoError::Kind::BrokenPipe
                                                         : IoError::Kind::Other;
  e.os_code = ec.value();
  e.message = ec.message();
  return e;
}

PlatformError os_error(std::string what, int err) {
  return PlatformError::os(err, fmt::format("{}: {}", what, std::strerror(err)));
}

class SocketStream final : public UiPipeStream {
public:
  explicit SocketStream(asio::local::stream_protocol::socket s) : s_(std::move(s)) {}

  asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf) override {
    std::error_code ec;
    const std::size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
  }

  asio::awaitable<std::expected<std::size_t, IoError>> async_write_some(std::span<const std::byte> buf) override {
    std::error_code ec;
    const std::size_t n = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
  }

  void close() override {
    std::error_code ec;
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
  }

private:
  asio::local::stream_protocol::socket s_;
};

class SocketEndpoint final : public UiPipeEndpoint {
public:
  SocketEndpoint(asio::any_io_executor ex, std::string pipe_name)
      : ex_(std::move(ex)), name_(std::move(pipe_name)), acceptor_(ex_) {}

  ~SocketEndpoint() override {
    std::error_code ec;
    acceptor_.close(ec);
    // Remove the socket file only while it is still the one this endpoint bound.
    struct stat st {};
    if (bound_ && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_ && st.st_dev == dev_) ::unlink(path_.c_str());
  }

  std::expected<void, PlatformError> prepare_access() override {
    folder_ = pipe_folder();
    if (auto r = prepare_private_folder(folder_); !r) return std::unexpected(r.error());
    path_ = folder_ / pipe_socket_name(name_);
    access_ready_ = true;
    return {};
  }

  std::expected<void, PlatformError> create_instance() override {
    if (!access_ready_) return std::unexpected(PlatformError::other("access control not set up"));
    if (acceptor_.is_open()) return {};  // one listening socket serves every client
    // The folder may have been removed or replaced since: check it again before binding.
    if (auto r = prepare_private_folder(folder_); !r) return std::unexpected(r.error());

    // The socket is bound, given its mode and set listening under a name of its own, and only
    // then linked to the pipe's name: a client that sees the name can connect, where one that
    // came between bind() and listen() would be refused.
    const std::string p = path_.string();
    const std::string tmp = (folder_ / fmt::format(".{}-{}.new", ::getpid(), ++binding_seq_)).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sockaddr_un tmp_addr = addr;
    if (p.size() >= sizeof(addr.sun_path)) return std::unexpected(os_error(p, ENAMETOOLONG));
    if (tmp.size() >= sizeof(tmp_addr.sun_path)) return std::unexpected(os_error(tmp, ENAMETOOLONG));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    std::memcpy(tmp_addr.sun_path, tmp.c_str(), tmp.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error("socket", errno));
    auto fail = [&](PlatformError e) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(std::move(e));
    };
    auto fail_errno = [&](std::string what) {
      const int err = errno;
      return fail(os_error(std::move(what), err));
    };
    ::unlink(tmp.c_str());  // left behind by an earlier process of the same id
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&tmp_addr), sizeof(tmp_addr)) != 0) return fail_errno(tmp);
    if (::chmod(tmp.c_str(), 0600) != 0) return fail_errno(fmt::format("chmod {}", tmp));
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0) return fail_errno(tmp);
    if (::listen(fd, SOMAXCONN) != 0) return fail_errno("listen");
    // link() never replaces: a name that is taken is either served (another process owns it)
    // or stale (left by an agent that ended) and removed once.
    if (::link(tmp.c_str(), p.c_str()) != 0) {
      if (errno != EEXIST) return fail_errno(p);
      if (socket_answers(addr)) return fail(PlatformError::other(fmt::format("{} is served by another process", p)));
      ::unlink(p.c_str());
      if (::link(tmp.c_str(), p.c_str()) != 0) {
        if (errno == EEXIST) return fail(PlatformError::other(fmt::format("{} is served by another process", p)));
        return fail_errno(p);
      }
    }
    ::unlink(tmp.c_str());
    std::error_code ec;
    acceptor_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::unlink(p.c_str());
      return fail(os_error("assign", ec.value()));
    }
    bound_ = true;
    ino_ = st.st_ino;
    dev_ = st.st_dev;
    return {};
  }

  asio::awaitable<std::expected<std::unique_ptr<UiPipeStream>, IoError>> wait_for_client() override {
    asio::local::stream_protocol::socket s(ex_);
    std::error_code ec;
    co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      const int err = errno;
      s.close(ec);
      co_return std::unexpected(IoError{IoError::Kind::Other, err, fmt::format("peer credentials unreadable: {}", std::strerror(err))});
    }
    if (!ui_pipe_peer_allowed(::geteuid(), cred.uid)) {
      CV_LOG_WARN(kTarget, "UI pipe client refused", "uid", cred.uid, "pid", cred.pid);
      s.close(ec);
      co_return std::unexpected(IoError::of(IoError::Kind::Other, fmt::format("client of uid {} refused", cred.uid)));
    }
    co_return make_socket_stream(std::move(s));
  }

private:
  // True when a process accepts connections on the bound-looking path.
  static bool socket_answers(const sockaddr_un& addr) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return true;  // cannot tell: leave the file alone
    const int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int err = errno;
    ::close(probe);
    if (r == 0) return true;
    return !(err == ECONNREFUSED || err == ENOENT);
  }

  static inline std::atomic<unsigned> binding_seq_{0};
  asio::any_io_executor ex_;
  std::string name_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  bool access_ready_ = false;
  bool bound_ = false;
  ino_t ino_ = 0;
  dev_t dev_ = 0;
  asio::local::stream_protocol::acceptor acceptor_;
};

}  // namespace

bool ui_pipe_peer_allowed(unsigned own_uid, unsigned peer_uid) { return own_uid == peer_uid; }

std::unique_ptr<UiPipeStream> make_socket_stream(asio::local::stream_protocol::socket s) {
  return std::make_unique<SocketStream>(std::move(s));
}

std::unique_ptr<UiPipeEndpoint> make_ui_pipe_endpoint(asio::any_io_executor ex, std::string pipe_name) {
  return std::make_unique<SocketEndpoint>(std::move(ex), std::move(pipe_name));
}

}  // namespace cv::platform::sim
