// Writes the seed corpora that the programs' own writers produce, one file per
// seed, into <output>/<fuzz target>/: lists of a small release, journals, delta
// packages between the fixed base tree and a few targets, launch requests and
// the command lines that carry them. Usage: kestrovan_fuzz_seeds <output>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "delta/generate.h"
#include "fuzz/delta_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "updater/engine/journal.h"
#include "updater/text.h"
#include "updater/tools/update_lists.h"

namespace fs = std::filesystem;
using kestrovan::fuzz::writeFile;

namespace {

fs::path output;

void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(output / target);
    writeFile(output / target / name, bytes);
}

// The journal and delta targets take a mode byte first (see their sources).
std::string asIs(const std::string& bytes) {
    return "\x01" + bytes;
}

std::string utf16le(const std::vector<std::wstring>& fields) {
    std::string bytes;
    for (const std::wstring& field : fields) {
        for (char16_t unit : kestrovan::updater::toUtf16(field)) {
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>(unit >> 8));
        }
        bytes.append(2, '\0');
    }
    return bytes;
}

void writeTree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(root);
    for (const auto& [path, text] : files) {
        fs::create_directories((root / path).parent_path());
        writeFile(root / path, text);
    }
}

std::string readAll(const fs::path& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        kestrovan::fuzz::propertyFailed("cannot read", path.string());
    }
    std::fclose(file);
    return bytes;
}

void listSeeds(const fs::path& work) {
    using namespace kestrovan::updater;
    const std::string inventory = tools::serializedInventory(work / "base");
    seed("updater_inventory_fuzzer", "release", inventory);
    seed("updater_deletion_list_fuzzer", "release",
         tools::serializedDeletions({"old/plugin.dll", "data/obsolete.txt", "Readme.TXT"}));
    seed("updater_deletion_list_fuzzer", "empty", tools::serializedDeletions({}));

    const std::string hex64(64, 'a');
    // The arguments after the program name, NUL-separated.
    auto commandLine = [](const std::vector<std::string>& arguments) {
        std::string block;
        for (const std::string& argument : arguments) {
            block += (block.empty() ? "" : std::string(1, '\0')) + argument;
        }
        return block;
    };
    std::vector<std::string> arguments = {
        "--source", "/stage/release", "--target", "/opt/app", "--restart", "/opt/app/app.exe",
        "--state-file", "/s/pending", "--completed-file", "/s/done",
        "--installed-manifest-file", "/s/manifest", "--workspace", "/s/work",
        "--update-id", hex64, "--install-key", hex64, "--source-inventory", inventory};
    arguments.insert(arguments.end(), {"--wait-pid", "0"});
    seed("updater_command_line_fuzzer", "no-wait", commandLine(arguments));
    arguments.back() = "4242";
    arguments.insert(arguments.end(),
                     {"--wait-process-created-at", "133500000000000000", "--managed-deletions",
                      tools::serializedDeletions({"old/plugin.dll"})});
    seed("updater_command_line_fuzzer", "wait", commandLine(arguments));
}

void journalSeeds() {
    using namespace kestrovan::updater;
    TransactionJournal journal;
    journal.generation = 3;
    journal.phase = TransactionPhase::Apply;
    journal.target = "/opt/app";
    journal.backupProgress = 2;
    journal.applyProgress = 1;
    journal.intentKind = IntentKind::Apply;
    journal.intentIndex = 1;
    JournalEntry install;
    install.path = "bin/app.exe";
    install.size = 33;
    install.sha256 = std::string(64, 'b');
    install.originalPresent = true;
    install.originalSize = 30;
    install.originalDigest = 0x1234abcdULL;
    JournalEntry remove;
    remove.path = "old/plugin.dll";
    remove.kind = EntryKind::ManagedDeletion;
    journal.entries = {install, remove};
    journal.directories = {"bin/sub", "bin"};
    seed("updater_journal_fuzzer", "apply", asIs(serializeJournal(journal)));
    journal.phase = TransactionPhase::RolledBack;
    journal.error = "Could not write file";
    seed("updater_journal_fuzzer", "rolled-back", asIs(serializeJournal(journal)));
    seed("updater_journal_fuzzer", "empty", asIs(serializeJournal(TransactionJournal{})));
}

void deltaSeeds(const fs::path& work) {
    using namespace kestrovan::delta;
    const std::string notes = readAll(work / "base/data/notes/readme.txt");
    struct Target {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
    };
    const std::vector<Target> targets = {
        {"unchanged", {{"app.exe", "MZ base program image, version 1\n"},
                       {"data/config.ini", "[main]\nchannel=stable\nretries=3\n"},
                       {"data/notes/readme.txt", notes}}},
        {"every-operation", {{"app.exe", "MZ base program image, version 2, rebuilt\n"},
                             {"data/config.ini", "[main]\nchannel=beta\nretries=3\n"},
                             {"data/new/added.bin", std::string("\0\1\2added", 8)},
                             {"data/notes/readme.txt", notes + "one more line\n"}}},
        {"everything-removed", {{"other.txt", ""}}},
    };
    for (const Target& target : targets) {
        const fs::path root = work / target.name;
        writeTree(root, target.files);
        const fs::path package = work / (std::string(target.name) + ".kdelta");
        std::string error;
        GenerateOptions options;
        options.level = 3;
        options.min_savings = 1;
        if (!generate_delta(work / "base", root, package, options, nullptr, error)) {
            kestrovan::fuzz::propertyFailed("cannot generate a seed package", error);
        }
        const std::string bytes = asIs(readAll(package));
        seed("delta_package_fuzzer", target.name, bytes);
        seed("delta_apply_fuzzer", target.name, bytes);
    }
    int index = 0;
    for (const char* path : {"app.exe", "data/notes/readme.txt", "a b/[x]{1}.tar.gz", "COM0/x"}) {
        const std::string name = "path-" + std::to_string(++index);
        seed("delta_path_rule_fuzzer", name, path);
        seed("updater_path_rule_fuzzer", name, path);
    }
}

void launcherSeeds() {
    const std::string plain = utf16le({L"builder", L"s3cret", L"C:\\Work", L"C:\\Tools\\tool.exe",
                                       L"2", L"--flag", L"value with spaces"});
    const std::string wide =
        utf16le({L"\u00e9l\u00e8ve", L"p\u00e4ss\U0001F511", L"", L"app.exe", L"0"});
    seed("launcher_request_fuzzer", "plain", plain);
    seed("launcher_request_fuzzer", "non-ascii", wide);
    auto framed = [](const std::string& text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        std::string frame{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
        return frame + text;
    };
    seed("launcher_pipe_fuzzer", "plain", framed(plain));
    seed("launcher_pipe_fuzzer", "non-ascii", framed(wide));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrovan_fuzz_seeds <output directory>\n");
        return 2;
    }
    output = argv[1];
    try {
        const fs::path work = kestrovan::fuzz::scratchDirectory();
        kestrovan::fuzz::writeDeltaBaseTree(work / "base");
        listSeeds(work);
        journalSeeds();
        deltaSeeds(work);
        launcherSeeds();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kestrovan_fuzz_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
