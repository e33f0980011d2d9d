#include "updater/request.h"

#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace kestrovan::updater {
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

// Narrows a serialized list argument: at most 24576 code units, ASCII only.
std::string narrowListArgument(const std::wstring& value) {
    if (value.size() > kMaxListArgumentUnits)
        throw std::invalid_argument("list too long");
    std::string narrow;
    narrow.reserve(value.size());
    for (wchar_t c : value) {
        if (static_cast<std::uint32_t>(c) > 0x7F)
            throw std::invalid_argument("non-ASCII list");
        narrow.push_back(static_cast<char>(c));
    }
    return narrow;
}

using OptionHandler = std::function<bool(UpdateRequest&, const std::wstring&)>;

OptionHandler assign(std::wstring UpdateRequest::*field) {
    return [field](UpdateRequest& request, const std::wstring& value) {
        request.*field = value;
        return true;
    };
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
             return readSourceInventory(narrowListArgument(value), request.sourceInventory);
         }},
        {L"--managed-deletions",
         [](UpdateRequest& request, const std::wstring& value) {
             return readManagedDeletionList(narrowListArgument(value), request.managedDeletions);
         }},
        {L"--wait-pid",
         [](UpdateRequest& request, const std::wstring& value) {
             size_t consumed = 0;
             // Characters after the number are ignored, as wcstoul does.
             request.waitPid = static_cast<std::uint32_t>(parseUnsigned(value, 32, consumed));
             return true;
         }},
        {L"--wait-process-created-at",
         [](UpdateRequest& request, const std::wstring& value) {
             size_t consumed = 0;
             const std::uint64_t createdAt = parseUnsigned(value, 64, consumed);
             if (consumed != value.size())
                 return false;
             request.waitProcessCreatedAt = createdAt;
             request.hasWaitProcessCreatedAt = true;
             return true;
         }},
    };
    return table;
}

bool parsePairs(int argc, const wchar_t* const* argv, UpdateRequest& request,
                std::set<std::wstring>& seen) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring name = argv[i];
        const std::wstring value = argv[i + 1];
        if (!seen.insert(name).second)
            return false;
        const auto option = optionTable().find(name);
        if (option == optionTable().end())
            return false;
        if (!option->second(request, value))
            return false;
    }
    return true;
}

}  // namespace

bool parseUpdaterArguments(int argc, const wchar_t* const* argv, UpdateRequest& request) {
    if (argc < 2 || argv == nullptr || (argc - 1) % 2 != 0)
        return false;
    std::set<std::wstring> seen;
    try {
        if (!parsePairs(argc, argv, request, seen))
            return false;
    } catch (const std::exception&) {
        return false;
    }
    static const wchar_t* const kRequired[] = {
        L"--source",           L"--target",         L"--restart",
        L"--state-file",       L"--completed-file", L"--installed-manifest-file",
        L"--workspace",        L"--update-id",      L"--install-key",
        L"--source-inventory", L"--wait-pid"};
    for (const wchar_t* name : kRequired) {
        if (seen.count(name) == 0)
            return false;
    }
    for (const std::wstring* path :
         {&request.source, &request.target, &request.restart, &request.stateFile,
          &request.completedFile, &request.installedManifestFile, &request.workspace}) {
        if (path->empty())
            return false;
    }
    if (request.sourceInventory.empty())
        return false;
    if (!isLowercaseHex64(request.updateId) || !isLowercaseHex64(request.installKey))
        return false;
    if (request.waitPid != 0) {
        return request.hasWaitProcessCreatedAt && request.waitProcessCreatedAt != 0;
    }
    return !request.hasWaitProcessCreatedAt;
}

}  // namespace kestrovan::updater
