#include "delta/rooted_dir.h"

#include <stdexcept>
#include <string_view>

#include "delta/file_system.h"
#include "delta/tree/held_walk.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

bool is_one_element(const std::filesystem::path& name) {
    return !name.empty() && name != "." && name != ".." && !name.has_parent_path();
}

}  // namespace

struct RootedDir::State {
    explicit State(tree_fs::TreeDir dir) : root(std::move(dir)) {}
    tree_fs::TreeDir root;
    HeldWalk<tree_fs::TreeDir> held;  // on the way to the last parent reached
};

RootedDir::RootedDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
RootedDir::RootedDir(RootedDir&&) noexcept = default;
RootedDir& RootedDir::operator=(RootedDir&&) noexcept = default;
RootedDir::~RootedDir() = default;

// The handle of the creation is the one held from then on: no name is
// resolved again.
RootedDir RootedDir::create_new(const tree_fs::TreeDir& parent, const std::filesystem::path& name) {
    if (!is_one_element(name)) {
        fail("Could not create delta output directory");
    }
    std::optional<tree_fs::TreeDir> dir = parent.make_child(name, /*existing_ok=*/false);
    if (!dir) {
        fail("Could not create delta output directory");
    }
    return RootedDir(std::make_unique<State>(std::move(*dir)));
}

RootedDir RootedDir::create_new(const std::filesystem::path& path) {
    const tree_fs::HeldParent parent(path);
    if (!parent.dir) {
        fail("Could not create delta output directory");
    }
    return create_new(*parent.dir, parent.name);
}

RootedDir RootedDir::open_existing(const std::filesystem::path& path) {
    std::optional<tree_fs::TreeDir> dir = tree_fs::open_directory_from_root(path);
    if (!dir) {
        fail("Could not open directory: " + path_to_utf8(path));
    }
    return RootedDir(std::make_unique<State>(std::move(*dir)));
}

const tree_fs::TreeDir& RootedDir::root() const {
    return state_->root;
}

namespace {

// The held directory `prefix` ("" for the root), walked to from the held one
// nearest on its way; missing directories are created when `create` is set.
// Null on failure.
const tree_fs::TreeDir* directory_of(RootedDir::State& state, const std::string& prefix,
                                     bool create) {
    return state.held.reach(
        state.root, prefix,
        [create](const tree_fs::TreeDir& at,
                 std::string_view component) -> std::optional<tree_fs::TreeDir> {
            const std::filesystem::path name = path_from_utf8(std::string(component));
            return create ? at.make_child(name, /*existing_ok=*/true) : at.open_child(name);
        });
}

// The directory holding the file at `release_path`, and the file's name.
const tree_fs::TreeDir* parent_of(RootedDir::State& state, const std::string& release_path,
                                  bool create, std::filesystem::path& name) {
    const std::size_t slash = release_path.rfind('/');
    name = path_from_utf8(release_path.substr(slash == std::string::npos ? 0 : slash + 1));
    const std::string prefix =
        slash == std::string::npos ? std::string() : release_path.substr(0, slash);
    return directory_of(state, prefix, create);
}

}  // namespace

RootedFile RootedDir::create_file(const std::string& release_path, std::uint32_t permissions) {
    std::filesystem::path name;
    const tree_fs::TreeDir* parent = parent_of(*state_, release_path, true, name);
    if (parent == nullptr) {
        fail("Could not create target directory: " + release_path);
    }
    return RootedFile::create_in(*parent, name, permissions, release_path);
}

RootedFile RootedDir::open_file(const std::string& release_path, std::uint64_t max_bytes,
                                std::uint64_t* size) {
    std::filesystem::path name;
    const tree_fs::TreeDir* parent = parent_of(*state_, release_path, false, name);
    if (parent == nullptr) {
        fail("Could not read file: " + release_path);
    }
    return RootedFile::open_in(*parent, name, max_bytes, size, release_path);
}

std::vector<std::string> release_path_components(const std::string& release_path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = release_path.find('/', start);
        parts.push_back(release_path.substr(start, slash - start));
        if (slash == std::string::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

void RootedDir::write_new_file(const std::string& release_path, std::span<const std::uint8_t> bytes,
                               std::uint32_t permissions) {
    RootedFile file = create_file(release_path, permissions);
    if (!file.write(bytes.data(), bytes.size()) || !file.close()) {
        throw std::runtime_error("Could not finish target file: " + release_path);
    }
}

std::vector<std::uint8_t> RootedDir::read_file(const std::string& release_path,
                                               std::uint64_t max_bytes) {
    std::uint64_t size = 0;
    RootedFile file = open_file(release_path, max_bytes, &size);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::optional<std::size_t> n = file.read(bytes.data() + done, bytes.size() - done);
        if (!n || *n == 0) {
            throw std::runtime_error("Could not read file: " + release_path);
        }
        done += *n;
    }
    return bytes;
}

}  // namespace kestrovan::delta
