/*
 * Checks how a context and its options turn into fixed-size id arrays, and which errors stop that.
 * The constructor encodes text byte by byte into 224 context ids and 32 option slots of 96 ids
 * each, held in one flat array beside a mask of filled slots. Text that doesn't fit is cut and
 * reported, by a flag for the context and by a list of indices for options. The last test covers
 * the messages and equality of the error type itself.
 */
#include "sonwright/decision/TessaroFormsInput.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sonwright/decision/TessaroFormsError.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = TessaroFormsError::Kind;

// Stops at the first 0, which can only be padding: an encoded byte is its value plus one, so even
// a zero byte becomes 1.
std::vector<std::int32_t> idsOf(std::span<const std::int32_t> ids) {
    const auto end = std::find(ids.begin(), ids.end(), 0);
    return {ids.begin(), end};
}

TEST(TessaroFormsInput, EncodesEveryUtf8ByteAsItsValuePlusOne) {
    const std::vector<std::string> options{"é", "no", "yes"};
    const TessaroFormsInput input(" ", options);
    EXPECT_EQ(idsOf(input.contextIds), (std::vector<std::int32_t>{33}));
    // Option i starts at i * 96. "é" is the two bytes 195 and 169 in UTF-8, hence 196 and 170.
    EXPECT_EQ(idsOf(std::span(input.optionIds).subspan(0, 96)), (std::vector<std::int32_t>{196, 170}));
    EXPECT_EQ(idsOf(std::span(input.optionIds).subspan(96, 96)), (std::vector<std::int32_t>{111, 112}));
    EXPECT_EQ(idsOf(std::span(input.optionIds).subspan(192, 96)), (std::vector<std::int32_t>{122, 102, 116}));
    // Slots 3 to 31 are empty and masked off.
    EXPECT_TRUE(std::all_of(input.optionIds.begin() + 3 * 96, input.optionIds.end(), [](auto id) { return id == 0; }));
    std::array<std::int32_t, 32> mask{1, 1, 1};
    EXPECT_EQ(input.optionMask, mask);
    EXPECT_FALSE(input.contextWasTruncated);
    EXPECT_TRUE(input.truncatedOptionIndices.empty());
}

TEST(TessaroFormsInput, CutsLongTextsOnAByteAndTellsWhichWereCut) {
    const struct {
        std::size_t contextBytes;
        std::size_t optionBytes;
        bool contextCut;
        // The first row fits exactly, the second is one byte too long in both places. Option 2, at
        // 300 bytes, is cut in both rows.
        bool optionCut;
    } cases[] = {{224, 96, false, false}, {225, 97, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contextBytes);
        const std::vector<std::string> options{"a", std::string(c.optionBytes, 'b'), std::string(300, 'c')};
        const TessaroFormsInput input(std::string(c.contextBytes, 'x'), options);
        EXPECT_EQ(input.contextWasTruncated, c.contextCut);
        EXPECT_EQ(idsOf(input.contextIds).size(), 224U);
        EXPECT_EQ(idsOf(std::span(input.optionIds).subspan(96, 96)).size(), 96U);
        const std::vector<std::int64_t> cut = c.optionCut ? std::vector<std::int64_t>{1, 2} : std::vector<std::int64_t>{2};
        EXPECT_EQ(input.truncatedOptionIndices, cut);
    }
}

TEST(TessaroFormsInput, RefusesAnEmptyContextTheWrongNumberOfOptionsAndAnEmptyOption) {
    // Captures copies and delays the construction, so that the throw happens inside the matcher.
    const auto make = [](std::string context, std::vector<std::string> options) {
        return [context, options] { TessaroFormsInput(context, options); };
    };
    // Both arguments are wrong here; the context is reported first.
    EXPECT_THAT(make("", {}), ThrowsKind<TessaroFormsError>(Kind::emptyContext,
                                                            WhatIs("TESSARO-FORMS requires a nonempty context.")));
    EXPECT_THAT(make("c", {"a"}),
                ThrowsKind<TessaroFormsError>(Kind::invalidOptionCount, ErrorProperty(&TessaroFormsError::number, 1),
                                              WhatIs("TESSARO-FORMS requires 2\u201332 options; received 1.")));
    EXPECT_THAT(make("c", std::vector<std::string>(33, "a")),
                ThrowsKind<TessaroFormsError>(Kind::invalidOptionCount, ErrorProperty(&TessaroFormsError::number, 33)));
    // Options 1 and 2 are both empty, and the error carries the lower index.
    EXPECT_THAT(make("c", {"a", "", ""}),
                ThrowsKind<TessaroFormsError>(Kind::emptyOption, ErrorProperty(&TessaroFormsError::number, 1),
                                              WhatIs("TESSARO-FORMS option 1 is empty.")));
}

TEST(TessaroFormsError, DescribesEachCaseAndComparesKindAndPayload) {
    EXPECT_STREQ(TessaroFormsError::invalidModel("m").what(), "Invalid TESSARO-FORMS model: m");
    EXPECT_STREQ(TessaroFormsError::invalidOutput("o").what(), "Invalid TESSARO-FORMS output: o");
    EXPECT_EQ(TessaroFormsError::emptyOption(2), TessaroFormsError::emptyOption(2));
    EXPECT_FALSE(TessaroFormsError::emptyOption(2) == TessaroFormsError::invalidOptionCount(2));
    EXPECT_FALSE(TessaroFormsError::invalidModel("a") == TessaroFormsError::invalidModel("b"));
}

}  // namespace
}  // namespace sonwright
