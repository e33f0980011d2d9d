/*
 * Checks the serialized list formats and the shared path helpers through their public functions.
 * The reader tests run tables of text, expected result and exact message, and write each accepted
 * text back, which ties reader and writer to one canonical form. The small builders assemble lines
 * from hexEncode, so that a case can break one rule while the rest of its text stays well formed.
 * The limit tests choose their entries so that a single limit is exceeded at a time.
 */
#include "updater/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovan::updater {
namespace {

// Valid in form only: 64 digits within a-f. No test here computes a digest.
const std::string kHash(64, 'a');

// Size and hash are passed as text so that a case can hold forms no integer would print, such as
// "+1" or "01". For example, line("a") is "61:1:", the 64 hash digits and a line feed, 70 bytes in
// all.
std::string line(const std::string& path, const std::string& size = "1",
                 const std::string& hash = kHash) {
    return hexEncode(path) + ":" + size + ":" + hash + "\n";
}

struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
    // The exact reason expected; empty for accepted texts, because a successful read clears the
    // caller's string.
    const char* message;
};

// The messages show how far a text got. "Malformed serialized" means it could not be split or
// decoded, "Authenticated" means the decoded entries broke a list rule, and "not canonical" means
// the entries were valid but are written differently. Thus the path "4A" decodes to "J" and the
// size "01" reads as 1, and both fail only at the last stage.
TEST(SourceInventoryReaderTest, AcceptsCanonicalTextAndRefusesEverythingElse) {
    // Canonical order puts the root executable after all other entries. The cases that pair it
    // with "z.txt" or "z" tell this exception from plain sorting, since its own key would come
    // before theirs.
    const std::string last = line("Kestrovan.exe");
    const std::vector<ReadCase> cases = {
        {"single entry", "I1\n" + line("a.txt"), true, ""},
        {"executable last even though it sorts first", "I1\n" + line("a.txt") + last, true, ""},
        {"executable in capitals is still last", "I1\n" + line("z.txt") + line("KESTROVAN.EXE"),
         true, ""},
        {"executable below the root sorts by key",
         "I1\n" + line("a.txt") + line("bin/kestrovan.exe") + line("c.txt"), true, ""},
        {"largest size", "I1\n" + line("a", "18446744073709551615"), true, ""},
        {"non-ASCII path", "I1\n" + line("\xc3\xa9t\xc3\xa9.txt"), true, ""},
        {"header only", "I1\n", false, "Authenticated source inventory is missing"},
        {"wrong header", "D1\n" + line("a"), false, "Malformed serialized source inventory"},
        {"empty text", "", false, "Malformed serialized source inventory"},
        {"no final line feed", "I1\n" + line("a").substr(0, line("a").size() - 1), false,
         "Malformed serialized source inventory"},
        {"empty line", "I1\n\n" + line("a"), false, "Malformed serialized source inventory"},
        {"three colons", "I1\n" + hexEncode("a") + ":1:" + kHash + ":\n", false,
         "Malformed serialized source inventory"},
        {"one colon", "I1\n" + hexEncode("a") + ":1\n", false,
         "Malformed serialized source inventory"},
        {"odd hex path", "I1\n6:1:" + kHash + "\n", false, "Malformed serialized source inventory"},
        {"size overflow", "I1\n" + line("a", "18446744073709551616"), false,
         "Malformed serialized source inventory"},
        {"signed size", "I1\n" + line("a", "+1"), false, "Malformed serialized source inventory"},
        {"carriage return lands in the hash", "I1\n" + hexEncode("a") + ":1:" + kHash + "\r\n",
         false, "Authenticated source inventory is malformed"},
        {"uppercase hash", "I1\n" + line("a", "1", std::string(64, 'A')), false,
         "Authenticated source inventory is malformed"},
        {"unsafe path", "I1\n" + line("../a"), false,
         "Authenticated source inventory is malformed"},
        {"case duplicates", "I1\n" + line("A.txt") + line("a.txt"), false,
         "Authenticated source inventory contains duplicate paths"},
        {"uppercase hex path", "I1\n4A:1:" + kHash + "\n", false,
         "Serialized source inventory is not canonical"},
        {"leading zero in size", "I1\n" + line("a", "01"), false,
         "Serialized source inventory is not canonical"},
        {"wrong order", "I1\n" + line("b") + line("a"), false,
         "Serialized source inventory is not canonical"},
        {"executable not last", "I1\n" + last + line("z"), false,
         "Serialized source inventory is not canonical"},
    };
    for (const ReadCase& c : cases) {
        // Both outputs start out filled, so the checks also prove that success replaces the list
        // and clears the message, and that failure leaves no old entry behind.
        SourceInventory inventory = {{L"stale", 1, kHash}};
        std::string message = "stale";
        EXPECT_EQ(readSourceInventory(c.text, inventory, &message), c.ok) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        if (c.ok) {
            // The writer must give back the accepted text byte for byte, so one list has exactly
            // one text.
            EXPECT_EQ(writeSourceInventory(inventory), c.text) << c.name;
        } else {
            EXPECT_TRUE(inventory.empty()) << c.name;
        }
    }
}

TEST(SourceInventoryReaderTest, ReadsFieldsAndSurvivesRoundTrip) {
    SourceInventory inventory;
    const std::string text = "I1\n" + line("bin/\xc3\xa9.dll", "0") + line("kestrovan.exe", "42");
    // The message argument is left out here, as callers may do.
    ASSERT_TRUE(readSourceInventory(text, inventory));
    ASSERT_EQ(inventory.size(), 2u);
    // The two UTF-8 bytes C3 A9 come back as the one character U+00E9.
    EXPECT_EQ(inventory[0].relativePath, L"bin/\u00e9.dll");
    EXPECT_EQ(inventory[0].size, 0u);
    EXPECT_EQ(inventory[1].relativePath, L"kestrovan.exe");
    EXPECT_EQ(inventory[1].size, 42u);
    EXPECT_EQ(inventory[1].sha256, kHash);
}

TEST(ListLimitsTest, EntryCountLimits) {
    SourceInventory inventory;
    ManagedDeletionList deletions;
    for (int i = 0; i < 1000; ++i) {
        // Starting at 100000 gives each name six digits, so the names are distinct and already in
        // key order.
        inventory.push_back({std::to_wstring(100000 + i), 1, kHash});
        deletions.push_back(std::to_wstring(100000 + i));
    }
    EXPECT_EQ(validateSourceInventory(inventory).size(), 1000u);
    // A thousand inventory lines of at least 68 bytes cannot fit in 24 KiB of
    // text; the writer says so rather than producing an unreadable list.
    EXPECT_THROW(writeSourceInventory(inventory), std::runtime_error);

    // Short deletion lines do fit: 1000 paths are read, 1001 are refused.
    const std::string thousand = writeManagedDeletionList(deletions);
    ManagedDeletionList read;
    // A six-digit name takes 12 hex digits and a line feed, so the text is 3 + 1000 * 13 = 13003
    // bytes, well below the limit of 24576.
    EXPECT_TRUE(readManagedDeletionList(thousand, read));
    EXPECT_EQ(read.size(), 1000u);
    std::string message;
    // "z" sorts after the digits and adds only three bytes, so the count is the one rule this text
    // breaks.
    EXPECT_FALSE(readManagedDeletionList(thousand + hexEncode("z") + "\n", read, &message));
    EXPECT_EQ(message, "Serialized managed deletion list has too many paths");

    inventory.push_back({L"x", 1, kHash});
    // EXPECT_THROW would check only the type; catching the error here lets the test compare its
    // text.
    try {
        validateSourceInventory(inventory);
        FAIL() << "1001 entries accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Authenticated source inventory has too many entries");
    }
}

TEST(SourceInventoryReaderTest, TextOver24KiBIsRefused) {
    SourceInventory inventory;
    // Each path has 402 bytes, so a line takes 804 + 3 + 64 + 1 = 872 bytes and 30 lines with the
    // header take 26163. Path length and entry count stay within their own limits, which leaves
    // the total size as the one exceeded.
    for (int i = 0; i < 30; ++i) {
        inventory.push_back({std::to_wstring(10 + i) + std::wstring(400, L'x'), 1, kHash});
    }
    try {
        writeSourceInventory(inventory);
        FAIL() << "writer accepted more than 24 KiB";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Serialized source inventory exceeds 24 KiB");
    }
    // The writer refuses this list, so the text is joined by hand. The names ascend from 10 to 39,
    // which keeps the lines in canonical order.
    std::string text = "I1\n";
    for (const auto& entry : inventory)
        text += line(toPortableUtf8(entry.relativePath));
    std::string message;
    EXPECT_FALSE(readSourceInventory(text, inventory, &message));
    // The reader reports excess length with its general message, not with the writer's wording
    // about 24 KiB.
    EXPECT_EQ(message, "Malformed serialized source inventory");
}

// A header alone is a valid deletion list, whereas the inventory reader refuses one as missing.
// Otherwise the stages are the same: decode, check the paths, then compare with the canonical
// text.
TEST(ManagedDeletionListReaderTest, AcceptsCanonicalTextAndRefusesEverythingElse) {
    auto del = [](const std::string& path) { return hexEncode(path) + "\n"; };
    const std::vector<ReadCase> cases = {
        {"header only", "D1\n", true, ""},
        {"sorted by key", "D1\n" + del("A/b.txt") + del("a/c.txt") + del("b"), true, ""},
        {"wrong header", "I1\n", false, "Malformed serialized managed deletion list"},
        {"no final line feed", "D1\n" + hexEncode("a"), false,
         "Malformed serialized managed deletion list"},
        {"empty line", "D1\n\n", false, "Malformed serialized managed deletion list"},
        {"bad hex", "D1\nzz\n", false, "Malformed serialized managed deletion list"},
        {"unsafe path", "D1\n" + del("C:x"), false,
         "Authenticated managed deletion list is malformed"},
        {"duplicates", "D1\n" + del("a") + del("A"), false,
         "Authenticated managed deletion list contains duplicate paths"},
        {"wrong order", "D1\n" + del("b") + del("a"), false,
         "Serialized managed deletion list is not canonical"},
    };
    for (const ReadCase& c : cases) {
        // As in the inventory test, old contents must survive neither success nor failure.
        ManagedDeletionList list = {L"stale"};
        std::string message = "stale";
        EXPECT_EQ(readManagedDeletionList(c.text, list, &message), c.ok) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        if (c.ok) {
            EXPECT_EQ(writeManagedDeletionList(list), c.text) << c.name;
        } else {
            EXPECT_TRUE(list.empty()) << c.name;
        }
    }
}

// Both spellings have the key "data/file.txt", so they name the same file and the deletion is
// refused.
TEST(ManagedDeletionListTest, OverlapWithInventoryIgnoresCase) {
    const SourceInventory inventory = {{L"Data/File.txt", 1, kHash}};
    try {
        validateManagedDeletionList({L"data/file.TXT"}, inventory);
        FAIL() << "overlap accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Authenticated managed deletion list overlaps the release inventory");
    }
    // The validator sorts its copy, so "b" before "a" is fine here, while the reader refuses a
    // text in that order.
    EXPECT_EQ(validateManagedDeletionList({L"b", L"a"}, inventory),
              (ManagedDeletionList{L"a", L"b"}));
}

TEST(ListPathTest, PathLengthLimitIs1024Utf8Bytes) {
    // "é" takes two UTF-8 bytes: 512 of them are exactly 1024 bytes.
    const std::wstring exact(512, L'\u00e9');
    EXPECT_NO_THROW(validateManagedDeletionList({exact}, {}));
    // This is 1025 bytes in only 513 characters, so the limit must be counted on the UTF-8 form
    // and not on the wide string.
    EXPECT_THROW(validateManagedDeletionList({exact + L"x"}, {}), std::runtime_error);
    EXPECT_THROW(validateSourceInventory({{exact + L"x", 1, kHash}}), std::runtime_error);
}

// Several accepted names are near misses of refused ones: COM0 and COM10 lie outside COM1-9,
// superscript four is not among the superscripts 1-3, and CONIN lacks its "$". The embedded NUL
// case gives its length explicitly, as the string would otherwise end after "a".
TEST(RelativePathRuleTest, Cases) {
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"a\\b\\c.txt", true},
        {L"a/b", true},
        {L"COM0", true},
        {L"COM10", true},
        {L"con1", true},
        {L"\u00e9t\u00e9~1.txt", true},
        {L"/a.txt", true},
        {L"", false},
        {L"C:\\x", false},
        {L"C:x", false},
        {L"\\\\server\\share\\x", false},
        {L"//server/x", false},
        {L"\\\\?\\C:\\x", false},
        {L"a/../b", false},
        {L"./a", false},
        {L"a/", false},
        {L"a\\", false},
        {L"a./b", false},
        {L"a /b", false},
        {L"con", false},
        {L"dir/Con.txt", false},
        {L"LPT1", false},
        {L"x/com9.log", false},
        {L"a:b", false},
        {L"a?b", false},
        {L"a*", false},
        {L"a\"b", false},
        {L"a|b", false},
        {L"a<b", false},
        {L"a\tb", false},
        {std::wstring(L"a\0b", 3), false},
        {L"aux.txt", false},
        {L"NUL .txt", false},
        {L"dir/con  .log", false},
        {L"COM\u00b9", false},
        {L"lpt\u00b3.txt", false},
        {L"COM\u00b9x", true},
        {L"COM\u2074", true},
        {L"nul", false},
        {L"dir/CONIN$", false},
        {L"conout$.log", false},
        {L"CONIN", true},
    };
    for (const auto& [path, expected] : cases) {
        // The failure text uses the portable form, so "a\" and "a/" both show as "a/" there.
        EXPECT_EQ(isSafeRelativePath(path), expected) << toPortableUtf8(path);
    }
}

TEST(RelativePathRuleTest, UnpairedSurrogateFailsConversionAndRule) {
    std::wstring lone = L"a";
    lone.push_back(static_cast<wchar_t>(0xD800));
    EXPECT_THROW(toPortableUtf8(lone), std::system_error);
    // The rule answers false instead of passing on the conversion error.
    EXPECT_FALSE(isSafeRelativePath(lone));
}

TEST(PathKeyTest, NormalisesSeparatorsDotsAndCase) {
    // Backslashes count as separators, the doubled one collapses, "." disappears, "c\.." cancels
    // out and the rest is lower-cased.
    EXPECT_EQ(pathKey(L"A\\B//./c\\..\\D.TXT"), u"a/b/d.txt");
    EXPECT_EQ(pathKey(L""), u"");
    EXPECT_EQ(pathKey(L"\u00c9T\u00c9"), u"\u00e9t\u00e9");
    EXPECT_TRUE(samePath(L"Dir\\File", L"dir/file"));
    EXPECT_FALSE(samePath(L"dir/file", L"dir/file2"));
}

TEST(PathKeyTest, OrderIsUtf16CodeUnitOrder) {
    // U+1F600 is the surrogate pair D83D DE00 and therefore sorts before U+FF21
    // in UTF-16 (though after it in UTF-32). The writer must use that order on
    // every platform.
    ManagedDeletionList list = {L"\uff41", L"\U0001F600"};
    // The list is given in the opposite order, so the writer has to sort it. D83D is below FF41,
    // although the UTF-8 bytes F0 and EF would compare the other way.
    const std::string text = writeManagedDeletionList(list);
    EXPECT_EQ(text,
              "D1\n" + hexEncode("\xf0\x9f\x98\x80") + "\n" + hexEncode("\xef\xbd\x81") + "\n");
}

TEST(HexTest, EncodeAndDecode) {
    // The explicit length is needed because the first byte is zero, where a plain literal would
    // end.
    EXPECT_EQ(hexEncode(std::string("\x00\xff\x1a", 3)), "00ff1a");
    // Decoding takes both cases, which is why the reader can refuse an uppercase hex path only as
    // not canonical.
    EXPECT_EQ(hexDecode("00fF1A"), std::string("\x00\xff\x1a", 3));
    EXPECT_EQ(hexDecode(""), "");
    EXPECT_THROW(hexDecode("abc"), std::invalid_argument);
    EXPECT_THROW(hexDecode("0g"), std::invalid_argument);
}

TEST(ListEqualityTest, ComparesExactPathText) {
    const SourceInventory a = {{L"Dir\\a.txt", 1, kHash}};
    // The separators differ, but both paths have the portable form "Dir/a.txt".
    EXPECT_TRUE(sameSourceInventory(a, {{L"Dir/a.txt", 1, kHash}}));
    // Case counts here, unlike in samePath.
    EXPECT_FALSE(sameSourceInventory(a, {{L"dir/a.txt", 1, kHash}}));
    EXPECT_FALSE(sameSourceInventory(a, {{L"Dir/a.txt", 2, kHash}}));
    EXPECT_FALSE(sameManagedDeletionList({L"a"}, {L"A"}));
}

}  // namespace
}  // namespace kestrovan::updater
