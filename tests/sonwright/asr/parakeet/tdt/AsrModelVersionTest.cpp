/*
 * Checks the fixed properties of the Parakeet TDT editions against a table of literals. A row
 * holds the expected answers for one edition, and the loop puts each query of AsrModelVersions to
 * it. The row's name is streamed into the property checks, so a failure tells which edition broke.
 */
#include "sonwright/asr/parakeet/tdt/AsrModelVersion.hpp"

#include <gtest/gtest.h>

using sonwright::AsrModelVersion;
using sonwright::AsrModelVersions;

TEST(AsrModelVersion, PropertiesFollowTheEditionTable) {
    struct Row { AsrModelVersion version; bool v3Family; std::int64_t layers, blank, hidden; bool fused; const char* name; };
    const Row rows[] = {
        {AsrModelVersion::v2, false, 2, 1024, 1024, false, "v2"},
        {AsrModelVersion::v3, true, 2, 8192, 1024, false, "v3"},
        {AsrModelVersion::vantor, true, 2, 8192, 1024, false, "vantor"},
        {AsrModelVersion::kelmar, true, 2, 8192, 1024, false, "kelmar"},
        {AsrModelVersion::tdtCtc110m, false, 1, 1024, 512, true, "tdtCtc110m"},
        {AsrModelVersion::tdtJa, false, 2, 3072, 1024, false, "tdtJa"},
    };
    // Ties the table to allCases by count: an edition added there without a row here stops the
    // test before the loop.
    ASSERT_EQ(std::size(rows), AsrModelVersions::allCases.size());
    for (const auto& row : rows) {
        EXPECT_EQ(AsrModelVersions::isV3Family(row.version), row.v3Family) << row.name;
        EXPECT_EQ(AsrModelVersions::decoderLayers(row.version), row.layers) << row.name;
        EXPECT_EQ(AsrModelVersions::blankId(row.version), row.blank) << row.name;
        EXPECT_EQ(AsrModelVersions::encoderHiddenSize(row.version), row.hidden) << row.name;
        EXPECT_EQ(AsrModelVersions::hasFusedEncoder(row.version), row.fused) << row.name;
        EXPECT_EQ(AsrModelVersions::caseName(row.version), row.name);
    }
}
