/*
 * Turns path-based file operations into operations on a single name inside a directory that was
 * opened element by element from the root. RootedFileSystem splits a path into parent and final
 * name, gets the parent from openDirectoryAt and passes the name to RootedDirectory, whose
 * platform subclasses do the system calls, while copying, tree removal and tree listing are built
 * here from those primitives. Calls share the handles kept in held_ and subdirectories_, so moves
 * and removals must run releaseCovered before they open a parent. Trust refusals travel as
 * ordinary error codes whose category object holds the refused path.
 */
#include "updater/engine/rooted_directory.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "updater/engine/durable_file.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

// The trust rule's category. A refusal's code carries the path refused in its
// category (an error code holds nothing else besides its value): one category
// per refused path, see refusalCategory.
class TrustCategory final : public std::error_category {
  public:
    TrustCategory() = default;
    explicit TrustCategory(std::string refused) : refused_(std::move(refused)) {}
    const std::string& refused() const noexcept { return refused_; }

    const char* name() const noexcept override { return "trust"; }
    std::string message(int condition) const override {
        switch (static_cast<TrustProblem>(condition)) {
            case TrustProblem::None:
                return "trusted";
            case TrustProblem::OwnedByAnotherAccount:
                return "owned by another account";
            case TrustProblem::WritableByAnotherAccount:
                return "writable by another account";
            case TrustProblem::SecurityUnreadable:
                return "its owner and permissions cannot be read";
            case TrustProblem::WritableThroughAcl:
                return "writable by another account through its ACL";
            case TrustProblem::DefaultAclGrantsWrite:
                return "its default ACL lets another account write what is created in it";
        }
        return "not trusted";
    }

  private:
    std::string refused_;  // displayPath form; empty when the code names none
};

// Serves codes that name no path. Because it needs no allocation, untrustedError can still fall
// back on it after building a per-path category has thrown.
const TrustCategory& trustCategory() noexcept {
    static const TrustCategory category;
    return category;
}

// The category naming `refused`. Error codes refer to their category for as
// long as they live, so each one is kept for the life of the process; a
// refusal ends the run, so only a few are ever made. Like the engine, not
// thread-safe.
const TrustCategory& refusalCategory(const std::string& refused) {
    static std::map<std::string, std::unique_ptr<TrustCategory>> categories;
    // Indexing inserts a null pointer for a new path. Should make_unique throw, that null entry
    // stays in the map and the test below fills it on a later call, so the dereference at the end
    // never meets null.
    std::unique_ptr<TrustCategory>& category = categories[refused];
    if (!category)
        category = std::make_unique<TrustCategory>(refused);
    return *category;
}

// Recognizes the rule's errors by the category's type, since there is one category object per
// refused path. For the same reason two codes with the same problem but different paths compare
// unequal: test with isUntrustedError or trustProblemOf, not with ==. A code with value 0 gives
// null even when its category is a TrustCategory.
const TrustCategory* trustCategoryOf(const std::error_code& ec) noexcept {
    return ec ? dynamic_cast<const TrustCategory*>(&ec.category()) : nullptr;
}

}  // namespace

std::error_code untrustedError(TrustProblem problem, const fs::path& refused) noexcept {
    if (!refused.empty()) {
        // The function is noexcept, but converting the path and storing the category allocate
        // memory. An exception escaping here would terminate the process, so it is swallowed and
        // the code below is returned instead.
        try {
            const std::string shown = displayPath(withoutExtendedPrefix(refused));
            if (!shown.empty())
                return {static_cast<int>(problem), refusalCategory(shown)};
        } catch (...) {
            // The refusal is reported without its path.
        }
    }
    return {static_cast<int>(problem), trustCategory()};
}

bool isUntrustedError(const std::error_code& ec) noexcept {
    return trustCategoryOf(ec) != nullptr;
}

TrustProblem trustProblemOf(const std::error_code& ec) noexcept {
    return isUntrustedError(ec) ? static_cast<TrustProblem>(ec.value()) : TrustProblem::None;
}

std::string refusedPath(const std::error_code& ec) {
    const TrustCategory* category = trustCategoryOf(ec);
    return category ? category->refused() : std::string();
}

// Acts only where the preferred separator is a backslash; on POSIX a file name may legally contain
// backslashes, so such a path must come back as it is.
fs::path withoutExtendedPrefix(const fs::path& path) {
    if (fs::path::preferred_separator != '\\')
        return path;
    using Char = fs::path::value_type;
    const auto& text = path.native();
    const std::basic_string<Char> unc = {'\\', '\\', '?', '\\', 'U', 'N', 'C', '\\'};
    const std::basic_string<Char> local = {'\\', '\\', '?', '\\'};
    // The longer UNC prefix has to be tested first, because it also begins with the local one:
    // stripping only the local prefix would turn "\\?\UNC\s\x" into the relative path "UNC\s\x"
    // instead of "\\s\x".
    if (text.rfind(unc, 0) == 0)
        return fs::path(std::basic_string<Char>{'\\', '\\'} + text.substr(unc.size()));
    if (text.rfind(local, 0) == 0)
        return fs::path(text.substr(local.size()));
    return path;
}

bool isSingleEntryName(const fs::path& name) {
    // has_parent_path also refuses a trailing separator: "a/" has the parent "a" and an empty file
    // name. has_root_path refuses absolute names and, on Windows, drive-relative ones such as
    // "C:x".
    if (name.empty() || name.has_root_path() || name.has_parent_path())
        return false;
    return name != "." && name != "..";
}

// Leaves `ec` untouched on success, so a caller must not read it as the outcome of a valid name.
bool RootedDirectory::checkEntryName(const fs::path& name, std::error_code& ec) {
    if (isSingleEntryName(name))
        return true;
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
}

bool RootedDirectory::checkEntryNames(const fs::path& name, const fs::path& toName,
                                      std::error_code& ec) {
    return checkEntryName(name, ec) && checkEntryName(toName, ec);
}

std::error_code RootedDirectory::notRegularFileError() noexcept {
    return std::make_error_code(std::errc::invalid_argument);
}

std::unique_ptr<RootedDirectory> RootedDirectory::open(const fs::path& path, std::error_code& ec,
                                                       fs::path* refused) {
    RootWalk walk;
    // A path that cannot be planned fails before any element is reached, so `refused` keeps
    // whatever the caller had in it.
    if (!planWalk(path, walk, ec))
        return nullptr;
    // Grows by one element before each open, so `refuse`, which captures it by reference, reports
    // the path up to and including the element that failed.
    fs::path walked = walk.root;
    auto refuse = [&]() -> std::unique_ptr<RootedDirectory> {
        if (refused != nullptr)
            *refused = walked;
        return nullptr;
    };
    std::unique_ptr<RootedDirectory> current = openRoot(walk, ec);
    if (ec)
        return refuse();
    // Every element is checked on its own handle as it is opened: the last
    // is the directory to work in, the ones above it are walked through.
    const std::size_t count = walk.elements.size();
    // `opened` counts the elements opened below the root. For "/opt/app" count is 2: the root (0)
    // and "opt" (1) are checked as Above, "app" (2) as Acted. With no elements the root is itself
    // the directory to work in, so scopeOf(0) gives Acted.
    auto scopeOf = [&](std::size_t opened) {
        return opened == count ? TrustScope::Acted : TrustScope::Above;
    };
    current->checkTrust(scopeOf(0), ec);
    if (ec)
        return refuse();
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path& element = walk.elements[i];
        walked /= element;
        if (element == "..") {
            // ".." could climb out through a directory that a link led into.
            ec = std::make_error_code(std::errc::invalid_argument);
            return refuse();
        }
        // Each element from its parent's handle, never by path, without
        // following a link (see openDirectory).
        current = current->openDirectory(element, ec, scopeOf(i + 1));
        if (ec)
            return refuse();
    }
    // Until here path_ is whatever openRoot or openDirectory gave it. It becomes the form planWalk
    // chose, which list() then uses as the base of the paths it returns.
    current->path_ = std::move(walk.path);
    ec.clear();
    return current;
}

void RootedDirectory::copyFile(const fs::path& name, RootedDirectory& destination,
                               const fs::path& toName, std::error_code& ec, std::uint64_t size,
                               CopySource source) {
    if (!checkEntryNames(name, toName, ec))
        return;
    CarriedAttributes carried;
    std::unique_ptr<FileHandle> from = openCopySource(name, source, carried, ec);
    if (ec)
        return;
    // Created with createBits only; the attributes in `carried.carried` follow once the bytes are
    // written. Since the create is exclusive, an existing `toName` fails here before anything is
    // read.
    std::unique_ptr<FileHandle> copy =
        destination.openFile(toName, OpenMode::CreateExclusive, ec, carried.createBits);
    if (ec)
        return;
    // The size is asked of the handle already open, not of the name, so it belongs to the very
    // file the bytes are read from.
    if (size == kSizeWhenOpened) {
        size = from->querySize(ec);
        if (ec)
            return;
    }
    // Exactly `size` bytes, then one read more that must find the end.
    std::vector<char> buffer(65536);
    std::uint64_t left = size;
    for (;;) {
        // With `size` 70000 and full reads the requests are 65536, 4464 and then 1. The last is
        // the probe for the end: no byte ends the loop, while one byte means the source is longer
        // than `size`. Reads may return less than asked, since `left` falls by what was actually
        // got.
        const std::size_t ask =
            left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        std::size_t got = 0;
        from->read(buffer.data(), ask, got, ec);
        if (ec)
            return;
        // The source ended early. This must be tested before the plain end-of-file case below, or
        // a truncated source would pass as a complete copy.
        if (got == 0 && left != 0) {
            ec = sizeChangedError(/*longer=*/false);
            return;
        }
        if (got == 0)
            break;
        if (left == 0) {
            ec = sizeChangedError(/*longer=*/true);
            return;
        }
        left -= got;
        std::size_t written = 0;
        copy->write(buffer.data(), got, written, ec);
        if (ec)
            return;
        // A write that reports no error but takes fewer bytes than given counts as a failure; it
        // is not retried for the remainder.
        if (written != got) {
            ec = writeFaultError();
            return;
        }
    }
    // After the bytes: a read-only copy can still be flushed through its
    // handle.
    carryAttributes(*copy, carried, ec);
    if (!ec)
        copy->flush(ec);
}

std::unique_ptr<RootedDirectory> openParentDirectory(const fs::path& path, fs::path& name,
                                                     std::error_code& ec) {
    // `name` is assigned even when the call fails. A path ending in a separator has an empty file
    // name and is refused, as are a root, "." and "..".
    name = path.filename();
    if (!isSingleEntryName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    const fs::path parent = path.parent_path();
    return RootedDirectory::open(parent.empty() ? fs::path(".") : parent, ec);
}

namespace {

// The walk of removeTree; only an entry removed with `durable` is synced.
std::uintmax_t removeTreeEntry(RootedDirectory& parent, const fs::path& name, bool durable,
                               std::error_code& ec) {
    // The entry's own attributes decide whether to descend. An entry that is already gone counts
    // as success with nothing removed, which lets a repeated call finish an interrupted one.
    const PathAttributes attributes = parent.entryAttributes(name, ec);
    if (ec) {
        if (isNotFoundError(ec))
            ec.clear();
        return 0;
    }
    std::uintmax_t removed = 0;
    if (attributes.directory && !attributes.reparsePoint) {
        std::unique_ptr<RootedDirectory> directory = parent.openDirectory(name, ec);
        if (ec)
            return 0;
        // The listing is complete before the first removal, so the directory is not changed while
        // it is being read. Children go first because removeEntry takes only an empty directory.
        const std::vector<DirectoryEntry> entries = directory->list(ec);
        if (ec)
            return 0;
        // What lies beneath goes without a sync per entry: once the final
        // removal is durable none of it is reachable, and a removal cut short
        // leaves a smaller tree that a repeated call finishes.
        for (const DirectoryEntry& entry : entries) {
            removed += removeTreeEntry(*directory, entry.path.filename(), false, ec);
            if (ec)
                return removed;
        }
        // Windows: the directory's own handle keeps it from being removed.
        directory.reset();
    }
    // A link or reparse point is removed as an entry of `parent`: whatever it
    // points at is never opened.
    if (parent.removeEntry(name, ec, durable))
        ++removed;
    return removed;
}

}  // namespace

std::uintmax_t removeTree(RootedDirectory& parent, const fs::path& name, std::error_code& ec) {
    // Goes through the virtual removeSubtree, so a platform's own walk is used where it overrides
    // the default.
    return parent.removeSubtree(name, /*durable=*/true, ec);
}

std::uintmax_t RootedDirectory::removeSubtree(const fs::path& name, bool durable,
                                              std::error_code& ec) {
    return removeTreeEntry(*this, name, durable, ec);
}

std::vector<TreeEntry> RootedDirectory::listTree(std::error_code& ec) {
    // Depth first with a stack of the directories whose subdirectories are
    // still to be entered. A directory is closed as soon as its last
    // subdirectory is open, so a chain of nested directories holds one or two
    // handles, not one per level; every directory is opened once, from its
    // parent's handle.
    using Text = fs::path::string_type;
    // One directory with subdirectories still to be opened. `next` indexes the first one not yet
    // opened and stays below subdirectories.size() while the frame is on the stack. `relative` is
    // the directory's path below the listed one, empty for that one itself.
    struct Frame {
        std::unique_ptr<RootedDirectory> owned;  // null for the listed directory itself
        RootedDirectory* directory;
        Text relative;
        std::vector<fs::path> subdirectories;
        std::size_t next = 0;
    };
    std::vector<TreeEntry> entries;
    std::vector<Frame> stack;
    // Lists one directory, appends its entries and pushes a frame only when there are
    // subdirectories to visit. Otherwise `owned` is destroyed on return, which closes the
    // directory. A failure is left in `ec`, which the loop below tests.
    auto enter = [&](std::unique_ptr<RootedDirectory> owned, RootedDirectory& opened,
                     Text relative) {
        const std::vector<DirectoryEntry> listing = opened.list(ec);
        if (ec)
            return;
        // Moving the pointer does not move the object it owns, so `opened` and the frame's raw
        // `directory` pointer stay valid, also when the stack reallocates.
        Frame frame{std::move(owned), &opened, std::move(relative), {}, 0};
        for (const DirectoryEntry& entry : listing) {
            fs::path name = entry.path.filename();
            Text path = frame.relative;
            if (!path.empty())
                path += fs::path::preferred_separator;
            path += name.native();
            entries.push_back({std::move(path), entry.type, entry.size});
            if (entry.type == fs::file_type::directory)
                frame.subdirectories.push_back(std::move(name));
        }
        if (!frame.subdirectories.empty())
            stack.push_back(std::move(frame));
    };
    enter(nullptr, *this, Text());
    while (!ec && !stack.empty()) {
        Frame& top = stack.back();
        // `name` is a copy, as is `relative` below: `top` refers into the vector and is dead after
        // pop_back or after enter() pushes a frame.
        const fs::path name = top.subdirectories[top.next++];
        std::unique_ptr<RootedDirectory> child = top.directory->openDirectory(name, ec);
        if (ec)
            break;
        Text relative = top.relative;
        if (!relative.empty())
            relative += fs::path::preferred_separator;
        relative += name.native();
        if (top.next == top.subdirectories.size())
            stack.pop_back();  // nothing left to open from it
        // Taken before the call because the order in which arguments are evaluated is unspecified:
        // `child` might already have been moved from when `*child` is read.
        RootedDirectory& opened = *child;
        enter(std::move(child), opened, std::move(relative));
    }
    if (ec)
        return {};
    return entries;
}

namespace {

// The form paths are matched in: no extended-length prefix, lexically normal,
// no trailing separator.
fs::path matchKey(const fs::path& path) {
    // The prefix goes first so that both spellings of a path yield one key. "/opt/app/" and
    // "/opt/x/../app" both become "/opt/app"; a bare root keeps its separator, having no relative
    // part.
    fs::path key = withoutExtendedPrefix(path).lexically_normal();
    if (key.has_relative_path() && key.filename().empty())
        key = key.parent_path();
    return key;
}

// When `prefix` is `path` or one of its ancestors (element by element), the
// elements of `path` below it in `rest`.
bool startsWith(const fs::path& path, const fs::path& prefix, fs::path& rest) {
    auto element = path.begin();
    for (const fs::path& part : prefix) {
        if (element == path.end() || *element != part)
            return false;
        ++element;
    }
    rest.clear();
    for (; element != path.end(); ++element)
        rest /= *element;
    return true;
}

// Folds only A to Z. Every byte of a non-ASCII character in UTF-8 lies outside that range, so such
// characters pass unchanged and still differ by case.
std::string foldedAscii(const fs::path& path) {
    const std::u8string bytes = path.generic_u8string();
    std::string text(bytes.begin(), bytes.end());
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

bool createDirectoriesBeneath(RootedDirectory& start, const fs::path& rest, std::error_code& ec,
                              std::uint32_t permissionBits) {
    std::unique_ptr<RootedDirectory> owned;
    RootedDirectory* current = &start;
    bool created = false;
    for (const fs::path& element : rest) {
        if (element.empty() || element == ".")
            continue;
        // Open first: an existing element costs no failing create. Walked
        // through only, unless something is created in it.
        std::unique_ptr<RootedDirectory> next =
            current->openDirectory(element, ec, TrustScope::Above);
        if (ec && isNotFoundError(ec)) {
            // `current` was opened under the looser Above rule, or is `start`; now that an entry
            // is to be created in it, it has to meet Acted first.
            current->checkTrust(TrustScope::Acted, ec);
            if (ec)
                return false;
            // A false result without an error means a real directory appeared since the failed
            // open. The walk goes on through it, but it does not count as created.
            if (current->createDirectory(element, ec, permissionBits))
                created = true;
            if (ec)
                return false;
            next = current->openDirectory(element, ec, TrustScope::Above);
        }
        if (ec)
            return false;
        // Replaces the previous parent only after its child is open. `current` must follow at
        // once, since the directory it pointed to has just been destroyed, unless it was `start`.
        owned = std::move(next);
        current = owned.get();
    }
    ec.clear();
    return created;
}

bool createDirectoryChain(const fs::path& path, std::error_code& ec, std::uint32_t permissionBits) {
    // Normalizing resolves inner ".." elements by text before anything is opened: "/a/b/../c" is
    // created as "/a/c" and "b" is never touched. A relative path starts from the working
    // directory.
    const fs::path normal = withoutExtendedPrefix(path).lexically_normal();
    fs::path start = normal.root_path();
    if (start.empty())
        start = ".";
    std::unique_ptr<RootedDirectory> root = RootedDirectory::open(start, ec);
    if (ec)
        return false;
    return createDirectoriesBeneath(*root, normal.relative_path(), ec, permissionBits);
}

void RootedFileSystem::holdDirectories(const std::vector<fs::path>& directories) {
    for (const fs::path& directory : directories) {
        const fs::path key = matchKey(directory);
        auto found = std::find_if(held_.begin(), held_.end(),
                                  [&](const Held& held) { return held.key == key; });
        if (found == held_.end()) {
            held_.push_back({directory, key, nullptr});
            found = std::prev(held_.end());
        }
        // Holds are counted per key, so a directory listed twice, or held by two callers, needs as
        // many releases before it is closed.
        ++found->holds;
        if (!found->directory) {
            std::error_code ec;  // not there yet: opened when first needed
            // An error of any kind is dropped here. The directory stays null, and heldAncestor
            // tries again when an operation needs it.
            found->directory = RootedDirectory::open(found->path, ec);
        }
    }
}

void RootedFileSystem::releaseDirectories(const std::vector<fs::path>& directories) {
    for (const fs::path& directory : directories) {
        const fs::path key = matchKey(directory);
        const auto found = std::find_if(held_.begin(), held_.end(),
                                        [&](const Held& held) { return held.key == key; });
        if (found != held_.end() && --found->holds == 0) {
            held_.erase(found);
            // The entries do not record which held directory they were opened from, so all are
            // dropped. Those beneath other holds are simply reopened on their next use.
            subdirectories_.clear();  // some lay beneath it
        }
    }
}

RootedDirectory* RootedFileSystem::heldAncestor(const fs::path& path, fs::path& rest,
                                                fs::path* heldKey) {
    if (held_.empty())
        return nullptr;
    const fs::path key = matchKey(path);
    Held* nearest = nullptr;
    fs::path nearestRest;
    for (Held& held : held_) {
        fs::path below;
        // The fewest remaining elements win. With "/opt/app" and "/opt/app/releases" held, the
        // path "/opt/app/releases/1/a" leaves three elements below the first and two below the
        // second, so the second is taken.
        if (startsWith(key, held.key, below) &&
            (nearest == nullptr || std::distance(below.begin(), below.end()) <
                                       std::distance(nearestRest.begin(), nearestRest.end()))) {
            nearest = &held;
            nearestRest = std::move(below);
        }
    }
    if (nearest == nullptr)
        return nullptr;
    if (!nearest->directory) {
        std::error_code ec;
        nearest->directory = RootedDirectory::open(nearest->path, ec);
        if (ec)
            return nullptr;  // not there (yet): the caller walks from the root
    }
    rest = std::move(nearestRest);
    if (heldKey != nullptr)
        *heldKey = nearest->key;
    return nearest->directory.get();
}

// Has to run before a DirectoryRef is taken for the operation: such a reference to a held
// directory is a bare pointer, which the reset here would leave dangling. The Held entry keeps its
// key and its count, so the directory is opened afresh when next needed. Ancestors of `path` stay
// open.
void RootedFileSystem::releaseCovered(const fs::path& path) {
    if (held_.empty())
        return;
    // Matched without letter case: releasing one too many only costs a reopen,
    // while a Windows handle left open would block the move or removal.
    const std::string covered = foldedAscii(matchKey(path));
    auto isCovered = [&](const fs::path& key) {
        fs::path rest;
        return startsWith(fs::path(foldedAscii(key)), fs::path(covered), rest);
    };
    for (Held& held : held_) {
        if (held.directory && isCovered(held.key))
            held.directory.reset();
    }
    std::erase_if(subdirectories_,
                  [&](const Subdirectory& subdirectory) { return isCovered(subdirectory.key); });
}

RootedFileSystem::DirectoryRef RootedFileSystem::openDirectoryAt(const fs::path& path,
                                                                 std::error_code& ec) {
    fs::path rest;
    fs::path key;
    RootedDirectory* held = heldAncestor(path, rest, &key);
    if (held == nullptr) {
        std::unique_ptr<RootedDirectory> walked = RootedDirectory::open(path, ec);
        return ec ? DirectoryRef() : DirectoryRef(std::move(walked));
    }
    // Each subdirectory on the way is taken from those already held, or
    // opened from its parent's handle and held from then on.
    std::shared_ptr<RootedDirectory> current;
    for (const fs::path& element : rest) {
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        key /= element;
        const auto found =
            std::find_if(subdirectories_.begin(), subdirectories_.end(),
                         [&](const Subdirectory& subdirectory) { return subdirectory.key == key; });
        if (found != subdirectories_.end()) {
            current = found->directory;
            continue;
        }
        // Uses openDirectory's default scope, Acted. A subdirectory kept here may later be handed
        // out as the one to work in without a new check, so it has to meet the strict rule now.
        current = (current ? *current : *held).openDirectory(element, ec);
        if (ec)
            return {};
        // The order is that of opening; a lookup that hits does not move an entry back. Dropping
        // an entry in use is harmless, because `current` and any DirectoryRef share ownership of
        // the directory.
        if (subdirectories_.size() >= kHeldSubdirectories)
            subdirectories_.erase(subdirectories_.begin());  // the oldest
        subdirectories_.push_back({key, current});
    }
    ec.clear();
    return current ? DirectoryRef(std::move(current)) : DirectoryRef(*held);
}

RootedFileSystem::DirectoryRef RootedFileSystem::openParentAt(const fs::path& path, fs::path& name,
                                                              std::error_code& ec) {
    name = path.filename();
    if (!isSingleEntryName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    const fs::path parent = path.parent_path();
    return openDirectoryAt(parent.empty() ? fs::path(".") : parent, ec);
}

bool RootedFileSystem::openParents(const fs::path& from, const fs::path& to, ParentPair& pair,
                                   std::error_code& ec) {
    pair.source = openParentAt(from, pair.sourceName, ec);
    // The second parent is opened only if the first succeeded, so the first error is not
    // overwritten.
    if (!ec)
        pair.destination = openParentAt(to, pair.destinationName, ec);
    return !ec;
}

std::unique_ptr<FileHandle> RootedFileSystem::openFile(const fs::path& path, OpenMode mode,
                                                       std::error_code& ec,
                                                       std::uint32_t permissionBits) {
    fs::path name;
    DirectoryRef parent = openParentAt(path, name, ec);
    if (ec)
        return nullptr;
    return parent->openFile(name, mode, ec, permissionBits);
}

void RootedFileSystem::moveReplacing(const fs::path& from, const fs::path& to,
                                     std::error_code& ec) {
    // Both sides are closed, since the target may also be a held directory or contain one. Only
    // then are the parents opened.
    releaseCovered(from);
    releaseCovered(to);
    ParentPair pair;
    if (openParents(from, to, pair, ec))
        pair.source->moveReplacing(pair.sourceName, *pair.destination, pair.destinationName, ec);
}

// Unlike remove and removeAll, keeps a missing parent as an error.
void RootedFileSystem::removeFile(const fs::path& path, std::error_code& ec) {
    releaseCovered(path);
    fs::path name;
    DirectoryRef parent = openParentAt(path, name, ec);
    if (ec)
        return;
    parent->removeFile(name, ec);
}

bool RootedFileSystem::remove(const fs::path& path, std::error_code& ec) {
    releaseCovered(path);
    fs::path name;
    DirectoryRef parent = openParentAt(path, name, ec);
    if (ec) {
        // The standard remove: a missing path is not an error.
        if (isNotFoundError(ec))
            ec.clear();
        return false;
    }
    return parent->removeEntry(name, ec);
}

std::uintmax_t RootedFileSystem::removeAll(const fs::path& path, std::error_code& ec) {
    releaseCovered(path);
    fs::path name;
    DirectoryRef parent = openParentAt(path, name, ec);
    if (ec) {
        if (isNotFoundError(ec))
            ec.clear();
        return 0;
    }
    return removeTree(*parent, name, ec);
}

bool RootedFileSystem::createDirectories(const fs::path& path, std::error_code& ec,
                                         std::uint32_t permissionBits) {
    fs::path rest;
    if (RootedDirectory* held = heldAncestor(path, rest))
        return createDirectoriesBeneath(*held, rest, ec, permissionBits);
    return createDirectoryChain(path, ec, permissionBits);
}

PathAttributes RootedFileSystem::attributes(const fs::path& path, std::error_code& ec) {
    fs::path name = path.filename();
    if (!isSingleEntryName(name)) {
        // A root or "." names the directory itself.
        DirectoryRef self = openDirectoryAt(path, ec);
        if (ec)
            return {};
        return {true, false};
    }
    DirectoryRef parent = openParentAt(path, name, ec);
    if (ec)
        return {};
    return parent->entryAttributes(name, ec);
}

fs::file_status RootedFileSystem::status(const fs::path& path, std::error_code& ec) {
    return symlinkStatus(path, ec);
}

std::uintmax_t RootedFileSystem::fileSize(const fs::path& path, std::error_code& ec) {
    // The open itself refuses a final link, so no separate check is needed. A result of 0 may be
    // an empty file or a failure; `ec` tells them apart.
    std::unique_ptr<FileHandle> file = openFile(path, OpenMode::ReadShared, ec);
    if (!file)
        return 0;
    return file->querySize(ec);
}

fs::file_status RootedFileSystem::symlinkStatus(const fs::path& path, std::error_code& ec) {
    const PathAttributes found = attributes(path, ec);
    if (ec) {
        // `ec` stays set for a missing path as well, alongside the not_found type.
        if (isNotFoundError(ec))
            return fs::file_status(fs::file_type::not_found);
        return fs::file_status(fs::file_type::none);
    }
    // Tested before `directory` because a Windows junction or directory link carries both
    // attributes and must be reported as a link.
    if (found.reparsePoint)
        return fs::file_status(fs::file_type::symlink);
    if (found.directory)
        return fs::file_status(fs::file_type::directory);
    if (found.special)
        return fs::file_status(fs::file_type::unknown);
    return fs::file_status(fs::file_type::regular);
}

std::vector<DirectoryEntry> RootedFileSystem::listDirectory(const fs::path& path,
                                                            std::error_code& ec) {
    DirectoryRef directory = openDirectoryAt(path, ec);
    if (ec)
        return {};
    return directory->list(ec);
}

std::vector<TreeEntry> RootedFileSystem::listTree(const fs::path& path, std::error_code& ec) {
    DirectoryRef directory = openDirectoryAt(path, ec);
    if (ec)
        return {};
    return directory->listTree(ec);
}

void RootedFileSystem::copyFile(const fs::path& from, const fs::path& to, std::error_code& ec,
                                std::uint64_t size, CopySource source) {
    ParentPair pair;
    // Nothing is released beforehand, as a copy neither moves nor removes an entry and its target
    // must not exist yet.
    if (openParents(from, to, pair, ec)) {
        pair.source->copyFile(pair.sourceName, *pair.destination, pair.destinationName, ec, size,
                              source);
    }
}

void RootedFileSystem::syncDirectory(const fs::path& path, std::error_code& ec) {
    DirectoryRef directory = openDirectoryAt(path, ec);
    if (!ec)
        directory->sync(ec);
}

}  // namespace kestrovan::updater
