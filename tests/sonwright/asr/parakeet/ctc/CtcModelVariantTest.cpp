/*
 * Pins the fixed mappings of the CTC model variants: raw string to variant, variant to display
 * name, and variant to repository and folder name.
 */
#include "sonwright/asr/parakeet/ctc/CtcModelVariant.hpp"

#include <gtest/gtest.h>

using sonwright::CtcModelVariant;

TEST(CtcModelVariant, RawValuesNamesAndRepositories) {
    EXPECT_EQ(sonwright::ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(sonwright::ctcModelVariantFromRawValue("ctc110m"), CtcModelVariant::ctc110m);
    // Matching is case-sensitive, and an unmatched string gives an empty optional instead of an
    // error.
    EXPECT_EQ(sonwright::ctcModelVariantFromRawValue("CTC06B"), std::nullopt);
    EXPECT_EQ(sonwright::ctcModelVariantFromRawValue(""), std::nullopt);
    EXPECT_EQ(sonwright::displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(sonwright::displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    // The order of the list matters here: the 110m variant has to stay first.
    EXPECT_EQ(sonwright::allCtcModelVariants.front(), CtcModelVariant::ctc110m);
}

TEST(CtcModelVariant, RepositoriesAreTheCtcRepositories) {
    EXPECT_EQ(sonwright::repo(CtcModelVariant::ctc110m), sonwright::Repo::parakeetCtc110m);
    EXPECT_EQ(sonwright::folderName(sonwright::repo(CtcModelVariant::ctc06b)), "parakeet-ctc-0.6b-coreml");
}
