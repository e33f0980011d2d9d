#include <unistd.h>

#include <string>

#include "updater/text.h"
#include "updater/updater.h"

namespace kestrovan::updater {

namespace {

void writeAll(int fd, const std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t written = write(fd, out.data() + done, out.size() - done);
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
}

}  // namespace

// There is no message box on POSIX: the caption and the text go to standard
// error, each on its own line, in UTF-8.
void SystemMessageBoxes::show(const std::wstring& caption, const std::wstring& text,
                              MessageIcon /*icon*/) {
    writeAll(STDERR_FILENO, wideToUtf8Replacing(caption) + "\n" + wideToUtf8Replacing(text) + "\n");
}

void SystemMessageBoxes::print(const std::wstring& text) {
    writeAll(STDOUT_FILENO, wideToUtf8Replacing(text));
}

}  // namespace kestrovan::updater
