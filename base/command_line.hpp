#pragma once
// Windows command lines built from argument lists so that CommandLineToArgvW (and the C
// runtime's argument splitting) gives the same list back. Portable text work, shared by the
// service program and the setup tool.
#include <span>
#include <string>
#include <string_view>

namespace cv {

// One argument: unchanged when it is not empty and holds no blank, tab or double quote;
// otherwise in double quotes, with every run of backslashes before a double quote (or before
// the closing quote) doubled and each double quote inside written as \".
std::string quote_windows_argument(std::string_view arg);

// The program path in double quotes (it is split by simpler rules: no backslash escapes), then
// each argument after a blank.
std::string build_windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace cv
