/*
 * Checks the journal's text form and its two-slot store. The format tests build slot text by hand,
 * with bodyWith for the body and slot for the checksum line, and compare it with what
 * serializeJournal writes and parseJournal accepts. The store tests put slots into a scratch
 * directory, through commitJournal or directly, and ask loadJournal which one it takes. Fault
 * injection then cuts or fails a commit at a chosen operation, after which the previous generation
 * must still load.
 */
#include "updater/engine/journal.h"

#include <gtest/gtest.h>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_test_support.h"
#include "updater/engine/fault_injection.h"
#include "updater/lists.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;

// The parser refuses a relative target, so the fixture's target has to be absolute by the rules of
// the platform that runs the test: a drive and root on Windows, a leading slash elsewhere.
fs::path absoluteTarget() {
    return testing::windowsPaths() ? fs::path(L"C:\\Program Files\\Kestrovan")
                                   : fs::path("/opt/kestrovan");
}

// Gives a digest of valid length; whether it is valid text depends on the character. 'a' to 'f'
// pass, while 'B' serves as the refused upper-case form.
std::string digestOf(char c) {
    return std::string(64, c);
}

// A journal that keeps every rule the parser checks, so a test can change one field and know what
// it is testing. With three entries, progress may go up to 3 and the intent index up to 2.
TransactionJournal sampleJournal() {
    TransactionJournal journal;
    journal.generation = 41;
    journal.phase = TransactionPhase::Apply;
    journal.target = absoluteTarget();
    journal.backupProgress = 3;
    journal.applyProgress = 1;
    journal.rollbackProgress = 0;
    journal.intentKind = IntentKind::Apply;
    journal.intentIndex = 2;
    // The deletion carries size 0 and the zero digest because the parser refuses any other
    // deletion. The second entry's original digest is 2^64 - 1, the largest value of its field, so
    // a signed or narrower number conversion would show up in the round trip.
    journal.entries = {
        {nativePath(L"old/plugin.dll"), EntryKind::ManagedDeletion, 0, kZeroSha256, true, 12, 99},
        {nativePath(L"bin/core.dll"), EntryKind::InstallFile, 70000, digestOf('a'), true, 5,
         18446744073709551615ull},
        {nativePath(L"Kestrovan.exe"), EntryKind::InstallFile, 0, digestOf('f'), false, 0, 0},
    };
    // Deepest first: bin/sub comes before its parent bin.
    journal.directories = {nativePath(L"bin/sub"), nativePath(L"bin")};
    return journal;
}

// Appends the checksum line to `body`.
std::string slot(const std::string& body) {
    // The checksum covers every byte before its own line, the last line feed included. The body
    // must therefore end in a line feed, or the checksum would run on from its last line.
    return body + "checksum " + std::to_string(fnv1a64(body)) + "\n";
}

// The decimal text of value + 2^64.
std::string plus2to64(std::uint64_t value) {
    // The sum needs 65 bits, hence the 128-bit type. For value 0 the text is 18446744073709551616,
    // which a parser that let 64-bit arithmetic wrap would read as 0 again.
    unsigned __int128 wide = (static_cast<unsigned __int128>(1) << 64) + value;
    std::string digits;
    while (wide != 0) {
        // The remainder yields the lowest digit first, so each digit goes in front of the earlier
        // ones.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(wide % 10)));
        wide /= 10;
    }
    return digits;
}

// Gives a path as it stands in a slot line: a.txt becomes 612e747874. Hex keeps spaces and line
// feeds in a path from being taken for field or line ends.
std::string hexPath(const std::wstring& path) {
    return hexEncode(toPortableUtf8(path));
}

// A version-2 body with the given entry lines (entries count derived) and the
// fields that the cases below vary.
std::string bodyWith(const std::vector<std::string>& entryLines, const std::string& phase = "2",
                     const std::string& intent = "0 0",
                     const std::vector<std::string>& directoryLines = {}) {
    // The space after "error" stays even though the text is empty, and the cases that put hex
    // digits there search for exactly that form. Zero progress and intent 0 0 are valid for any
    // number of entries, so these defaults never cause a refusal by themselves.
    std::string body = "KESTROVAN-UPDATE-TRANSACTION-2\ngeneration 5\nphase " + phase +
                       "\ntarget " + hexEncode(toPortableUtf8(widePath(absoluteTarget()))) +
                       "\nbackup 0\napply 0\nrollback 0\nintent " + intent + "\nerror \n" +
                       "entries " + std::to_string(entryLines.size()) + "\n";
    for (const std::string& line : entryLines)
        body += line + "\n";
    body += "directories " + std::to_string(directoryLines.size()) + "\n";
    for (const std::string& line : directoryLines)
        body += line + "\n";
    return body;
}

// After the path come size 3, the digest, then originalPresent, originalSize, originalDigest and
// the kind. Those last four zeros are the text that several cases below replace to spoil a single
// field.
std::string installLine(const std::wstring& path) {
    return "entry " + hexPath(path) + " 3 " + digestOf('b') + " 0 0 0 0";
}

// Compares with literal text because a round trip can't notice a format change made to the writer
// and the parser alike. Such a change would leave journals already on disk unreadable.
TEST(JournalTest, SerializedFormIsExact) {
    TransactionJournal journal;
    journal.generation = 1;
    journal.phase = TransactionPhase::Backup;
    journal.target = absoluteTarget();
    journal.error = "x";
    journal.entries = {
        {nativePath(L"a.txt"), EntryKind::InstallFile, 3, digestOf('c'), true, 2, 7}};
    journal.directories = {nativePath(L"d")};
    // The hex texts are short enough to check by eye: 78 is "x", 612e747874 is "a.txt" and 64 is
    // "d". In the entry line, 1 2 7 are the original's presence, size and digest, and the closing
    // 0 is the kind, which stands last although the struct has it second.
    const std::string expectedBody =
        "KESTROVAN-UPDATE-TRANSACTION-2\ngeneration 1\nphase 1\ntarget " +
        hexEncode(toPortableUtf8(widePath(absoluteTarget()))) +
        "\nbackup 0\napply 0\nrollback 0\nintent 0 0\nerror 78\nentries 1\nentry 612e747874 3 " +
        digestOf('c') + " 1 2 7 0\ndirectories 1\ndirectory 64\n";
    EXPECT_EQ(serializeJournal(journal), slot(expectedBody));
}

// The final comparison uses the defaulted operator==, so a field added to the structs is covered
// as soon as a case gives it a value other than its default.
TEST(JournalTest, RoundTripKeepsEveryField) {
    struct Case {
        const char* name;
        std::string error;
        std::vector<std::wstring> paths;
    };
    // The second error text holds a NUL, so its length is passed explicitly: 5 + 3 + 5 = 13 bytes.
    // Without the length the string would end at the NUL and the bytes after it would go untested.
    const std::vector<Case> cases = {
        {"empty error", "", {L"a.txt"}},
        {"error with any bytes", std::string("disk \xff\x01\0full\n", 13), {L"a.txt"}},
        {"non-ASCII paths",
         "Fehler",
         {L"d\u00e9j\u00e0/vu.txt", L"\u65e5\u672c/\u8a9e.dll", L"emoji/\U0001F600.txt"}},
        {"no entries", "x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionJournal journal = sampleJournal();
        journal.error = c.error;
        // Cuts the sample's three entries down to the number of paths; the loop then renames those
        // that remain. A case with more than three paths would get copies of the first entry to
        // fill up.
        journal.entries.resize(std::min(journal.entries.size(), c.paths.size()));
        for (std::size_t i = 0; i < c.paths.size(); ++i) {
            if (i >= journal.entries.size())
                journal.entries.push_back(journal.entries.front());
            journal.entries[i].path = nativePath(c.paths[i]);
        }
        // Progress equal to the entry count is the highest valid value and means that nothing is
        // left to do. Apply progress is half of it, 1 for three entries, so a mix-up of the two
        // counters is noticed.
        journal.backupProgress = journal.entries.size();
        journal.applyProgress = journal.entries.size() / 2;
        // An intent of kind None has no entry to name, so its index is not held against the entry
        // count and 99 must survive. Any other kind needs an index below the count, which makes
        // size - 1 the highest valid one.
        if (journal.entries.empty()) {
            journal.intentKind = IntentKind::None;
            journal.intentIndex = 99;
        } else {
            journal.intentIndex = journal.entries.size() - 1;
        }
        // Directories take their own way through the writer and the parser, so they get a
        // non-ASCII name too.
        journal.directories.push_back(nativePath(L"\u00fcber"));
        const std::optional<TransactionJournal> parsed = parseJournal(serializeJournal(journal));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, journal);
    }
}

// Phases 1 to 5 are the valid ones; 0 and 6 are refused in SlotFormsAreAcceptedOrRefused. The
// enumerator's number is what lands on disk, so renumbering TransactionPhase would change the
// meaning of existing journals.
TEST(JournalTest, PhaseNumbersMatchTheOutcome) {
    for (std::int32_t phase = 1; phase <= 5; ++phase) {
        TransactionJournal journal = sampleJournal();
        journal.phase = static_cast<TransactionPhase>(phase);
        const std::string text = serializeJournal(journal);
        EXPECT_NE(text.find("\nphase " + std::to_string(phase) + "\n"), std::string::npos);
        ASSERT_TRUE(parseJournal(text).has_value());
        EXPECT_EQ(parseJournal(text)->phase, journal.phase);
    }
}

// A version 1 entry line has six fields after the word "entry" and no kind. The parser has to
// supply InstallFile for it.
TEST(JournalTest, VersionOneEntriesAreReleaseFiles) {
    std::string body = bodyWith({"entry " + hexPath(L"a.txt") + " 3 " + digestOf('b') + " 1 4 5"});
    // Both headers are 30 characters long, so the replacement swaps exactly the first line's text.
    // It has to happen before slot() runs, as the checksum covers the header.
    body.replace(0, 30, "KESTROVAN-UPDATE-TRANSACTION-1");
    const std::optional<TransactionJournal> parsed = parseJournal(slot(body));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->entries.size(), 1u);
    EXPECT_EQ(parsed->entries[0].kind, EntryKind::InstallFile);
    EXPECT_EQ(parsed->entries[0].size, 3u);
    EXPECT_TRUE(parsed->entries[0].originalPresent);
    EXPECT_EQ(parsed->entries[0].originalSize, 4u);
    EXPECT_EQ(parsed->entries[0].originalDigest, 5u);
}

// A backslash in a slot's path is a separator, as it is on Windows, so that the
// path means the same file on every platform and survives being written back.
TEST(JournalTest, BackslashInASlotPathIsASeparator) {
    // The raw text is encoded here instead of going through hexPath, so that the backslash reaches
    // the parser unchanged on every platform.
    const std::string body =
        bodyWith({"entry " + hexEncode("a\\b.txt") + " 3 " + digestOf('b') + " 0 0 0 0"}, "2",
                 "0 0", {"directory " + hexEncode("a\\c")});
    const std::optional<TransactionJournal> parsed = parseJournal(slot(body));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->entries[0].path, nativePath(L"a/b.txt").make_preferred());
    EXPECT_EQ(parsed->directories[0], nativePath(L"a/c").make_preferred());
    // Writing the parsed journal and reading it again must give the same record, or each commit
    // after a restart could shift the paths.
    const std::optional<TransactionJournal> again = parseJournal(serializeJournal(*parsed));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *parsed);
}

// Each case departs from a valid body in a small way. Apart from the cases about the checksum
// itself, slot() runs after the change, so the checksum matches and a refusal comes from the rule
// under test.
TEST(JournalTest, SlotFormsAreAcceptedOrRefused) {
    const std::string good = bodyWith({installLine(L"a.txt")});
    const std::string v1Header = "KESTROVAN-UPDATE-TRANSACTION-1";
    auto v1 = [&](std::string body) { return body.replace(0, 30, v1Header); };
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        // Replaces the first occurrence alone; the CR LF case thus alters just the header's line
        // end. Throwing when the text is absent keeps a later change of the fixture from quietly
        // turning a case into a test of the unchanged body.
        const std::size_t at = text.find(from);
        if (at == std::string::npos)
            throw std::logic_error("fixture lacks " + from);
        return text.replace(at, from.size(), to);
    };
    // Intent index 7 needs at least eight entries. Eight and seven entries therefore test both
    // sides of the limit with the same intent.
    std::vector<std::string> eightEntries;
    for (int i = 0; i < 8; ++i)
        eightEntries.push_back(installLine(L"f" + std::to_wstring(i)));
    std::vector<std::string> sevenEntries(eightEntries.begin(), eightEntries.end() - 1);
    // A valid deletion line: size 0, the zero digest and kind 1 at the end. The two refused
    // variants change its size or its digest.
    const std::string deletion = "entry " + hexPath(L"gone.txt") + " 0 " + kZeroSha256 + " 0 0 0 1";

    struct Case {
        const char* name;
        std::string text;  // complete slot text
        bool valid;
    };
    // Some neighbouring cases mark where strictness ends. Upper-case hex is accepted in paths and
    // in the error, which are decoded to bytes, but refused in a sha256, which is kept as text.
    // The checksum raised by 2^64 equals the right value modulo 2^64, so it is refused only if the
    // parser detects overflow. Paths that differ just in case are refused because they name the
    // same file on a case-insensitive file system.
    const std::vector<Case> cases = {
        {"well-formed", slot(good), true},
        {"checksum line missing", good, false},
        {"checksum at offset 0", "checksum " + std::to_string(fnv1a64("")) + "\n", false},
        {"bytes after the checksum line", slot(good) + "x", false},
        {"checksum followed by a non-digit",
         good + "checksum " + std::to_string(fnv1a64(good)) + "a\n", false},
        {"checksum without digits", good + "checksum \n", false},
        {"checksum above 64 bits that wraps to the right value",
         good + "checksum " + plus2to64(fnv1a64(good)) + "\n", false},
        {"checksum of other bytes", good + "checksum " + std::to_string(fnv1a64(good) + 1) + "\n",
         false},
        {"CR LF line ends", slot(replaced(good, "\n", "\r\n")), false},
        {"phase 0", slot(bodyWith({installLine(L"a.txt")}, "0")), false},
        {"phase 6", slot(bodyWith({installLine(L"a.txt")}, "6")), false},
        {"phase -1", slot(bodyWith({installLine(L"a.txt")}, "-1")), false},
        {"phase 5", slot(bodyWith({installLine(L"a.txt")}, "5")), true},
        {"phase with a plus sign", slot(bodyWith({installLine(L"a.txt")}, "+2")), false},
        {"intent kind 4", slot(bodyWith({installLine(L"a.txt")}, "2", "4 0")), false},
        {"intent 3 7 with 8 entries", slot(bodyWith(eightEntries, "3", "3 7")), true},
        {"intent 3 7 with 7 entries", slot(bodyWith(sevenEntries, "3", "3 7")), false},
        {"intent 0 99 without entries", slot(bodyWith({}, "2", "0 99")), true},
        {"intent with a third field", slot(bodyWith({}, "2", "0 0 0")), false},
        {"upper-case sha256", slot(replaced(good, digestOf('b'), digestOf('B'))), false},
        {"short sha256", slot(replaced(good, digestOf('b'), digestOf('b').substr(1))), false},
        {"upper-case hex in a path",
         slot(bodyWith({"entry 612E747874 3 " + digestOf('b') + " 0 0 0 0"})), true},
        {"upper-case hex in the error", slot(replaced(good, "error \n", "error 4A\n")), true},
        {"odd number of hex digits", slot(replaced(good, "error \n", "error 4a4\n")), false},
        {"path that is not UTF-8", slot(bodyWith({"entry ff 3 " + digestOf('b') + " 0 0 0 0"})),
         false},
        {"path that climbs", slot(bodyWith({installLine(L"../a.txt")})), false},
        {"paths differing in case", slot(bodyWith({installLine(L"A.txt"), installLine(L"a.TXT")})),
         false},
        {"directories differing in case",
         slot(bodyWith({}, "2", "0 0",
                       {"directory " + hexPath(L"D"), "directory " + hexPath(L"d")})),
         false},
        {"unsafe directory", slot(bodyWith({}, "2", "0 0", {"directory " + hexPath(L"a/..")})),
         false},
        {"originalPresent 2", slot(replaced(good, " 0 0 0 0\n", " 2 0 0 0\n")), false},
        {"entry kind 2", slot(replaced(good, " 0 0 0 0\n", " 0 0 0 2\n")), false},
        {"deletion entry", slot(bodyWith({deletion})), true},
        {"deletion with a size",
         slot(bodyWith({replaced(deletion, " 0 " + kZeroSha256, " 1 " + kZeroSha256)})), false},
        {"deletion with a digest", slot(bodyWith({replaced(deletion, kZeroSha256, digestOf('b'))})),
         false},
        {"version 1 with seven fields", slot(v1(good)), false},
        {"version 2 with six fields", slot(replaced(good, " 0 0 0 0\n", " 0 0 0\n")), false},
        {"unknown header", slot(replaced(good, "TRANSACTION-2", "TRANSACTION-3")), false},
        {"relative target",
         slot(replaced(good, "target " + hexEncode(toPortableUtf8(widePath(absoluteTarget()))),
                       "target " + hexPath(L"relative"))),
         false},
        // A separator on Windows; elsewhere an ordinary character that the
        // writer would turn into "/", so the slot cannot be ours.
        {"target with a backslash",
         slot(replaced(good, "target " + hexEncode(toPortableUtf8(widePath(absoluteTarget()))),
                       "target " + hexEncode(toPortableUtf8(widePath(absoluteTarget())) + "\\b"))),
         fs::path::preferred_separator == '\\'},
        {"progress beyond the entries", slot(replaced(good, "apply 0", "apply 2")), false},
        {"space before a number", slot(replaced(good, "backup 0", "backup  0")), false},
        {"missing directories line", slot(good.substr(0, good.find("directories"))), false},
        {"line after the directories", slot(good + "extra\n"), false},
        {"entries count above the limit", slot(replaced(good, "entries 1", "entries 100001")),
         false},
        {"directories count above the limit",
         slot(replaced(good, "directories 0", "directories 100001")), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseJournal(c.text).has_value(), c.valid) << c.name;
    }
}

// Takes both lists to exactly 100000, the highest count allowed; 100001 is refused in the test
// above.
TEST(JournalTest, CountsUpToTheLimitAreAccepted) {
    TransactionJournal journal;
    journal.generation = 1;
    journal.phase = TransactionPhase::Backup;
    journal.target = absoluteTarget();
    // One loop fills both lists because their limits are equal. Every path appears once as an
    // entry and once as a directory, so duplicates may be refused within a list but not across the
    // two.
    for (std::size_t i = 0; i < kMaxJournalEntries; ++i) {
        const fs::path path = nativePath(L"f" + std::to_wstring(i));
        journal.entries.push_back({path, EntryKind::InstallFile, 1, digestOf('e'), false, 0, 0});
        journal.directories.push_back(path);
    }
    const std::optional<TransactionJournal> parsed = parseJournal(serializeJournal(journal));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->entries.size(), kMaxJournalEntries);
    EXPECT_EQ(parsed->directories.size(), kMaxJournalDirectories);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own scratch
// directory and no slots from another.
class JournalStoreTest : public ::testing::Test {
  protected:
    // A path below the scratch directory that the fixture doesn't create, which lets a test leave
    // it missing or put a file or a link in its place.
    fs::path directory() const { return scratch_.path() / "transaction"; }

    // Writes the slot directly instead of through commitJournal, which would tie the slot to the
    // generation's parity. The error text tells the tests which slot was loaded.
    void writeSlot(unsigned index, std::uint64_t generation, const std::string& error) {
        TransactionJournal journal = sampleJournal();
        journal.generation = generation;
        journal.error = error;
        writeFile(journalSlotPath(directory(), index), serializeJournal(journal));
    }

    ScratchDirectory scratch_;
};

TEST_F(JournalStoreTest, NewestValidSlotWins) {
    // The header is right but there is no checksum line, so the slot is refused for its contents
    // and not for being unknown.
    const std::string corrupt = "KESTROVAN-UPDATE-TRANSACTION-2\nbroken\n";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> slot0;  // generation, or a corrupt slot
        std::optional<std::uint64_t> slot1;
        std::string expectedError;  // identifies the slot that was loaded
    };
    // The first case puts generation 8 into journal.1, where a commit would never write it, since
    // 8 % 2 is 0. The choice thus has to rest on the generations stored in the slots and not on
    // slot numbers. A tie goes to journal.0.
    const std::vector<Case> cases = {
        {"8 in journal.1 beats 7", 7, 8, "slot1"},
        {"8 in journal.0 beats 7", 8, 7, "slot0"},
        {"equal generations: journal.0", 8, 8, "slot0"},
        {"corrupt journal.0", std::nullopt, 3, "slot1"},
        {"corrupt journal.1", 3, std::nullopt, "slot0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the slots of the previous case, which could otherwise be loaded in place of this
        // one's.
        fs::remove_all(directory());
        if (c.slot0)
            writeSlot(0, *c.slot0, "slot0");
        else
            writeFile(journalSlotPath(directory(), 0), corrupt);
        if (c.slot1)
            writeSlot(1, *c.slot1, "slot1");
        else
            writeFile(journalSlotPath(directory(), 1), corrupt);
        TransactionJournal loaded;
        ASSERT_EQ(loadJournal(realFileSystem(), directory(), loaded), JournalLoadStatus::Loaded);
        EXPECT_EQ(loaded.error, c.expectedError);
    }
}

// A slot larger than any journal is refused by its size: not one byte of it is
// read (a sparse file of that size costs nothing to make).
TEST_F(JournalStoreTest, OversizedSlotIsCorruptWithoutBeingRead) {
    writeSlot(1, 3, "slot1");
    const fs::path huge = journalSlotPath(directory(), 0);
    // The file starts as a valid journal and is then extended with zero bytes. Its contents would
    // be refused as well, so the load result alone can't show that the size check came first; the
    // operation log below does.
    writeFile(huge, serializeJournal(sampleJournal()));
    // One byte above the limit is the smallest size that has to be refused.
    fs::resize_file(huge, kMaxJournalBytes + 1);
    TransactionJournal loaded;
    {
        FaultInjectingFileSystem counting;
        ASSERT_EQ(loadJournal(counting, directory(), loaded), JournalLoadStatus::Loaded);
        // The load has to touch journal.0 to learn its size, so other operations on it may be
        // logged; a read may not.
        for (const std::string& line : counting.operationLog()) {
            EXPECT_FALSE(line.find(" read ") != std::string::npos &&
                         line.find("journal.0") != std::string::npos)
                << line;
        }
    }
    EXPECT_EQ(loaded.error, "slot1");
    // With the valid slot gone, the oversized one must count as damage. Reporting Absent would
    // make an interrupted transaction look as if it had never begun.
    fs::remove(journalSlotPath(directory(), 1));
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), loaded), JournalLoadStatus::Corrupt);
}

TEST_F(JournalStoreTest, DirectoriesWithoutAValidSlot) {
    // Kept for the comparison near the end: none of the Absent and Corrupt results up to there may
    // have altered the caller's record.
    TransactionJournal untouched = sampleJournal();
    TransactionJournal journal = untouched;
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Absent)
        << "missing";
    fs::create_directories(directory());
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Absent)
        << "empty";
    // A first commit cut short leaves only its temporary: no transaction began.
    writeFile(directory() / "journal.1.new", "partial");
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Absent)
        << "temporary only";
    writeFile(directory() / "journal.0.new", "partial");
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Absent)
        << "temporaries only";
    // Anything beside them, or a temporary that is no regular file, is not
    // what a first commit leaves.
    fs::create_directories(directory() / "backup");
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Corrupt)
        << "with a backup";
    fs::remove(directory() / "backup");
    fs::remove(directory() / "journal.0.new");
    // The name is that of a slot temporary but it is now a directory, while journal.1.new is still
    // a regular file. The name alone must not be enough for Absent.
    fs::create_directories(directory() / "journal.0.new");
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Corrupt)
        << "a directory";
    fs::remove(directory() / "journal.0.new");
    fs::remove(directory() / "journal.1.new");
    // Garbage and an empty file: a slot file that exists but can't be parsed means Corrupt, never
    // Absent, even at length zero.
    writeFile(journalSlotPath(directory(), 0), "garbage");
    writeFile(journalSlotPath(directory(), 1), "");
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Corrupt)
        << "both corrupt";
    EXPECT_EQ(journal, untouched);

    // The directory has to go first so that a regular file can take its name.
    fs::remove_all(directory());
    writeFile(directory(), "a file");
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Corrupt)
        << "not a directory";
}

// The directory behind the link holds a valid slot, so nothing but the link itself can make the
// result Corrupt.
TEST_F(JournalStoreTest, LinkedTransactionDirectoryIsCorrupt) {
    const fs::path real = scratch_.path() / "elsewhere";
    fs::create_directories(real);
    writeFile(journalSlotPath(real, 1), serializeJournal(sampleJournal()));
    std::error_code ec;
    ec = testing::createSymbolicLink(real, directory(), true);
    if (ec)
        GTEST_SKIP() << "cannot create a directory link here: " << ec.message();
    TransactionJournal journal;
    EXPECT_EQ(loadJournal(realFileSystem(), directory(), journal), JournalLoadStatus::Corrupt);
}

// Starting from generation 0, the commits write generations 1, 2, 3 and 4 into journal.1,
// journal.0, journal.1 and journal.0.
TEST_F(JournalStoreTest, CommitsAlternateSlotsAndLeaveNoTemporary) {
    TransactionJournal journal = sampleJournal();
    journal.generation = 0;
    for (std::uint64_t expected = 1; expected <= 4; ++expected) {
        journal.error = "commit " + std::to_string(expected);
        commitJournal(realFileSystem(), directory(), journal);
        EXPECT_EQ(journal.generation, expected);
        const fs::path written = journalSlotPath(directory(), static_cast<unsigned>(expected % 2));
        // commitJournal raises the generation in the caller's record before writing, so
        // serializing that record afterwards must give the very bytes on disk.
        EXPECT_EQ(readFile(written), serializeJournal(journal));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator returns names in no set order, so they are sorted before the
        // comparison.
        std::sort(names.begin(), names.end());
        // Comparing the full list of names also proves that no ".new" file is left. The second
        // slot appears with the second commit.
        const std::vector<std::string> expectedNames =
            expected == 1 ? std::vector<std::string>{"journal.1"}
                          : std::vector<std::string>{"journal.0", "journal.1"};
        EXPECT_EQ(names, expectedNames);
        TransactionJournal loaded;
        ASSERT_EQ(loadJournal(realFileSystem(), directory(), loaded), JournalLoadStatus::Loaded);
        EXPECT_EQ(loaded, journal);
    }
}

// Two commits leave generation 1 in journal.1 and generation 2 in journal.0. The commit under test
// is generation 3 and replaces journal.1, so generation 2 must outlast every cut.
TEST_F(JournalStoreTest, PowerCutDuringAnyCommitKeepsThePreviousGeneration) {
    TransactionJournal journal = sampleJournal();
    journal.generation = 0;
    commitJournal(realFileSystem(), directory(), journal);
    commitJournal(realFileSystem(), directory(), journal);
    const TransactionJournal previous = journal;

    // A trial commit on a copy counts the file operations, so the loop below covers each of them
    // without a fixed number that would go stale when commitJournal changes.
    std::uint64_t count = 0;
    {
        const ScratchDirectory copy;
        fs::copy(directory(), copy.path() / "t");
        FaultInjectingFileSystem counting;
        TransactionJournal next = previous;
        commitJournal(counting, copy.path() / "t", next);
        count = counting.operationCount();
    }
    // If the counter reported nothing, the loop would run zero times and the test would pass
    // without a single cut.
    ASSERT_GT(count, 3u);

    // Every cut works on a new copy of the two-slot directory, so leftovers of one cut can't
    // influence the next.
    for (std::uint64_t n = 1; n <= count; ++n) {
        SCOPED_TRACE("power cut at operation " + std::to_string(n));
        const ScratchDirectory copy;
        const fs::path transaction = copy.path() / "t";
        fs::copy(directory(), transaction);
        TransactionJournal next = previous;
        next.error = "next";
        {
            FaultInjectingFileSystem faults;
            faults.cutPowerAt(n);
            EXPECT_THROW(commitJournal(faults, transaction, next), SimulatedCrash);
        }
        TransactionJournal loaded;
        ASSERT_EQ(loadJournal(realFileSystem(), transaction, loaded), JournalLoadStatus::Loaded);
        // This holds for the last operation too: a cut there still loads generation 2, so a commit
        // counts as done only when that operation has completed.
        EXPECT_EQ(loaded, previous);
        // The next run commits again from what it loaded.
        commitJournal(realFileSystem(), transaction, loaded);
        // Whatever the cut left behind, such as a partial temporary, must not block or spoil the
        // next commit.
        TransactionJournal reloaded;
        ASSERT_EQ(loadJournal(realFileSystem(), transaction, reloaded), JournalLoadStatus::Loaded);
        EXPECT_EQ(reloaded.generation, previous.generation + 1);
    }
}

// Unlike a power cut, a failed operation leaves the program running, so the commit also has to
// report the error and clean up after itself.
TEST_F(JournalStoreTest, FailedCommitsReportAndKeepThePreviousGeneration) {
    TransactionJournal journal = sampleJournal();
    journal.generation = 0;
    commitJournal(realFileSystem(), directory(), journal);
    const TransactionJournal previous = journal;

    struct Case {
        FileOperation kind;
        std::error_code error;
        std::string message;  // start of what()
    };
    // The cases follow the order of a commit: make the directory, open the temporary, write it,
    // flush it and move it over the slot.
    const std::vector<Case> cases = {
        {FileOperation::CreateDirectories, accessDeniedError(), "filesystem error"},
        {FileOperation::Open, accessDeniedError(), "Could not create transaction journal"},
        {FileOperation::Write, diskFullError(), "Could not write transaction journal"},
        {FileOperation::Flush, diskFullError(), diskFullError().message()},
        {FileOperation::Move, sharingViolationError(), sharingViolationError().message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fileOperationName(c.kind));
        // All cases share one transaction directory, so each relies on the failed commit before it
        // having left generation 1 in place.
        TransactionJournal next = previous;
        FaultInjectingFileSystem faults;
        // The first open is the temporary's (the stale-temporary removal is not an open).
        faults.failOperation(1, c.error, c.kind);
        try {
            commitJournal(faults, directory(), next);
            ADD_FAILURE() << "commit succeeded";
        } catch (const std::exception& e) {
            // rfind with position 0 can match at the start alone, which makes this a prefix test;
            // what() may go on with further text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // The generation advances once the directory exists, also for a failed commit.
        EXPECT_EQ(next.generation,
                  previous.generation + (c.kind == FileOperation::CreateDirectories ? 0 : 1));
        // The failed commit was for generation 2, so its temporary belongs to slot 0.
        EXPECT_FALSE(fs::exists(directory() / "journal.0.new"));
        TransactionJournal loaded;
        ASSERT_EQ(loadJournal(faults, directory(), loaded), JournalLoadStatus::Loaded);
        EXPECT_EQ(loaded, previous);
    }
}

}  // namespace
}  // namespace kestrovan::updater
