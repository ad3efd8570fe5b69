/*
 * Checks that a duration class is used as an index into the list of bins, whose entry is the
 * number of frames to advance, and that an index outside the list raises an error.
 */
#include "sonwright/asr/parakeet/tdt/decoder/TdtDurationMapping.hpp"

#include <gtest/gtest.h>

#include "sonwright/asr/shared/ASRError.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::ASRError;
using sonwright::TdtDurationMapping;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

TEST(TdtDurationMapping, MapsClassesInsideTheBins) {
    const std::vector<std::int64_t> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, bins), 0);
    // Five bins allow 0 to 4. The two values cover both sides of that range, and the message must
    // name the rejected index.
    for (const std::int64_t outside : {5, -1}) {
        EXPECT_THAT([&] { TdtDurationMapping::mapDurationBin(outside, bins); },
                    ThrowsKind<ASRError>(ASRError::Kind::processingFailed,
                                         ErrorProperty(&ASRError::message,
                                                       "Duration bin index out of range: " + std::to_string(outside))));
    }
}
