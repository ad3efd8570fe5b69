#include "sonwright/asr/parakeet/tdt/decoder/TdtDurationMapping.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/shared/ASRError.hpp"

using sonwright::ASRError;
using sonwright::TdtDurationMapping;

TEST(TdtDurationMapping, MapsClassesInsideTheBins) {
    const std::vector<std::int64_t> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, bins), 0);
    for (const std::int64_t outside : {5, -1}) {
        try {
            TdtDurationMapping::mapDurationBin(outside, bins);
            FAIL() << outside;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.message(), "Duration bin index out of range: " + std::to_string(outside));
        }
    }
}
