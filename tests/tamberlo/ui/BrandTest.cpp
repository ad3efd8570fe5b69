/*
 * Compares each brand colour with its expected components from a table, and checks that asking
 * twice gives the same object.
 */
#include "tamberlo/ui/Brand.hpp"

#include <gtest/gtest.h>

namespace tamberlo {
namespace {

struct BrandCase {
    const char* name;
    // A function instead of a colour, so that the test can call it twice and compare addresses.
    const QColor& (*colour)();
    int red, green, blue;
    float alpha;
};

TEST(BrandTest, ColoursHaveTheirExactComponents) {
    const BrandCase cases[] = {
        {"graphite", Brand::graphite, 50, 42, 94, 1.0F},
        {"night", Brand::night, 22, 18, 43, 1.0F},
        {"coral", Brand::coral, 255, 138, 150, 1.0F},
        {"sky", Brand::sky, 159, 200, 255, 1.0F},
        {"soft", Brand::soft, 255, 255, 255, 0.78F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor& colour = c.colour();
        EXPECT_EQ(colour.red(), c.red);
        EXPECT_EQ(colour.green(), c.green);
        EXPECT_EQ(colour.blue(), c.blue);
        // QColor stores alpha as a 16-bit integer, so 0.78 comes back only approximately.
        EXPECT_NEAR(colour.alphaF(), c.alpha, 1e-4);
        // Created once and reused.
        EXPECT_EQ(&colour, &c.colour());
    }
}

}  // namespace
}  // namespace tamberlo
