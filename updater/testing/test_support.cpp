#include "updater/testing/test_support.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrovan::updater::testing {

ScratchDirectory::ScratchDirectory() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            std::filesystem::temp_directory_path() /
            ("kestrovan-test-" + std::to_string(random()) + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            // The canonical form, so that links in the temporary directory's
            // own path do not look like links below a root.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

ScratchDirectory::~ScratchDirectory() {
    // A test may have taken the owner's rights away (read-only cases).
    std::error_code error;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path_, error);
}

std::wstring randomHex64() {
    static std::mt19937_64 generator{std::random_device{}()};
    std::wstring text;
    for (int i = 0; i < 64; ++i)
        text.push_back(L"0123456789abcdef"[generator() % 16]);
    return text;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::optional<std::string> waitForFile(const std::filesystem::path& path, std::uint32_t timeoutMs) {
    // Measured against the clock, not counted in sleeps: on a loaded machine
    // a sleep can last much longer than asked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Ready once it opens, not once it exists: on Windows the rename that
        // brings the file into place holds it open with delete access for a
        // moment after the name appears, and until then this open, which does
        // not share delete access, fails with a sharing violation.
        std::ifstream in(path, std::ios::binary);
        if (in.is_open()) {
            std::ostringstream content;
            content << in.rdbuf();
            return content.str();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

UpdateLayout::UpdateLayout(const std::filesystem::path& root) {
    id = randomHex64();
    key = randomHex64();
    stateDirectory = root / "state" / key;
    workspace = stateDirectory / "updates" / id;
    source = stateDirectory / "s" / id.substr(0, 32);
    target = root / "target";
    writeFile(workspace / "pending.json", "{}");
    writeFile(source / "Kestrovan.exe", "exe");
    std::filesystem::create_directories(target);
}

std::vector<std::wstring> UpdateLayout::arguments() const {
    // One file, Kestrovan.exe, of 3 bytes (its content is not checked here).
    const std::wstring inventory =
        L"I1\n4b657374726f76616e2e657865:3:" + std::wstring(64, L'0') + L"\n";
    return {L"--source",
            source.wstring(),
            L"--target",
            target.wstring(),
            L"--restart",
            L"Kestrovan.exe",
            L"--state-file",
            (workspace / "pending.json").wstring(),
            L"--completed-file",
            (workspace / "completed.json").wstring(),
            L"--installed-manifest-file",
            (stateDirectory / "installed-manifest.json").wstring(),
            L"--workspace",
            workspace.wstring(),
            L"--update-id",
            id,
            L"--install-key",
            key,
            L"--source-inventory",
            inventory,
            L"--wait-pid",
            L"0"};
}

std::vector<std::wstring> withOption(std::vector<std::wstring> arguments, const std::wstring& name,
                                     const std::wstring& value) {
    for (size_t i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == name) {
            arguments[i + 1] = value;
            return arguments;
        }
    }
    arguments.push_back(name);
    arguments.push_back(value);
    return arguments;
}

RunResult runProgram(const std::filesystem::path& program,
                     const std::vector<std::wstring>& arguments,
                     const std::filesystem::path& standardOutput) {
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child(program, arguments, standardOutput);
    RunResult result;
    const std::optional<int> code = child.wait(600000);
    if (!code)
        child.kill();
    result.exitCode = code.value_or(-1);
    result.standardError = child.standardError();
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace kestrovan::updater::testing
