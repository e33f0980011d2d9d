#include <windows.h>

#include <exception>
#include <system_error>

#include "updater/text.h"
#include "updater/tools/output_file.h"

namespace kestrovan::updater::tools {
namespace {

bool writeAll(HANDLE file, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                       /*lpOverlapped=*/nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

namespace {

// Opens an existing output to replace it: only a regular file, judged on the
// handle that is then written (FILE_FLAG_OPEN_REPARSE_POINT opens a link
// itself, which is then refused), and emptied through that handle.
HANDLE openForReplacing(const std::wstring& path, std::string& reason) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                    /*dwShareMode=*/0, /*lpSecurityAttributes=*/nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                    /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = std::system_category().message(static_cast<int>(GetLastError()));
        return INVALID_HANDLE_VALUE;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        reason = "not a regular file (a link or a directory)";
    } else if (!SetEndOfFile(file)) {
        reason = std::system_category().message(static_cast<int>(GetLastError()));
    } else {
        return file;
    }
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

OutputResult writeOutputFile(const std::string& path, const std::string& bytes, bool replace,
                             std::string& reason) {
    std::wstring widePath;
    try {
        widePath = utf8ToWide(path);
    } catch (const std::exception&) {
        reason = "the name is not valid UTF-8";
        return OutputResult::Failed;
    }
    // CREATE_NEW fails on any existing name, a link included.
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_WRITE, /*dwShareMode=*/0,
                              /*lpSecurityAttributes=*/nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        if (exists && !replace)
            return OutputResult::Exists;
        if (!exists) {
            reason = std::system_category().message(static_cast<int>(error));
            return OutputResult::Failed;
        }
        file = openForReplacing(widePath, reason);
        if (file == INVALID_HANDLE_VALUE)
            return OutputResult::Failed;
    }
    const bool written = writeAll(file, bytes);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!written) {
        reason = std::system_category().message(static_cast<int>(error));
        return OutputResult::Failed;
    }
    return OutputResult::Written;
}

// Through the handle itself, so that the C library's text mode never turns a
// line feed into a carriage return and line feed.
bool writeStandardOutput(const std::string& bytes) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && writeAll(out, bytes);
}

}  // namespace kestrovan::updater::tools
