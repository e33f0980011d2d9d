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

OutputResult writeOutputFile(const std::string& path, const std::string& bytes, bool replace,
                             std::string& reason) {
    // CREATE_NEW fails on any existing name; FILE_FLAG_OPEN_REPARSE_POINT
    // keeps a replacing open from writing through a link.
    std::wstring widePath;
    try {
        widePath = utf8ToWide(path);
    } catch (const std::exception&) {
        reason = "the name is not valid UTF-8";
        return OutputResult::Failed;
    }
    const HANDLE file = CreateFileW(widePath.c_str(), GENERIC_WRITE,
                                    /*dwShareMode=*/0, /*lpSecurityAttributes=*/nullptr,
                                    replace ? CREATE_ALWAYS : CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    /*hTemplateFile=*/nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (!replace && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS))
            return OutputResult::Exists;
        reason = std::system_category().message(static_cast<int>(error));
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
