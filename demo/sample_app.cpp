// A stand-in for the desktop application in the demonstration: it records
// that it was started (its version, working directory and arguments) in
// "started.txt" beside it, optionally stays alive for a while so that the
// updater has a running application to wait for, and exits.
//
//   Kestrovan.exe [--stay SECONDS]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifndef SAMPLE_APP_VERSION
#define SAMPLE_APP_VERSION "1"
#endif

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    int stay = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--stay")
            stay = std::atoi(argv[i + 1]);
    }
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    std::ofstream out(cwd / "started.txt", std::ios::app);
    out << "Kestrovan sample application started in " << cwd.string() << "\n";
    out.close();
    if (stay > 0)
        std::this_thread::sleep_for(std::chrono::seconds(stay));
    return 0;
}
