#pragma once
// The Windows clipboard facility: one thread, "corvane-clipboard", with a message-only window
// that listens for clipboard changes, runs the backend's commands and renders partner formats
// on demand. Made with no thread running; `start` brings it up.
#include <memory>

#include "platform/clipboard_commands.hpp"

namespace cv::platform::win {

std::shared_ptr<ClipboardBackend> make_clipboard_backend(ClipboardLimits limits = {});

// How long a render waits for a partner's format while its source shows no progress.
inline constexpr auto kRenderIdleLimit = std::chrono::seconds(30);

}  // namespace cv::platform::win
