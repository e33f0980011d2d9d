// A test helper program that stands in for the restarted application: it
// writes the path of its working directory into "restart-record.txt" in that
// directory (under a temporary name first, so that a reader never sees half
// of it) and exits with code 0. It takes no arguments, as the restart passes
// none.
#include <filesystem>
#include <fstream>

int main() {
    const std::filesystem::path directory = std::filesystem::current_path();
    const std::filesystem::path partial = directory / "restart-record.part";
    {
        std::ofstream out(partial, std::ios::binary);
        out << directory.string();
        if (!out)
            return 1;
    }
    std::error_code error;
    std::filesystem::rename(partial, directory / "restart-record.txt", error);
    return error ? 1 : 0;
}
