// Building a delta package from a base tree and a target tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "delta/package.h"
#include "delta/progress.h"

namespace kestrovan::delta {

struct GenerateOptions {
    ReleaseLimits limits;
    std::int32_t level = 15;         // Zstandard compression level
    std::uint64_t min_savings = 64;  // bytes a dictionary payload must save to be chosen
};

// Scans both trees, writes a package to `output` (which must not exist yet and
// is created exclusively), then scans both trees again and validates the
// written package. Returns true and fills `summary` (when given) with the
// verified package's summary. On any failure returns false with the message in
// `error`; an output file created by this call is deleted again. Never throws;
// never writes to either tree. `progress`, when given, advances by one file
// per path of either tree.
bool generate_delta(const std::filesystem::path& base, const std::filesystem::path& target,
                    const std::filesystem::path& output, const GenerateOptions& options,
                    DeltaSummary* summary, std::string& error, Progress* progress = nullptr);

}  // namespace kestrovan::delta
