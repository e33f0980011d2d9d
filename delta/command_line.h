// The KestrovanDelta command line: parsing, dispatch to the three commands,
// messages and exit codes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace kestrovan::delta {

// Option name (with its leading "--") to value; std::string orders keys by
// unsigned bytes, a proper prefix first.
using CommandOptions = std::map<std::string, std::string>;

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Parses args[first..] into options; "--json" and "--help" are flags stored
// with the value "1". Throws std::runtime_error for a stray argument, a
// missing value or a repeated option.
CommandOptions parse_options(const std::vector<std::string>& args, std::size_t first);

// Throws "Unknown option: " + the first name, in map order, not in `allowed`.
void reject_unknown_options(const CommandOptions& options, const std::set<std::string>& allowed);

// The value of `name`; throws "Missing required option " + name when it is
// absent or empty.
std::string require_option(const CommandOptions& options, const std::string& name);

void print_usage(std::ostream& err);

// Exactly 64 hexadecimal digits (either case) into 32 bytes.
bool parse_sha256_hex(const std::string& text, std::array<std::uint8_t, 32>& digest);

// The whole program after the platform's entry point: `args` holds the
// program name and the arguments as UTF-8. Writes the report (or what
// --help and --version ask for) to `out` and failures to `err`; returns the
// exit code. An unknown command is named on `err` above the usage (exit 2). generate and apply keep
// a progress line on `progress` when given (the mains pass the error stream when it is a terminal).
int run_delta_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      std::ostream* progress = nullptr);

}  // namespace kestrovan::delta
