#include "test_support.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipe.h"

namespace kestrovan::launcher::testing {

std::string utf8(const std::wstring& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
            }
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::vector<std::byte> encode_request(const std::vector<std::wstring>& fields) {
    std::vector<std::byte> bytes;
    auto unit = [&bytes](char16_t u) {
        bytes.push_back(static_cast<std::byte>(u & 0xFF));
        bytes.push_back(static_cast<std::byte>(u >> 8));
    };
    for (const std::wstring& field : fields) {
        for (wchar_t w : field) {
            const auto c = static_cast<char32_t>(w);
            if (c >= 0x10000) {
                unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                unit(static_cast<char16_t>(c));
            }
        }
        unit(0);
    }
    return bytes;
}

void write_file_atomically(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::path temporary = path;
    temporary += ".partial";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << content;
    }
    std::filesystem::rename(temporary, path);
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> split_records(const std::string& text) {
    std::vector<std::string> records;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            records.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return records;
}

std::filesystem::path test_program_directory() {
    return std::filesystem::path(own_module_path()).parent_path();
}

std::filesystem::path helper_program(const std::string& name) {
    const std::filesystem::path self(own_module_path());
    return self.parent_path() / (name + self.extension().string());
}

std::filesystem::path launcher_program() {
    const std::filesystem::path self(own_module_path());
    return self.parent_path().parent_path() / "bin" /
           ("KestrovanLauncher" + self.extension().string());
}

ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::wstring>& arguments, const std::string& input,
                          const std::filesystem::path& scratch,
                          const std::vector<std::pair<std::string, std::string>>& environment) {
    return run_program_with_input(program, arguments, &input, scratch, environment);
}

ProgramResult run_program_without_input(const std::filesystem::path& program,
                                        const std::vector<std::wstring>& arguments,
                                        const std::filesystem::path& scratch) {
    return run_program_with_input(program, arguments, nullptr, scratch, {});
}

ScratchDirectory::ScratchDirectory() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("kestrovan-launcher-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestrovan::launcher::testing
