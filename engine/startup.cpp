#include "engine/startup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/paths.hpp"
#include "engine/capabilities.hpp"
#include "engine/features.hpp"
#include "engine/log.hpp"
#include "engine/loop.hpp"
#include "engine/metrics.hpp"
#include "engine/netwatch.hpp"
#include "engine/ops.hpp"
#include "platform/audio.hpp"
#include "platform/display_control.hpp"
#include "platform/power.hpp"
#include "platform/screen_source.hpp"

namespace cv::engine {

namespace {

// "1 Name", "2 Namen": the count and the word in its number.
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string kept_name(const std::optional<std::filesystem::path>& p) {
  return p ? p->filename().string() : std::string();
}

// What the user must know of a stored file the net layer moved aside: which file, where it is
// kept, and what follows from going on without it.
WarningEntry set_aside_warning(const NetLayer::SetAsideFile& f) {
  const net::SetAside& a = f.aside;
  if (f.what == NetLayer::SetAsideFile::What::Identity) {
    return {"identity_reset",
            fmt::format("Die Geräte-Identität (identity.bin) war beschädigt und wurde als {} beiseitegelegt ({}). "
                        "Dieses Gerät hat eine neue Identität: jeder Partner muss es neu koppeln.",
                        kept_name(a.moved_to), a.reason)};
  }
  if (f.what == NetLayer::SetAsideFile::What::PeersPartly) {
    // Every step taken, each with its count.
    std::vector<std::string> done;
    done.push_back(fmt::format("{} Partner übernommen", a.kept));
    if (a.left_out)
      done.push_back(fmt::format("{} ausgelassen ({})",
                                 counted(a.left_out, "nicht lesbarer Partner", "nicht lesbare Partner"), a.reason));
    if (a.beyond_bound)
      done.push_back(fmt::format("{} Partner über der Höchstzahl von {} ausgelassen", a.beyond_bound, net::kMaxPeers));
    if (a.duplicates)
      done.push_back(fmt::format("{} ausgelassen",
                                 counted(a.duplicates, "weiterer Eintrag einer schon genannten Geräte-ID",
                                         "weitere Einträge schon genannter Geräte-IDs")));
    if (a.names_cut)
      done.push_back(fmt::format("{} auf {} Zeichen gekürzt oder von Steuerzeichen befreit",
                                 counted(a.names_cut, "Name", "Namen"), net::kMaxPeerNameChars));
    if (a.names_repaired)
      done.push_back(fmt::format("in {} Bytes, die kein UTF-8 waren, durch „\uFFFD“ ersetzt",
                                 a.names_repaired == 1 ? std::string("einem Namen") : fmt::format("{} Namen", a.names_repaired)));
    std::string list;
    for (std::size_t i = 0; i < done.size(); ++i) list += (i == 0 ? "" : ", ") + done[i];
    const std::string then =
        a.not_written
            ? fmt::format("Die bereinigte Liste konnte nicht gespeichert werden ({}): peers.toml bleibt unverändert und "
                          "wird beim nächsten Start erneut gelesen.",
                          *a.not_written)
            : fmt::format("Die ursprüngliche Datei ist als {} aufbewahrt.", kept_name(a.moved_to));
    return {"peers_partly", fmt::format("Die Partnerliste (peers.toml) wurde bereinigt: {}. {}", list, then)};
  }
  const std::string lost = !a.lost ? std::string("Die gespeicherten Partner sind vergessen und müssen neu gekoppelt werden.")
                           : *a.lost == 1 ? std::string("Der Partner ist vergessen und muss neu gekoppelt werden.")
                                          : fmt::format("Die {} Partner sind vergessen und müssen neu gekoppelt werden.", *a.lost);
  const std::string where =
      a.moved_to ? fmt::format("wurde als {} beiseitegelegt", kept_name(a.moved_to))
                 : fmt::format("konnte nicht beiseitegelegt werden ({}); sie bleibt unverändert, bis eine neue Kopplung "
                               "sie beiseitelegt und ersetzt",
                               a.not_kept.value_or("?"));
  return {"peers_reset", fmt::format("Die Partnerliste (peers.toml) war nicht lesbar ({}) und {}. {}", a.reason, where, lost)};
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result,
// or with the text of what the job threw.
template <class F>
auto try_on_pool(asio::any_io_executor pool, F f) {
  using R = std::expected<std::invoke_result_t<F>, std::string>;
  auto init = [](auto handler, asio::any_io_executor pool, F f) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
      std::optional<R> r;
      try {
        r.emplace(f());
      } catch (const std::exception& ex) {
        r.emplace(std::unexpected(std::string(ex.what())));
      }
      auto back = work.get_executor();
      asio::post(back, [handler = std::move(handler), r = std::move(*r)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(init, asio::use_awaitable, std::move(pool),
                                                                        std::move(f));
}

Report start_error(std::string what, std::string cause) { return std::move(Report(std::move(cause))).context(std::move(what)); }

asio::awaitable<void> accept_loop(std::shared_ptr<EndpointPort> endpoint, std::shared_ptr<PeerDirectory> peers,
                                  EventSender tx,
                                  std::function<void(net::Connection, std::shared_ptr<PeerDirectory>, EventSender)> handler) {
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;  // closed by shutdown
    if (handler) {
      handler(std::move(*incoming), peers, tx);
    } else {
      // Dropping the last handle closes it with code 0.
      log().debug("incoming connection dropped: no session layer");
    }
  }
}

}  // namespace

asio::awaitable<std::expected<EngineHandle, Report>> engine_run(EngineArgs args) {
  auto ex = co_await asio::this_coro::executor;
  const Clock& clock = *args.clock;

  // Folders.
  if (auto r = config::create_agent_dirs(args.paths); !r) {
    co_return std::unexpected(start_error("creating the agent folders failed", r.error().message()));
  }
  // Values brought into range, the logon screen's limits, a device name.
  config::correct_config(args.config, config::CorrectionPoint::Start, config::device_name(config::process_env()));
  if (args.logon_mode) config::apply_logon_screen_overrides(args.config);

  // Identity.
  auto identity = args.net->load_identity(config::identity_file_path(args.paths), args.platform.secrets.get());
  if (!identity) co_return std::unexpected(Report(identity.error().display()));

  if (!args.logon_mode) {
    // What a crashed run of a feature left behind (a focus display session, a lid override).
    for (const auto& f : args.features) {
      auto repair_job = [f, &args] {
        f->recover_at_start(args.platform, args.config, args.paths.data_dir);
        return true;
      };
      if (auto job = co_await try_on_pool(args.blocking, std::move(repair_job)); !job) {
        log().warn("start-up repair of {} failed: {}", f->name(), job.error());
      }
    }

    // The virtual monitor off.
    if (auto display = args.platform.display) {
      auto disable_job = [display] { return display->disable_virtual_display(); };
      auto job = co_await try_on_pool(args.blocking, std::move(disable_job));
      if (!job) {
        log().warn("virtual display cleanup task failed: {}", job.error());
      } else if (!*job) {
        log().debug("virtual display left as is: {}", job->error().display());
      }
    }
  }

  // The paired partner.
  auto peers = args.net->load_peers(config::peers_file_path(args.paths));
  if (!peers) co_return std::unexpected(Report(peers.error().display()));

  // The endpoint, on the given address only.
  if (!args.bind_addr) co_return std::unexpected(Report(args.bind_addr.error()));
  auto endpoint = args.net->bind_endpoint(*identity, *peers, *args.bind_addr);
  if (!endpoint) co_return std::unexpected(Report(endpoint.error().display()));
  auto local = (*endpoint)->local_addr();
  if (!local) co_return std::unexpected(Report(local.error().display()));
  log().info("engine bound local_addr={}:{} device={} fingerprint={}", local->address().to_string(), local->port(),
             identity->device_id, identity->fingerprint);

  // Channels and shared cells.
  auto [events_tx, events_rx] = EventChannel::create();
  auto engine = std::make_unique<Engine>();
  Engine& e = *engine;
  e.clock = &clock;
  e.version = args.version;
  e.executor = ex;
  e.blocking = args.blocking;
  e.hooks = std::move(args.hooks);
  e.features = std::move(args.features);
  e.host = make_feature_host(e);
  e.events = events_tx;

  // Screens.
  if (args.platform.screens) {
    e.local_screens = drop_virtual_monitors(args.platform.screens->screens(), args.config.device.stream_source);
  }

  // LAN discovery; failures leave an engine that dials manual hosts and the last address.
  if (auto daemon = args.net->start_mdns(identity->device_id); !daemon) {
    log().warn("mDNS unavailable: {}", daemon.error().display());
  } else {
    auto r = (*daemon)->announce(args.config.device.name, local->port(), args.version,
                                 parse_ip_list(args.config.network.advertise_addresses), false, std::nullopt);
    if (!r) log().warn("mDNS announce failed: {}", r.error().display());
    auto [news_tx, news_rx] = UnboundedMpsc<DiscoveryNews>::create();
    auto b = args.net->start_browser(**daemon, channel_sink<DiscoveryNews>(std::move(news_tx)));
    if (!b) log().warn("mDNS browse failed: {}", b.error().display());
    asio::co_spawn(ex,
                   pump<DiscoveryNews>(std::move(news_rx), events_tx,
                                       [](DiscoveryNews n) { return EngineEvent(ev::Discovered{std::move(n)}); }),
                   asio::detached);
    e.discovery = DiscoveryState{std::move(*daemon), false, std::nullopt};
  }

  // The record.
  e.config = std::move(args.config);
  e.paths = args.paths;
  e.logon_mode = args.logon_mode;
  e.device_id = identity->device_id;
  e.identity = identity->handle;
  e.endpoint = *endpoint;
  e.bound_addr = *args.bind_addr;
  e.peers = *peers;
  e.platform = args.platform;
  e.cpu_sample = sample_process_cpu(clock.now());
  e.dirty = true;
  e.phase = Phase::Idle;
  e.next_dial_at = clock.now();
  e.last_publish = clock.now();
  e.started_at = clock.now();
  for (const auto& w : args.startup_warnings) e.add_warning(w.code, w.message);
  if (args.port_from_file) e.port_override = Engine::PortOverride{e.config.network.port, *args.port_from_file};
  for (const auto& f : args.net->files_set_aside()) {
    const auto w = set_aside_warning(f);
    e.add_warning(w.code, w.message);
  }

  // Capabilities: the probe may block (device queries, the first codec probe).
  // (Jobs are named locals: a lambda temporary inside a co_await expression is destroyed twice
  // by g++ 12.)
  auto probe_job = [p = e.platform] { return probe_facilities(p); };
  if (auto probe = co_await try_on_pool(args.blocking, std::move(probe_job))) {
    e.probe = std::move(*probe);
  } else {
    log().warn("facility probe failed: {}", probe.error());
  }
  local_features(e);

  // The features' own start-up.
  each_feature(e, [](Feature& f, FeatureHost& h) { f.start(h); });

  // Accepting connections.
  asio::co_spawn(ex, accept_loop(e.endpoint, e.peers, events_tx, std::move(args.accept_connection)), asio::detached);

  // Platform watchers; one that does not start just gives no events.
  if (auto screens = e.platform.screens) {
    auto [tx, rx] = UnboundedMpsc<platform::ScreenChange>::create();
    if (screens->watch(channel_sink<platform::ScreenChange>(std::move(tx)))) {
      asio::co_spawn(ex, pump<platform::ScreenChange>(std::move(rx), events_tx,
                                                      [](platform::ScreenChange) { return EngineEvent(ev::ScreensChanged{}); }),
                     asio::detached);
    }
  }
  if (auto power = e.platform.power) {
    auto [tx, rx] = UnboundedMpsc<platform::PowerEvent>::create();
    if (power->start_power_watcher(channel_sink<platform::PowerEvent>(std::move(tx)))) {
      asio::co_spawn(ex, pump<platform::PowerEvent>(std::move(rx), events_tx,
                                                    [](platform::PowerEvent p) { return EngineEvent(ev::Power{p}); }),
                     asio::detached);
    }
  }

  // The tick.
  if (args.run_tick_task) asio::co_spawn(ex, tick_loop(events_tx, e.tick_pending), asio::detached);

  EngineHandle handle{*local, events_tx, e.ui_push, e.shutdown_signal, e.restart_requested, e.restart_elevated,
                      e.device_id};
  // The loop; from here the record belongs to it.
  asio::co_spawn(ex, engine_loop(std::move(engine), std::move(events_rx)), asio::detached);
  co_return handle;
}

}  // namespace cv::engine
