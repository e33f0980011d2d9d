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

// Whether Windows runs `program` through cmd.exe: its file name ends in ".bat" or ".cmd" in
// any case, trailing dots and spaces ignored (Windows drops them from a file name).
bool is_batch_file(const std::wstring& program);

// Builds the command-line text for a batch file, which cmd.exe parses by its own rules, not
// CommandLineToArgvW's: every argument is enclosed in double quotation marks, inside which
// cmd treats & | < > ( ) ^ and spaces as plain text. What quoting cannot neutralise is
// refused: a quotation mark (it would end the quoted text), "%" and "!" (variable expansion
// happens inside quotation marks too), carriage return and line feed (they end the command).
// Returns false, `joined` empty, when an argument is refused.
bool join_batch_arguments(const std::vector<std::wstring>& arguments, std::wstring& joined);

// How a started program reads its command line: as a program (CommandLineToArgvW's rules),
// as a batch file (cmd.exe's), or not known. Where it is not known, an argument is passed only
// in a form both read alike (see join_arguments_for).
enum class ProgramKind { kProgram, kBatch, kUnknown };

// The kind of `program` by its file name alone: kBatch for is_batch_file, else kProgram.
ProgramKind program_kind_by_name(const std::wstring& program);

// The command-line text of `arguments` for a program of `kind`: join_arguments for a program,
// join_batch_arguments for a batch file. For an unknown kind, join_batch_arguments, further
// refusing an argument that ends in a backslash: what remains reads the same by both rules.
// False, `joined` empty, when an argument is refused.
bool join_arguments_for(ProgramKind kind, const std::vector<std::wstring>& arguments,
                        std::wstring& joined);
// The same for the kind `program` has by its name.
bool join_arguments_for(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        std::wstring& joined);

// Splits a text built by join_batch_arguments back into its arguments: blanks separate
// arguments outside quotation marks, a quotation mark opens or closes quoting and is dropped,
// and nothing else has a meaning (cmd.exe gives backslashes none).
std::vector<std::wstring> split_batch_arguments(const std::wstring& parameters);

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
