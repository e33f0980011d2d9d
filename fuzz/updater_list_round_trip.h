// The property both list readers share: a text the reader accepts is the
// canonical text of what it read (written back it gives the same bytes, and
// read again the same list); a refused text leaves the list empty and says why.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"

namespace kestrovan::fuzz {

template <typename List, typename Read, typename Write, typename Same>
void checkListRoundTrip(std::string_view text, Read read, Write write, Same same) {
    List list;
    list.resize(1);  // a reader must empty a list it refuses
    std::string message;
    if (!read(text, list, &message)) {
        if (!list.empty()) {
            propertyFailed("refused text left entries behind");
        }
        if (message.empty()) {
            propertyFailed("refused text without a reason");
        }
        return;
    }
    std::string written;
    try {
        written = write(list);
    } catch (const std::exception& error) {
        propertyFailed("accepted list cannot be written back", error.what());
    }
    if (written != text) {
        propertyFailed("accepted list written back gives other bytes", written);
    }
    List again;
    if (!read(written, again, nullptr) || !same(again, list)) {
        propertyFailed("written list reads back differently");
    }
}

}  // namespace kestrovan::fuzz
