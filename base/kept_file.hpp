#pragma once
// The files the agent keeps (settings, partners, history, the records that undo a crash) as a
// start reads them: within a cap of each file's own, and, where one cannot be used as it is,
// kept aside in a bounded chain of copies, never lost and never replaced before what takes its
// place is written whole.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cv {

// Copies of one file kept aside, per kind of copy: a new one beyond them takes the place of
// the copy kept longest ago. A file that cannot be read at every start leaves no more than these.
inline constexpr std::size_t kKeptCopies = 8;

// The whole file when it holds at most `cap` bytes. errc::file_too_large when it holds more
// (its bytes are not read); errc::no_such_file_or_directory when it does not exist; a folder
// or anything else that is no regular file is an error too. A leading UTF-8 byte order mark is
// read past when `text` is set.
std::expected<std::string, std::error_code> read_file_capped(const std::filesystem::path& path, std::uint64_t cap,
                                                             bool text = false);

// The names copies of `path` are kept under: "<name>.<tag>", "<name>.<tag>-1", ... With
// `stamp` (a UTC time text) they are "<name>.<tag>-<stamp>", then "-2", "-3", ...
struct KeptChain {
  std::string tag = "damaged";
  std::optional<std::string> stamp;
};

// The name the next copy of `path` goes to. When the chain holds kKeptCopies already, the
// copies kept longest ago are removed first, so that at most kKeptCopies remain afterwards.
std::expected<std::filesystem::path, std::error_code> next_kept_name(const std::filesystem::path& path,
                                                                     const KeptChain& chain = {});

// Moves `path` (a file or a folder) aside under the chain's next name.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path,
                                                                 const KeptChain& chain = {});

// Gives `path` the content `bytes` and keeps what it held as the chain's next copy, in the
// order that loses nothing: the new content is written whole to the temporary sibling and
// flushed first; only then is the original linked (where links cannot be made: moved) to its
// copy's name and the temporary file renamed over it. When any step fails nothing has moved:
// the original is where it was, no copy is left and the temporary file is removed. Returns
// where the original is kept.
std::expected<std::filesystem::path, std::error_code> replace_keeping_original(const std::filesystem::path& path,
                                                                               std::string_view bytes,
                                                                               const KeptChain& chain = {});
// The same through the temporary sibling `temp` of the caller's choice.
std::expected<std::filesystem::path, std::error_code> replace_keeping_original(const std::filesystem::path& path,
                                                                               const std::filesystem::path& temp,
                                                                               std::string_view bytes,
                                                                               const KeptChain& chain);

}  // namespace cv
