// A journal slot file as an earlier run (or an attacker with write access to
// the transaction directory) may have left it.
//
// The slot's checksum line is a 64-bit FNV-1a of the body, which mutation
// almost never gets right. So the first input byte chooses: odd, the rest is
// the slot file as it is; even, the rest is a body and the checksum line is
// appended, so that mutations reach the body parser.
//
// Properties: a parsed journal serializes and parses back to the same journal,
// and serializing that gives the same bytes again. (A slot need not be the
// writer's own bytes to be read: hexadecimal digits in either case and version
// 1 slots are accepted, so the byte round trip starts from the writer's text.)
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/journal.h"

using namespace kestrovan::updater;
using kestrovan::fuzz::propertyFailed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string slot(kestrovan::fuzz::asText(data + 1, size - 1));
    if (data[0] % 2 == 0) {
        slot += "checksum " + std::to_string(fnv1a64(slot)) + "\n";
    }
    const std::optional<TransactionJournal> journal = parseJournal(slot);
    if (!journal) {
        return 0;
    }
    std::string written;
    try {
        written = serializeJournal(*journal);
    } catch (const std::exception& error) {
        propertyFailed("a parsed journal cannot be serialized", error.what());
    }
    const std::optional<TransactionJournal> again = parseJournal(written);
    if (!again || !(*again == *journal)) {
        propertyFailed("a serialized journal parses back differently");
    }
    if (serializeJournal(*again) != written) {
        propertyFailed("a serialized journal does not serialize to the same bytes", written);
    }
    return 0;
}
