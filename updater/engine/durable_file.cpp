/*
 * Hashes file contents with FNV-1a, flushes and replaces files through a FileSystem, and checks
 * paths by their text alone. The batch hash drives up to four lanes: refill() gives a lane
 * unhashed bytes, the main loop hashes the same number of bytes in every busy lane, and a finished
 * file's result goes into the slot of its path. The single-path hash is a batch of one, while the
 * open-handle variant runs its own read loop and reports through an error code instead of
 * throwing.
 */
#include "updater/engine/durable_file.h"

#include <algorithm>
#include <vector>

#include "updater/engine/engine_errors.h"
#include "updater/engine/file_system.h"
#include "updater/lists.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

// Lexically normal, without a trailing separator (unless it is a bare root),
// so that element-wise comparison treats "C:\a\" and "C:\a" alike.
fs::path normalDirectory(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // After normalizing, "/a/" has an empty file name, and parent_path() turns it into "/a". A
    // bare "/" has no relative part and must stay as it is.
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state) noexcept {
    // The byte is unsigned so that 0x80 and above enter the state as 128 to 255; a sign-extended
    // char would flip the upper bits too and change the digest.
    for (unsigned char byte : bytes) {
        state ^= byte;
        state *= kFnv1a64Prime;
    }
    return state;
}

void flushFileToDisk(FileSystem& files, const fs::path& path) {
    std::error_code ec;
    // The handle is opened for writing although nothing is written, because FlushFileBuffers needs
    // write access.
    std::unique_ptr<FileHandle> file =
        files.openFile(toExtendedLengthPath(path), OpenMode::ReadWriteExisting, ec);
    if (ec)
        throwSystemError(ec, "");
    file->flush(ec);
    if (ec)
        throwSystemError(ec, "");
}

void moveReplacing(FileSystem& files, const fs::path& from, const fs::path& to) {
    std::error_code ec;
    files.moveReplacing(toExtendedLengthPath(from), toExtendedLengthPath(to), ec);
    if (ec)
        throwSystemError(ec, "");
}

namespace {

constexpr std::size_t kDigestLanes = 4;
constexpr std::size_t kDigestBlock = 65536;

// Four FNV-1a chains over `count` bytes of each of four buffers.
void fnv1a64Lanes(const char* const (&data)[kDigestLanes], std::size_t count,
                  std::uint64_t (&state)[kDigestLanes]) noexcept {
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each statement reads and writes only its own chain, so the four multiplications of one step
    // do not wait for each other.
    for (std::size_t i = 0; i < count; ++i) {
        a = (a ^ static_cast<unsigned char>(data[0][i])) * kFnv1a64Prime;
        b = (b ^ static_cast<unsigned char>(data[1][i])) * kFnv1a64Prime;
        c = (c ^ static_cast<unsigned char>(data[2][i])) * kFnv1a64Prime;
        d = (d ^ static_cast<unsigned char>(data[3][i])) * kFnv1a64Prime;
    }
    state[0] = a, state[1] = b, state[2] = c, state[3] = d;
}

// One file being hashed: its open handle and the part of its last block that
// is not hashed yet.
struct DigestLane {
    std::size_t index = 0;  // into the paths
    std::unique_ptr<FileHandle> file;
    std::vector<char> block = std::vector<char>(kDigestBlock);
    std::size_t position = 0;
    std::size_t length = 0;
    // Running size and digest of the current file; copied to the results only when its end is
    // reached.
    ContentDigest result;

    bool hasBytes() const { return position < length; }
};

// Gives the lane unhashed bytes: the next block of its file or, at the end of
// that file, of the next file to open. False when no file is left.
bool refill(FileSystem& files, DigestLane& lane, const std::vector<fs::path>& paths,
            std::size_t& next, std::vector<ContentDigest>& results) {
    // Loops because an opened file may be empty: its first read gives 0 bytes, its untouched
    // result is stored and the next path is tried.
    while (!lane.hasBytes()) {
        if (lane.file) {
            std::error_code ec;
            // A length of 0 without an error means end of file. It also leaves the lane without
            // bytes, so an idle lane returns false again in each later round.
            lane.file->read(lane.block.data(), lane.block.size(), lane.length, ec);
            if (ec)
                throwRuntimeError("Could not hash file: " + displayPath(paths[lane.index]));
            lane.position = 0;
            if (lane.length > 0)
                return true;
            results[lane.index] = lane.result;
            lane.file.reset();
        }
        if (next == paths.size())
            return false;
        // Taken before the open, so that a failure names this path and not the previous one.
        lane.index = next++;
        lane.result = ContentDigest{};
        std::error_code ec;
        lane.file = files.openFile(paths[lane.index], OpenMode::ReadShared, ec);
        if (ec)
            throwRuntimeError("Could not open file for hashing: " + displayPath(paths[lane.index]));
    }
    return true;
}

}  // namespace

std::vector<ContentDigest> contentDigests64(FileSystem& files, const std::vector<fs::path>& paths) {
    std::vector<ContentDigest> results(paths.size());
    // With no paths there are no lanes, and the first round returns the empty result.
    std::vector<DigestLane> lanes(std::min(kDigestLanes, paths.size()));
    std::size_t next = 0;
    for (;;) {
        std::vector<DigestLane*> busy;
        for (DigestLane& lane : lanes) {
            if (refill(files, lane, paths, next, results))
                busy.push_back(&lane);
        }
        if (busy.empty())
            return results;
        // As far as every busy lane has bytes: all four together when they can.
        std::size_t count = kDigestBlock;
        // Every busy lane has at least one byte, so count is never 0. With 65536, 7, 3 and 500
        // bytes waiting, count is 3; the third lane is then refilled while the others go on from
        // position 3.
        for (const DigestLane* lane : busy)
            count = std::min(count, lane->length - lane->position);
        // With fewer than four busy lanes each one is hashed by itself, over the same count and
        // with the same digest.
        if (busy.size() == kDigestLanes) {
            const char* data[kDigestLanes];
            std::uint64_t state[kDigestLanes];
            for (std::size_t i = 0; i < kDigestLanes; ++i) {
                data[i] = busy[i]->block.data() + busy[i]->position;
                state[i] = busy[i]->result.digest;
            }
            fnv1a64Lanes(data, count, state);
            for (std::size_t i = 0; i < kDigestLanes; ++i)
                busy[i]->result.digest = state[i];
        } else {
            for (DigestLane* lane : busy) {
                lane->result.digest =
                    fnv1a64(std::string_view(lane->block.data() + lane->position, count),
                            lane->result.digest);
            }
        }
        for (DigestLane* lane : busy) {
            lane->position += count;
            lane->result.size += count;
        }
    }
}

std::uint64_t contentDigest64(FileSystem& files, const fs::path& path) {
    return contentDigests64(files, {path}).front().digest;
}

std::uint64_t contentDigest64(FileHandle& file, std::error_code& ec) {
    std::uint64_t digest = kFnv1a64Offset;
    std::vector<char> block(kDigestBlock);
    for (;;) {
        std::size_t got = 0;
        file.read(block.data(), block.size(), got, ec);
        // After a read error the digest covers only the bytes read before it, so the caller has to
        // look at ec first.
        if (ec || got == 0)
            return digest;
        digest = fnv1a64(std::string_view(block.data(), got), digest);
    }
}

bool isLexicallyWithin(const fs::path& path, const fs::path& root) {
    // Below root "/r", "/r/a" gives "a", "/r" gives "." and "/s" gives "../s". The result is empty
    // when no relative form exists, as between an absolute and a relative path. Whole elements are
    // compared, so a file named "..x" still counts as inside.
    const fs::path relative = normalDirectory(path).lexically_relative(normalDirectory(root));
    if (relative.empty())
        return false;
    return relative == fs::path(".") || *relative.begin() != fs::path("..");
}

fs::path resolveUnderRoot(const fs::path& root, const fs::path& relativePath,
                          std::string_view label) {
    const std::string unsafe = "Unsafe " + std::string(label) + " path";
    bool safe = false;
    try {
        // widePath() throws on text that is not valid Unicode; the catch turns that into the same
        // "Unsafe" error as any other refusal.
        safe = isSafeRelativePath(widePath(relativePath));
    } catch (const std::exception&) {
        safe = false;  // not valid Unicode
    }
    if (!safe)
        throwRuntimeError(unsafe);

    // An absolute right-hand side replaces root in this join, and ".." elements are folded by the
    // normalization, so containment is tested on the final path.
    const fs::path joined = (root / relativePath).lexically_normal();
    if (!isLexicallyWithin(joined, root))
        throwRuntimeError(unsafe);
    return joined;
}

}  // namespace kestrovan::updater
