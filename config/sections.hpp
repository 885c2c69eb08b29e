#pragma once
// Record readers over the generic document tree, one per record, each walking the record's
// table (field_table.hpp). Each returns the finished record or the first error, never a
// half-filled record. A record is given as a table (keys matched
// exactly; unknown keys skipped; a known key twice refused; missing keys take the record's
// defaults) or as an array of its values in declaration order.
#include "config/config.hpp"
#include "config/field_table.hpp"
#include "config/read_error.hpp"
#include "config/value.hpp"

#include <expected>

namespace cv::config {

// Section readers.
ReadResult<DeviceConfig> read_device_section(const Value& v);
ReadResult<GeneralConfig> read_general_section(const Value& v);
ReadResult<NetworkConfig> read_network_section(const Value& v);
ReadResult<InputConfig> deserialize_input_config(const Value& v);
ReadResult<ClipboardConfig> read_clipboard_section(const Value& v);
ReadResult<FilesConfig> read_files_section(const Value& v);
ReadResult<AudioConfig> deserialize_audio_config(const Value& v);
ReadResult<LaptopAudio> deserialize_laptop_audio(const Value& v);
ReadResult<MicAudio> deserialize_mic_audio(const Value& v);
ReadResult<CameraConfig> read_camera_section(const Value& v);
ReadResult<FocusConfig> deserialize_focus_config(const Value& v);
ReadResult<LayoutConfig> deserialize_layout_config(const Value& v);
ReadResult<PlacementConfig> deserialize_placement(const Value& v);
ReadResult<std::vector<PlacementConfig>> deserialize_placements(const Value& v);
ReadResult<UpdateConfig> read_update_section(const Value& v);

// The whole record from the root table; top-level keys that do not occur take the defaults.
ReadResult<Config> deserialize_config_value(const Value& root);

}  // namespace cv::config
