#include "updater/request.h"

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace kestrovan::updater {

std::array<RequestPathOption, 7> requestPathOptions(const UpdateRequest& request) {
    return {{{L"--source", &request.source},
             {L"--target", &request.target},
             {L"--restart", &request.restart},
             {L"--state-file", &request.stateFile},
             {L"--completed-file", &request.completedFile},
             {L"--installed-manifest-file", &request.installedManifestFile},
             {L"--workspace", &request.workspace}}};
}
namespace {

constexpr size_t kMaxListArgumentUnits = 24576;

// Unsigned decimal conversion with the rules of wcstoul/wcstoull where
// unsigned long has `bits` bits (32 for wcstoul on Windows): leading white
// space and one sign are skipped, reading stops at the first non-digit, a
// minus sign negates modulo 2^bits, and a value above the range throws
// std::out_of_range. Throws std::invalid_argument when no digit is read.
// `consumed` receives the number of characters read.
std::uint64_t parseUnsigned(const std::wstring& text, unsigned bits, size_t& consumed) {
    const std::uint64_t max = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == L' ' || (text[pos] >= L'\t' && text[pos] <= L'\r'))) {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == L'+' || text[pos] == L'-')) {
        negative = text[pos] == L'-';
        ++pos;
    }
    const size_t firstDigit = pos;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9'; ++pos) {
        const auto digit = static_cast<std::uint64_t>(text[pos] - L'0');
        if (value > (max - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (pos == firstDigit)
        throw std::invalid_argument("no digits");
    if (overflow)
        throw std::out_of_range("value out of range");
    consumed = pos;
    return negative ? (max - value + 1) & max : value;
}

// Why the command line was refused: thrown inside the parse, caught at its end.
struct Refusal {
    std::wstring reason;
};

[[noreturn]] void refuse(std::wstring reason) {
    throw Refusal{std::move(reason)};
}

// An argument as a reason quotes it: control characters escaped so that the
// reason stays one line, and cut after 60 characters (a list that slipped into
// a name's place is 24 KiB long).
std::wstring quoted(const std::wstring& text) {
    constexpr size_t kShown = 60;
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out = L"\"";
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        const wchar_t c = text[i];
        if (c == L'\n') {
            out += L"\\n";
        } else if (c == L'\r') {
            out += L"\\r";
        } else if (static_cast<std::uint32_t>(c) < 0x20 || c == 0x7F) {
            out += L"\\x";
            out.push_back(kHex[(c >> 4) & 0xF]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out += text.size() > kShown ? L"...\"" : L"\"";
    return out;
}

// A reader's message as one sentence on one line. Its texts are ASCII, but a
// system's description of a conversion error may end in a line break.
std::wstring oneLine(const std::string& text) {
    std::wstring line;
    for (unsigned char c : text)
        line.push_back(c < 0x20 ? L' ' : static_cast<wchar_t>(c));
    while (!line.empty() && line.back() == L' ')
        line.pop_back();
    if (line.empty() || line.back() != L'.')
        line.push_back(L'.');
    return line;
}

// Narrows a serialized list argument: at most 24576 code units, ASCII only.
std::string narrowListArgument(const std::wstring& option, const std::wstring& value) {
    if (value.size() > kMaxListArgumentUnits) {
        refuse(option + L" is " + std::to_wstring(value.size()) +
               L" characters long; the limit is 24576.");
    }
    std::string narrow;
    narrow.reserve(value.size());
    for (wchar_t c : value) {
        if (static_cast<std::uint32_t>(c) > 0x7F)
            refuse(option + L" holds a character that is not ASCII.");
        narrow.push_back(static_cast<char>(c));
    }
    return narrow;
}

// The reader's refusal as a reason. A list without its final line feed gets
// its own: a shell's $(...) drops it.
[[noreturn]] void refuseList(const std::wstring& option, const std::wstring& value,
                             const std::string& message) {
    if (!value.empty() && value.back() != L'\n') {
        refuse(option +
               L" does not end with a line feed (the last line needs one; $(...) drops it).");
    }
    refuse(option + L": " + oneLine(message));
}

// --wait-pid and --wait-process-created-at: decimal numbers of `bits` bits.
std::uint64_t parseNumber(const std::wstring& option, const std::wstring& value, unsigned bits,
                          size_t& consumed) {
    try {
        return parseUnsigned(value, bits, consumed);
    } catch (const std::out_of_range&) {
        refuse(option + L" " + quoted(value) + L" is above " +
               std::to_wstring(bits == 64 ? UINT64_MAX : UINT32_MAX) + L".");
    } catch (const std::invalid_argument&) {
        refuse(option + L" " + quoted(value) + L" is not a decimal number.");
    }
}

using OptionHandler = std::function<void(UpdateRequest&, const std::wstring&)>;

OptionHandler assign(std::wstring UpdateRequest::*field) {
    return [field](UpdateRequest& request, const std::wstring& value) { request.*field = value; };
}

const std::map<std::wstring, OptionHandler>& optionTable() {
    static const std::map<std::wstring, OptionHandler> table = {
        {L"--source", assign(&UpdateRequest::source)},
        {L"--target", assign(&UpdateRequest::target)},
        {L"--restart", assign(&UpdateRequest::restart)},
        {L"--state-file", assign(&UpdateRequest::stateFile)},
        {L"--completed-file", assign(&UpdateRequest::completedFile)},
        {L"--installed-manifest-file", assign(&UpdateRequest::installedManifestFile)},
        {L"--workspace", assign(&UpdateRequest::workspace)},
        {L"--update-id", assign(&UpdateRequest::updateId)},
        {L"--install-key", assign(&UpdateRequest::installKey)},
        {L"--source-inventory",
         [](UpdateRequest& request, const std::wstring& value) {
             const wchar_t* option = L"--source-inventory";
             std::string message;
             if (!readSourceInventory(narrowListArgument(option, value), request.sourceInventory,
                                      &message)) {
                 refuseList(option, value, message);
             }
         }},
        {L"--managed-deletions",
         [](UpdateRequest& request, const std::wstring& value) {
             const wchar_t* option = L"--managed-deletions";
             std::string message;
             if (!readManagedDeletionList(narrowListArgument(option, value),
                                          request.managedDeletions, &message)) {
                 refuseList(option, value, message);
             }
         }},
        {L"--wait-pid",
         [](UpdateRequest& request, const std::wstring& value) {
             size_t consumed = 0;
             // Characters after the number are ignored, as wcstoul does.
             request.waitPid =
                 static_cast<std::uint32_t>(parseNumber(L"--wait-pid", value, 32, consumed));
         }},
        {L"--wait-process-created-at",
         [](UpdateRequest& request, const std::wstring& value) {
             const wchar_t* option = L"--wait-process-created-at";
             size_t consumed = 0;
             const std::uint64_t createdAt = parseNumber(option, value, 64, consumed);
             if (consumed != value.size()) {
                 refuse(std::wstring(option) + L" " + quoted(value) +
                        L" has characters after the number.");
             }
             request.waitProcessCreatedAt = createdAt;
             request.hasWaitProcessCreatedAt = true;
         }},
    };
    return table;
}

// The pairs from left to right. A value is never looked at for hyphens: it
// belongs to the name before it.
void parsePairs(int argc, const wchar_t* const* argv, UpdateRequest& request,
                std::set<std::wstring>& seen) {
    for (int i = 1; i < argc; i += 2) {
        const std::wstring name = argv[i];
        if (!seen.insert(name).second)
            refuse(name + L" is given twice.");
        const auto option = optionTable().find(name);
        if (option == optionTable().end())
            refuse(L"Unknown option " + quoted(name) + L".");
        if (i + 1 == argc)
            refuse(L"Missing value for " + name + L".");
        option->second(request, argv[i + 1]);
    }
}

void checkIdentifier(const wchar_t* option, const std::wstring& value) {
    if (isLowercaseHex64(value))
        return;
    refuse(std::wstring(option) + L" must be 64 lowercase hexadecimal digits (0-9, a-f); " +
           (value.size() == 64 ? L"it holds another character."
                               : L"its length is " + std::to_wstring(value.size()) + L"."));
}

// Everything after the pairs.
void checkComplete(const UpdateRequest& request, const std::set<std::wstring>& seen) {
    static const wchar_t* const kRequired[] = {
        L"--source",           L"--target",         L"--restart",
        L"--state-file",       L"--completed-file", L"--installed-manifest-file",
        L"--workspace",        L"--update-id",      L"--install-key",
        L"--source-inventory", L"--wait-pid"};
    for (const wchar_t* name : kRequired) {
        if (seen.count(name) == 0)
            refuse(std::wstring(name) + L" is missing.");
    }
    for (const auto& [name, path] : requestPathOptions(request)) {
        if (path->empty())
            refuse(std::wstring(name) + L" is empty.");
    }
    if (request.sourceInventory.empty())
        refuse(L"--source-inventory names no file.");
    checkIdentifier(L"--update-id", request.updateId);
    checkIdentifier(L"--install-key", request.installKey);
    if (request.waitPid != 0 && !request.hasWaitProcessCreatedAt) {
        refuse(L"--wait-pid " + std::to_wstring(request.waitPid) +
               L" needs --wait-process-created-at, the creation time of that process.");
    }
    if (request.waitPid != 0 && request.waitProcessCreatedAt == 0)
        refuse(L"--wait-process-created-at must not be 0.");
    if (request.waitPid == 0 && request.hasWaitProcessCreatedAt)
        refuse(L"--wait-process-created-at is given, but --wait-pid is 0 (do not wait).");
}

}  // namespace

bool parseUpdaterArguments(int argc, const wchar_t* const* argv, UpdateRequest& request,
                           std::wstring* problem) {
    try {
        if (argc < 2 || argv == nullptr)
            refuse(L"No arguments were given; --help shows the command line.");
        std::set<std::wstring> seen;
        parsePairs(argc, argv, request, seen);
        checkComplete(request, seen);
        return true;
    } catch (const Refusal& refusal) {
        if (problem != nullptr)
            *problem = refusal.reason;
    } catch (const std::exception&) {
        if (problem != nullptr)
            *problem = L"Out of memory while reading the arguments.";
    }
    return false;
}

}  // namespace kestrovan::updater
