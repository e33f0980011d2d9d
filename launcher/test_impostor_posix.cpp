// Test helper (POSIX): a library loaded with LD_PRELOAD into the real KestrovanLauncher, as
// any process of an account can do with its own processes. Started as
//   KestrovanLauncher --launch-as-user-broker <any name>
// the image is the real launcher's, but its connect() goes to the first pipe that appears in
// the directories of KESTROVAN_IMPOSTOR_WATCH (colon-separated), and every byte it receives
// is appended to the file KESTROVAN_IMPOSTOR_RECORD: a process of the client's account that
// poses as the broker to read the request.

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kWatchSeconds = 60;

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);
using ReceiveFunction = ssize_t (*)(int, void*, size_t, int);

ConnectFunction real_connect() {
    static const auto function = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
    return function;
}

ReceiveFunction real_recv() {
    static const auto function = reinterpret_cast<ReceiveFunction>(dlsym(RTLD_NEXT, "recv"));
    return function;
}

// One connect attempt to every pipe directory in `directory`, each on a fresh socket put in
// place of `fd` (a refused connect may leave a socket unusable).
bool connect_to_pipe_in(int fd, const std::string& directory) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return false;
    }
    bool connected = false;
    while (const dirent* entry = readdir(listing)) {
        if (std::strncmp(entry->d_name, "Kestrovan-Deelevate-", 20) != 0) {
            continue;
        }
        const std::string path = directory + "/" + entry->d_name + "/pipe";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            continue;
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        const int fresh = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fresh < 0) {
            break;
        }
        dup2(fresh, fd);
        close(fresh);
        if (real_connect()(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
            break;
        }
    }
    closedir(listing);
    return connected;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    const char* watched = std::getenv("KESTROVAN_IMPOSTOR_WATCH");
    if (watched == nullptr || address->sa_family != AF_UNIX) {
        return real_connect()(fd, address, length);
    }
    const std::string list = watched;
    const time_t give_up = time(nullptr) + kWatchSeconds;
    while (time(nullptr) < give_up) {
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            if (connect_to_pipe_in(fd, list.substr(start, end - start))) {
                return 0;
            }
            start = end + 1;
        }
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
    }
    errno = ENOENT;
    return -1;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    const ssize_t got = real_recv()(fd, buffer, size, flags);
    const char* record = std::getenv("KESTROVAN_IMPOSTOR_RECORD");
    if (got > 0 && record != nullptr) {
        const int out = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (out >= 0) {
            const ssize_t ignored = write(out, buffer, static_cast<size_t>(got));
            (void)ignored;
            close(out);
        }
    }
    return got;
}
