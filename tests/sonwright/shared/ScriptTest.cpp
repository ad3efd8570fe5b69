/*
 * Checks, code point by code point, which characters count as belonging to the Latin, Cyrillic and
 * Greek scripts.
 */
#include "sonwright/shared/Script.hpp"

#include <gtest/gtest.h>

using sonwright::acceptsScalar;
using sonwright::Script;

TEST(Script, AcceptedScalarsFollowTheBlockBounds) {
    struct Case { char32_t scalar; bool latin, cyrillic, greek; };
    // Most entries sit on the edge of a range or just beyond it, where an off-by-one would show.
    // Digits, space, punctuation and 0x7F pass for all three scripts, but ASCII letters only for
    // Latin. The combining marks 0x300 to 0x36F are shared by Latin and Greek and refused for
    // Cyrillic.
    const Case cases[] = {
        {U'a', true, false, false},      {U'Z', true, false, false},     {U'7', true, true, true},
        {U' ', true, true, true},        {U'?', true, true, true},       {0x7F, true, true, true},
        {0x1F, false, false, false},     {0x0A, false, false, false},    {0x80, false, false, false},
        {0x9F, false, false, false},     {0xA0, true, false, false},     {U'é', true, false, false},
        {0x24F, true, false, false},     {0x250, false, false, false},   {0x2FF, false, false, false},
        {0x300, true, false, true},      {0x36F, true, false, true},     {0x370, false, false, true},
        {U'Ω', false, false, true}, {0x3FF, false, false, true}, {0x400, false, true, false},
        {U'ж', false, true, false},      {0x4FF, false, true, false},    {0x500, false, false, false},
        {0x1E00, true, false, false},    {0x1EFF, true, false, false},   {0x1F00, false, false, true},
        {0x1FFF, false, false, true},    {0x2000, false, false, false},  {0x2581, false, false, false},
        {0xFFFD, false, false, false},   {0x1F600, false, false, false},
    };
    for (const auto& c : cases) {
        // The cast makes a failure print the code point as a hex number, since C++20 streams do
        // not accept a char32_t.
        EXPECT_EQ(acceptsScalar(Script::latin, c.scalar), c.latin) << std::hex << uint32_t(c.scalar);
        EXPECT_EQ(acceptsScalar(Script::cyrillic, c.scalar), c.cyrillic) << std::hex << uint32_t(c.scalar);
        EXPECT_EQ(acceptsScalar(Script::greek, c.scalar), c.greek) << std::hex << uint32_t(c.scalar);
    }
}
