#pragma once
// The command line and the console of a Windows program of the graphical subsystem.
#include <string>
#include <vector>

namespace cv::platform::win {

// The process's arguments after the program path, from the UTF-16 command line, as UTF-8
// (unpaired surrogates become U+FFFD): the narrow argv of the C runtime holds the code page's
// form, which loses every letter the code page lacks.
std::vector<std::string> process_arguments();

// Attaches to the console of the parent process, when it has one, and points the C runtime's
// standard output and error at it where they lead nowhere yet: a program of the graphical
// subsystem opens no console window of its own, so this is how a user at a prompt sees its text.
// Streams the parent redirected stay as they are. Without a parent console nothing changes.
void attach_parent_console();

}  // namespace cv::platform::win
