#include "launch_request.h"

#include <cstdint>

#include "command_line.h"
#include "error_codes.h"
#include "secure_wipe.h"
#include "shell_launch.h"

namespace kestrovan::launcher {
namespace {

struct FieldSpan {
    std::size_t first_unit;
    std::size_t unit_count;
};

bool is_space(char16_t unit) {
    return unit == u' ' || (unit >= u'\t' && unit <= u'\r');
}

// The argument-count field: optional white space, an optional sign and at least one decimal
// digit, nothing else; an empty field counts as 0. Read as an unsigned 32-bit number the way
// the C library's wcstoul does on Windows: a minus sign negates modulo 2^32 and a value out
// of range saturates at 4294967295.
std::optional<std::uint64_t> parse_count(const std::vector<char16_t>& units, FieldSpan field) {
    std::size_t i = field.first_unit;
    const std::size_t end = field.first_unit + field.unit_count;
    if (i == end) {
        return 0;
    }
    while (i < end && is_space(units[i])) {
        ++i;
    }
    bool negative = false;
    if (i < end && (units[i] == u'+' || units[i] == u'-')) {
        negative = units[i] == u'-';
        ++i;
    }
    if (i == end) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < end; ++i) {
        if (units[i] < u'0' || units[i] > u'9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(units[i] - u'0');
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    if (overflow) {
        return 0xFFFFFFFFu;
    }
    return negative ? (0x100000000u - value) & 0xFFFFFFFFu : value;
}

// Copies one field into `text` with a single allocation, so that no partial copy of a secret
// is left behind in freed memory by a growing string, nor in a temporary.
void copy_field(const std::vector<char16_t>& units, FieldSpan field, std::wstring& text) {
    text.clear();
    text.reserve(field.unit_count);
    const std::size_t end = field.first_unit + field.unit_count;
    for (std::size_t i = field.first_unit; i < end; ++i) {
        char16_t unit = units[i];
        if constexpr (sizeof(wchar_t) == 2) {
            text.push_back(static_cast<wchar_t>(unit));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < end && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            const char32_t high = unit - 0xD800u;
            const char32_t low = units[i + 1] - 0xDC00u;
            text.push_back(static_cast<wchar_t>(0x10000u + (high << 10) + low));
            ++i;
        } else {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
}

// Zeroes the unit copy of the request on every way out of the parser.
struct UnitBuffer {
    std::vector<char16_t> units;
    ~UnitBuffer() {
        volatile char16_t* p = units.data();
        for (std::size_t i = 0; i < units.size(); ++i) {
            p[i] = 0;
        }
    }
};

}  // namespace

bool parse_launch_request(std::span<const std::byte> bytes, LaunchRequest& request) {
    if (bytes.empty() || bytes.size() % 2 != 0) {
        return false;
    }
    UnitBuffer buffer;
    buffer.units.resize(bytes.size() / 2);
    keep_out_of_dumps(buffer.units.data(), buffer.units.size() * sizeof(char16_t));
    for (std::size_t i = 0; i < buffer.units.size(); ++i) {
        buffer.units[i] = static_cast<char16_t>(std::to_integer<unsigned>(bytes[2 * i]) |
                                                (std::to_integer<unsigned>(bytes[2 * i + 1]) << 8));
    }
    const std::vector<char16_t>& units = buffer.units;
    if (units.back() != 0) {
        return false;
    }

    std::vector<FieldSpan> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i] == 0) {
            fields.push_back({start, i - start});
            start = i + 1;
        }
    }
    if (fields.size() < 5) {
        return false;
    }
    const std::optional<std::uint64_t> count = parse_count(units, fields[4]);
    if (!count || *count + 5 != fields.size()) {
        return false;
    }

    copy_field(units, fields[0], request.user_name);
    copy_field(units, fields[1], request.password);
    copy_field(units, fields[2], request.current_directory);
    copy_field(units, fields[3], request.application);
    request.arguments.clear();
    request.arguments.resize(fields.size() - 5);
    for (std::size_t i = 5; i < fields.size(); ++i) {
        copy_field(units, fields[i], request.arguments[i - 5]);
    }
    return true;
}

std::uint32_t refuse_launch_request(const LaunchRequest& request) {
    if (!is_full_path(request.application) || !is_full_path(request.current_directory)) {
        return kErrorBadPathname;
    }
    for (const std::wstring* field : {&request.user_name, &request.password,
                                      &request.current_directory, &request.application}) {
        if (!request_text_passes_unchanged(*field)) {
            return kErrorNoUnicodeTranslation;
        }
    }
    for (const std::wstring& argument : request.arguments) {
        if (!request_text_passes_unchanged(argument)) {
            return kErrorNoUnicodeTranslation;
        }
    }
    // A batch file gets its command line from cmd.exe on Windows; the same request is refused
    // everywhere, so that a caller sees one answer on every platform.
    std::vector<std::wstring> command{request.application};
    command.insert(command.end(), request.arguments.begin(), request.arguments.end());
    std::wstring joined;
    if (!join_arguments_for(request.application, command, joined)) {
        return kErrorBadArguments;
    }
    return kErrorSuccess;
}

}  // namespace kestrovan::launcher
