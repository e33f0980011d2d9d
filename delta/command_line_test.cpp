// The real KestrovanDelta program: exit code, standard output and standard
// error, byte for byte, run in a scratch directory.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "delta/package.h"
#include "delta/report.h"
#include "delta/test_support/run_program.h"
#include "delta/test_support/scratch.h"

namespace kestrovan::delta {
namespace {

using testing::FileMap;
using testing::ProgramResult;
using testing::ScratchDir;

// Written out here instead of shared with the program, so that an accidental change of the usage
// text fails. The general help has to begin with the same text.
const std::string kUsage =
    "Usage:\n"
    "  KestrovanDelta generate --base DIR --target DIR --output FILE [--level N] "
    "[--min-savings BYTES]\n"
    "  KestrovanDelta inspect --input FILE --json\n"
    "  KestrovanDelta apply --base DIR --input FILE --output DIR [--expected-sha256 HEX]\n";

// `args` leaves out the program name. Relative paths in it resolve in the scratch directory, which
// is why tests can pass plain "base" after writing scratch / "base".
ProgramResult run(const std::vector<std::string>& args, const ScratchDir& scratch) {
    return testing::run_program(KESTROVAN_DELTA_PROGRAM, args, scratch.path());
}

// The one line a failing command may print; comparing it whole also rules out extra output around
// it.
std::string failure(const std::string& message) {
    return "KestrovanDelta: " + message + "\n";
}

// `err` is the complete error stream. There is no field for the standard output because run_cases
// requires it to be empty.
struct CliCase {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
};

// For refusals only. The cases share one scratch directory, which works as long as each one stops
// at its options and creates nothing a later one could trip over.
void run_cases(const std::vector<CliCase>& cases) {
    ScratchDir scratch;
    for (const CliCase& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args) {
            // The brackets make empty arguments and blanks visible, as in "[generate]
            // [--min-savings] [12 ]".
            trace += "[" + arg + "] ";
        }
        SCOPED_TRACE(trace);
        const ProgramResult result = run(c.args, scratch);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(DeltaCommandLineTest, CommandsAndOptionSyntax) {
    // Exit code 2 goes with the usage text, 1 with a single message. "--zeta" before "--alpha"
    // names --alpha because the option map is sorted. In the last case "--base" is swallowed as
    // the value of --output, which leaves "b" as the stray argument.
    run_cases({
        {{}, 2, kUsage},
        // An unknown command is named before its options are looked at.
        {{"help"}, 2, failure("Unknown command: help") + kUsage},
        {{"Generate", "--output", "x"}, 2, failure("Unknown command: Generate") + kUsage},
        {{"help", "--x"}, 2, failure("Unknown command: help") + kUsage},
        {{"--json"}, 2, failure("Unknown command: --json") + kUsage},
        {{"generate"}, 1, failure("Missing required option --output")},
        {{"generate", "stray"}, 1, failure("Unexpected argument: stray")},
        {{"generate", "-"}, 1, failure("Unexpected argument: -")},
        {{"generate", "-x", "1"}, 1, failure("Unexpected argument: -x")},
        {{"generate", "--json"}, 1, failure("Unknown option: --json")},
        {{"generate", "--zeta", "1", "--alpha", "2"}, 1, failure("Unknown option: --alpha")},
        {{"generate", "--output", "a", "--output", "b"}, 1, failure("Duplicate option: --output")},
        {{"generate", "--output", "--base", "b"}, 1, failure("Unexpected argument: b")},
    });
}

// --help and --version answer on the standard output with exit 0, before
// any option is required; a command's --help is its own usage.
TEST(DeltaCommandLineTest, HelpAndVersion) {
    ScratchDir scratch;
    struct Case {
        std::vector<std::string> args;
        // Compared without its line break.
        std::string first_line;
    };
    // The last two cases mix --help with other options, before and after it, and leave required
    // ones out: help must win over the missing ones.
    const std::vector<Case> cases = {
        {{"--help"}, "Usage:"},
        {{"-h"}, "Usage:"},
        {{"--version"}, "KestrovanDelta " KESTROVAN_VERSION},
        {{"generate", "--help"},
         "Usage: KestrovanDelta generate --base DIR --target DIR --output FILE [--level N] "
         "[--min-savings BYTES]"},
        {{"inspect", "--input", "p", "--help"},
         "Usage: KestrovanDelta inspect --input FILE [--json]"},
        {{"apply", "--help", "--output", "o"},
         "Usage: KestrovanDelta apply --base DIR --input FILE --output DIR [--expected-sha256 "
         "HEX]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ProgramResult result = run(c.args, scratch);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        // Only the first line is compared, which is enough to tell the general help from that of
        // each command.
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), c.first_line);
        EXPECT_EQ(result.out.back(), '\n');
    }
    // The whole usage text leads the general help.
    EXPECT_EQ(run({"--help"}, scratch).out.substr(0, kUsage.size()), kUsage);
    // A value that reads "--help" stays a value.
    const ProgramResult value = run({"generate", "--output", "--help"}, scratch);
    // "--help" was taken as the output path, so the run moves on to the next path it needs and
    // fails there.
    EXPECT_EQ(value.exit_code, 1);
    EXPECT_EQ(value.err, failure("Missing required option --target"));
    // A valid output name alone must not create anything while other required options are missing.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(DeltaCommandLineTest, NumericOptions) {
    // A number that is accepted shows itself by the next failure, the missing --output. The limits
    // are tested from both sides where it matters: 18446744073709551615 passes and
    // 18446744073709551616 does not, while 2147483648 and -2147483649 lie one step outside the
    // 32-bit range. The last two cases fix the order in which missing paths are named.
    run_cases({
        {{"generate", "--level", "7x"}, 1, failure("Invalid integer for --level")},
        {{"generate", "--level", "x"}, 1, failure("invalid stoi argument")},
        {{"generate", "--level", ""}, 1, failure("invalid stoi argument")},
        {{"generate", "--level", "2147483648"}, 1, failure("stoi argument out of range")},
        {{"generate", "--level", "-2147483649"}, 1, failure("stoi argument out of range")},
        // Accepted levels: the range check belongs to generation, after the paths.
        {{"generate", "--level", "-5"}, 1, failure("Missing required option --output")},
        {{"generate", "--level", " +7"}, 1, failure("Missing required option --output")},
        {{"generate", "--min-savings", "-1"},
         1,
         failure("Invalid unsigned integer for --min-savings")},
        {{"generate", "--min-savings", "12 "},
         1,
         failure("Invalid unsigned integer for --min-savings")},
        {{"generate", "--min-savings", "x"}, 1, failure("invalid stoull argument")},
        {{"generate", "--min-savings", "18446744073709551616"},
         1,
         failure("stoull argument out of range")},
        {{"generate", "--min-savings", "0"}, 1, failure("Missing required option --output")},
        {{"generate", "--min-savings", "18446744073709551615"},
         1,
         failure("Missing required option --output")},
        {{"generate", "--output", "o"}, 1, failure("Missing required option --target")},
        {{"generate", "--output", "o", "--target", "t"},
         1,
         failure("Missing required option --base")},
    });
}

TEST(DeltaCommandLineTest, InspectAndApplyOptions) {
    // The digests of 63 and 65 characters miss the length by one, and the one ending in "g" has
    // the right length but a bad digit. The mixed-case one is 22 + 42 = 64 characters and passes,
    // so the complaint moves on to --output. A doubled --json is no duplicate error.
    run_cases({
        {{"inspect"}, 1, failure("Missing required option --input")},
        {{"inspect", "--input", ""}, 1, failure("Missing required option --input")},
        {{"inspect", "--input", "p", "--level", "3"}, 1, failure("Unknown option: --level")},
        {{"inspect", "--json", "--json"}, 1, failure("Missing required option --input")},
        {{"apply", "--expected-sha256", std::string(63, 'a')},
         1,
         failure("--expected-sha256 must be 64 hexadecimal characters")},
        {{"apply", "--expected-sha256", std::string(65, 'a')},
         1,
         failure("--expected-sha256 must be 64 hexadecimal characters")},
        {{"apply", "--expected-sha256", std::string(63, 'a') + "g"},
         1,
         failure("--expected-sha256 must be 64 hexadecimal characters")},
        {{"apply", "--expected-sha256", "0123456789ABCDEFabcdef" + std::string(42, 'F')},
         1,
         failure("Missing required option --output")},
        {{"apply", "--output", "o", "--input", "p"}, 1, failure("Missing required option --base")},
        {{"apply", "--json"}, 1, failure("Unknown option: --json")},
    });
}

// Splits a generate or apply report into the inspect report and the elapsed time.
std::string without_elapsed(const std::string& report) {
    // The time differs from run to run, so it is checked for form and cut out, which leaves text
    // that can be compared with an inspect report.
    const std::string marker = ",\"elapsed_ms\":";
    // Searched from the end because the time is the last field of the report.
    const std::size_t at = report.rfind(marker);
    // Problems come back as text instead of a test failure here: the caller's comparison then
    // fails and shows the reason.
    if (at == std::string::npos || report.size() < 2 || report.substr(report.size() - 2) != "}\n") {
        return "(no elapsed time in " + report + ")";
    }
    // The length is what remains without the closing "}\n", the part before the marker and the
    // marker itself. For {"a":1,"elapsed_ms":2.5} and its line break that is 25 - 2 - 6 - 14 = 3,
    // the characters "2.5".
    const std::string number =
        report.substr(at + marker.size(), report.size() - 2 - at - marker.size());
    // Tests the characters only, so exponent notation passes; the value itself is not judged.
    if (number.empty() || number.find_first_not_of("0123456789.e+-") != std::string::npos) {
        return "(bad elapsed time " + number + ")";
    }
    // Puts back the closing brace and line break that were cut off with the number.
    return report.substr(0, at) + "}\n";
}

TEST(DeltaCommandLineTest, GenerateInspectApplyThroughTheProgram) {
    ScratchDir scratch;
    // Together with the edits below, the trees hold one file for each kind of operation: app.bin
    // changes, old.txt goes, docs/new.txt appears and "same" stays.
    const FileMap base = {{"app.bin", testing::noise(3000, 5)}, {"old.txt", "old"}, {"same", "s"}};
    FileMap target = base;
    target.erase("old.txt");
    // Four bytes out of 3000 change, so a payload made against the base file is expected to win
    // over compressing the file alone.
    target["app.bin"].replace(100, 4, "EDIT");
    target["docs/new.txt"] = "new file";
    testing::write_tree(scratch / "base", base);
    testing::write_tree(scratch / "target", target);

    // A non-ASCII output name exercises the argument conversion on every platform.
    const std::string package_name = "r\xC3\xA9sum\xC3\xA9.kdelta";
    const ProgramResult generated = run({"generate", "--base", "base", "--target", "target",
                                         "--output", package_name, "--level", "3"},
                                        scratch);
    // Fatal, because the rest of the test works on this package.
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
    EXPECT_EQ(generated.err, "");

    const ProgramResult inspected = run({"inspect", "--input", package_name}, scratch);
    ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
    EXPECT_EQ(inspected.err, "");
    // generate must report exactly what inspect later reads back from the file, apart from the
    // time.
    EXPECT_EQ(without_elapsed(generated.out), inspected.out);
    // The closing "}}" and line break pin the operations as the last field, so inspect shows no
    // elapsed time.
    EXPECT_NE(inspected.out.find("\"operations\":{\"add\":1,\"delete\":1,\"replace-delta\":1,"
                                 "\"unchanged\":1}}\n"),
              std::string::npos)
        << inspected.out;
    // The first line break is also the last character: the report is a single line.
    EXPECT_EQ(inspected.out.find('\n'), inspected.out.size() - 1);

    // --json given twice, on both sides of --input, must change nothing.
    const ProgramResult twice =
        run({"inspect", "--json", "--input", package_name, "--json"}, scratch);
    EXPECT_EQ(twice.exit_code, 0);
    EXPECT_EQ(twice.out, inspected.out);

    // The digest as printed, in upper case, is accepted by apply.
    const std::string key = "\"package_sha256\":\"";
    const std::size_t at = inspected.out.find(key);
    // Without this stop a missing key would make the offset below meaningless.
    ASSERT_NE(at, std::string::npos);
    std::string digest = inspected.out.substr(at + key.size(), 64);
    for (char& c : digest) {
        // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const ProgramResult applied = run({"apply", "--base", "base", "--input", package_name,
                                       "--output", "out", "--expected-sha256", digest},
                                      scratch);
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_EQ(applied.err, "");
    EXPECT_EQ(without_elapsed(applied.out), inspected.out);
    EXPECT_EQ(testing::read_tree(scratch / "out"), target);

    // Failures: one line on the error stream, nothing on the output.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::string wrong = digest;
    // Changes one digit to another valid one, so the digest still parses and the refusal has to
    // come from the comparison with the package.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // These rely on the steps above: the package and "out" already exist. Level 23 gets past
    // parse_level and is refused by generation. The last case offers the target tree as the
    // installed release, where app.bin already carries the edit.
    const std::vector<Case> failures = {
        {{"generate", "--base", "base", "--target", "target", "--output", package_name},
         "Delta output file already exists"},
        {{"generate", "--base", "base", "--target", "target", "--output", "p2", "--level", "23"},
         "Zstandard compression level is outside the supported range"},
        {{"apply", "--base", "base", "--input", package_name, "--output", "out"},
         "Delta output directory already exists"},
        {{"apply", "--base", "base", "--input", package_name, "--output", "out2",
          "--expected-sha256", wrong},
         "Delta package does not match signed manifest SHA-256"},
        {{"apply", "--base", "target", "--input", package_name, "--output", "out3"},
         "Installed base tree does not match delta package: app.bin"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.message);
        const ProgramResult result = run(c.args, scratch);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, failure(c.message));
    }
    // The refused runs must not leave an output behind, not even an empty directory. "out" is not
    // checked because the successful apply made it.
    EXPECT_FALSE(std::filesystem::exists(scratch / "p2"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "out2"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "out3"));
}

// A package whose every byte is known: one unchanged file 'a' holding "abc".
TEST(DeltaCommandLineTest, InspectReportOfAKnownPackageIsExact) {
    ScratchDir scratch;
    // Both trees are identical, so the package has a single unchanged record and both tree digests
    // are the same.
    testing::write_tree(scratch / "base", {{"a", "abc"}});
    testing::write_tree(scratch / "target", {{"a", "abc"}});
    ASSERT_EQ(run({"generate", "--base", "base", "--target", "target", "--output", "p"}, scratch)
                  .exit_code,
              0);
    const std::string bytes = testing::read_file(scratch / "p");
    // Pins the size of the format: a change in the layout shows up here before the report is
    // compared.
    ASSERT_EQ(bytes.size(), 257u);
    // A literal, not computed by the test, so a change in how trees are hashed cannot go
    // unnoticed.
    const std::string tree = "16f1b61202d3b6f74d91c6e3259bf0bcc745b87b2ba7057290bcb337d39a98d2";
    const ProgramResult inspected = run({"inspect", "--input", "p", "--json"}, scratch);
    EXPECT_EQ(inspected.exit_code, 0);
    EXPECT_EQ(inspected.err, "");
    // The package digest is computed from the bytes just read, while the other fields are spelled
    // out. Both tree sizes are 3, the length of "abc", and operations that do not occur are left
    // out instead of being shown as 0.
    EXPECT_EQ(inspected.out,
              "{\"format\":\"per-file-zstd-v1\",\"package_size\":257,\"package_sha256\":\"" +
                  to_hex_lower(sha256_bytes(bytes.data(), bytes.size())) +
                  "\",\"base_tree_sha256\":\"" + tree + "\",\"target_tree_sha256\":\"" + tree +
                  "\",\"base_tree_bytes\":3,\"target_tree_bytes\":3,\"operation_count\":1,"
                  "\"operations\":{\"unchanged\":1}}\n");
}

// A name carrying ESC, CR and LF reaches the error stream escaped: one line,
// no terminal control.
TEST(DeltaCommandLineTest, ControlBytesInNamesAreEscapedInMessages) {
    ScratchDir scratch;
    testing::write_tree(scratch / "target", {{"ok", "x"}});
    // The directory has to exist before the file below can be created in it.
    std::filesystem::create_directories(scratch / "base");
    {
        // The inner block closes the file before the program runs. The escape \x1b ends at '['
        // because that is not a hexadecimal digit.
        std::ofstream planted(scratch.path() / "base" / "x\x1b[31m\r\ny", std::ios::binary);
        if (!planted) {
            GTEST_SKIP() << "this file system takes no control bytes in names";
        }
    }
    const ProgramResult result =
        run({"generate", "--base", "base", "--target", "target", "--output", "p"}, scratch);
    EXPECT_EQ(result.exit_code, 1);
    // Each control byte becomes four printable characters, \x1b, \x0d and \x0a, while "[31m" and
    // "y" stay as they are. Without that the name would break the message into two lines.
    EXPECT_EQ(result.err, failure("Unsafe release path 'x\\x1b[31m\\x0d\\x0ay': path contains a "
                                  "character outside the v1 Windows-safe subset"));
}

// A few damaged packages through the program; the in-process sweep covers
// every offset.
TEST(DeltaCommandLineTest, DamagedPackagesAreRefused) {
    ScratchDir scratch;
    testing::write_tree(scratch / "base", {{"f", "base content"}});
    // One changed and one added file, so the package holds payloads as well as records.
    testing::write_tree(scratch / "target", {{"f", "target content"}, {"g", "added"}});
    ASSERT_EQ(run({"generate", "--base", "base", "--target", "target", "--output", "good"}, scratch)
                  .exit_code,
              0);
    const std::string good = testing::read_file(scratch / "good");
    // Belongs to the payload of "g", as the expected message shows, so damage here can be found
    // only by checking payloads, not from the header.
    const std::size_t last_payload_byte = good.size() - 1;
    struct Case {
        std::size_t offset;
        std::string message;
    };
    // Each offset trips a different check. Bytes 127 and 128 are neighbours, yet the first is
    // refused as part of the header and the second as an operation.
    const std::vector<Case> cases = {
        {0, "Delta package magic is invalid"},
        {30, "Delta package canonical tree metadata mismatch"},
        {127, "Delta package header exceeds limits or is inconsistent"},
        {128, "Delta package contains an unknown operation"},
        {last_payload_byte, "Delta payload SHA-256 mismatch: g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Starts again from the intact package, so that damage does not pile up from case to case.
        std::string bytes = good;
        // Flipping one bit with XOR changes the byte whatever its value was; writing a fixed value
        // might happen to match it.
        bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x04);
        testing::write_file(scratch / "bad", bytes);
        const ProgramResult inspected = run({"inspect", "--input", "bad"}, scratch);
        EXPECT_EQ(inspected.exit_code, 1);
        EXPECT_EQ(inspected.out, "");
        EXPECT_EQ(inspected.err, failure(c.message));
        // apply has to refuse with the very message inspect gives, before it creates the output
        // directory. Were "out" left behind, the next case would fail for the wrong reason.
        const ProgramResult applied =
            run({"apply", "--base", "base", "--input", "bad", "--output", "out"}, scratch);
        EXPECT_EQ(applied.exit_code, 1);
        EXPECT_EQ(applied.out, "");
        EXPECT_EQ(applied.err, failure(c.message));
        EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
    }
}

// Every entry below `root` but the program's captured streams.
std::set<std::filesystem::path> entries_below(const std::filesystem::path& root) {
    // A set makes the comparison independent of the order in which the directory is walked. Only
    // paths are collected, so a changed file content would not show.
    std::set<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.path().filename().string().starts_with(".program-")) {
            entries.insert(entry.path());
        }
    }
    return entries;
}

// Where names are Windows names, a path option that names a device, a stream,
// a name Windows would cut short or no local place at all is refused before
// anything is opened or created, naming the option and the element; names
// that only look like those are ordinary names.
TEST(DeltaCommandLineTest, WindowsNamesInPathOptions) {
    // The separator tells at run time whether names follow Windows rules.
    if (std::filesystem::path::preferred_separator != '\\') {
        GTEST_SKIP() << "POSIX names are bytes: CON, a trailing dot and a colon are ordinary "
                        "there, and the rule applies only where names are Windows names";
    }
    ScratchDir scratch;
    testing::write_tree(scratch / "base", {{"f", "base"}});
    testing::write_tree(scratch / "target", {{"f", "target"}});
    // The package "p" gives the apply and inspect cases a real input, so a bad value is the only
    // thing wrong with each command line.
    ASSERT_EQ(run({"generate", "--base", "base", "--target", "target", "--output", "p"}, scratch)
                  .exit_code,
              0);
    const std::string device = "is a reserved Windows device name";
    const std::string trailing = "ends in a dot or a space, which Windows drops from a name";
    const std::string colon = "holds a colon, which Windows reads as a stream or drive";
    const std::string not_local = "a device or network location, not a local file or directory";
    // Every value is tried as the output of generate; those marked `each` as
    // every other path option too, which takes the same rule in the same place.
    const struct {
        // Put on the command line as it stands.
        std::string value;
        std::string element;  // empty when the whole value is refused
        // The end of the expected message, after the quoted name.
        std::string reason;
        // The default lets most rows leave it out; they are tried only as the output of generate.
        bool each = false;
    } bad[] = {
        {"CON", "CON", device, true},
        {"out\\nul", "nul", device},
        {"Aux.txt", "Aux.txt", device},
        {"PRN .log", "PRN .log", device},
        {"COM1\\x", "COM1", device},
        {"lpt9", "lpt9", device},
        {"COM\xC2\xB9", "COM\xC2\xB9", device, true},
        {"LPT\xC2\xB2.txt", "LPT\xC2\xB2.txt", device},
        {"CONIN$", "CONIN$", device},
        {"conout$", "conout$", device},
        {"o.", "o.", trailing, true},
        {"o ", "o ", trailing},
        {"d.\\o", "d.", trailing},
        {"p:s", "p:s", colon},
        {"p::$DATA", "p::$DATA", colon, true},
        {"\\\\.\\PhysicalDrive0", "", not_local, true},
        {"\\\\?\\GLOBALROOT\\Device\\Null", "", not_local},
        {"\\\\server\\share\\p", "", not_local},
        {"\\\\?\\UNC\\server\\share\\p", "", not_local},
    };
    // Complete command lines that differ from a working one only in the replaced value. Index 0 is
    // the command, and options and values alternate after it, so values sit at 2, 4 and 6.
    const std::vector<std::string> generate = {"generate", "--base",   "base", "--target",
                                               "target",   "--output", "new"};
    const std::vector<std::string> apply = {"apply", "--base",   "base", "--input",
                                            "p",     "--output", "new"};
    const std::vector<std::string> inspect = {"inspect", "--input", "p"};
    // The command and the index of the value to replace.
    const struct {
        // Refers to the vectors above without copying, so a run has to change its own copy.
        const std::vector<std::string>& args;
        // The option name sits one place before this index.
        std::size_t at;
    } options[] = {{generate, 6}, {generate, 4}, {generate, 2}, {apply, 6},
                   {apply, 4},    {apply, 2},    {inspect, 2}};
    // Taken after the trees and the package are written, so that anything added later comes from a
    // refused run.
    const std::set<std::filesystem::path> before = entries_below(scratch.path());
    for (const auto& option : options) {
        for (const auto& b : bad) {
            // The first entry, the output of generate, takes all values; the others take only the
            // marked ones. This keeps the number of program starts down. The loop variables are
            // references, so comparing addresses identifies the entry.
            if (!b.each && &option != &options[0]) {
                continue;
            }
            std::vector<std::string> args = option.args;
            args[option.at] = b.value;
            const std::string& name = args[option.at - 1];
            SCOPED_TRACE(args[0] + " " + name + " " + b.value);
            const ProgramResult result = run(args, scratch);
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.out, "");
            // There are two forms of message. For "out\\nul" as output it is "Unsafe --output path
            // element 'nul': " and the reason; for a device or network path no single element is
            // at fault and the whole value is quoted.
            EXPECT_EQ(
                result.err,
                failure(b.element.empty()
                            ? "Unsafe " + name + " path '" + b.value + "': " + b.reason
                            : "Unsafe " + name + " path element '" + b.element + "': " + b.reason));
        }
    }
    // Covers all refused runs at once: no file or directory may have appeared.
    EXPECT_EQ(entries_below(scratch.path()), before);

    // Each begins with a reserved name but goes on, so a check by prefix alone would refuse them
    // wrongly.
    for (const std::string name : {"CONSOLE", "LPT10", "AUXILIARY", "nul_file"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = generate;
        // Here the name has an extension; as the output directory of apply below it stands alone,
        // so both forms are tried.
        args[6] = name + ".kdelta";
        EXPECT_EQ(run(args, scratch).exit_code, 0);
        EXPECT_EQ(run({"inspect", "--input", name + ".kdelta"}, scratch).exit_code, 0);
        args = apply;
        args[6] = name;
        EXPECT_EQ(run(args, scratch).exit_code, 0);
        // Shows that the directory was really created under that name and filled.
        EXPECT_EQ(testing::read_file(scratch / (name + "/f")), "target");
    }
}

// Trees, a package and an output whose paths are over 300 characters, given
// relative to a short working directory: the tool opens every one beyond
// MAX_PATH. The test writes and reads them in the extended-length form, which
// the standard library needs on Windows.
TEST(DeltaCommandLineTest, PathsBeyondMaxPath) {
    ScratchDir scratch;
    std::string deep;
    // Six directories of 50 letters and a separator, 'a' to 'f': 6 * 51 = 306 characters before
    // any file name.
    for (char c = 'a'; c < 'g'; ++c) {
        deep += std::string(50, c) + "/";
    }
    // The extended-length prefix below is valid only in front of an absolute path.
    std::filesystem::path root = std::filesystem::absolute(scratch.path());
    if (std::filesystem::path::preferred_separator == '\\') {
        // Windows takes a path with this prefix literally and does not turn slashes into
        // backslashes, which is why the part added below goes through make_preferred.
        root = std::filesystem::path(L"\\\\?\\" + root.wstring());
    }
    // The scratch directory in the same form as `root`, so that walking up from the deepest
    // directory meets an equal path.
    const std::filesystem::path top = root;
    root /= std::filesystem::path(deep).make_preferred();
    // The standard library's removal of the scratch directory cannot reach
    // beyond MAX_PATH on Windows: the chain's directories are first moved up
    // to short names, deepest first.
    struct Flatten {
        // `chain` begins at the deepest directory: `root` ends in a separator, and its
        // parent_path() removes only that.
        std::filesystem::path top, chain;
        // Doing this in a destructor covers a failed ASSERT, which returns early. The object is
        // declared after `scratch` and is therefore destroyed first, while the directory still
        // exists.
        ~Flatten() {
            int moved = 0;
            // Stops at the scratch directory. The second condition ends the loop at the root of
            // the file system should `top` not be met, since parent_path() of a root is the root
            // itself.
            for (; chain != top && chain.has_relative_path(); chain = chain.parent_path()) {
                std::error_code ignored;
                // The directory of 'f' becomes "1" with the trees still in it, then the emptied
                // 'e' becomes "2", and so on up to 'a'. The error_code form is used because an
                // exception must not leave a destructor.
                std::filesystem::rename(chain, top / std::to_string(++moved), ignored);
            }
        }
    } flatten{top, root.parent_path()};
    // One changed, one unchanged and, in the target, one added file, so apply has to open long
    // paths for reading and for writing.
    testing::write_tree(root / "base", {{"f", "base"}, {"same", "s"}});
    testing::write_tree(root / "target", {{"f", "target"}, {"same", "s"}, {"g", "new"}});

    const std::string package = deep + "p.kdelta";
    // Makes sure the test tests something: with a shorter path the runs below would pass without
    // touching the limit.
    ASSERT_GT(std::filesystem::absolute(scratch.path() / package).native().size(), 300u);
    // The program gets the plain relative form without the prefix, so reaching the long paths is
    // left to it.
    const ProgramResult generated =
        run({"generate", "--base", deep + "base", "--target", deep + "target", "--output", package},
            scratch);
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
    const ProgramResult inspected = run({"inspect", "--input", package}, scratch);
    EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
    const ProgramResult applied = run(
        {"apply", "--base", deep + "base", "--input", package, "--output", deep + "out"}, scratch);
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    // Each of the three files arrives by a different route: replaced, added and carried over from
    // the base.
    EXPECT_EQ(testing::read_file(root / "out" / "f"), "target");
    EXPECT_EQ(testing::read_file(root / "out" / "g"), "new");
    EXPECT_EQ(testing::read_file(root / "out" / "same"), "s");
}

}  // namespace
}  // namespace kestrovan::delta
