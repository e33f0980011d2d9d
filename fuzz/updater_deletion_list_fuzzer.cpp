// The serialized managed deletion list reader, with its round trip; every
// accepted path also passes the relative path rule.
#include <cstddef>
#include <cstdint>

#include "fuzz/updater_list_round_trip.h"
#include "updater/lists.h"

using namespace kestrovan::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = kestrovan::fuzz::asText(data, size);
    // The lambda fixes the reader's three-argument form, which the template calls once with a
    // message to fill and, for an accepted text, again with nullptr.
    kestrovan::fuzz::checkListRoundTrip<ManagedDeletionList>(
        text,
        [](std::string_view t, ManagedDeletionList& out, std::string* m) {
            return readManagedDeletionList(t, out, m);
        },
        writeManagedDeletionList, sameManagedDeletionList);
    ManagedDeletionList deletions;
    // The round trip keeps its list to itself, so the text is read a second time here; a refused
    // text has no paths to check.
    if (readManagedDeletionList(text, deletions)) {
        for (const std::wstring& path : deletions) {
            if (!isSafeRelativePath(path)) {
                kestrovan::fuzz::propertyFailed("accepted deletion path breaks the rule",
                                                toPortableUtf8(path));
            }
        }
    }
    return 0;
}
