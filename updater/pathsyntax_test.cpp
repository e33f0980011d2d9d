/*
 * Checks the lexical functions on literal paths, with no files involved. The normal form is
 * compared as exact text in both styles, and the absolute test is run on rooted and relative
 * forms.
 */
#include "updater/pathsyntax.h"

#include <gtest/gtest.h>

namespace kestrovan::updater {
namespace {

TEST(LexicallyNormalTest, WindowsSyntax) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L""},          {L"a/./b", L"a\\b"},    {L"a//b\\\\c", L"a\\b\\c"},
        {L"a/b/..", L"a\\"}, {L"a/b/../c", L"a\\c"}, {L"a/..", L"."},
        {L"./", L"."},       {L"../a", L"..\\a"},    {L"a/../..", L".."},
        {L"C:/..", L"C:\\"}, {L"c:/x/", L"c:\\x\\"}, {L"//server/share/../x", L"\\\\server\\x"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lexicallyNormal(in, PathStyle::Windows, L'\\'), out) << in;
    }
}

TEST(LexicallyNormalTest, PosixSyntaxKeepsBackslashes) {
    // In POSIX syntax "b\c" is a single name, so the ".." removes it whole; Windows syntax would
    // drop only "c".
    EXPECT_EQ(lexicallyNormal(L"/a/./b\\c/../d", PathStyle::Posix, L'/'), L"/a/d");
    EXPECT_EQ(lexicallyNormal(L"/a\\b//", PathStyle::Posix, L'/'), L"/a\\b/");
    EXPECT_EQ(lexicallyNormal(L"/..", PathStyle::Posix, L'/'), L"/");
}

TEST(AbsolutePathTest, Cases) {
    EXPECT_TRUE(isAbsolutePath(L"C:\\x", PathStyle::Windows));
    EXPECT_TRUE(isAbsolutePath(L"\\\\server\\share", PathStyle::Windows));
    // A drive without a root directory, and below it a root directory without a drive: Windows
    // syntax needs both.
    EXPECT_FALSE(isAbsolutePath(L"C:x", PathStyle::Windows));
    EXPECT_FALSE(isAbsolutePath(L"\\x", PathStyle::Windows));
    EXPECT_TRUE(isAbsolutePath(L"/x", PathStyle::Posix));
    EXPECT_FALSE(isAbsolutePath(L"x", PathStyle::Posix));
}

}  // namespace
}  // namespace kestrovan::updater
