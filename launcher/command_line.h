#pragma once

#include <string>
#include <vector>

namespace kestrovan::launcher {

// Quotes one argument for a Windows command line so that CommandLineToArgvW gives it back
// unchanged: always enclosed in double quotation marks, an embedded quotation mark escaped
// with a backslash, and backslashes doubled only where they precede a quotation mark
// (including the closing one).
std::wstring quote_argument(const std::wstring& text);

// Every argument quoted with quote_argument, separated by single spaces; "" for none.
std::wstring join_arguments(const std::vector<std::wstring>& arguments);

// Splits the argument part of a command line (everything after the program name) the way
// CommandLineToArgvW splits it. The Windows build calls CommandLineToArgvW itself; the POSIX
// build, where programs receive an argument vector and no command line, applies the same
// rules so that a command line built with join_arguments can be started there too.
std::vector<std::wstring> split_command_line(const std::wstring& parameters);

// The arguments of the running process without the program name. On Windows they come from
// GetCommandLineW split with CommandLineToArgvW (argc/argv are ignored); on POSIX from argv,
// decoded from UTF-8. Returns false with the error code in `error` when splitting fails.
bool process_arguments(int argc, char** argv, std::vector<std::wstring>& arguments,
                       unsigned long& error);

}  // namespace kestrovan::launcher
