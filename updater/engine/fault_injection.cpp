/*
 * Wraps a file system, counts and logs the operations passing through, and can make one fail or
 * simulate a power cut. Operations first pass begin, then reach the target; changes are then
 * recorded. files_ holds the current and the durable content of tracked files, while undo_ lists
 * name changes whose directory is not yet synced. A flush makes content durable, and a directory
 * sync drops undo entries. A cut puts back what was not durable, after which begin refuses
 * everything. The bookkeeping itself uses std::filesystem and streams directly, so it is neither
 * counted nor failed.
 */
#include "updater/engine/fault_injection.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "updater/engine/transaction.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

// The path without an extended-length prefix, so that every spelling of one
// file that the engine uses maps to one key and std::filesystem can use it.
fs::path plainPath(const fs::path& path) {
    const auto& native = path.native();
    using Char = fs::path::value_type;
    const std::basic_string<Char> unc = {'\\', '\\', '?', '\\', 'U', 'N', 'C', '\\'};
    const std::basic_string<Char> local = {'\\', '\\', '?', '\\'};
    // The UNC form is tested first because the shorter prefix matches it too: \\?\UNC\srv\share
    // must become \\srv\share, whereas \\?\C:\x becomes C:\x.
    if (native.rfind(unc, 0) == 0) {
        return fs::path(std::basic_string<Char>{'\\', '\\'} + native.substr(unc.size()));
    }
    if (native.rfind(local, 0) == 0)
        return fs::path(native.substr(local.size()));
    return path;
}

// UTF-8 text of a path; never the locale's code page, which cannot hold every
// name.
std::string utf8Text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// No value means the file could not be opened; an empty file gives an empty string.
// trackBeforeWrite relies on the difference to tell a new file from an empty one.
std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parent directories are created first because a file being restored may have lost its directory.
// Errors are ignored.
void writeWhole(const fs::path& path, const std::string& content) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool isWriteMode(OpenMode mode) {
    return mode == OpenMode::CreateTruncate || mode == OpenMode::CreateExclusive;
}

}  // namespace

// A handle that reports its operations to the owner and keeps the owner's view of the file up to
// date. It registers itself in handles_ for its whole life, so a power cut can close the inner
// handle and a dying owner can detach it. In either state the operations that pass start fail with
// the device-not-ready error.
class FaultInjectingFileSystem::TrackedHandle final : public FileHandle {
  public:
    TrackedHandle(FaultInjectingFileSystem& owner, fs::path path, bool writes,
                  std::unique_ptr<FileHandle> inner)
        : owner_(&owner), path_(std::move(path)), writes_(writes), inner_(std::move(inner)) {
        owner_->handles_.insert(this);
    }
    ~TrackedHandle() override {
        if (owner_ != nullptr)
            owner_->handles_.erase(this);
    }

    void read(void* buffer, std::size_t capacity, std::size_t& bytesRead,
              std::error_code& ec) override {
        bytesRead = 0;
        if (!start(FileOperation::Read, ec))
            return;
        inner_->read(buffer, capacity, bytesRead, ec);
    }
    void write(const void* data, std::size_t size, std::size_t& bytesWritten,
               std::error_code& ec) override {
        bytesWritten = 0;
        if (!start(FileOperation::Write, ec))
            return;
        inner_->write(data, size, bytesWritten, ec);
        // The engine writes sequentially from the start of a new file, so the
        // file's content is what was written so far.
        if (writes_) {
            auto it = owner_->files_.find(key(path_));
            if (it != owner_->files_.end()) {
                // Only the bytes the target accepted are appended, so a short write is recorded as
                // short even when it also reports an error.
                it->second.current.append(static_cast<const char*>(data), bytesWritten);
            }
        }
    }
    void flush(std::error_code& ec) override {
        if (!start(FileOperation::Flush, ec))
            return;
        inner_->flush(ec);
        // Only the content becomes durable here; the name of a new file still depends on a sync of
        // its directory. If "abc" is written and flushed and then "de" is added, a power cut
        // leaves "abc", provided the name survives.
        if (!ec)
            owner_->markDurable(path_);
    }
    void rewind(std::error_code& ec) override {
        if (!start(FileOperation::Rewind, ec))
            return;
        inner_->rewind(ec);
    }
    HandleAttributes queryAttributes(std::error_code& ec) override {
        if (!start(FileOperation::Query, ec))
            return {};
        return inner_->queryAttributes(ec);
    }
    std::uint64_t queryLinkCount(std::error_code& ec) override {
        if (!start(FileOperation::Query, ec))
            return 0;
        return inner_->queryLinkCount(ec);
    }
    std::uint64_t querySize(std::error_code& ec) override {
        if (!start(FileOperation::Query, ec))
            return 0;
        return inner_->querySize(ec);
    }
    // Neither counted nor logged, as it bypasses start; 0 once the inner handle is closed.
    std::uint32_t permissionBits() const noexcept override {
        return inner_ ? inner_->permissionBits() : 0;
    }

    // At a power cut the handle dies with the machine.
    void closeInner() noexcept { inner_.reset(); }
    void detach() noexcept { owner_ = nullptr; }

  private:
    bool start(FileOperation kind, std::error_code& ec) {
        if (owner_ == nullptr || !inner_) {
            ec = deviceNotReadyError();
            return false;
        }
        return owner_->begin(kind, path_, ec);
    }

    FaultInjectingFileSystem* owner_;
    fs::path path_;
    bool writes_;
    std::unique_ptr<FileHandle> inner_;
};

FaultInjectingFileSystem::FaultInjectingFileSystem(FileSystem& target)
    : FileSystemWrapper(target) {}

FaultInjectingFileSystem::~FaultInjectingFileSystem() {
    // Handles may outlive this object, and without the detach their destructors would reach into a
    // destroyed handles_.
    for (TrackedHandle* handle : handles_)
        handle->detach();
}

std::uint64_t FaultInjectingFileSystem::operationCount(FileOperation kind) const noexcept {
    auto it = kindCounts_.find(kind);
    return it == kindCounts_.end() ? 0 : it->second;
}

void FaultInjectingFileSystem::failOperation(std::uint64_t n, std::error_code error,
                                             std::optional<FileOperation> kind) {
    // n counts from now, over one kind or over all operations. With count_ at 5, n = 1 arms number
    // 6, the very next operation; n = 0 never fires, because begin increments before it compares.
    // Arming again replaces an earlier fault.
    arm_ = Arm{n + (kind ? operationCount(*kind) : count_), kind, error, false};
}

void FaultInjectingFileSystem::cutPowerAt(std::uint64_t n, std::optional<FileOperation> kind) {
    arm_ = Arm{n + (kind ? operationCount(*kind) : count_), kind, {}, true};
}

void FaultInjectingFileSystem::cutPowerNow() {
    if (dead_)
        return;
    // Set before the revert, so a second call returns at once and the durable state is restored
    // only once.
    dead_ = true;
    arm_.reset();
    revert();
}

// The gate in front of the operations. On false, ec is set and the caller must return without
// touching the target. A refused operation is still counted and logged, except after a power cut,
// when nothing is. An armed power cut leaves by exception instead, with the state already
// reverted.
bool FaultInjectingFileSystem::begin(FileOperation kind, const fs::path& path,
                                     std::error_code& ec) {
    if (dead_) {
        ec = deviceNotReadyError();
        return false;
    }
    ++count_;
    const std::uint64_t ofKind = ++kindCounts_[kind];
    std::ostringstream line;
    line << count_ << ' ' << fileOperationName(kind) << ' ' << utf8Text(plainPath(path));
    log_.push_back(line.str());
    if (arm_ && (!arm_->kind || *arm_->kind == kind) && (arm_->kind ? ofKind : count_) == arm_->n) {
        const Arm arm = *arm_;
        // Disarmed before it acts, so the fault strikes once and a retry reaches the target.
        arm_.reset();
        if (arm.powerCut) {
            cutPowerNow();
            throw SimulatedCrash("power cut at " + log_.back());
        }
        ec = arm.error;
        return false;
    }
    ec.clear();
    return true;
}

std::string FaultInjectingFileSystem::key(const fs::path& path) {
    // Normalizing is purely textual: a/./b and a/b share a key, but links are not resolved.
    return utf8Text(plainPath(path).lexically_normal());
}

// Must run before the target opens or overwrites the file, while the old content can still be
// read. A file already tracked keeps its state, since what is on disk may not be durable.
void FaultInjectingFileSystem::trackBeforeWrite(const fs::path& path) {
    const std::string k = key(path);
    if (files_.count(k) != 0)
        return;
    // A file that existed before this scope touched it is taken as durable.
    const std::optional<std::string> content = readWhole(plainPath(path));
    if (content && fs::is_regular_file(plainPath(path))) {
        files_[k] = FileState{*content, *content};
        paths_[k] = plainPath(path);
    }
}

void FaultInjectingFileSystem::markDurable(const fs::path& path) {
    auto it = files_.find(key(path));
    if (it != files_.end())
        it->second.durable = it->second.current;
}

// Must run before the actual removal, because it reads what is about to vanish. Directories are
// walked recursively, and symlink_status keeps the walk from entering linked ones.
void FaultInjectingFileSystem::recordRemoval(const fs::path& path) {
    const fs::path plain = plainPath(path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(plain, ec);
    if (ec || !fs::exists(status))
        return;
    if (fs::is_directory(status)) {
        // Post-order, so that the undo (applied newest first) recreates a
        // directory before what it held.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(plain, ec), end; !ec && it != end; it.increment(ec)) {
            children.push_back(it->path());
        }
        for (const fs::path& child : children)
            recordRemoval(child);
        undo_.push_back({Undo::Kind::RestoreDirectory, plain, {}});
        return;
    }
    const std::string k = key(plain);
    auto it = files_.find(k);
    std::string content;
    if (it != files_.end()) {
        // What comes back is the durable content, not the latest: a new file written but never
        // flushed returns empty. Its tracking ends here, and the undo entry takes over.
        content = it->second.durable;
        files_.erase(it);
    } else {
        content = readWhole(plain).value_or(std::string());
    }
    undo_.push_back({Undo::Kind::RestoreFile, plain, std::move(content)});
}

void FaultInjectingFileSystem::markDirectorySynced(const fs::path& directory) {
    const std::string synced = key(plainPath(directory));
    // Only names directly inside the directory are settled: syncing /a drops the entry for /a/x
    // but keeps the one for /a/b/y.
    std::erase_if(undo_, [&](const Undo& undo) { return key(undo.path.parent_path()) == synced; });
}

void FaultInjectingFileSystem::revert() {
    // Handles are closed first, since on Windows an open one can keep its file from being
    // rewritten or deleted.
    for (TrackedHandle* handle : handles_)
        handle->closeInner();
    std::error_code ignored;
    for (const auto& [k, state] : files_) {
        const fs::path& path = paths_[k];
        // Content is put back only in files that still exist; names are the undo list's business.
        if (fs::is_regular_file(path, ignored) && state.current != state.durable) {
            writeWhole(path, state.durable);
        }
    }
    // Newest first, so each step finds the state its change left behind; a directory created last
    // is removed before the one that holds it.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        switch (it->kind) {
            case Undo::Kind::RemoveCreatedFile:
                fs::remove(it->path, ignored);
                break;
            case Undo::Kind::RemoveCreatedDirectory:
                fs::remove_all(it->path, ignored);
                break;
            case Undo::Kind::RestoreFile:
                writeWhole(it->path, it->content);
                break;
            case Undo::Kind::RestoreDirectory:
                fs::create_directories(it->path, ignored);
                break;
        }
    }
    undo_.clear();
    files_.clear();
}

std::unique_ptr<FileHandle> FaultInjectingFileSystem::openFile(const fs::path& path, OpenMode mode,
                                                               std::error_code& ec,
                                                               std::uint32_t permissionBits) {
    if (!begin(FileOperation::Open, path, ec))
        return nullptr;
    const bool writes = isWriteMode(mode);
    const fs::path plain = plainPath(path);
    bool existed = false;
    if (writes) {
        // The old content and the existence of the name are taken before the target opens the
        // file, because the open may truncate or create it.
        trackBeforeWrite(path);
        std::error_code ignored;
        existed = fs::exists(fs::symlink_status(plain, ignored));
    }
    std::unique_ptr<FileHandle> inner = target().openFile(path, mode, ec, permissionBits);
    if (ec)
        return nullptr;
    if (writes) {
        const std::string k = key(path);
        FileState& state = files_[k];  // a new file: nothing of it is durable
        paths_[k] = plain;
        // Only the current content is emptied. A truncated file keeps its old durable content, so
        // a cut before the next flush brings the old bytes back.
        state.current.clear();
        // A file that was already there gets no entry, as a power cut must not delete it.
        if (!existed)
            undo_.push_back({Undo::Kind::RemoveCreatedFile, plain, {}});
    }
    return std::make_unique<TrackedHandle>(*this, path, writes, std::move(inner));
}

void FaultInjectingFileSystem::moveReplacing(const fs::path& from, const fs::path& to,
                                             std::error_code& ec) {
    // Logged under the destination, so a test searching the log finds the new name.
    if (!begin(FileOperation::Move, to, ec))
        return;
    target().moveReplacing(from, to, ec);
    if (ec)
        return;
    const std::string fromKey = key(from);
    const std::string toKey = key(to);
    auto it = files_.find(fromKey);
    if (it != files_.end()) {
        // The state travels with the file, so unflushed content stays unflushed under the new name
        // and a power cut still takes it back.
        FileState moved = it->second;
        files_.erase(it);
        files_[toKey] = std::move(moved);
        paths_[toKey] = plainPath(to);
    } else {
        // The source was never tracked, so the destination's old state no longer describes what
        // lies there; kept, it could make a revert write the replaced content over the moved file.
        files_.erase(toKey);
    }
    // Write-through / directory fsync: the changes of the two directories are
    // durable, nothing else.
    markDirectorySynced(plainPath(to).parent_path());
    markDirectorySynced(plainPath(from).parent_path());
}

void FaultInjectingFileSystem::removeFile(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::RemoveFile, path, ec))
        return;
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(plainPath(path), ignored)))
        recordRemoval(path);
    target().removeFile(path, ec);
    // The path is compared because nothing may have been recorded, and the last entry would then
    // belong to another operation.
    if (ec && !undo_.empty() && undo_.back().path == plainPath(path))
        undo_.pop_back();
    if (!ec)
        markDirectorySynced(plainPath(path).parent_path());
}

bool FaultInjectingFileSystem::remove(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::Remove, path, ec))
        return false;
    const std::size_t before = undo_.size();
    recordRemoval(path);
    const bool removed = target().remove(path, ec);
    // Recording a directory can add several entries, so the list is cut back to its former length
    // rather than by one.
    if (ec || !removed)
        undo_.resize(before);
    else
        markDirectorySynced(plainPath(path).parent_path());
    return removed;
}

std::uintmax_t FaultInjectingFileSystem::removeAll(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::RemoveAll, path, ec))
        return 0;
    recordRemoval(path);
    const std::uintmax_t removed = target().removeAll(path, ec);
    // The walk makes only the final removal durable; a failed walk leaves a
    // smaller tree that a power cut may bring back in part.
    if (!ec)
        markDirectorySynced(plainPath(path).parent_path());
    return removed;
}

bool FaultInjectingFileSystem::createDirectories(const fs::path& path, std::error_code& ec,
                                                 std::uint32_t permissionBits) {
    if (!begin(FileOperation::CreateDirectories, path, ec))
        return false;
    std::vector<fs::path> missing;
    std::error_code ignored;
    // Climbs from the full path to the nearest existing ancestor, collecting the missing ones
    // deepest first. For /a/b/c with only /a present, missing is /a/b/c, /a/b. The comparison with
    // parent_path stops the climb at the root.
    for (fs::path p = plainPath(path).lexically_normal(); !p.empty() && p != p.parent_path();
         p = p.parent_path()) {
        if (fs::exists(fs::symlink_status(p, ignored)))
            break;
        missing.push_back(p);
    }
    const bool created = target().createDirectories(path, ec, permissionBits);
    // Recorded outermost first, so the reversed undo removes the innermost first. The directory
    // test matters after a failure, when only some of them may have been made.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (fs::is_directory(*it, ignored)) {
            undo_.push_back({Undo::Kind::RemoveCreatedDirectory, *it, {}});
        }
    }
    if (!ec) {
        // Success counts as durable, so the entries just added are dropped again; after an error
        // they stay for a power cut to undo.
        for (const fs::path& created : missing)
            markDirectorySynced(created.parent_path());
    }
    return created;
}

// This query, symlinkStatus, fileSize and attributes share the Status kind, so a fault armed for
// the nth Status counts them together. A refusal returns the value std::filesystem uses for
// errors.
fs::file_status FaultInjectingFileSystem::status(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::Status, path, ec))
        return fs::file_status(fs::file_type::none);
    return target().status(path, ec);
}

fs::file_status FaultInjectingFileSystem::symlinkStatus(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::Status, path, ec))
        return fs::file_status(fs::file_type::none);
    return target().symlinkStatus(path, ec);
}

std::uintmax_t FaultInjectingFileSystem::fileSize(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::Status, path, ec))
        return static_cast<std::uintmax_t>(-1);
    return target().fileSize(path, ec);
}

PathAttributes FaultInjectingFileSystem::attributes(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::Status, path, ec))
        return {};
    return target().attributes(path, ec);
}

// Shares the List kind and its count with listTree.
std::vector<DirectoryEntry> FaultInjectingFileSystem::listDirectory(const fs::path& path,
                                                                    std::error_code& ec) {
    if (!begin(FileOperation::List, path, ec))
        return {};
    return target().listDirectory(path, ec);
}

std::vector<TreeEntry> FaultInjectingFileSystem::listTree(const fs::path& path,
                                                          std::error_code& ec) {
    if (!begin(FileOperation::List, path, ec))
        return {};
    return target().listTree(path, ec);
}

void FaultInjectingFileSystem::copyFile(const fs::path& from, const fs::path& to,
                                        std::error_code& ec, std::uint64_t size,
                                        CopySource source) {
    if (!begin(FileOperation::Copy, to, ec))
        return;
    trackBeforeWrite(to);
    const fs::path plain = plainPath(to);
    std::error_code ignored;
    // Asked before the copy, which would otherwise make each destination look as if it had
    // existed.
    const bool existed = fs::exists(fs::symlink_status(plain, ignored));
    target().copyFile(from, to, ec, size, source);
    if (ec)
        return;
    const std::string k = key(to);
    FileState& state = files_[k];
    paths_[k] = plain;
    // The copy is flushed: its data is durable, its name only once its
    // directory is synced.
    state.current = readWhole(plain).value_or(std::string());
    state.durable = state.current;
    // With current and durable equal, a revert leaves the content alone; a new copy can still
    // vanish through this entry until its directory is synced.
    if (!existed)
        undo_.push_back({Undo::Kind::RemoveCreatedFile, plain, {}});
}

void FaultInjectingFileSystem::syncDirectory(const fs::path& path, std::error_code& ec) {
    if (!begin(FileOperation::SyncDirectory, path, ec))
        return;
    target().syncDirectory(path, ec);
    // Only names become durable: a file created here and never flushed survives a power cut, but
    // empty.
    if (!ec)
        markDirectorySynced(plainPath(path));
}

}  // namespace kestrovan::updater
