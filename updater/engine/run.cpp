#include "updater/engine/run.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_errors.h"
#include "updater/engine/file_system.h"
#include "updater/engine/release_source.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

const char kCorruptArtifacts[] =
    "Transaction artifacts exist, but both journal slots are missing or corrupt";
const char kInventoryMismatch[] =
    "Authenticated source inventory does not match transaction journal";
const char kDeletionMismatch[] =
    "Authenticated managed deletion list does not match transaction journal";
const char kNotInstalled[] = "Update payload is not durably installed";

// The directory as the run names it from here on: absolute and lexically
// normal, without a trailing separator. Nothing is resolved by name: every
// operation beneath it walks it from the root, element by element, without
// following a link (a link or junction anywhere on it fails the operation),
// so the path that the checks below judge is the one acted on.
fs::path runDirectory(const fs::path& directory, const char* name) {
    fs::path normal = directory.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    if (!normal.is_absolute() || !normal.has_relative_path())
        throwRuntimeError(std::string("Invalid ") + name + " path");
    return normal;
}

[[noreturn]] void failCorrupt(TransactionJournal& journal, const std::string& message) {
    journal.phase = TransactionPhase::Corrupt;
    journal.error = message;
    throwRuntimeError(message);
}

// True when `path` is `root` or lies beneath it, compared element by element
// in the lists' comparison form (letter case folded, as Windows compares
// names, so "C:\App" and "c:\app\t" overlap on every platform).
bool sameOrBeneath(const fs::path& path, const fs::path& root) {
    const std::u16string key = pathKey(widePath(path));
    const std::u16string rootKey = pathKey(widePath(root));
    if (rootKey.empty() || key.compare(0, rootKey.size(), rootKey) != 0)
        return false;
    return key.size() == rootKey.size() || rootKey.back() == u'/' || key[rootKey.size()] == u'/';
}

// The three directories are absolute, lexically normal and, being walked
// without following links, each the one directory its path spells: two of
// them overlap exactly when one path is the other or lies beneath it.
void requireApart(const fs::path& source, const fs::path& target, const fs::path& transaction) {
    const bool overlap = sameOrBeneath(source, target) || sameOrBeneath(target, source) ||
                         sameOrBeneath(transaction, source) || sameOrBeneath(source, transaction) ||
                         sameOrBeneath(transaction, target) || sameOrBeneath(target, transaction);
    if (overlap) {
        throwRuntimeError("Update source, target, and transaction directories must not overlap");
    }
}

std::string portable(const fs::path& path) {
    return toPortableUtf8(widePath(path));
}

std::size_t elementCount(const std::string& portablePath) {
    std::size_t count = 0;
    bool inElement = false;
    for (char c : portablePath) {
        if (c == '/') {
            inElement = false;
        } else if (!inElement) {
            inElement = true;
            ++count;
        }
    }
    return count;
}

// Deepest first, so that removing the directories in this order empties
// children before their parents; equally deep ones by their UTF-8 bytes.
void sortDirectories(std::vector<fs::path>& directories) {
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(directories.size());
    for (fs::path& directory : directories)
        keyed.emplace_back(portable(directory), directory);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const std::size_t depthA = elementCount(a.first);
        const std::size_t depthB = elementCount(b.first);
        if (depthA != depthB)
            return depthA > depthB;
        return a.first < b.first;  // std::string compares as unsigned char
    });
    // A journal must not list two directories with one comparison key (it would
    // not load again), so every repeat is dropped, not only adjacent ones: on a
    // case-sensitive file system "A" and "a" can both be missing.
    std::set<std::u16string> seen;
    directories.clear();
    for (auto& [text, directory] : keyed) {
        if (seen.insert(pathKey(widePath(directory))).second) {
            directories.push_back(std::move(directory));
        }
    }
}

void cleanUpIgnoringResult(const TransactionContext& context) {
    cleanUpAfterRollback(context, nullptr);
}

// Carries a loaded or planned journal through its phase as the policy says.
void dispatch(const TransactionContext& context, TransactionJournal& journal) {
    const bool rollForward = context.recoveryPolicy == RecoveryPolicy::RollForward;
    switch (journal.phase) {
        case TransactionPhase::Committed:
            return;
        case TransactionPhase::Rollback:
            rollBack(context, journal);
            cleanUpIgnoringResult(context);
            return;
        case TransactionPhase::Backup:
            if (rollForward) {
                const std::uint64_t written = backupBaseline(context, journal);
                applyRelease(context, journal, written);
            } else {
                journal.phase = TransactionPhase::RolledBack;
                journal.error = "Installation cancelled before target mutation";
                commitJournal(context.fileSystem, context.transactionDirectory, journal);
                cleanUpIgnoringResult(context);
            }
            return;
        case TransactionPhase::RolledBack:
            if (!rollForward)
                return;
            if (journal.backupProgress < journal.entries.size()) {
                // Cancelled before its baseline was complete: the target was never
                // changed, so the backup simply continues where it stopped.
                journal.phase = TransactionPhase::Backup;
                journal.error.clear();
                commitJournal(context.fileSystem, context.transactionDirectory, journal);
                const std::uint64_t written = backupBaseline(context, journal);
                applyRelease(context, journal, written);
                return;
            }
            verifyBaselineBackups(context, journal);
            journal.phase = TransactionPhase::Apply;
            journal.applyProgress = 0;
            journal.rollbackProgress = 0;
            journal.error.clear();
            commitJournal(context.fileSystem, context.transactionDirectory, journal);
            applyRelease(context, journal, /*unverifiedBackups=*/0);  // just verified
            return;
        case TransactionPhase::Apply:
            if (rollForward) {
                applyRelease(context, journal);
            } else {
                beginRollback(context, journal, "Recovery policy requested baseline restoration");
                rollBack(context, journal);
                cleanUpIgnoringResult(context);
            }
            return;
        case TransactionPhase::None:
        case TransactionPhase::Corrupt:
            return;
    }
}

// What a failure with `message` means in the journal's current phase. Returns
// true when the journal records the failure itself.
bool recover(const TransactionContext& context, TransactionJournal& journal,
             const std::string& message) {
    try {
        switch (journal.phase) {
            case TransactionPhase::Apply:
                beginRollback(context, journal, message);
                rollBack(context, journal);
                cleanUpIgnoringResult(context);
                return true;
            case TransactionPhase::Rollback:
                rollBack(context, journal);
                cleanUpIgnoringResult(context);
                return true;
            case TransactionPhase::Backup:
                // The backup phase only reads the target: nothing to restore.
                journal.error = message;
                journal.intentKind = IntentKind::None;
                commitJournal(context.fileSystem, context.transactionDirectory, journal);
                return true;
            default:
                return false;
        }
    } catch (const std::exception& recoveryFailure) {
        journal.error = message + "; rollback incomplete: " + recoveryFailure.what();
        try {
            commitJournal(context.fileSystem, context.transactionDirectory, journal);
        } catch (const std::exception&) {
            // The disk keeps the last state that could be committed, from which
            // the next run resumes; the outcome (Rollback with the combined
            // text) still tells the driver that the rollback is incomplete.
        }
        return true;
    }
}

TransactionOutcome outcomeOf(const TransactionJournal& journal) {
    TransactionOutcome outcome;
    outcome.status = journal.phase;
    outcome.entryCount = journal.entries.size();
    outcome.backupProgress = journal.backupProgress;
    outcome.applyProgress = journal.applyProgress;
    outcome.rollbackProgress = journal.rollbackProgress;
    outcome.error = journal.error;
    return outcome;
}

}  // namespace

TransactionOutcome runTransaction(const TransactionOptions& options, std::string* details) {
    if (details != nullptr)
        details->clear();
    FileSystem& files = options.fileSystem;
    TransactionContext context(files);
    context.inventory = options.inventory;
    context.recoveryPolicy = options.recoveryPolicy;
    context.stepHook = options.stepHook;
    context.managedDeletions = options.managedDeletions;
    TransactionJournal journal;  // phase None until one is loaded or planned

    // Every file the run touches lies beneath the three directories: each is
    // walked from the root once (when first needed) instead of once per
    // operation.
    std::optional<HeldDirectories> held;
    try {
        context.sourceDirectory = runDirectory(options.sourceDirectory, "source");
        context.targetDirectory = runDirectory(options.targetDirectory, "target");
        context.transactionDirectory = runDirectory(options.transactionDirectory, "transaction");
        requireApart(context.sourceDirectory, context.targetDirectory,
                     context.transactionDirectory);
        held.emplace(files, std::vector<fs::path>{context.sourceDirectory, context.targetDirectory,
                                                  context.transactionDirectory});

        TransactionJournal loaded;
        const JournalLoadStatus status = loadJournal(files, context.transactionDirectory, loaded);
        if (status == JournalLoadStatus::Corrupt)
            failCorrupt(journal, kCorruptArtifacts);
        if (status == JournalLoadStatus::Absent) {
            discardSlotTemporaries(files, context.transactionDirectory);
            std::error_code ec;
            files.createDirectories(context.transactionDirectory, ec, kPrivateDirectoryBits);
            if (ec)
                throwFilesystemError("create_directories", context.transactionDirectory, ec);
        }

        context.inventory = validateSourceInventory(options.inventory);
        context.managedDeletions =
            validateManagedDeletionList(options.managedDeletions, context.inventory);

        if (status == JournalLoadStatus::Loaded) {
            if (!samePath(widePath(loaded.target), widePath(context.targetDirectory)))
                failCorrupt(journal, "Transaction belongs to a different installation target");
            matchJournalToLists(context.inventory, context.managedDeletions, loaded);
            journal = std::move(loaded);
            verifyReleaseSource(files, context.sourceDirectory, context.inventory);
        } else {
            verifyReleaseSource(files, context.sourceDirectory, context.inventory);
            journal = planTransaction(context, context.inventory, context.managedDeletions);
            commitJournal(files, context.transactionDirectory, journal);
        }

        dispatch(context, journal);
    } catch (const std::exception& failure) {
        // SimulatedCrash is no std::exception and passes through untouched.
        const std::string message = failure.what();
        const bool recorded = recover(context, journal, message);
        if (details != nullptr) {
            *details = recorded && !journal.error.empty() ? journal.error : message;
        }
    }
    return outcomeOf(journal);
}

TransactionOutcome confirmInstallation(const TransactionOptions& options, std::string* details) {
    if (details != nullptr)
        details->clear();
    FileSystem& files = options.fileSystem;
    TransactionJournal journal;
    std::optional<HeldDirectories> held;
    try {
        const fs::path target = runDirectory(options.targetDirectory, "target");
        const fs::path transaction = runDirectory(options.transactionDirectory, "transaction");
        held.emplace(files, std::vector<fs::path>{target, transaction});
        const SourceInventory inventory = validateSourceInventory(options.inventory);
        const ManagedDeletionList deletions =
            validateManagedDeletionList(options.managedDeletions, inventory);
        TransactionJournal loaded;
        if (loadJournal(files, transaction, loaded) == JournalLoadStatus::Loaded) {
            if (loaded.phase != TransactionPhase::Committed ||
                !samePath(widePath(loaded.target), widePath(target))) {
                throwRuntimeError(kNotInstalled);
            }
            matchJournalToLists(inventory, deletions, loaded);
            journal = std::move(loaded);
        } else {
            for (const SourceInventoryEntry& entry : inventory) {
                const fs::path path =
                    resolveUnderRoot(target, nativePath(entry.relativePath), "update target");
                if (!fileHasContent(files, path, entry.size, entry.sha256))
                    throwRuntimeError(kNotInstalled);
            }
            journal.phase = TransactionPhase::Committed;
        }
    } catch (const std::exception& failure) {
        journal = TransactionJournal{};
        journal.phase = TransactionPhase::Corrupt;
        if (details != nullptr)
            *details = failure.what();
    }
    return outcomeOf(journal);
}

namespace {

// inspectTargetEntry without the digest: returns the path of the regular file
// found, whose digest is still to be recorded, or an empty path.
fs::path inspectTargetFile(const TransactionContext& context, JournalEntry& entry) {
    FileSystem& files = context.fileSystem;
    const fs::path path = resolveUnderRoot(context.targetDirectory, entry.path, "update target");
    std::error_code ec;
    const fs::file_status status = files.symlinkStatus(path, ec);
    entry.originalPresent = false;
    entry.originalSize = 0;
    entry.originalDigest = 0;
    if (ec && !isNotFoundError(ec))
        throwSystemError(ec, "");
    if (ec || status.type() == fs::file_type::not_found)
        return {};
    if (!fs::is_regular_file(status))
        throwRuntimeError("Update target entry is not a regular file");

    const std::uintmax_t size = files.fileSize(path, ec);
    if (ec)
        throwSystemError(ec, "");
    entry.originalPresent = true;
    entry.originalSize = size;
    return path;
}

}  // namespace

TransactionJournal planTransaction(const TransactionContext& context,
                                   const SourceInventory& inventory,
                                   const ManagedDeletionList& deletions) {
    TransactionJournal journal;
    journal.phase = TransactionPhase::Backup;
    journal.target = context.targetDirectory;
    struct {
        std::vector<std::size_t> entries;  // the entries with an original file
        std::vector<fs::path> paths;       // and that file
        void add(std::size_t entry, fs::path path) {
            if (!path.empty()) {
                entries.push_back(entry);
                paths.push_back(std::move(path));
            }
        }
    } originals;

    for (const std::wstring& deletion : deletions) {
        JournalEntry entry;
        entry.path = nativePath(deletion);
        entry.kind = EntryKind::ManagedDeletion;
        entry.size = 0;
        entry.sha256 = kZeroSha256;
        originals.add(journal.entries.size(), inspectTargetFile(context, entry));
        journal.entries.push_back(std::move(entry));
    }
    for (const SourceInventoryEntry& file : inventory) {
        JournalEntry entry;
        entry.path = nativePath(file.relativePath);
        entry.kind = EntryKind::InstallFile;
        entry.size = file.size;
        entry.sha256 = file.sha256;
        originals.add(journal.entries.size(), inspectTargetFile(context, entry));
        collectMissingParents(context, entry.path, journal);
        journal.entries.push_back(std::move(entry));
    }
    // The digests of all original files together: contentDigests64 hashes
    // several at once, which is much faster than one after another.
    const std::vector<ContentDigest> digests =
        contentDigests64(context.fileSystem, originals.paths);
    for (std::size_t i = 0; i < digests.size(); ++i)
        journal.entries[originals.entries[i]].originalDigest = digests[i].digest;
    if (journal.entries.empty())
        throwRuntimeError("Release contains no files");

    sortDirectories(journal.directories);

    const bool hasExecutable =
        std::any_of(journal.entries.begin(), journal.entries.end(), [](const JournalEntry& e) {
            return e.kind == EntryKind::InstallFile && samePath(widePath(e.path), L"kestrovan.exe");
        });
    if (!hasExecutable)
        throwRuntimeError("Release is missing Kestrovan.exe");
    return journal;
}

void inspectTargetEntry(const TransactionContext& context, JournalEntry& entry) {
    const fs::path path = inspectTargetFile(context, entry);
    if (!path.empty())
        entry.originalDigest = contentDigest64(context.fileSystem, path);
}

void collectMissingParents(const TransactionContext& context, const fs::path& entryPath,
                           TransactionJournal& journal) {
    FileSystem& files = context.fileSystem;
    for (fs::path parent = entryPath.parent_path(); !parent.empty();
         parent = parent.parent_path()) {
        const fs::path path =
            resolveUnderRoot(context.targetDirectory, parent, "update target parent");
        std::error_code ec;
        const fs::file_status status = files.symlinkStatus(path, ec);
        if (ec && !isNotFoundError(ec))
            throwSystemError(ec, "");
        if (ec || status.type() == fs::file_type::not_found) {
            journal.directories.push_back(parent);
            continue;
        }
        if (fs::is_directory(status))
            return;
        throwRuntimeError("Update target parent is not a regular directory");
    }
}

void matchJournalToLists(const SourceInventory& inventory, const ManagedDeletionList& deletions,
                         const TransactionJournal& journal) {
    const auto installCount =
        std::count_if(journal.entries.begin(), journal.entries.end(),
                      [](const JournalEntry& e) { return e.kind == EntryKind::InstallFile; });
    const std::size_t deletionCount = journal.entries.size() - installCount;
    if (static_cast<std::size_t>(installCount) != inventory.size()) {
        throwRuntimeError(kInventoryMismatch);
    }
    if (deletionCount != deletions.size())
        throwRuntimeError(kDeletionMismatch);

    std::size_t nextFile = 0;
    std::size_t nextDeletion = 0;
    for (const JournalEntry& entry : journal.entries) {
        if (entry.kind == EntryKind::ManagedDeletion) {
            if (portable(entry.path) != toPortableUtf8(deletions[nextDeletion++])) {
                throwRuntimeError(kDeletionMismatch);
            }
        } else {
            const SourceInventoryEntry& file = inventory[nextFile++];
            if (portable(entry.path) != toPortableUtf8(file.relativePath) ||
                entry.size != file.size || entry.sha256 != file.sha256) {
                throwRuntimeError(kInventoryMismatch);
            }
        }
    }
}

}  // namespace kestrovan::updater
