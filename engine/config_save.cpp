#include <asio/post.hpp>
#include <fmt/format.h>

#include "config/config_file.hpp"
#include "engine/log.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

std::expected<void, std::string> ConfigWriter::write(std::uint64_t seq,
                                                     const std::function<std::expected<void, std::string>()>& write) {
  std::lock_guard lk(mu_);
  if (seq <= written_) return last_;  // a newer copy is on disk (or failed to get there)
  last_ = write();
  written_ = seq;
  return last_;
}

namespace {

// What goes into the file: the port that CORVANE_PORT put in place only for this run is
// written as the file had it. A port the user sets to another value ends the override.
config::Config file_copy(Engine& e) {
  config::Config copy = e.config;
  if (e.port_override) {
    if (copy.network.port == e.port_override->in_memory) copy.network.port = e.port_override->on_disk;
    else e.port_override.reset();
  }
  return copy;
}

std::function<std::expected<void, std::string>()> writer_of(config::Config copy, std::filesystem::path path) {
  return [copy = std::move(copy), path = std::move(path)]() -> std::expected<void, std::string> {
    auto r = config::write_config_file(copy, path);
    if (r) return {};
    std::string text = r.error().display();
    log().error("saving config failed: {}", text);
    return std::unexpected(std::move(text));
  };
}

}  // namespace

std::string save_failed_text(std::string_view error) {
  return fmt::format("Einstellungen konnten nicht gespeichert werden: {}", error);
}

void note_config_change(Engine& e, bool whole_record) {
  ++e.config_revision;
  if (!whole_record) e.config_changed_elsewhere = e.config_revision;
  e.dirty = true;
}

namespace {

std::expected<void, std::string> write_config_now(Engine& e) {
  if (e.logon_mode) return {};  // the logon screen's copy is adjusted in memory and never written
  const auto seq = e.config_writer->next_sequence();
  auto r = e.config_writer->write(seq, writer_of(file_copy(e), config::config_file_path(e.paths)));
  if (r) return {};
  if (e.save_error_sink && !*e.save_error_sink) *e.save_error_sink = r.error();
  return r;
}

}  // namespace

std::expected<void, std::string> save_config(Engine& e) {
  // Whoever saves has changed the configuration: a whole-record edit begun before is stale.
  note_config_change(e, false);
  return write_config_now(e);
}

std::optional<OneShot<UiReply>::Sender> take_ui_reply(Engine& e) {
  if (!e.ui_context || e.ui_context->taken) return std::nullopt;
  e.ui_context->taken = true;
  return std::move(e.ui_context->reply);
}

UiReply save_config_then_reply(Engine& e, UiReply reply) {
  if (e.logon_mode) return reply;
  if (!e.blocking) {
    // No pool to hand the write to (a bare record in a test): written here.
    (void)write_config_now(e);
    return reply;
  }
  auto sender = take_ui_reply(e);
  const auto seq = e.config_writer->next_sequence();
  auto write = writer_of(file_copy(e), config::config_file_path(e.paths));
  if (!sender) {
    asio::post(e.blocking, [w = e.config_writer, seq, write = std::move(write)] { (void)w->write(seq, write); });
    return reply;
  }
  asio::post(e.blocking, [w = e.config_writer, seq, write = std::move(write), tx = std::move(*sender),
                          reply = std::move(reply)]() mutable {
    auto r = w->write(seq, write);
    // A setting that could not be written must not look saved to the user.
    if (!r) reply = std::unexpected(save_failed_text(r.error()));
    tx.send(std::move(reply));  // a requester that left is not an error
  });
  return reply;  // not sent: the reply sender went with the job
}

}  // namespace cv::engine
