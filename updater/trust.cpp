#include "updater/trust.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "updater/canonical.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/file_system.h"
#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

// What would make the layout acceptable, for the refusal `ec`.
const wchar_t* remedy(const std::error_code& ec) {
    if (ec == linkRefusedError())
        return L"Name it by its real path, without a link.";
    switch (static_cast<TrustProblem>(ec.value())) {
        case TrustProblem::OwnedByAnotherAccount:
            return L"It must belong to the updater's own account or to the administrators.";
        case TrustProblem::WritableByAnotherAccount:
        case TrustProblem::WritableThroughAcl:
            return L"Only the updater's own account and the administrators may write it: no "
                   L"write for others, for a group other than the owner's private group, or "
                   L"through an ACL entry.";
        case TrustProblem::DefaultAclGrantsWrite:
            return L"Its default ACL must not grant write to another account.";
        default:
            return L"Its owner and permissions must be readable by the updater.";
    }
}

std::wstring refusal(const fs::path& path, const std::error_code& ec) {
    std::wstring shown;
    try {
        shown = widePath(withoutExtendedPrefix(path));
    } catch (const std::exception&) {
        shown = L"?";
    }
    const std::string reason = ec.message();
    return shown + L": " + std::wstring(reason.begin(), reason.end()) + L". " + remedy(ec);
}

// Only the rule's own refusals and links count here; a missing element ends
// the walk quietly, and any other failure is left to the step that needs the
// directory, which reports it as before.
bool refuses(const std::error_code& ec) {
    return isUntrustedError(ec) || ec == linkRefusedError();
}

// Opens `path` (its last element acted on, those above walked through); the
// message when the rule refuses an element, else empty with `directory` null
// when the path could not be opened for another reason.
std::wstring openChecked(const fs::path& path, std::unique_ptr<RootedDirectory>& directory) {
    std::error_code ec;
    fs::path refused;
    directory = RootedDirectory::open(path, ec, &refused);
    if (ec && refuses(ec))
        return refusal(refused, ec);
    return {};
}

// Descends from `start` through the elements of `rest`, each acted on.
std::wstring descendChecked(std::unique_ptr<RootedDirectory> start, const fs::path& rest) {
    std::unique_ptr<RootedDirectory> current = std::move(start);
    for (const fs::path& element : rest) {
        if (element.empty() || element == ".")
            continue;
        std::error_code ec;
        std::unique_ptr<RootedDirectory> next = current->openDirectory(element, ec);
        if (ec)
            return refuses(ec) ? refusal(current->path() / element, ec) : std::wstring();
        current = std::move(next);
    }
    return {};
}

// The directory itself, or while it does not exist its nearest existing
// ancestor, in which the run would create it.
std::wstring existingChecked(fs::path path) {
    for (;;) {
        std::error_code ec;
        fs::path refused;
        std::unique_ptr<RootedDirectory> directory = RootedDirectory::open(path, ec, &refused);
        if (!ec)
            return {};
        if (refuses(ec))
            return refusal(refused, ec);
        if (!isNotFoundError(ec) || path == path.parent_path() || !path.has_relative_path())
            return {};
        path = path.parent_path();
    }
}

std::wstring checkRequest(const UpdateRequest& request) {
    const fs::path workspace = nativePath(request.workspace).lexically_normal();
    const fs::path updates = workspace.parent_path();
    const fs::path state = updates.parent_path();
    const fs::path source = nativePath(request.source).lexically_normal();

    // The state directory and everything the run works in below it.
    std::unique_ptr<RootedDirectory> stateDirectory;
    std::wstring problem = openChecked(state, stateDirectory);
    if (!problem.empty() || !stateDirectory)
        return problem;
    {
        std::error_code ec;
        std::unique_ptr<RootedDirectory> again = RootedDirectory::open(state, ec);
        if (!ec) {
            problem = descendChecked(std::move(again),
                                     workspace.lexically_relative(state) / "transaction");
        }
        if (!problem.empty())
            return problem;
    }
    const fs::path stages = source.lexically_relative(state);
    if (!stages.empty() && *stages.begin() != "..") {
        problem = descendChecked(std::move(stateDirectory), stages);
    } else {
        std::unique_ptr<RootedDirectory> sourceDirectory;
        problem = openChecked(source, sourceDirectory);
    }
    if (!problem.empty())
        return problem;

    const fs::path target = nativePath(request.target).lexically_normal();
    problem = existingChecked(target);
    if (!problem.empty())
        return problem;

    if (isAbsolutePath(request.restart, nativePathStyle())) {
        const fs::path program = nativePath(restartProgramPath(request)).lexically_normal();
        if (!isLexicallyWithin(program, target))
            problem = existingChecked(program.parent_path());
    }
    return problem;
}

}  // namespace

std::wstring restartProgramPath(const UpdateRequest& request) {
    if (!isAbsolutePath(request.restart, nativePathStyle()))
        return widePath(nativePath(request.target) / nativePath(request.restart));
    // The directory resolved like the request's other paths; the file's own
    // name is kept (a final link is refused when the program is checked).
    const fs::path given = nativePath(request.restart).lexically_normal();
    const std::optional<std::wstring> directory = weaklyCanonical(widePath(given.parent_path()));
    if (!directory)
        return request.restart;
    return widePath(nativePath(*directory) / given.filename());
}

std::wstring untrustedRequestDirectory(const UpdateRequest& request) {
    try {
        return checkRequest(request);
    } catch (const std::exception&) {
        // A path that is not valid text: validation has refused those already.
        return {};
    }
}

std::wstring untrustedProgram(const std::wstring& program) {
    try {
        const fs::path path = nativePath(program).lexically_normal();
        std::unique_ptr<RootedDirectory> directory;
        const std::wstring problem = openChecked(path.parent_path(), directory);
        if (!problem.empty())
            return problem;
        if (!directory)
            return {};  // not there: the start fails and says so
        std::error_code ec;
        directory->checkFileTrust(path.filename(), ec);
        if (ec && refuses(ec))
            return refusal(path, ec);
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace kestrovan::updater
