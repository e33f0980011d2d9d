#include "delta/report.h"

#include <iostream>
#include <map>
#include <sstream>

namespace kestrovan::delta {

std::string json_quote(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20) {
                    quoted += c;
                }
        }
    }
    quoted += '"';
    return quoted;
}

std::string to_hex_lower(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

void print_delta_report(std::ostream& out, const DeltaSummary& summary, double elapsed_ms) {
    std::map<std::string, std::uint64_t> counts;  // std::string orders by unsigned bytes
    for (const DeltaRecord& record : summary.records) {
        ++counts[delta_operation_name(record.operation)];
    }
    // Built in a fresh stream so that the caller's stream flags cannot change
    // the number formats.
    std::ostringstream line;
    line << "{\"format\":" << json_quote(summary.format_name)
         << ",\"package_size\":" << summary.package_size
         << ",\"package_sha256\":" << json_quote(to_hex_lower(summary.package_sha256))
         << ",\"base_tree_sha256\":" << json_quote(to_hex_lower(summary.base_tree_sha256))
         << ",\"target_tree_sha256\":" << json_quote(to_hex_lower(summary.target_tree_sha256))
         << ",\"base_tree_bytes\":" << summary.base_tree_bytes
         << ",\"target_tree_bytes\":" << summary.target_tree_bytes
         << ",\"operation_count\":" << summary.records.size() << ",\"operations\":{";
    bool first = true;
    for (const auto& [name, count] : counts) {
        if (!first) {
            line << ',';
        }
        first = false;
        line << json_quote(name) << ':' << count;
    }
    line << '}';
    if (elapsed_ms >= 0.0) {
        line << ",\"elapsed_ms\":" << elapsed_ms;
    }
    line << "}\n";
    out << line.str();
    out.flush();
}

void print_delta_report(const DeltaSummary& summary, double elapsed_ms) {
    print_delta_report(std::cout, summary, elapsed_ms);
}

}  // namespace kestrovan::delta
