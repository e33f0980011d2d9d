#include "delta/report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrovan::delta {
namespace {

Sha256Digest digest_of(std::uint8_t first, std::uint8_t last) {
    Sha256Digest digest{};
    digest[0] = first;
    digest[31] = last;
    return digest;
}

DeltaRecord record_with(std::uint8_t operation) {
    DeltaRecord record;
    record.operation = operation;
    return record;
}

std::string report(const DeltaSummary& summary, double elapsed) {
    std::ostringstream out;
    print_delta_report(out, summary, elapsed);
    return out.str();
}

TEST(DeltaReportTest, ExactBytesWithMembersInFixedOrder) {
    DeltaSummary summary;
    summary.package_size = 4242;
    summary.package_sha256 = digest_of(0xAB, 0x01);
    summary.base_tree_sha256 = digest_of(0x0F, 0xF0);
    summary.target_tree_sha256 = digest_of(0x10, 0xFF);
    summary.base_tree_bytes = 18446744073709551615ULL;
    summary.target_tree_bytes = 0;
    for (std::uint8_t op : {4, 1, 4, 4, 0, 2, 3}) {
        summary.records.push_back(record_with(op));
    }
    const std::string zeros60(60, '0');
    const std::string expected =
        "{\"format\":\"per-file-zstd-v1\",\"package_size\":4242,"
        "\"package_sha256\":\"ab" +
        zeros60 +
        "01\","
        "\"base_tree_sha256\":\"0f" +
        zeros60 +
        "f0\","
        "\"target_tree_sha256\":\"10" +
        zeros60 +
        "ff\","
        "\"base_tree_bytes\":18446744073709551615,\"target_tree_bytes\":0,"
        "\"operation_count\":7,"
        "\"operations\":{\"add\":1,\"delete\":1,\"replace-delta\":3,\"replace-full\":1,"
        "\"unchanged\":1},\"elapsed_ms\":12.3457}\n";
    EXPECT_EQ(report(summary, 12.3456789), expected);
}

TEST(DeltaReportTest, NoRecordsAndNoElapsedTime) {
    const std::string text = report(DeltaSummary{}, -1.0);
    const std::string zeros(64, '0');
    EXPECT_EQ(text, "{\"format\":\"per-file-zstd-v1\",\"package_size\":0,\"package_sha256\":\"" +
                        zeros + "\",\"base_tree_sha256\":\"" + zeros +
                        "\",\"target_tree_sha256\":\"" + zeros +
                        "\",\"base_tree_bytes\":0,\"target_tree_bytes\":0,\"operation_count\":0,"
                        "\"operations\":{}}\n");
}

TEST(DeltaReportTest, ElapsedTimeUsesDefaultStreamFormatting) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},
        {5.0, "5"},
        {12.3456789, "12.3457"},
        {0.25, "0.25"},
        {1500000.0, "1.5e+06"},
        {999999.4, "999999"},
    };
    DeltaSummary summary;
    summary.records.push_back(record_with(9));
    for (const auto& [elapsed, text] : cases) {
        const std::string line = report(summary, elapsed);
        EXPECT_NE(line.find("\"operations\":{\"unknown\":1},\"elapsed_ms\":" + text + "}\n"),
                  std::string::npos)
            << line;
    }
}

TEST(DeltaReportTest, JsonQuoteEscapesAndDrops) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
        {std::string("x\0\x01\x1Fy", 5), "\"xy\""},
        {"\x7F\xC3\xA9", "\"\x7F\xC3\xA9\""},
    };
    for (const auto& [input, quoted] : cases) {
        EXPECT_EQ(json_quote(input), quoted);
    }
}

TEST(DeltaReportTest, HexIsLowerCaseHighNibbleFirst) {
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
    }
    EXPECT_EQ(to_hex_lower(digest),
              "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

}  // namespace
}  // namespace kestrovan::delta
