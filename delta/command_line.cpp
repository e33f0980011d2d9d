/*
 * Turns an argument vector into one of three operations on release trees and delta packages, and
 * turns the outcome into output text and an exit code. run_delta_command answers general help,
 * version and unknown commands itself; otherwise parse_options builds a name-to-value map, which
 * the chosen run_ function checks, converts and hands to the library call behind it. Option checks
 * follow a fixed order: unknown names, then numbers or digest, then required paths, so the first
 * message reported is predictable. Failures past the command lookup travel as exceptions to one
 * catch, which prints a single escaped line and returns kExitFailure.
 */
#include "delta/command_line.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "delta/apply.h"
#include "delta/file_system.h"
#include "delta/generate.h"
#include "delta/package.h"
#include "delta/report.h"

namespace kestrovan::delta {
namespace {

// The message ends up after "KestrovanDelta: " on the error stream, through the catch in
// run_delta_command. Since this does not return, code after a failed check may rely on the check
// having passed.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Signed decimal as std::stoi reads it (leading white space, optional sign),
// with the messages this program reports.
std::int32_t parse_level(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    // Has to come before the length test: for an empty string zero characters are read out of
    // zero, and that test alone would let it through as level 0.
    if (end == begin) {
        fail("invalid stoi argument");
    }
    // 2147483648 fits long long and is caught by the comparison; a number too long for long long
    // is clamped and caught by ERANGE. Which levels make sense is left to generation.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        fail("stoi argument out of range");
    }
    // "7x" stops after one of two characters. White space is skipped only in front, so a trailing
    // blank is refused too.
    if (static_cast<std::size_t>(end - begin) != text.size()) {
        fail("Invalid integer for --level");
    }
    return static_cast<std::int32_t>(value);
}

// Unsigned decimal as std::stoull reads it. strtoull itself accepts a minus
// sign and negates; a value that starts with '-' is refused afterwards.
std::uint64_t parse_min_savings(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Same sequence as parse_level, but the full 64-bit range is allowed: 18446744073709551615
    // passes and one more sets ERANGE.
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) {
        fail("invalid stoull argument");
    }
    if (errno == ERANGE) {
        fail("stoull argument out of range");
    }
    if (static_cast<std::size_t>(end - begin) != text.size() || text[0] == '-') {
        fail("Invalid unsigned integer for --min-savings");
    }
    return static_cast<std::uint64_t>(value);
}

// A required path option, its value held to the platform's name rule before
// anything is opened or created.
std::filesystem::path path_option(const CommandOptions& options, const std::string& name) {
    // An absent or empty option has already thrown here, so the name rule sees a non-empty value.
    // It gets the option name as well, because its message quotes it.
    const std::string value = require_option(options, name);
    check_command_path(name, value);
    return path_from_utf8(value);
}

// Goes through nanoseconds to keep the fraction: 1500000 ns gives 1.5. The steady clock is not
// moved by changes to the system time.
double elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
           1000000.0;
}

int run_generate(const CommandOptions& options, std::chrono::steady_clock::time_point start,
                 std::ostream& out, std::ostream* progress_out) {
    // Comes before any value is used, so "generate --json" complains about --json and not about
    // the missing --output.
    reject_unknown_options(options, {"--base", "--target", "--output", "--level", "--min-savings"});
    GenerateOptions generate;
    // Without the option the default in GenerateOptions stands. Both numbers are parsed before the
    // paths, so a malformed --level is reported even when no path was given.
    if (const auto level = options.find("--level"); level != options.end()) {
        generate.level = parse_level(level->second);
    }
    if (const auto savings = options.find("--min-savings"); savings != options.end()) {
        generate.min_savings = parse_min_savings(savings->second);
    }
    // The lookup order decides which missing path is named first: output, target, base.
    const auto output = path_option(options, "--output");
    const auto target = path_option(options, "--target");
    const auto base = path_option(options, "--base");
    DeltaSummary summary;
    std::string error;
    Progress progress(progress_out, "generate");
    const bool generated =
        generate_delta(base, target, output, generate, &summary, error, &progress);
    // Ends the progress line on success and on a reported failure alike, before fail throws,
    // because the error message usually goes to the same terminal.
    progress.finish();
    if (!generated) {
        fail(error);
    }
    print_delta_report(out, summary, elapsed_ms_since(start));
    return kExitSuccess;
}

int run_inspect(const CommandOptions& options, std::ostream& out) {
    // --json is accepted but not read again: the report is the same with or without it.
    reject_unknown_options(options, {"--input", "--json"});
    const ReleaseLimits limits;
    const auto input = path_option(options, "--input");
    DeltaSummary summary;
    std::string error;
    if (!try_read_delta_summary(input, limits, summary, error)) {
        fail(error);
    }
    // The negative time stands for "not measured": the report of inspect carries no elapsed_ms
    // field.
    print_delta_report(out, summary, -1.0);
    return kExitSuccess;
}

int run_apply(const CommandOptions& options, std::chrono::steady_clock::time_point start,
              std::ostream& out, std::ostream* progress_out) {
    reject_unknown_options(options, {"--base", "--input", "--output", "--expected-sha256"});
    ApplyOptions apply;
    if (const auto expected = options.find("--expected-sha256"); expected != options.end()) {
        Sha256Digest digest{};
        // A malformed digest ends the run here. Going on would apply the package without the check
        // the caller asked for.
        if (!parse_sha256_hex(expected->second, digest)) {
            fail("--expected-sha256 must be 64 hexadecimal characters");
        }
        // Set only when the option was given; otherwise the member keeps its default.
        apply.expected_sha256 = digest;
    }
    const auto output = path_option(options, "--output");
    const auto input = path_option(options, "--input");
    const auto base = path_option(options, "--base");
    DeltaSummary summary;
    std::string error;
    Progress progress(progress_out, "apply");
    const bool applied = apply_delta(base, input, output, apply, &summary, error, &progress);
    progress.finish();
    if (!applied) {
        fail(error);
    }
    print_delta_report(out, summary, elapsed_ms_since(start));
    return kExitSuccess;
}

// What --help prints for one command: its usage line, then what it does
// and its options.
struct CommandHelp {
    const char* name;
    const char* text;
};

// Also serves as the list of known commands: a name not in it gives exit code 2. A new row needs
// its own branch in run_delta_command, or it would fall through to run_apply.
constexpr CommandHelp kCommandHelp[] = {
    {"generate",
     "Usage: KestrovanDelta generate --base DIR --target DIR --output FILE [--level N] "
     "[--min-savings BYTES]\n"
     "\n"
     "Builds a delta package that rebuilds the release tree --target from the release\n"
     "tree --base: one record per file, changed files compressed with Zstandard alone\n"
     "or against the base file of the same path.\n"
     "\n"
     "  --base DIR           the release the package applies to\n"
     "  --target DIR         the release the package rebuilds\n"
     "  --output FILE        the package to create; it must not exist\n"
     "  --level N            Zstandard compression level (default 15)\n"
     "  --min-savings BYTES  keep a payload made against the base file only when it is\n"
     "                       at least BYTES shorter than the file compressed alone\n"
     "                       (default 64)\n"},
    {"inspect",
     "Usage: KestrovanDelta inspect --input FILE [--json]\n"
     "\n"
     "Validates the delta package --input completely and prints its report as one\n"
     "line of JSON (with or without --json).\n"},
    {"apply",
     "Usage: KestrovanDelta apply --base DIR --input FILE --output DIR "
     "[--expected-sha256 HEX]\n"
     "\n"
     "Rebuilds the target release of the package --input from the installed release\n"
     "--base into the new directory --output, and proves it exact. Only the base\n"
     "files the package names are read, each held against the package; anything else\n"
     "in --base (the user's files, log.txt) is left alone. --base is never changed.\n"
     "\n"
     "  --base DIR             the installed release\n"
     "  --input FILE           the delta package\n"
     "  --output DIR           the directory to create; it must not exist\n"
     "  --expected-sha256 HEX  refuse the package unless its SHA-256 is HEX (from the\n"
     "                         signed manifest)\n"},
};

// Its first lines repeat print_usage, and the tests demand that they match, so change both
// together with the table above.
void print_help(std::ostream& out) {
    out << "Usage:\n"
           "  KestrovanDelta generate --base DIR --target DIR --output FILE [--level N] "
           "[--min-savings BYTES]\n"
           "  KestrovanDelta inspect --input FILE --json\n"
           "  KestrovanDelta apply --base DIR --input FILE --output DIR [--expected-sha256 HEX]\n"
           "  KestrovanDelta COMMAND --help\n"
           "  KestrovanDelta --version\n"
           "\n"
           "  generate  build a delta package from one release tree to the next\n"
           "  inspect   validate a delta package and print its report\n"
           "  apply     rebuild the next release from an installed one and a package\n"
           "\n"
           "Each command prints a one-line JSON report on standard output. Exit codes:\n"
           "0 success; 1 failure, with one line \"KestrovanDelta: message\" on standard\n"
           "error; 2 no or unknown command.\n";
}

// Returns 0 to 15, or -1 for any other character; 'b' gives 1 + 10 = 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Takes one argument per turn for a flag and two for an option with a value. Names are not checked
// against a command here; reject_unknown_options does that.
CommandOptions parse_options(const std::vector<std::string>& args, std::size_t first) {
    CommandOptions options;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& argument = args[i];
        if (argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
            fail("Unexpected argument: " + argument);
        }
        if (argument == "--json" || argument == "--help") {
            // emplace keeps an existing entry, so a repeated flag is harmless, unlike a repeated
            // option with a value.
            options.emplace(argument, "1");
            continue;
        }
        // Whatever follows is the value, even if it looks like an option: "--output --base b"
        // stores "--base" and then fails on the stray "b".
        if (i + 1 >= args.size()) {
            fail("Missing value for " + argument);
        }
        if (!options.emplace(argument, args[i + 1]).second) {
            fail("Duplicate option: " + argument);
        }
        ++i;
    }
    return options;
}

void reject_unknown_options(const CommandOptions& options, const std::set<std::string>& allowed) {
    for (const auto& [name, value] : options) {
        if (allowed.count(name) == 0) {
            fail("Unknown option: " + name);
        }
    }
}

std::string require_option(const CommandOptions& options, const std::string& name) {
    const auto found = options.find(name);
    if (found == options.end() || found->second.empty()) {
        fail("Missing required option " + name);
    }
    return found->second;
}

void print_usage(std::ostream& err) {
    err << "Usage:\n"
           "  KestrovanDelta generate --base DIR --target DIR --output FILE [--level N] "
           "[--min-savings BYTES]\n"
           "  KestrovanDelta inspect --input FILE --json\n"
           "  KestrovanDelta apply --base DIR --input FILE --output DIR [--expected-sha256 HEX]\n";
    err.flush();
}

bool parse_sha256_hex(const std::string& text, std::array<std::uint8_t, 32>& digest) {
    if (text.size() != 64) {
        return false;
    }
    // Filled separately so that the caller's digest stays untouched when a later character turns
    // out to be invalid.
    std::array<std::uint8_t, 32> parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "a9" gives 10 * 16 + 9 = 169.
        parsed[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    digest = parsed;
    return true;
}

int run_delta_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      std::ostream* progress) {
    // args[0] is the program name, so fewer than two entries means no command.
    if (args.size() < 2) {
        print_usage(err);
        return kExitUsage;
    }
    const std::string& command = args[1];
    if (command == "--help" || command == "-h") {
        print_help(out);
        out.flush();
        return kExitSuccess;
    }
    if (command == "--version") {
        out << "KestrovanDelta " << KESTROVAN_VERSION << '\n';
        out.flush();
        return kExitSuccess;
    }
    // Looked up before the options are parsed, so a wrong command is reported as such even when
    // its options are malformed too. The match is exact, including case.
    const auto help = std::find_if(std::begin(kCommandHelp), std::end(kCommandHelp),
                                   [&](const CommandHelp& c) { return command == c.name; });
    if (help == std::end(kCommandHelp)) {
        err << "KestrovanDelta: Unknown command: " << escape_control_bytes(command) << '\n';
        print_usage(err);
        return kExitUsage;
    }
    try {
        const CommandOptions options = parse_options(args, 2);
        // The options must parse, but need not be known or complete, for the help text to be
        // printed.
        if (options.contains("--help")) {
            out << help->text;
            out.flush();
            return kExitSuccess;
        }
        // Taken before the option checks of the command, so the reported time includes them.
        const auto start = std::chrono::steady_clock::now();
        if (command == "generate") {
            return run_generate(options, start, out, progress);
        }
        if (command == "inspect") {
            return run_inspect(options, out);
        }
        return run_apply(options, start, out, progress);  // the one command left
    } catch (const std::exception& e) {
        // Messages can quote arguments and file names; escaping keeps a line break in one of them
        // from splitting the line.
        err << "KestrovanDelta: " << escape_control_bytes(e.what()) << '\n';
        err.flush();
        return kExitFailure;
    }
}

}  // namespace kestrovan::delta
