#pragma once
// Conversions between the mime-typed bytes that travel between the machines and the Windows
// clipboard formats. Plain functions over byte buffers, in both builds; none keeps state.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::clipboard {

using Bytes = std::vector<std::uint8_t>;

// The Windows side of one rendering.
enum class NativeFormat : std::uint8_t { Text, Html, Rtf, Png, DibV5, Dib, HDrop };
std::string_view native_format_name(NativeFormat f);
std::string_view native_format_mime(NativeFormat f);

// One file or folder of a partner's file list, as the virtual-file data object keeps it.
struct VirtualFileEntry {
  std::string name;  // the last component of the checked relative path
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;  // FILETIME: 100-ns units since 1601-01-01 UTC
  bool is_dir = false;
  bool operator==(const VirtualFileEntry&) const = default;
};

// A partner file entry as the conversions need it (the wire's FileEntry fields).
struct FileEntryView {
  std::string rel_path;
  std::uint64_t size = 0;
  std::int64_t mtime_unix_ms = 0;
  bool is_dir = false;
};

// What the window thread hands to Windows for `format`, from the bytes of its mime.
std::expected<Bytes, std::string> render_clipboard_format(NativeFormat format, std::span<const std::uint8_t> data);

// UTF-16LE units of the text and one NUL unit.
Bytes text_to_unicode_bytes(std::string_view text);
// UTF-16LE up to the first NUL unit (an odd last byte ignored), unpaired surrogates as U+FFFD.
std::string unicode_bytes_to_text(std::span<const std::uint8_t> bytes);

// The "HTML Format" block for the UTF-8 bytes of a document or fragment (header, document, NUL).
Bytes build_cf_html(std::span<const std::uint8_t> data);
// The text/html content of "HTML Format" data; none when the header gives nothing usable.
std::optional<std::string> read_cf_html(std::span<const std::uint8_t> data);

// The names of a DROPFILES block; empty when it is short or malformed.
std::vector<std::string> parse_drop_files(std::span<const std::uint8_t> data);
// CF_HDROP bytes to text/uri-list lines (CR LF after each).
std::string file_list_to_uris(std::span<const std::uint8_t> data);
// A DROPFILES block (wide names, "/" as "\") for local paths.
Bytes build_drop_files(const std::vector<std::string>& paths);

// A partner's relative path as a file descriptor name (backslashes, at most 259 UTF-16 units, no
// control character: Windows names have none).
std::expected<std::string, std::string> check_relative_path(std::string_view path);
// FILETIME of a Unix time in milliseconds: 0 before 1601, saturating at the top.
std::uint64_t filetime_from_unix_ms(std::int64_t mtime_unix_ms);
std::expected<std::vector<VirtualFileEntry>, std::string> virtual_file_entries(const std::vector<FileEntryView>& files);
// The FILEGROUPDESCRIPTORW block for the entries, in order.
std::expected<Bytes, std::string> file_group_descriptor(const std::vector<FileEntryView>& files);

}  // namespace cv::clipboard
