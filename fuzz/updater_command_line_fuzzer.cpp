// The updater's command line: split into arguments and parsed into a request.
// The input is the argument block after the program name, arguments separated
// by NUL bytes, each in UTF-8 as the POSIX entry point receives them; an
// argument that is not UTF-8 ends the run as the entry point's refusal does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "updater/lists.h"
#include "updater/request.h"
#include "updater/text.h"

using namespace kestrovan::updater;
using kestrovan::fuzz::propertyFailed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::wstring> arguments{L"KestrovanUpdater"};
    std::string_view rest = kestrovan::fuzz::asText(data, size);
    while (true) {
        const std::size_t end = rest.find('\0');
        try {
            arguments.push_back(utf8ToWide(rest.substr(0, end)));
        } catch (const std::system_error&) {
            return 0;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    std::vector<const wchar_t*> argv;
    for (const std::wstring& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    UpdateRequest request;
    std::wstring problem;
    if (!parseUpdaterArguments(static_cast<int>(argv.size()), argv.data(), request, &problem)) {
        // The reason is the second line of the message: there is one, and it
        // stays one line whatever the arguments hold.
        if (problem.empty() || problem.find_first_of(L"\r\n") != std::wstring::npos) {
            propertyFailed("refused command line without a one-line reason");
        }
        return 0;
    }

    // An accepted request carries what the run relies on without checking again.
    if (!isLowercaseHex64(request.updateId) || !isLowercaseHex64(request.installKey)) {
        propertyFailed("accepted request with a malformed update id or install key");
    }
    if (request.source.empty() || request.target.empty() || request.workspace.empty()) {
        propertyFailed("accepted request with an empty path");
    }
    if (request.sourceInventory.empty()) {
        propertyFailed("accepted request without an inventory");
    }
    if ((request.waitPid != 0) !=
        (request.hasWaitProcessCreatedAt && request.waitProcessCreatedAt != 0)) {
        propertyFailed("accepted request with an incomplete process to wait for");
    }
    // The lists it carries are canonical: written back, they read back equal.
    SourceInventory inventory;
    ManagedDeletionList deletions;
    try {
        if (!readSourceInventory(writeSourceInventory(request.sourceInventory), inventory) ||
            !sameSourceInventory(inventory, request.sourceInventory)) {
            propertyFailed("accepted inventory does not survive being written back");
        }
        if (!readManagedDeletionList(writeManagedDeletionList(request.managedDeletions),
                                     deletions) ||
            !sameManagedDeletionList(deletions, request.managedDeletions)) {
            propertyFailed("accepted deletion list does not survive being written back");
        }
    } catch (const std::exception& error) {
        propertyFailed("an accepted list cannot be written back", error.what());
    }
    return 0;
}
