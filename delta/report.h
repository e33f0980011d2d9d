// The one-line JSON report that every successful command writes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "delta/package.h"

namespace kestrovan::delta {

// Writes the report of `summary` followed by one newline. A negative
// `elapsed_ms` leaves the "elapsed_ms" member out. Write errors are ignored.
void print_delta_report(const DeltaSummary& summary, double elapsed_ms);
void print_delta_report(std::ostream& out, const DeltaSummary& summary, double elapsed_ms);

// A JSON string literal with its quotation marks; control bytes other than
// tab, line feed and carriage return are dropped, other bytes copied as they are.
std::string json_quote(std::string_view text);

// 64 lower-case hexadecimal digits, high nibble first.
std::string to_hex_lower(const Sha256Digest& digest);

}  // namespace kestrovan::delta
