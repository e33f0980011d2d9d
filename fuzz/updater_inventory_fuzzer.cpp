// The serialized source inventory reader, with its round trip; every accepted
// path also passes the relative path rule.
#include <cstddef>
#include <cstdint>

#include "fuzz/updater_list_round_trip.h"
#include "updater/lists.h"

using namespace kestrovan::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = kestrovan::fuzz::asText(data, size);
    // SourceInventory has to be named: it appears in none of the template's parameters, so the
    // compiler cannot deduce it from the text or the callables.
    kestrovan::fuzz::checkListRoundTrip<SourceInventory>(
        text,
        [](std::string_view t, SourceInventory& out, std::string* m) {
            return readSourceInventory(t, out, m);
        },
        writeSourceInventory, sameSourceInventory);
    SourceInventory inventory;
    if (readSourceInventory(text, inventory)) {
        for (const SourceInventoryEntry& entry : inventory) {
            // Either half failing is enough to report the entry. The message carries only the
            // path, so a malformed hash shows up under the path it was listed with.
            if (!isSafeRelativePath(entry.relativePath) || !isLowercaseHex64(entry.sha256)) {
                kestrovan::fuzz::propertyFailed("accepted inventory entry breaks the rules",
                                                toPortableUtf8(entry.relativePath));
            }
        }
    }
    return 0;
}
