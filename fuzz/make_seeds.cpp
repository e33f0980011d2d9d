// Writes seed corpora that the programs' own writers produce, one file per
// seed, into <output>/<fuzz target>/: lists of a small release, journals, delta
// packages between the fixed base tree and a few targets, launch requests and
// the command lines that carry them. Usage: kestrovan_fuzz_seeds <output>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "delta/compress.h"
#include "delta/generate.h"
#include "delta/package.h"
#include "fuzz/delta_fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/journal.h"
#include "updater/text.h"
#include "updater/tools/update_lists.h"

namespace fs = std::filesystem;
using kestrovan::fuzz::writeFile;

namespace {

// Set once by main before the first call of seed, which builds its paths below it.
fs::path output;

// A second seed with the same target and name replaces the first without notice, so names must be
// unique within a target.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(output / target);
    writeFile(output / target / name, bytes);
}

// The journal and delta targets take a mode byte first (see their sources).
std::string asIs(const std::string& bytes) {
    // An odd mode byte makes packageFromInput pass the rest on unchanged, so stored digests, right
    // or wrong, reach the reader as written.
    return "\x01" + bytes;
}

// Writes each field low byte first and ends it with a zero unit: the field "A" becomes the bytes
// 41 00 00 00. An empty field is just the two zero bytes, so it still counts as a field.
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

// Creates the root before looking at the files, so an empty list still leaves a directory. Unlike
// writeDeltaBaseTree, it accepts a root that already exists.
void writeTree(const fs::path& root,
               const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(root);
    for (const auto& [path, text] : files) {
        fs::create_directories((root / path).parent_path());
        writeFile(root / path, text);
    }
}

std::string readAll(const fs::path& path) {
    // file_size throws for a missing file, which main reports with exit status 1; a failed open or
    // a short read below aborts instead.
    std::string bytes(fs::file_size(path), '\0');
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        kestrovan::fuzz::propertyFailed("cannot read", path.string());
    }
    std::fclose(file);
    return bytes;
}

// Needs the base tree at work/base. The inventory made from it serves twice: as a seed of its own
// and as the --source-inventory value of the command lines.
void listSeeds(const fs::path& work) {
    using namespace kestrovan::updater;
    const std::string inventory = tools::serializedInventory(work / "base");
    seed("updater_inventory_fuzzer", "release", inventory);
    seed("updater_deletion_list_fuzzer", "release",
         tools::serializedDeletions({"old/plugin.dll", "data/obsolete.txt", "Readme.TXT"}));
    seed("updater_deletion_list_fuzzer", "empty", tools::serializedDeletions({}));
    // Has only the shape of a SHA-256 in hex, 64 digits; no file content stands behind it.
    const std::string hash(64, 'c');
    // Builds one inventory line: line("a") gives "61:1:", the 64 digits and a line feed. Cases
    // that break the inside of a line spell it out instead.
    auto line = [&](const std::string& path, const std::string& size = "1") {
        return hexEncode(path) + ":" + size + ":" + hash + "\n";
    };
    // Each text departs from a list of the form "I1", then path:size:hash lines. The overflowing
    // size is 2^64, one more than 64 bits can hold. In the case-duplicates entry A.txt stands
    // before a.txt, which is ascending byte order, so the pair does not also break that order.
    const std::vector<std::pair<const char*, std::string>> inventoryFaults = {
        {"header-only", "I1\n"},
        {"wrong-header", "D1\n" + line("a")},
        {"no-final-line-feed", "I1\n" + hexEncode("a") + ":1:" + hash},
        {"empty-line", "I1\n\n" + line("a")},
        {"three-colons", "I1\n" + hexEncode("a") + ":1:" + hash + ":\n"},
        {"odd-hex-path", "I1\n6:1:" + hash + "\n"},
        {"size-overflow", "I1\n" + line("a", "18446744073709551616")},
        {"leading-zero-size", "I1\n" + line("a", "01")},
        {"carriage-return", "I1\n" + hexEncode("a") + ":1:" + hash + "\r\n"},
        {"upper-case-hash", "I1\n" + hexEncode("a") + ":1:" + std::string(64, 'C') + "\n"},
        {"traversal", "I1\n" + line("../a")},
        {"case-duplicates", "I1\n" + line("A.txt") + line("a.txt")},
        {"wrong-order", "I1\n" + line("b") + line("a")},
        {"upper-case-hex-path", "I1\n4A:1:" + hash + "\n"},
    };
    for (const auto& [name, text] : inventoryFaults) {
        seed("updater_inventory_fuzzer", std::string("fault-") + name, text);
    }
    // The same idea for deletion lists, whose lines hold a hex path alone: "zz" has no hex digits,
    // and "C:x" names a drive without a root.
    const std::vector<std::pair<const char*, std::string>> deletionFaults = {
        {"bad-hex", "D1\nzz\n"},
        {"drive-relative", "D1\n" + hexEncode("C:x") + "\n"},
        {"case-duplicates", "D1\n" + hexEncode("a") + "\n" + hexEncode("A") + "\n"},
        {"wrong-order", "D1\n" + hexEncode("b") + "\n" + hexEncode("a") + "\n"},
        {"no-final-line-feed", "D1\n" + hexEncode("a")},
    };
    for (const auto& [name, text] : deletionFaults) {
        seed("updater_deletion_list_fuzzer", std::string("fault-") + name, text);
    }

    const std::string hex64(64, 'a');
    // The arguments after the program name, NUL-separated.
    auto commandLine = [](const std::vector<std::string>& arguments) {
        // Both the separator and the test before it matter: a plain "\0" literal would be read as
        // an empty string, and the test keeps a separator from leading the block. The first
        // argument must not be empty, or the one after it would get no separator.
        std::string block;
        for (const std::string& argument : arguments) {
            block += (block.empty() ? "" : std::string(1, '\0')) + argument;
        }
        return block;
    };
    // Options sit at even indexes and their values at odd ones. The fault cases below address them
    // by number, for example 15 for the update id and 19 for the inventory, so inserting or moving
    // an option means renumbering those cases.
    std::vector<std::string> arguments = {"--source",
                                          "/stage/release",
                                          "--target",
                                          "/opt/app",
                                          "--restart",
                                          "/opt/app/app.exe",
                                          "--state-file",
                                          "/s/pending",
                                          "--completed-file",
                                          "/s/done",
                                          "--installed-manifest-file",
                                          "/s/manifest",
                                          "--workspace",
                                          "/s/work",
                                          "--update-id",
                                          hex64,
                                          "--install-key",
                                          hex64,
                                          "--source-inventory",
                                          inventory};
    arguments.insert(arguments.end(), {"--wait-pid", "0"});
    seed("updater_command_line_fuzzer", "no-wait", commandLine(arguments));
    // The last element is still the --wait-pid value here, at index 21. This must happen before
    // the next insert appends further options.
    arguments.back() = "4242";
    arguments.insert(arguments.end(),
                     {"--wait-process-created-at", "133500000000000000", "--managed-deletions",
                      tools::serializedDeletions({"old/plugin.dll"})});
    seed("updater_command_line_fuzzer", "wait", commandLine(arguments));
    // Fault cases: each changes the accepted command line in one way.
    const std::vector<std::pair<const char*, std::vector<std::string>>> faults = {
        {"odd-count", {arguments.begin(), arguments.end() - 1}},
        {"duplicate-option",
         [&] {
             auto a = arguments;
             // Overwrites the name --target, so --source occurs twice and --target not at all.
             a[2] = "--source";
             return a;
         }()},
        {"unknown-option",
         [&] {
             auto a = arguments;
             a[4] = "--restart-program";
             return a;
         }()},
        {"upper-case-id",
         [&] {
             auto a = arguments;
             // Keeps the length at 64, so only the letter case of the update id changes.
             a[15] = std::string(64, 'A');
             return a;
         }()},
        {"created-at-trailing-text",
         [&] {
             auto a = arguments;
             a[23] += "x";
             return a;
         }()},
        {"created-at-without-pid",
         [&] {
             auto a = arguments;
             // Index 21 is the process id; the creation time at index 23 stays, so a time is given
             // without a process to wait for.
             a[21] = "0";
             return a;
         }()},
        {"non-ascii-list",
         [&] {
             auto a = arguments;
             a[19] += "\xc3\xa9";
             return a;
         }()},
        {"not-utf8",
         [&] {
             auto a = arguments;
             // The byte 0xFF occurs nowhere in valid UTF-8.
             a[1] += "\xff";
             return a;
         }()},
    };
    for (const auto& [name, faulty] : faults) {
        seed("updater_command_line_fuzzer", std::string("fault-") + name, commandLine(faulty));
    }
}

// One journal object is changed step by step: it is written in the apply phase, then as rolled
// back, and that last form is the text the fault cases edit. Changing a field here can therefore
// change the strings that those cases search for.
void journalSeeds() {
    using namespace kestrovan::updater;
    TransactionJournal journal;
    journal.generation = 3;
    journal.phase = TransactionPhase::Apply;
    journal.target = "/opt/app";
    // Both progress values stay within the two entries below: the backup count covers both and the
    // apply count covers one. The progress-beyond-entries case later raises the apply count to 3.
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
    // Fault cases as bodies (mode byte 0: the fuzzer appends the checksum line).
    const std::string slot = serializeJournal(journal);
    // Everything before the checksum line. Faults edited into this part get a checksum that
    // matches them, so they are not refused for the checksum alone.
    const std::string body = slot.substr(0, slot.find("checksum "));
    // Replaces the first match only, in a fresh copy of the body, so the crlf case changes just
    // the first line end. If the text is not found, replace throws std::out_of_range and the run
    // ends with status 1; a change of the journal format thus cannot quietly turn a fault case
    // into an unchanged seed.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = body;
        return text.replace(text.find(from), from.size(), to);
    };
    // The searched strings mirror the fields set above: "phase 5" is RolledBack, "intent 2 1" is
    // the Apply kind with index 1, and the long hex string is the path bin/app.exe. The last case
    // cuts the body off where the directories begin.
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"crlf", replaced("\n", "\r\n")},
        {"phase-6", replaced("phase 5", "phase 6")},
        {"phase-plus", replaced("phase 5", "phase +5")},
        {"intent-kind-4", replaced("intent 2 1", "intent 4 1")},
        {"progress-beyond-entries", replaced("apply 1", "apply 3")},
        {"upper-case-hex-path", replaced("62696e2f6170702e657865", "628DC18646EA8FB274AD76")},
        {"path-not-utf8", replaced("62696e2f6170702e657865", "ff")},
        {"path-climbs", replaced("62696e2f6170702e657865", "2e2e2f61")},
        {"deletion-with-size", replaced(" 0 0000", " 1 0000")},
        {"version-1-with-seven-fields", replaced("TRANSACTION-2", "TRANSACTION-1")},
        {"entries-above-limit", replaced("entries 2", "entries 100001")},
        {"space-before-number", replaced("backup 2", "backup  2")},
        {"missing-directories", body.substr(0, body.find("directories"))},
    };
    for (const auto& [name, text] : faults) {
        // The zero mode byte is built by count, because a "\0" literal would add nothing.
        seed("updater_journal_fuzzer", std::string("fault-") + name, std::string(1, '\0') + text);
    }
    // The checksum is one above the right one. Mode byte 1 is needed here, as mode 0 would have a
    // fresh checksum line appended.
    seed("updater_journal_fuzzer", "fault-checksum-of-other-bytes",
         asIs(body + "checksum " + std::to_string(fnv1a64(body) + 1) + "\n"));
    seed("updater_journal_fuzzer", "fault-bytes-after-checksum", asIs(slot + "x"));
}

// Generates one package per target tree from work/base, then derives the byte-level faults from
// the every-operation package, and last assembles one package by hand. The base tree must exist,
// and the loop must run before that package is read back.
void deltaSeeds(const fs::path& work) {
    using namespace kestrovan::delta;
    // Read from disk, so the notes match the base tree without repeating the loop that wrote them.
    const std::string notes = readAll(work / "base/data/notes/readme.txt");
    struct Target {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
    };
    // The app.exe and config texts of "unchanged" repeat those in writeDeltaBaseTree byte for
    // byte; if they change there, they must change here too, or the target no longer equals the
    // base. The added file gives its length, 8, because its content starts with a zero byte that
    // would otherwise end the string.
    const std::vector<Target> targets = {
        {"unchanged",
         {{"app.exe", "MZ base program image, version 1\n"},
          {"data/config.ini", "[main]\nchannel=stable\nretries=3\n"},
          {"data/notes/readme.txt", notes}}},
        {"every-operation",
         {{"app.exe", "MZ base program image, version 2, rebuilt\n"},
          {"data/config.ini", "[main]\nchannel=beta\nretries=3\n"},
          {"data/new/added.bin", std::string("\0\1\2added", 8)},
          {"data/notes/readme.txt", notes + "one more line\n"}}},
        {"everything-removed", {{"other.txt", ""}}},
    };
    for (const Target& target : targets) {
        const fs::path root = work / target.name;
        writeTree(root, target.files);
        // The package lies beside the trees and not inside one, so it does not become part of a
        // tree used as input.
        const fs::path package = work / (std::string(target.name) + ".kdelta");
        std::string error;
        GenerateOptions options;
        options.level = 3;
        options.min_savings = 1;
        if (!generate_delta(work / "base", root, package, options, nullptr, error)) {
            kestrovan::fuzz::propertyFailed("cannot generate a seed package", error);
        }
        const std::string bytes = asIs(readAll(package));
        // Both targets get the same bytes, as they share the input form that packageFromInput
        // decodes.
        seed("delta_package_fuzzer", target.name, bytes);
        seed("delta_apply_fuzzer", target.name, bytes);
    }
    // Fault cases on the package with every operation. Mode byte 1 keeps the
    // bytes; 0 repairs payload digests, so a flipped payload byte reaches the
    // decompressor.
    const std::string package = readAll(work / "every-operation.kdelta");
    // Sets one byte in a copy of the package; `at` must lie inside it, since operator[] does not
    // check.
    auto changed = [&](std::size_t at, char value) {
        std::string bytes = package;
        bytes[at] = value;
        return bytes;
    };
    // Numbers are big-endian, so a small value goes into the last byte of its field, such as 19
    // for the version. Offsets 128 and 129 are the operation and reserved byte of the first
    // record. XOR with 1 differs from the old byte whatever that was, and moves the file count by
    // exactly one, up or down. The two flipped-payload cases hold the same package bytes and
    // differ only in the mode byte.
    const std::vector<std::pair<const char*, std::string>> faults = {
        {"magic", asIs(changed(3, package[3] ^ 1))},
        {"version-2", asIs(changed(19, 2))},
        {"header-size", asIs(changed(23, static_cast<char>(129)))},
        {"header-reserved", asIs(changed(119, 1))},
        {"file-count-off-by-one", asIs(changed(115, package[115] ^ 1))},
        {"operation-5", asIs(changed(128, 5))},
        {"record-reserved-byte", asIs(changed(129, 1))},
        {"one-byte-appended", asIs(package + "x")},
        {"cut-inside-last-record", asIs(package.substr(0, package.size() - 1))},
        {"cut-inside-header", asIs(package.substr(0, 100))},
        {"payload-byte-flipped",
         asIs(changed(package.size() - 2, package[package.size() - 2] ^ 1))},
        {"payload-byte-flipped-digest-repaired",
         std::string(1, '\0') + changed(package.size() - 2, package[package.size() - 2] ^ 1)},
    };
    for (const auto& [name, bytes] : faults) {
        seed("delta_package_fuzzer", std::string("fault-") + name, bytes);
        seed("delta_apply_fuzzer", std::string("fault-") + name, bytes);
    }
    // A target tree with one directory spelt in two cases ("A/x" and "a/y"),
    // written record by record: no tree on disk scans like that.
    {
        // The two vectors run in parallel: payloads[i] belongs to records[i], and
        // write_delta_record below relies on that.
        std::vector<DeltaRecord> records;
        std::vector<std::vector<std::uint8_t>> payloads;
        for (const auto& [path, content] : {std::pair{"A/x", "x"}, std::pair{"a/y", "y"}}) {
            // Takes the single character without the terminating zero, so each file is one byte
            // long.
            const std::vector<std::uint8_t> bytes(content, content + 1);
            DeltaRecord record;
            record.operation = static_cast<std::uint8_t>(DeltaOperation::add);
            record.path = path;
            record.target_size = bytes.size();
            // Two different digests are needed: this one covers the file content, the payload
            // digest below covers the bytes stored in the package.
            record.target_sha256 = sha256_bytes(bytes.data(), bytes.size());
            payloads.push_back(compress_payload(bytes, {}, 3, ReleaseLimits{}));
            record.payload_size = payloads.back().size();
            record.payload_sha256 = sha256_bytes(payloads.back().data(), payloads.back().size());
            records.push_back(record);
        }
        DeltaHeader header;
        // The records only add files, so the base side is an empty tree and its digest is that of
        // an empty list.
        header.base_tree_sha256 = compute_tree_digest({});
        // Computed from the records as the reader's property demands, so the header agrees with
        // them and the letter case of the directories is left as the oddity.
        header.target_tree_sha256 =
            compute_tree_digest(derive_tree_files(records, TreeSide::target));
        // One byte each from "x" and "y". This and the two counts below are fixed numbers and must
        // follow the list of the loop above.
        header.target_tree_bytes = 2;
        header.operation_count = 2;
        header.target_file_count = 2;
        // The body is written first because the header in front of it must state the body's size.
        std::ostringstream body;
        for (std::size_t i = 0; i < records.size(); ++i) {
            write_delta_record(body, records[i], payloads[i]);
        }
        header.body_bytes = body.str().size();
        std::ostringstream package;
        write_delta_header(package, header);
        const std::string bytes = asIs(package.str() + body.str());
        seed("delta_package_fuzzer", "fault-directory-case-alias", bytes);
        seed("delta_apply_fuzzer", "fault-directory-case-alias", bytes);
    }
    // Names follow the position in the list, path-1 to path-19, so inserting a path renames the
    // seeds after it. The list holds near misses beside real device names: by isDeviceName, "COM0"
    // is no device as the digit must be 1 to 9, "Com3" and "prn.tar.gz" are, and ".con" is not
    // because nothing stands before its first dot.
    int index = 0;
    for (const char* path :
         {"app.exe", "data/notes/readme.txt", "a b/[x]{1}.tar.gz", "COM0/x", "/a", "a//b", "a/../b",
          "a.", "dir /file", "x/Com3/y", "prn.tar.gz", "a\\b", "C:x", "~tmp", "a*.", ".con",
          "\\\\?\\C:\\x", "\xc3\xa9t\xc3\xa9.txt", "a\tb"}) {
        const std::string name = "path-" + std::to_string(++index);
        seed("delta_path_rule_fuzzer", name, path);
        seed("updater_path_rule_fuzzer", name, path);
    }
}

// The field order is user name, password, directory, application, argument count, arguments, the
// same as in the request fuzzer's encode. The texts go to the request target bare and to the pipe
// target behind a length.
void launcherSeeds() {
    // The count "2" has to match the two arguments after it. The seed then holds 5 + 2 = 7 zero
    // units, which is what the request fuzzer checks.
    const std::string plain = utf16le({L"builder", L"s3cret", L"C:\\Work", L"C:\\Tools\\tool.exe",
                                       L"2", L"--flag", L"value with spaces"});
    // Covers an empty directory field, a count of zero and a character above U+FFFF, which takes
    // two units in UTF-16.
    const std::string wide =
        utf16le({L"\u00e9l\u00e8ve", L"p\u00e4ss\U0001F511", L"", L"app.exe", L"0"});
    seed("launcher_request_fuzzer", "plain", plain);
    seed("launcher_request_fuzzer", "non-ascii", wide);
    // Prefixes the length in bytes, not units, low byte first: a text of 300 bytes starts with 2C
    // 01 00 00.
    auto framed = [](const std::string& text) {
        const auto n = static_cast<std::uint32_t>(text.size());
        std::string frame{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
        return frame + text;
    };
    seed("launcher_pipe_fuzzer", "plain", framed(plain));
    seed("launcher_pipe_fuzzer", "non-ascii", framed(wide));

    // Fault cases: argument counts in every form, malformed texts and frames.
    const std::vector<std::pair<const char*, std::string>> requests = {
        {"count-empty", utf16le({L"u", L"p", L"d", L"a", L""})},
        {"count-minus-zero", utf16le({L"u", L"p", L"d", L"a", L"-0"})},
        {"count-blanks", utf16le({L"u", L"p", L"d", L"a", L" \t1", L"x"})},
        {"count-leading-zeros", utf16le({L"u", L"p", L"d", L"a", L"002", L"x", L"y"})},
        {"count-above-fields", utf16le({L"u", L"p", L"d", L"a", L"2", L"x"})},
        {"count-not-a-number", utf16le({L"u", L"p", L"d", L"a", L"one", L"x"})},
        {"count-trailing-text", utf16le({L"u", L"p", L"d", L"a", L"1 ", L"x"})},
        {"count-negative", utf16le({L"u", L"p", L"d", L"a", L"-1"})},
        {"count-out-of-range", utf16le({L"u", L"p", L"d", L"a", L"4294967296"})},
        {"four-fields", utf16le({L"u", L"p", L"d", L"a"})},
        {"odd-length", utf16le({L"u", L"p", L"d", L"a", L"0"}) + std::string(1, '\0')},
        {"unterminated", utf16le({L"u", L"p", L"d", L"a", L"0"}) + "x"},
        {"lone-surrogate", std::string("\x00\xd8", 2) + utf16le({L"u", L"p", L"d", L"a", L"0"})},
    };
    for (const auto& [name, text] : requests) {
        seed("launcher_request_fuzzer", std::string("fault-") + name, text);
    }
    seed("launcher_pipe_fuzzer", "fault-length-zero", std::string(4, '\0') + plain);
    // Read low byte first, the length is 0x00100001, or 1048577, one byte more than 1 MiB.
    seed("launcher_pipe_fuzzer", "fault-length-over-limit",
         std::string("\x01\x00\x10\x00", 4) + plain);
    // Keeps the 4 length bytes and 16 bytes of text, fewer than the length announces, so the
    // reader meets the end of the input inside the frame.
    seed("launcher_pipe_fuzzer", "fault-length-beyond-data", framed(plain).substr(0, 20));
    // The frame itself is whole and the extra bytes lie behind it. The pipe fuzzer's
    // expectedLaunch looks only at the announced length, so it still expects a launch here.
    seed("launcher_pipe_fuzzer", "fault-trailing-bytes", framed(plain) + "trailing");
    // Two bytes cannot hold the 4-byte length, so expectedLaunch expects no launch.
    seed("launcher_pipe_fuzzer", "fault-short-length", std::string("\x10\x00", 2));
}

}  // namespace

// Exit status 2 means wrong usage and 1 a caught exception. A failed write or generation goes
// through propertyFailed and aborts instead, and seeds already written stay in the output
// directory.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrovan_fuzz_seeds <output directory>\n");
        return 2;
    }
    output = argv[1];
    try {
        // Trees and packages are built here, apart from the output, so that only finished seeds
        // land in the corpus. The directory is removed when main returns.
        const fs::path work = kestrovan::fuzz::scratchDirectory();
        // Must come before listSeeds and deltaSeeds, which both read work/base.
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
