#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "agent/runtime.hpp"
#include "agent/ui_pipe.hpp"

namespace cv::agent {
namespace {

using namespace std::chrono_literals;

// An endpoint whose access control and instance creation fail a given number of times.
class ScriptedEndpoint final : public platform::UiPipeEndpoint {
public:
  int access_failures = 0;
  int create_failures = 0;
  int access_calls = 0;
  int create_calls = 0;
  int creates_before_access = 0;
  bool access_ready = false;
  asio::cancellation_signal* stop = nullptr;

  std::expected<void, platform::PlatformError> prepare_access() override {
    ++access_calls;
    if (access_failures-- > 0) return std::unexpected(platform::PlatformError::other("folder belongs to uid 1"));
    access_ready = true;
    return {};
  }
  std::expected<void, platform::PlatformError> create_instance() override {
    ++create_calls;
    if (!access_ready) ++creates_before_access;
    if (create_failures-- > 0) return std::unexpected(platform::PlatformError::other("served by another process"));
    return {};
  }
  asio::awaitable<std::expected<std::unique_ptr<platform::UiPipeStream>, IoError>> wait_for_client() override {
    // The first client wait ends the run: the listener is stopped as the agent body does.
    stop->emit(asio::cancellation_type::all);
    co_return std::unexpected(IoError::of(IoError::Kind::Other, "operation aborted"));
  }
};

void run_listener(ScriptedEndpoint& ep) {
  asio::io_context io;
  asio::cancellation_signal stop;
  ep.stop = &stop;
  engine::EngineHandle handle;
  auto fut = asio::co_spawn(io, serve_ui_pipe_on(ep, "\\\\.\\pipe\\t", handle, io.get_executor(), 1ms),
                            asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  io.run();
  fut.get();
}

TEST(UiPipeListener, NoInstanceBeforeTheAccessControlIsInPlace) {
  ScriptedEndpoint ep;
  ep.access_failures = 3;
  run_listener(ep);
  EXPECT_EQ(ep.access_calls, 4);
  EXPECT_EQ(ep.creates_before_access, 0);
  EXPECT_EQ(ep.create_calls, 1);
}

TEST(UiPipeListener, FailedCreationIsRetried) {
  ScriptedEndpoint ep;
  ep.create_failures = 2;
  run_listener(ep);
  EXPECT_EQ(ep.access_calls, 1);
  EXPECT_EQ(ep.create_calls, 3);
}

// An endpoint whose client waits fail at once, as accept() does with no descriptors left.
class FailingAccept final : public platform::UiPipeEndpoint {
public:
  int accept_calls = 0;
  std::expected<void, platform::PlatformError> prepare_access() override { return {}; }
  std::expected<void, platform::PlatformError> create_instance() override { return {}; }
  asio::awaitable<std::expected<std::unique_ptr<platform::UiPipeStream>, IoError>> wait_for_client() override {
    ++accept_calls;
    co_return std::unexpected(IoError{IoError::Kind::Other, 24, "Too many open files"});
  }
};

TEST(UiPipeListener, AcceptFailingAgainAndAgainBacksOffInsteadOfSpinning) {
  asio::io_context io;
  asio::cancellation_signal stop;
  FailingAccept ep;
  engine::EngineHandle handle;
  auto fut = asio::co_spawn(io, serve_ui_pipe_on(ep, "\\\\.\\pipe\\t", handle, io.get_executor(), 1ms),
                            asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  asio::steady_timer t(io, 500ms);
  t.async_wait([&](const std::error_code&) { stop.emit(asio::cancellation_type::all); });
  io.run();
  fut.get();
  // 10, 20, 40, 80, 160 ms of pauses fit in half a second; a spinning loop makes millions of calls.
  EXPECT_GE(ep.accept_calls, 2);
  EXPECT_LE(ep.accept_calls, 8);
}

TEST(EngineEnd, SeenWhenTheEngineDropsItsChannel) {
  asio::io_context io;
  auto [tx, rx] = engine::EventChannel::create();
  auto receiver = std::make_shared<engine::EventReceiver>(std::move(rx));
  auto fut = asio::co_spawn(io, wait_engine_end(tx, 60s), asio::use_future);
  asio::post(io, [receiver]() mutable { *receiver = engine::EventReceiver{}; });
  io.run();
  EXPECT_TRUE(fut.get());
}

TEST(EngineEnd, GivesUpAtTheLimit) {
  asio::io_context io;
  auto [tx, rx] = engine::EventChannel::create();
  auto fut = asio::co_spawn(io, wait_engine_end(tx, 30ms), asio::use_future);
  io.run();
  EXPECT_FALSE(fut.get());
}

}  // namespace
}  // namespace cv::agent
