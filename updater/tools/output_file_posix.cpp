/*
 * Writes the bytes of a list through a file descriptor, using one loop for named files and for
 * standard output.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "updater/tools/output_file.h"

namespace kestrovan::updater::tools {
namespace {

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part of the bytes, so the loop resumes after those already taken;
        // a call interrupted by a signal is simply repeated.
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

OutputResult writeOutputFile(const std::string& path, const std::string& bytes, bool replace,
                             std::string& reason) {
    // Never through a link, replacing or not.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        if (!replace && errno == EEXIST)
            return OutputResult::Exists;
        reason = std::system_category().message(errno);
        return OutputResult::Failed;
    }
    const bool written = writeAll(fd, bytes);
    // Saved at once, because close may overwrite errno before the reason is composed.
    const int writeError = errno;
    // close can be the first call to report a write error, so its failure counts even when
    // writeAll succeeded.
    if (close(fd) != 0 || !written) {
        reason = std::system_category().message(written ? errno : writeError);
        return OutputResult::Failed;
    }
    return OutputResult::Written;
}

bool writeStandardOutput(const std::string& bytes) {
    return writeAll(STDOUT_FILENO, bytes);
}

}  // namespace kestrovan::updater::tools
