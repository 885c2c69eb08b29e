#pragma once
// Display control's part of the engine: at start-up it finishes a focus display session a
// crashed run left behind and, unless focus mode keeps the lid harmless across runs, puts the
// user's lid action back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display/owner_check.hpp"
#include "display/session.hpp"
#include "engine/api/feature.hpp"

namespace cv::display {

class DisplayFeature final : public engine::Feature {
public:
  struct Machine {
    ProcessProbe probe;         // what the system says of a marker's pid
    std::uint32_t own_pid = 0;  // this process
  };
  explicit DisplayFeature(Machine machine, DisplayStepLimits limits = {})
      : machine_(std::move(machine)), limits_(limits) {}

  std::string_view name() const override { return "display"; }
  void recover_at_start(const platform::Platform& platform, const config::Config& config,
                        const std::filesystem::path& data_dir) override;
  void start(engine::FeatureHost& host) override;

  OwnerCheck owner_check() const;

private:
  Machine machine_;
  DisplayStepLimits limits_;
  std::vector<std::string> kept_aside_;  // state files the start kept aside, told once the engine runs
};

}  // namespace cv::display
