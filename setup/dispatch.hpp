#pragma once
// The setup program from parsed command line to exit code: the elevation decision and the
// elevated relaunch, COM around the command, the install folder, and the dispatch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/cli.hpp"
#include "setup/commands.hpp"
#include "setup/error.hpp"
#include "setup/objects.hpp"
#include "setup/system.hpp"

namespace cv::setup {

// What only the process itself can do.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual bool process_is_elevated() = 0;
  // Starts this program again through the "runas" verb with the parameter text, waits, and
  // returns the copy's exit code.
  virtual Result<std::uint32_t> relaunch_elevated(const std::string& parameters) = 0;
  // True in a copy that relaunch_elevated started. Where "runas" starts the copy without raising
  // it (wine does), that copy must not relaunch again, or the chain of copies never ends.
  virtual bool is_relaunched_copy() = 0;
  virtual void write_stderr(const std::string& text) = 0;
  virtual Status com_initialize() = 0;
  virtual void com_uninitialize() = 0;
  virtual Result<std::string> executable_path() = 0;
  virtual Result<std::string> current_dir() = 0;
};

// The network list as the Network List Manager gives it.
class NetworkList {
 public:
  virtual ~NetworkList() = default;
  virtual Result<std::vector<NetworkEntry>> connected() = 0;
  virtual Status set_private(std::size_t index) = 0;
  // Lets go of what the last listing holds; called while COM is still initialised.
  virtual void release() {}
};

// The parameter text of the elevated copy: every argument after the program name, quoted.
std::string relaunch_parameters(const std::vector<std::string>& args);

Result<std::string> resolve_install_dir(SetupHost& host, const Cli& cli);

// Runs the command of a parsed command line; the result is an exit code or an error.
Result<std::uint32_t> run_setup_command(SetupHost& host, SetupSystem& sys, NetworkList& nets, Output& out,
                                        const Cli& cli, const std::vector<std::string>& args);

// The process exit code of a finished run: codes from 256 up become 1; an error is logged,
// followed by where the log file is unless --quiet, and gives 1.
int finish_setup(SetupHost& host, Output& out, const Cli& cli, const Result<std::uint32_t>& result,
                 const std::optional<std::string>& details_path);

// Log lines: the console's and the file's.
std::string console_line(Level level, const std::string& message, bool colour);
std::string file_line(const std::string& utc_rfc3339, Level level, const std::string& target, const std::string& message);

}  // namespace cv::setup
