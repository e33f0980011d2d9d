// A test helper program: sleeps for the number of milliseconds in its first
// argument and exits with code 0.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
}
