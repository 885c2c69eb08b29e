#include <asio/post.hpp>

#include "engine/log.hpp"
#include "engine/ops.hpp"
#include "platform/system_info.hpp"

namespace cv::engine {

namespace {
constexpr auto kNudgeAfterIdle = std::chrono::seconds(90);
}

void presence_step(Engine& e) {
  // The process list walk can take a while; it runs on the blocking pool, one at a time.
  if (e.presence_job.busy || !e.platform.system_info) return;
  const auto gen = e.presence_job.begin();
  asio::post(e.blocking, [info = e.platform.system_info, keep_online = e.config.general.keep_teams_online,
                          tx = e.events, gen] {
    const bool running = info->teams_running();
    if (running && keep_online) {
      const auto idle = info->idle_ms();
      if (idle && *idle >= kNudgeAfterIdle) {
        if (auto r = info->nudge_input(); !r) log().debug("could not keep Teams online: {}", r.error().display());
      }
    }
    tx.send(EngineEvent(ev::JobDone{gen, [gen, running](Engine& en) {
                                      if (!en.presence_job.finish(gen)) return;
                                      if (running == en.teams_running) return;
                                      log().debug("Teams process state changed running={}", running);
                                      en.teams_running = running;
                                      en.dirty = true;
                                    }}));
  });
}

}  // namespace cv::engine
