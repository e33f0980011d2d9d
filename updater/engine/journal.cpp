#include "updater/engine/journal.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_errors.h"
#include "updater/engine/file_system.h"
#include "updater/lists.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaderV1 = "KESTROVAN-UPDATE-TRANSACTION-1";
constexpr std::string_view kHeaderV2 = "KESTROVAN-UPDATE-TRANSACTION-2";
constexpr std::string_view kChecksum = "checksum ";

std::string portableHex(const fs::path& path) {
    return hexEncode(toPortableUtf8(widePath(path)));
}

// Signals an invalid slot inside the parser; never leaves it.
struct Invalid {};

[[noreturn]] void invalid() {
    throw Invalid{};
}

bool isDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::uint64_t parseUnsigned(std::string_view text) {
    if (!isDigits(text))
        invalid();
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        invalid();
    return value;
}

std::int32_t parseSigned32(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!isDigits(negative ? text.substr(1) : text))
        invalid();
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        invalid();
    return value;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The fields of a line's rest, separated by white space.
std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !isBlank(text[i]))
            ++i;
        if (i > start)
            fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

std::string_view restAfter(std::string_view line, std::string_view keyword) {
    if (line.substr(0, keyword.size()) != keyword)
        invalid();
    return line.substr(keyword.size());
}

std::uint64_t numberLine(std::string_view line, std::string_view keyword) {
    return parseUnsigned(restAfter(line, keyword));
}

bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A hex-encoded UTF-8 relative path: decoded, checked and not seen before.
// The path is read in Windows syntax, as the rule checks it: a backslash is a
// separator, also on POSIX, where it would otherwise be part of a name and
// the path would neither mean the file the rule saw nor survive being written
// back (the writer's portable form has only forward slashes).
fs::path relativePathField(std::string_view hex, std::set<std::u16string>& keys) {
    std::wstring wide = utf8ToWide(hexDecode(hex));
    if (!isSafeRelativePath(wide))
        invalid();
    if (!keys.insert(pathKey(wide)).second)
        invalid();
    std::replace(wide.begin(), wide.end(), L'\\', L'/');
    return nativePath(wide).make_preferred();
}

class LineReader {
  public:
    explicit LineReader(std::string_view body) : body_(body) {}
    bool atEnd() const { return position_ == body_.size(); }
    std::string_view next() {
        const std::size_t end = body_.find('\n', position_);
        if (end == std::string_view::npos)
            invalid();
        std::string_view line = body_.substr(position_, end - position_);
        position_ = end + 1;
        return line;
    }

  private:
    std::string_view body_;
    std::size_t position_ = 0;
};

TransactionJournal parseBody(std::string_view body) {
    LineReader lines(body);
    TransactionJournal journal;

    const std::string_view header = lines.next();
    const bool version1 = header == kHeaderV1;
    if (!version1 && header != kHeaderV2)
        invalid();

    journal.generation = numberLine(lines.next(), "generation ");
    const std::int32_t phase = parseSigned32(restAfter(lines.next(), "phase "));
    if (phase < 1 || phase > 5)
        invalid();
    journal.phase = static_cast<TransactionPhase>(phase);

    const std::string target = hexDecode(restAfter(lines.next(), "target "));
    if (target.find('\0') != std::string::npos)
        invalid();
    // Where a backslash is an ordinary character of a name (POSIX), no request
    // holds one and the writer would turn it into "/": a target with one was
    // not written by us and would name another directory once written back.
    if (fs::path::preferred_separator != '\\' && target.find('\\') != std::string::npos)
        invalid();
    journal.target = nativePath(utf8ToWide(target)).make_preferred();
    if (!journal.target.is_absolute())
        invalid();

    journal.backupProgress = numberLine(lines.next(), "backup ");
    journal.applyProgress = numberLine(lines.next(), "apply ");
    journal.rollbackProgress = numberLine(lines.next(), "rollback ");

    const std::vector<std::string_view> intent = splitFields(restAfter(lines.next(), "intent "));
    if (intent.size() != 2)
        invalid();
    const std::uint64_t intentKind = parseUnsigned(intent[0]);
    if (intentKind > 3)
        invalid();
    journal.intentKind = static_cast<IntentKind>(intentKind);
    journal.intentIndex = parseUnsigned(intent[1]);

    journal.error = hexDecode(restAfter(lines.next(), "error "));

    const std::uint64_t entryCount = numberLine(lines.next(), "entries ");
    if (entryCount > kMaxJournalEntries)
        invalid();
    std::set<std::u16string> entryKeys;
    journal.entries.reserve(entryCount);
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        const std::vector<std::string_view> fields = splitFields(restAfter(lines.next(), "entry "));
        if (fields.size() != (version1 ? 6u : 7u))
            invalid();
        JournalEntry entry;
        entry.size = parseUnsigned(fields[1]);
        if (!isLowerHexDigest(fields[2]))
            invalid();
        entry.sha256 = std::string(fields[2]);
        const std::uint64_t present = parseUnsigned(fields[3]);
        if (present > 1)
            invalid();
        entry.originalPresent = present == 1;
        entry.originalSize = parseUnsigned(fields[4]);
        entry.originalDigest = parseUnsigned(fields[5]);
        if (!version1) {
            const std::uint64_t kind = parseUnsigned(fields[6]);
            if (kind > 1)
                invalid();
            entry.kind = static_cast<EntryKind>(kind);
            if (entry.kind == EntryKind::ManagedDeletion &&
                (entry.size != 0 || entry.sha256 != kZeroSha256)) {
                invalid();
            }
        }
        entry.path = relativePathField(fields[0], entryKeys);
        journal.entries.push_back(std::move(entry));
    }

    const std::uint64_t directoryCount = numberLine(lines.next(), "directories ");
    if (directoryCount > kMaxJournalDirectories)
        invalid();
    std::set<std::u16string> directoryKeys;
    journal.directories.reserve(directoryCount);
    for (std::uint64_t i = 0; i < directoryCount; ++i) {
        journal.directories.push_back(
            relativePathField(restAfter(lines.next(), "directory "), directoryKeys));
    }

    if (!lines.atEnd())
        invalid();

    const std::uint64_t count = journal.entries.size();
    if (journal.backupProgress > count || journal.applyProgress > count ||
        journal.rollbackProgress > count) {
        invalid();
    }
    if (journal.intentKind != IntentKind::None && journal.intentIndex >= count)
        invalid();
    return journal;
}

// The whole file, or nothing when it cannot be opened or read or is larger
// than any journal can be (its size is checked before anything is read, and
// the reading stops there should it grow meanwhile).
std::optional<std::string> readSlot(FileSystem& files, const fs::path& path) {
    std::error_code ec;
    // Read back only when no other account can have written or replaced it.
    std::unique_ptr<FileHandle> file = files.openFile(path, OpenMode::ReadBack, ec);
    if (ec)
        return std::nullopt;
    const std::uint64_t size = file->querySize(ec);
    if (ec || size > kMaxJournalBytes)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    std::vector<char> buffer(65536);
    for (;;) {
        std::size_t got = 0;
        file->read(buffer.data(), buffer.size(), got, ec);
        if (ec)
            return std::nullopt;
        if (got == 0)
            return bytes;
        if (bytes.size() + got > kMaxJournalBytes)
            return std::nullopt;
        bytes.append(buffer.data(), got);
    }
}

}  // namespace

namespace {

bool isSlotTemporaryName(const fs::path& path) {
    const fs::path name = path.filename();
    return name == "journal.0.new" || name == "journal.1.new";
}

}  // namespace

fs::path journalSlotPath(const fs::path& transactionDirectory, unsigned slot) {
    return transactionDirectory / (slot % 2 == 0 ? "journal.0" : "journal.1");
}

std::string serializeJournal(const TransactionJournal& journal) {
    std::string out;
    auto line = [&out](std::string_view keyword, const std::string& value) {
        out.append(keyword);
        out.append(value);
        out.push_back('\n');
    };
    auto number = [](auto value) { return std::to_string(value); };

    line(kHeaderV2, "");
    line("generation ", number(journal.generation));
    line("phase ", number(static_cast<std::int32_t>(journal.phase)));
    line("target ", portableHex(journal.target));
    line("backup ", number(journal.backupProgress));
    line("apply ", number(journal.applyProgress));
    line("rollback ", number(journal.rollbackProgress));
    line("intent ",
         number(static_cast<std::int32_t>(journal.intentKind)) + " " + number(journal.intentIndex));
    line("error ", hexEncode(journal.error));
    line("entries ", number(journal.entries.size()));
    for (const JournalEntry& entry : journal.entries) {
        line("entry ", portableHex(entry.path) + " " + number(entry.size) + " " + entry.sha256 +
                           (entry.originalPresent ? " 1 " : " 0 ") + number(entry.originalSize) +
                           " " + number(entry.originalDigest) + " " +
                           number(static_cast<std::int32_t>(entry.kind)));
    }
    line("directories ", number(journal.directories.size()));
    for (const fs::path& directory : journal.directories)
        line("directory ", portableHex(directory));
    line(kChecksum, number(fnv1a64(out)));
    return out;
}

std::optional<TransactionJournal> parseJournal(std::string_view bytes) noexcept {
    try {
        if (bytes.size() < kChecksum.size())
            return std::nullopt;
        const std::size_t checksumAt = bytes.find(kChecksum);
        if (checksumAt == std::string_view::npos || checksumAt == 0)
            return std::nullopt;
        const std::size_t lineEnd = bytes.find('\n', checksumAt);
        if (lineEnd != bytes.size() - 1)
            return std::nullopt;
        const std::string_view digits =
            bytes.substr(checksumAt + kChecksum.size(), lineEnd - checksumAt - kChecksum.size());
        const std::string_view body = bytes.substr(0, checksumAt);
        if (parseUnsigned(digits) != fnv1a64(body))
            return std::nullopt;
        // Every line, the last before the checksum included, ends with LF.
        if (body.back() != '\n')
            return std::nullopt;
        return parseBody(body);
    } catch (...) {
        // Invalid, a path that is not valid UTF-8 or hex, exhausted memory: the
        // slot is simply not used.
        return std::nullopt;
    }
}

JournalLoadStatus loadJournal(FileSystem& fileSystem, const fs::path& transactionDirectory,
                              TransactionJournal& journal) {
    std::error_code ec;
    const fs::file_status status = fileSystem.symlinkStatus(transactionDirectory, ec);
    if (status.type() == fs::file_type::not_found)
        return JournalLoadStatus::Absent;
    if (ec || status.type() != fs::file_type::directory)
        return JournalLoadStatus::Corrupt;
    // A junction is a directory to the status query; its reparse attribute shows it.
    const PathAttributes attributes = fileSystem.attributes(transactionDirectory, ec);
    if (ec || attributes.reparsePoint)
        return JournalLoadStatus::Corrupt;

    const std::vector<DirectoryEntry> listing = fileSystem.listDirectory(transactionDirectory, ec);
    if (ec)
        return JournalLoadStatus::Corrupt;
    const bool hasContent = !listing.empty();
    // Only slot temporaries: the very first commit was cut short before its
    // move (nothing else is written before the first slot exists), so no
    // transaction began and nothing was changed.
    const bool onlyTemporaries =
        std::all_of(listing.begin(), listing.end(), [](const DirectoryEntry& entry) {
            return entry.type == fs::file_type::regular && isSlotTemporaryName(entry.path);
        });

    std::optional<TransactionJournal> newest;
    for (unsigned slot = 0; slot < 2; ++slot) {
        const std::optional<std::string> bytes =
            readSlot(fileSystem, journalSlotPath(transactionDirectory, slot));
        if (!bytes)
            continue;
        std::optional<TransactionJournal> parsed = parseJournal(*bytes);
        if (parsed && (!newest || parsed->generation > newest->generation)) {
            newest = std::move(parsed);
        }
    }
    if (newest) {
        journal = std::move(*newest);
        return JournalLoadStatus::Loaded;
    }
    return hasContent && !onlyTemporaries ? JournalLoadStatus::Corrupt : JournalLoadStatus::Absent;
}

void discardSlotTemporaries(FileSystem& fileSystem, const fs::path& transactionDirectory) {
    for (unsigned slot = 0; slot < 2; ++slot) {
        fs::path temporary = journalSlotPath(transactionDirectory, slot);
        temporary += ".new";
        std::error_code ec;
        fileSystem.remove(temporary, ec);  // durable; a missing one is no error
        if (ec)
            throwSystemError(ec, "Could not remove transaction journal temporary");
    }
}

void commitJournal(FileSystem& fileSystem, const fs::path& transactionDirectory,
                   TransactionJournal& journal) {
    std::error_code ec;
    fileSystem.createDirectories(transactionDirectory, ec, kPrivateDirectoryBits);
    if (ec)
        throwFilesystemError("create_directories", transactionDirectory, ec);

    ++journal.generation;
    const fs::path slot = journalSlotPath(transactionDirectory, journal.generation % 2);
    fs::path temporary = slot;
    temporary += ".new";
    fileSystem.removeFile(temporary, ec);  // a stale temporary; failure is harmless

    const std::string bytes = serializeJournal(journal);
    // A temporary that could not be completed is deleted again: left behind by
    // the very first commit it would make the directory look like a damaged
    // transaction to the next run.
    auto discardTemporary = [&] {
        std::error_code ignored;
        fileSystem.removeFile(temporary, ignored);
    };
    {
        std::unique_ptr<FileHandle> file =
            fileSystem.openFile(temporary, OpenMode::CreateTruncate, ec, kPrivateFileBits);
        if (ec)
            throwRuntimeError("Could not create transaction journal");
        std::size_t written = 0;
        file->write(bytes.data(), bytes.size(), written, ec);
        if (ec || written != bytes.size()) {
            file.reset();
            discardTemporary();
            throwRuntimeError("Could not write transaction journal");
        }
        file->flush(ec);
        if (ec) {
            file.reset();
            discardTemporary();
            throwSystemError(ec, "");
        }
    }
    try {
        moveReplacing(fileSystem, temporary, slot);
    } catch (const std::system_error&) {
        discardTemporary();
        throw;
    }
}

}  // namespace kestrovan::updater
