// The transaction journal: the durable record of one update transaction.
//
// It lives in the transaction directory as two slot files, "journal.0" and
// "journal.1". Generation g is stored in slot g % 2; every commit writes a
// complete new copy into the slot that does not hold the newest one, through a
// ".new" temporary, a disk flush and an atomic replace, so a crash at any instant
// leaves at least one complete, checksummed copy.
//
// The steps (steps.h) choose when to commit, and a commit only ever records
// work that is already durable: the backup phase commits once, with the move
// to Apply; applying commits once per batch of entries; rolling back once per
// entry. The progress counters therefore name the first entry not yet known
// to be done, and a run that finds them redoes whatever came after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/engine/transaction.h"

namespace kestrovan::updater {

class FileSystem;

// The step that was about to run when the journal was committed; its index is
// the first entry of the step's batch (the whole backup phase is one batch).
enum class IntentKind : std::int32_t { None = 0, Backup = 1, Apply = 2, Rollback = 3 };

enum class EntryKind : std::int32_t {
    InstallFile = 0,      // a release file to install
    ManagedDeletion = 1,  // a path to remove from the target
};

inline constexpr std::size_t kMaxJournalEntries = 100000;
inline constexpr std::size_t kMaxJournalDirectories = 100000;
// An upper bound of the largest journal that lists within their limits can
// produce: a slot larger than this is corrupt and is refused without being
// read. Entries: at most both lists' entries, their paths (at most both
// lists' serialized bytes) in hex, and fixed fields. Directories: at most one
// per separator of the inventory's serialized bytes, each at most one list
// path in hex. Plus the header, the target path (32767 UTF-16 units, 3 UTF-8
// bytes each, in hex) and the error text.
inline constexpr std::size_t kMaxJournalBytes =
    2 * kMaxListEntries * 200 + 2 * 2 * kMaxSerializedListBytes +
    kMaxSerializedListBytes * (16 + 2 * kMaxListPathBytes) + 2 * 3 * 32767 + (1u << 20);
// The digest text of a ManagedDeletion entry: 64 "0" characters.
inline const std::string kZeroSha256(64, '0');

struct JournalEntry {
    std::filesystem::path path;  // installation-relative
    EntryKind kind = EntryKind::InstallFile;
    std::uint64_t size = 0;            // release file size; 0 for a deletion
    std::string sha256 = kZeroSha256;  // 64 lowercase hex digits
    bool originalPresent = false;      // the target held a regular file when planned
    std::uint64_t originalSize = 0;    // 0 when !originalPresent
    std::uint64_t originalDigest = 0;  // contentDigest64; 0 when !originalPresent

    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct TransactionJournal {
    std::uint64_t generation = 0;  // number of commits
    TransactionPhase phase = TransactionPhase::None;
    std::filesystem::path target;  // installation target, absolute, lexically normal
    std::uint64_t backupProgress = 0;
    std::uint64_t applyProgress = 0;
    std::uint64_t rollbackProgress = 0;
    IntentKind intentKind = IntentKind::None;
    std::uint64_t intentIndex = 0;
    std::string error;  // byte string; empty when there is none
    std::vector<JournalEntry> entries;
    // Installation-relative directories missing from the target when planned,
    // deepest first.
    std::vector<std::filesystem::path> directories;

    friend bool operator==(const TransactionJournal&, const TransactionJournal&) = default;
};

enum class JournalLoadStatus : std::int32_t { Absent = 0, Loaded = 1, Corrupt = 2 };

// The slot file bytes (version 2), checksum line included. Throws if a path
// cannot be converted to UTF-8.
std::string serializeJournal(const TransactionJournal& journal);

// The journal held by `bytes`, or nothing when they are not a valid slot file
// (version 1 or 2). Never throws and never says why.
std::optional<TransactionJournal> parseJournal(std::string_view bytes) noexcept;

// Loads the newest valid slot of `transactionDirectory` into `journal` (which is
// left unchanged unless the result is Loaded). Absent: the directory does not
// exist, is empty, or holds nothing but slot temporaries ("journal.N.new",
// regular files: a first commit cut short, a transaction that never began).
// Corrupt: it cannot be trusted (not a directory, a link, not listable, or
// holding anything else without a valid slot). A failure of the reading
// itself (exhausted memory) propagates.
JournalLoadStatus loadJournal(FileSystem& files, const std::filesystem::path& transactionDirectory,
                              TransactionJournal& journal);

// Increments journal.generation (in the caller's record, also when the commit
// then fails) and writes the journal durably into slot generation % 2. Throws
// std::filesystem::filesystem_error "create_directories", std::runtime_error
// "Could not create transaction journal" / "Could not write transaction
// journal", or std::system_error from the flush and the replace.
void commitJournal(FileSystem& files, const std::filesystem::path& transactionDirectory,
                   TransactionJournal& journal);

// Removes the slot temporaries of a transaction that never began (see
// loadJournal), durably; missing ones are no error. Throws std::system_error.
void discardSlotTemporaries(FileSystem& files, const std::filesystem::path& transactionDirectory);

// "journal.0" or "journal.1".
std::filesystem::path journalSlotPath(const std::filesystem::path& transactionDirectory,
                                      unsigned slot);

}  // namespace kestrovan::updater
