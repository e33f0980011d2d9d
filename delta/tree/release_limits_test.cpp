/*
 * Checks the verdicts and exact message texts of the release path rule, the command line path rule
 * and the control byte escaping. Most cases sit in tables that pair an input with its expected
 * result; a loop feeds each row to the function under test, and the EXPECT macros let it go on
 * after a failing row. The device name test is reached through the two path rules. The tests share
 * no mutable state and open no files.
 */
#include "delta/tree/release_limits.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrovan::delta {
namespace {

constexpr const char* kValid = "";
// These five texts repeat constants that release_limits.cpp keeps in an unnamed namespace, out of
// a test's reach, so a wording changed there has to be changed here as well.
constexpr const char* kLength = "path length is outside configured limits";
constexpr const char* kNotNormalized = "path is not a normalized relative path";
constexpr const char* kTraversal = "path contains a traversal or empty segment";
constexpr const char* kAmbiguous = "path contains a Windows-ambiguous segment";
constexpr const char* kCharacter = "path contains a character outside the v1 Windows-safe subset";

struct PathCase {
    // A std::string, so that a row can carry a NUL: as a C string, "a\0b" would end after "a" and
    // become a valid path.
    std::string path;
    const char* reason;  // kValid when the path passes
};

// The order of the checks decides which reason a row expects. Slashes are tested on the whole path
// before it is cut, so "a//b" is not normalized rather than an empty segment. Device names come
// before the byte test: COM with C2 B9 is ambiguous although 0xC2 is no safe byte, while C2 B4 is
// no device digit and falls through to the byte test.
TEST(ReleasePathTest, RuleTable) {
    const PathCase cases[] = {
        {"", kLength},
        {"/", kNotNormalized},
        {"/a", kNotNormalized},
        {"a/", kNotNormalized},
        {"a//b", kNotNormalized},
        {".", kTraversal},
        {"..", kTraversal},
        {"a/./b", kTraversal},
        {"a/../b", kTraversal},
        {"...", kAmbiguous},
        {"a.", kAmbiguous},
        {"a ", kAmbiguous},
        {"dir /file", kAmbiguous},
        {"con", kAmbiguous},
        {"CON.txt", kAmbiguous},
        {"Nul.txt", kAmbiguous},
        {"aux.tar.gz", kAmbiguous},
        {"lpt9.log", kAmbiguous},
        {"x/Com3/y", kAmbiguous},
        {"prn.tar.gz", kAmbiguous},
        // Windows drops blanks at the end of the name before the extension.
        {"NUL .txt", kAmbiguous},
        {"con  .log", kAmbiguous},
        {"x/Lpt1 .a.b", kAmbiguous},
        {"aux ", kAmbiguous},
        // Windows also takes the superscript digits one to three, and the
        // console's own names.
        {"COM\xc2\xb9", kAmbiguous},
        {"lpt\xc2\xb3.txt", kAmbiguous},
        {"COM\xc2\xb4", kCharacter},
        {"conin$", kAmbiguous},
        {"CONOUT$.log", kAmbiguous},
        {"CONIN", kValid},
        {"NUL x.txt", kValid},
        {"COM0", kValid},
        {"COM10", kValid},
        {"CONSOLE", kValid},
        {"CON$", kValid},
        {".con", kValid},
        {"a\\b", kCharacter},
        {"C:x", kCharacter},
        {"a?b", kCharacter},
        {"a\"b", kCharacter},
        {"a<b>", kCharacter},
        {"a|b", kCharacter},
        {"~tmp", kCharacter},
        {"a\tb", kCharacter},
        {std::string("a\0b", 3), kCharacter},
        {"a\x7f", kCharacter},
        {"caf\xc3\xa9", kCharacter},
        {" lead", kValid},
        {"a b", kValid},
        {"a.b.c", kValid},
        {"x{1}", kValid},
        {"[x]", kValid},
        {"a^b", kValid},
        {"!#$%&'()+,-;=@`_", kValid},
        {"dir/sub/file.txt", kValid},
        // The first failing segment decides, and the segment tests run in
        // their fixed order.
        {"a*b/..", kCharacter},
        {"../a*b", kTraversal},
        {"a*.", kAmbiguous},
        {"con/a*b", kAmbiguous},
    };
    ReleaseLimits limits;
    for (const PathCase& c : cases) {
        // A fresh marker for each row: a passing path must leave it alone and a failing one must
        // replace it. Declared outside the loop, it could still hold the reason of an earlier row.
        std::string reason = "untouched";
        bool valid = validate_release_path(c.path, limits, &reason);
        if (std::string(c.reason).empty()) {
            EXPECT_TRUE(valid) << "'" << c.path << "': " << reason;
            EXPECT_EQ(reason, "untouched") << "'" << c.path << "'";
        } else {
            EXPECT_FALSE(valid) << "'" << c.path << "'";
            EXPECT_EQ(reason, c.reason) << "'" << c.path << "'";
        }
    }
}

// The limit itself is still allowed: 1024 bytes pass and 1025 fail. The single run of 'a' also
// shows that one segment may use up the whole length.
TEST(ReleasePathTest, LengthCountsBytesAgainstTheLimit) {
    ReleaseLimits limits;
    std::string reason;
    EXPECT_TRUE(validate_release_path(std::string(1024, 'a'), limits, &reason));
    EXPECT_FALSE(validate_release_path(std::string(1025, 'a'), limits, &reason));
    EXPECT_EQ(reason, kLength);

    // The limit is read from the record handed in.
    limits.max_path_bytes = 3;
    // Separators count towards the length: "a/b" is exactly 3 bytes, "a/bc" is 4.
    EXPECT_TRUE(validate_release_path("a/b", limits, nullptr));
    EXPECT_FALSE(validate_release_path("a/bc", limits, &reason));
    EXPECT_EQ(reason, kLength);
}

TEST(ReleasePathTest, ReadsOnlyTheGivenBytes) {
    // A view into a longer buffer: the bytes after it are not part of the path.
    const char buffer[] = "ok/name~";
    EXPECT_TRUE(validate_release_path(std::string_view(buffer, 7), ReleaseLimits{}, nullptr));
    // The eighth byte is '~' (0x7E), one above the last safe byte 0x7D, so the call above would
    // fail too if it read past its view. With a null reason the return value alone reports the
    // failure.
    EXPECT_FALSE(validate_release_path(std::string_view(buffer, 8), ReleaseLimits{}, nullptr));
}

// Paths from the command line where names are Windows names: each refused
// value is named with the option and the element at fault; look-alikes pass.
TEST(CommandPathRuleTest, WindowsNamesTable) {
    // Starts with the quote that closes the path, so a row adds only the text before it. These
    // rows quote the whole path because the location is refused before any element is cut out.
    const std::string device = "': a device or network location, not a local file or directory";
    // Within one element the checks run in the order ending, colon, character, device name, so
    // "nul." is reported for its dot. "C:rel" has no separator after the colon, so no drive is
    // skipped and the whole text is one element. A later ".." does not cancel an element:
    // "con.d\..\x" is refused at "con.d".
    const struct {
        std::string path;
        std::string message;  // empty when the path passes
    } cases[] = {
        {"out\\CON", "Unsafe --output path element 'CON': is a reserved Windows device name"},
        {"C:\\inst\\LPT1\\x",
         "Unsafe --output path element 'LPT1': is a reserved Windows device name"},
        {"nul", "Unsafe --output path element 'nul': is a reserved Windows device name"},
        {"Aux.tar.gz",
         "Unsafe --output path element 'Aux.tar.gz': is a reserved Windows device name"},
        {"d/prn .txt",
         "Unsafe --output path element 'prn .txt': is a reserved Windows device name"},
        {"COM9", "Unsafe --output path element 'COM9': is a reserved Windows device name"},
        {"com\xc2\xb2",
         "Unsafe --output path element 'com\xc2\xb2': is a reserved Windows device name"},
        {"CONIN$", "Unsafe --output path element 'CONIN$': is a reserved Windows device name"},
        {"conout$.txt",
         "Unsafe --output path element 'conout$.txt': is a reserved Windows device name"},
        {"o.",
         "Unsafe --output path element 'o.': ends in a dot or a space, which Windows drops from a "
         "name"},
        {"d\\nul.\\x",
         "Unsafe --output path element 'nul.': ends in a dot or a space, which Windows drops from "
         "a name"},
        {"o ",
         "Unsafe --output path element 'o ': ends in a dot or a space, which Windows drops from a "
         "name"},
        {"p:s",
         "Unsafe --output path element 'p:s': holds a colon, which Windows reads as a stream or "
         "drive"},
        {"C:\\p::$DATA",
         "Unsafe --output path element 'p::$DATA': holds a colon, which Windows reads as a stream "
         "or drive"},
        {"C:\\inst::$INDEX_ALLOCATION",
         "Unsafe --output path element 'inst::$INDEX_ALLOCATION': holds a colon, which Windows "
         "reads as a stream or drive"},
        // Relative to a drive's own current directory.
        {"C:rel",
         "Unsafe --output path element 'C:rel': holds a colon, which Windows reads as a stream or "
         "drive"},
        {"a*b",
         "Unsafe --output path element 'a*b': holds a character that Windows does not allow in a "
         "name"},
        {"a\x1b"
         "b",
         "Unsafe --output path element 'a\\x1bb': holds a character that Windows does not allow in "
         "a name"},
        {"\\\\.\\PhysicalDrive0", "Unsafe --output path '\\\\.\\PhysicalDrive0" + device},
        {"//./COM1", "Unsafe --output path '//./COM1" + device},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x",
         "Unsafe --output path '\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x" + device},
        {"\\\\?\\UNC\\server\\share\\x",
         "Unsafe --output path '\\\\?\\UNC\\server\\share\\x" + device},
        {"\\\\server\\share\\x", "Unsafe --output path '\\\\server\\share\\x" + device},
        {"\\??\\C:\\x", "Unsafe --output path '\\??\\C:\\x" + device},
        // Look-alikes, and the forms of a local path.
        {"CONSOLE", ""},
        {"LPT10", ""},
        {"AUXILIARY", ""},
        {"nul_file", ""},
        {"COM0", ""},
        {".con", ""},
        {"con.d\\..\\x", "Unsafe --output path element 'con.d': is a reserved Windows device name"},
        {"..\\out\\.\\pkg.kdelta", ""},
        {"C:\\dir\\caf\xc3\xa9 ~1\\x.y", ""},
        {"\\\\?\\C:\\dir\\x", ""},
        {"\\dir\\x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_command_path_fault("--output", c.path), c.message) << c.path;
    }
}

// Messages carry names as they were found; what could drive a terminal or
// break a line is shown as \xNN, what reads as text stays as it is.
TEST(EscapeControlBytesTest, EscapesEverythingButPrintableAsciiAndPrintableUtf8) {
    // A sequence that fails is not escaped as a unit: one byte is written as \xNN and the scan
    // resumes at the next. C2 9B decodes to 0x9B, a C1 control, so C2 is escaped first, then 9B as
    // a stray continuation byte. ED A0 80 decodes to 0xD800, and F4 90 80 80 to 0x110000, one
    // above the last code point.
    const struct {
        // Some literals are split after an escape because \x takes in every hex digit that
        // follows: unsplit, the 31 of "31m" would join the 9b before it.
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain a\\b [x]~", "plain a\\b [x]~"},
        {"a\x1b[31m\r\n\t\x7f", "a\\x1b[31m\\x0d\\x0a\\x09\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"csi\xc2\x9b"
         "31m",
         "csi\\xc2\\x9b31m"},                                              // C1 control U+009B
        {"\xc2\x80 \xc2\x9f \xc2\xa0", "\\xc2\\x80 \\xc2\\x9f \xc2\xa0"},  // C1 bounds, NBSP passes
        {"\x9b"
         "x",
         "\\x9bx"},  // stray continuation byte
        {"\xc3"
         "x",
         "\\xc3x"},                                               // cut sequence
        {"\xe2\x82", "\\xe2\\x82"},                               // cut at the end
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},  // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                      // surrogate
        {"\xf4\x90\x80\x80 \xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80\\x80\\x80"},
        {"\xff\xfe", "\\xff\\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escape_control_bytes(c.text), c.escaped);
        // Holds because the output consists of printable ASCII and complete UTF-8 characters: byte
        // 0x1B becomes the four characters \x1b, and a backslash passes as it is.
        EXPECT_EQ(escape_control_bytes(c.escaped), c.escaped) << "escaping twice changes more";
    }
}

}  // namespace
}  // namespace kestrovan::delta
