#include "config/hotkeys.hpp"

namespace cv::config {

ResolvedHotkeys resolve_hotkeys(const HotkeyMap& map, const ParseHotkey& parse) {
  ResolvedHotkeys out;
  std::vector<std::uint8_t> owner;  // action index of each binding taken
  for (std::uint8_t index = 0; index < kHotkeyActions.size(); ++index) {
    const auto& action = kHotkeyActions[index];
    const std::uint32_t number = index + 1u;
    std::optional<HotkeyBinding> b;
    if (auto it = map.find(std::string(action.name)); it != map.end()) b = parse(number, it->second);
    if (!b) b = parse(number, action.builtin);
    if (!b) continue;
    bool taken = false;
    for (size_t k = 0; k < out.bindings.size(); ++k) {
      if (out.bindings[k].usage == b->usage && out.bindings[k].mods == b->mods) {
        out.conflicts.push_back({owner[k], index});
        taken = true;
        break;
      }
    }
    if (taken) continue;
    out.bindings.push_back(*b);
    owner.push_back(index);
  }
  return out;
}

}  // namespace cv::config
