// The rule for names the updater takes from its command line where the file
// system is a Windows one: a path must name a local file or directory by
// names that mean the same single file to every Windows program.
#pragma once

#include <string>

namespace kestrovan::updater {

// Checks one path value of the command line (`option` is its name, as
// "--target") in Windows syntax, without touching the file system. Refused:
// a path behind two separators other than the local extended-length form
// "\\?\X:\" (so "\\.\", "\\?\GLOBALROOT", "\\?\UNC\" and "\\server\share"),
// the NT form "\??\", and an element other than "." and ".." that fails
// elementFault: a reserved device name with or without an extension, a
// trailing dot or blank, a colon beyond the drive (a stream), or a character
// Windows does not allow in names. Returns empty when the path passes, else a
// message naming the option and the element. Never throws for valid UTF-16.
std::wstring windowsPathNameProblem(const std::wstring& option, const std::wstring& path);

}  // namespace kestrovan::updater
