/*
 * Pins how street addresses in written text become spoken words. The first test calls the
 * house-number reader and the state lookup directly, and the other two send tables of whole
 * strings to address::parse through expectParserTable. A row holds the input, the parser's own
 * result (nullopt when it declines) and sometimes a third string, the reading of the same input as
 * sentence text. A row with nullopt and a third string shows that the parser may refuse the full
 * string while a span inside it is still read.
 */
#include "textnorm/tn/Address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace address = textnorm::tn::address;
using textnorm::test::ParserCase;

// Three digits split after the first and four in the middle, so 123 gives 1 and 23, and 1905 gives
// 19 and 05. The zero in 305 and 1905 is said as "zero", where date::verbalize_year says "oh".
TEST(WrittenAddress, HouseNumbersReadAsYearsWithZero) {
    EXPECT_EQ(address::read_house_number("123"), "one twenty three");
    EXPECT_EQ(address::read_house_number("305"), "three zero five");
    EXPECT_EQ(address::read_house_number("1905"), "nineteen zero five");
    EXPECT_EQ(address::read_house_number("1600"), "sixteen hundred");
    EXPECT_EQ(address::read_house_number("2005"), "two thousand five");
    EXPECT_EQ(address::read_house_number("10"), "ten");
    EXPECT_EQ(address::read_house_number("12B"), std::nullopt);
    // This is 2^32, one past the largest 32-bit unsigned value, and it is refused instead of
    // wrapping to 0.
    EXPECT_EQ(address::read_house_number("4294967296"), std::nullopt);
    EXPECT_EQ(address::STATE().find("WV"), "West Virginia");
    // With no entry for DC, the address rows below keep "DC" as written, while "IL" becomes
    // "Illinois".
    EXPECT_EQ(address::STATE().find("DC"), std::nullopt);
}

TEST(WrittenAddress, ReadsStreetAddresses) {
    const std::optional<std::string> none;
    // A street name has one to four words: "Old Mill Creek Farm" passes, and adding "Hill" makes
    // the parser decline. The suffix matches in either case, but "n" and "il" stay as they are
    // because directions and states need capitals.
    const ParserCase cases[] = {
        {"123 Main St", "one twenty three Main Street"},
        {"123 main st", "one twenty three main Street"},
        {"123 MAIN ST", "one twenty three MAIN Street"},
        {"456 N 5th Ave", "four fifty six North fifth Avenue"},
        {"456 n 5th Ave", "four fifty six n fifth Avenue"},
        {"123 N Main St, Springfield, IL 62704",
         "one twenty three North Main Street, Springfield, Illinois six two seven zero four"},
        {"1600 Elm Ave, Springfield, DC 20500", "sixteen hundred Elm Avenue, Springfield, DC two zero five zero zero"},
        {"123 Main St, Springfield, il 62704-1234", "one twenty three Main Street, Springfield, il 62704-1234"},
        {"123 Main St,Springfield", "one twenty three Main Street, Springfield"},
        {"123 Main St.", none, "one twenty three Main Street."},  // the span without "." is read
        {"123 Main Street", none},
        {"12 Broadway", none},
        {"123 Main St Apt 4", none},
        {"123, Main St", none},
        {"12B Oak St", none},
        {"Main St", none},
        {"10 Way St", none},
        {"10 St", none},  // a street has a name
        {"2 bags of ice on your way", none},
        {"42 Wallaby Way", "forty two Wallaby Way"},
        {"7 Old Mill Creek Farm Rd", "seven Old Mill Creek Farm Road"},
        {"7 Old Mill Creek Farm Hill Rd", none},  // a name of five words
    };
    textnorm::test::expectParserTable(address::parse, cases);
}

// The words after the suffix's comma end with the ZIP code, a state without one or the end of
// a sentence; a longer span is no address, so the text after it is read on its own.
TEST(WrittenAddress, EndsWhereTheTextAfterItBegins) {
    const std::optional<std::string> none;
    // The trailing "5 km" shows where the address stopped, since it becomes "five kilometers" only
    // when read apart from it. The dots in "St. Louis" and "Ste. 400" do not end the span, though
    // the one after "Austin" does.
    const ParserCase cases[] = {
        {"123 Main St, Springfield, IL 62704. The 1990s saw 5 km races and", none,
         "one twenty three Main Street, Springfield, Illinois six two seven zero four. The nineteen nineties saw "
         "five kilometers races and"},
        {"123 Main St, Springfield, IL 62704 today", none,
         "one twenty three Main Street, Springfield, Illinois six two seven zero four today"},
        {"123 Main St, Springfield, IL 62704-1234 today", none,
         "one twenty three Main Street, Springfield, Illinois 62704-1234 today"},
        {"5 Oak St, Austin, TX and then 5 km", none,
         "five Oak Street, Austin, Texas and then five kilometers"},
        {"5 Oak St, Austin. Then 5 km", none, "five Oak Street, Austin. Then five kilometers"},
        {"5 Oak St, Austin! Then 5 km", none, "five Oak Street, Austin! Then five kilometers"},
        {"123 Main St, Springfield, IL, USA", none, "one twenty three Main Street, Springfield, Illinois, USA"},
        // What may stand inside an address still does.
        {"123 Main St, St. Louis, MO 63101", "one twenty three Main Street, St. Louis, Missouri six three one zero one"},
        {"123 Main St, Ste. 400, Austin, TX 78701",
         "one twenty three Main Street, Ste. 400, Austin, Texas seven eight seven zero one"},
        {"123 Main St, Springfield, IL", "one twenty three Main Street, Springfield, Illinois"},
        {"123 Main St, Springfield, IL 62704-1234", "one twenty three Main Street, Springfield, Illinois 62704-1234"},
    };
    textnorm::test::expectParserTable(address::parse, cases);
}
