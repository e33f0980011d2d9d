// The directories that reads or writes of one tree keep open from one path to
// the next, walking each path from its root one component at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::delta {

// Paths come in path order, so the next one mostly lies in the directory last
// reached or near it. Held are that directory, its parent and every
// kCheckpointDepth-th directory on its way, and a new path is walked from the
// deepest of them that is on its way: a walk takes at most kCheckpointDepth
// steps more than the part that differs, a move to a sibling directory takes
// one, and a path of at most 1,024 bytes holds at most
// 1024 / 2 / kCheckpointDepth + 2 directories (two more while a walk passes
// the ones it replaces, and the one it is in), whatever the tree's shape.
template <typename Dir>
class HeldWalk {
  public:
    static constexpr std::size_t kCheckpointDepth = 32;

    // The directory at the release path `prefix` ("" for `root`), held until
    // a later path leads elsewhere. `open_child(from, name)` opens the directory
    // `name` below `from` as a std::optional<Dir>; when it fails, so does
    // the walk, with null.
    template <typename Open>
    const Dir* reach(const Dir& root, std::string_view prefix, Open&& open_child) {
        if (prefix.empty()) {
            return &root;
        }
        while (!held_.empty() && !on_the_way(prefix, held_.back().prefix)) {
            held_.pop_back();
        }
        if (!held_.empty() && held_.back().prefix.size() == prefix.size()) {
            return &held_.back().dir;
        }
        std::size_t begin = held_.empty() ? 0 : held_.back().prefix.size() + 1;
        std::size_t depth = static_cast<std::size_t>(
            std::count(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(begin), '/'));
        const std::size_t parent_end = prefix.rfind('/');
        std::optional<Dir> walking;
        while (begin < prefix.size()) {
            const std::size_t end = std::min(prefix.find('/', begin), prefix.size());
            const Dir& from = walking ? *walking : held_.empty() ? root : held_.back().dir;
            std::optional<Dir> next = open_child(from, prefix.substr(begin, end - begin));
            if (!next) {
                return nullptr;
            }
            ++depth;
            const bool checkpoint = depth % kCheckpointDepth == 0;
            if (checkpoint || end == prefix.size() || end == parent_end) {
                held_.push_back(
                    Held{std::string(prefix.substr(0, end)), std::move(*next), checkpoint});
                walking.reset();
            } else {
                walking = std::move(next);
            }
            begin = end + 1;
        }
        // Above the parent only checkpoints stay.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < held_.size(); ++i) {
            if (held_[i].checkpoint || i + 2 >= held_.size()) {
                if (kept != i) {
                    held_[kept] = std::move(held_[i]);
                }
                ++kept;
            }
        }
        while (held_.size() > kept) {
            held_.pop_back();
        }
        return &held_.back().dir;
    }

  private:
    struct Held {
        std::string prefix;  // release path of the directory
        Dir dir;
        bool checkpoint = false;
    };

    static bool on_the_way(std::string_view prefix, std::string_view held) {
        return prefix.substr(0, held.size()) == held &&
               (prefix.size() == held.size() || prefix[held.size()] == '/');
    }

    std::vector<Held> held_;  // in path order: each lies on the way to the next
};

}  // namespace kestrovan::delta
