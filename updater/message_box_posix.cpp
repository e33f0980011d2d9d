#include <unistd.h>

#include <string>

#include "updater/text.h"
#include "updater/updater.h"

namespace kestrovan::updater {

// There is no message box on POSIX: the caption and the text go to standard
// error, each on its own line, in UTF-8.
void SystemMessageBoxes::show(const std::wstring& caption, const std::wstring& text,
                              MessageIcon /*icon*/) {
    const std::string out = wideToUtf8Replacing(caption) + "\n" + wideToUtf8Replacing(text) + "\n";
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t written = write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
}

}  // namespace kestrovan::updater
