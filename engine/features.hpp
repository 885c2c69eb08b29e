#pragma once
// How the engine core asks its features: each in the order they were installed.
#include <memory>

#include "engine/engine.hpp"

namespace cv::engine {

// The host the features are lent of `e`; made with the record.
std::unique_ptr<FeatureHost> make_feature_host(Engine& e);

template <class F>
void each_feature(Engine& e, F&& f) {
  for (const auto& feature : e.features) f(*feature, *e.host);
}

// The first feature that takes it; false when none did.
template <class F>
bool first_feature(Engine& e, F&& f) {
  for (const auto& feature : e.features) {
    if (f(*feature, *e.host)) return true;
  }
  return false;
}

inline void features_tick(Engine& e, TickStep step) {
  each_feature(e, [&](Feature& f, FeatureHost& h) { f.tick(h, step, e.tick_count); });
}
inline void features_shutdown(Engine& e, ShutdownStep step) {
  each_feature(e, [&](Feature& f, FeatureHost& h) { f.shutdown(h, step); });
}

}  // namespace cv::engine
