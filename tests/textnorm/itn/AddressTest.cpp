#include "textnorm/itn/Address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace address = textnorm::itn::address;

TEST(Address, HouseNumbersSaidInDigitGroupsBeforeAStreet) {
    struct Case { std::string text; bool endsAClause; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"one twenty three main street", false, "123 main street"},
        {"four fifty park avenue", false, "450 park avenue"},
        {"one oh one main street", false, "101 main street"},
        {"nine eighty five fifth avenue", false, "985 fifth avenue"},
        {"eleven hundred congress avenue", false, "1100 congress avenue"},
        {"twenty two oak lane", false, "22 oak lane"},
        {"Five Sixty Two Lake Shore Drive", false, "562 Lake Shore Drive"},
        {"six ten north state street", false, "610 north state street"},
        {"one fifty east forty second street", false, "150 east 42nd street"},
        {"seven seventy seven broadway", false, "777 broadway"},
        {"two hundred maple st", false, "200 maple st"},
        // A compass word and one name are an address only where the clause ends.
        {"twelve fifty west main", true, "1250 west main"},
        {"twelve fifty west main", false, none},
        {"four thirty west coast time", true, none},
        // What names no street: plural street words, a street word for a name, function words,
        // more than four words, no number, and an ordinal street with no house number.
        {"three park avenues", false, none},
        {"two way street", false, none},
        {"three lane road", false, none},
        {"two of the main roads", false, none},
        {"one two three four five six main street", false, none},
        {"one old mill creek farm hill road", false, none},
        {"main street", false, none},
        {"forty second street", false, none},
        {"one twenty three", false, none},
        {"zero main street", false, none},
        {"", false, none},
    };
    for (const auto& c : cases) EXPECT_EQ(address::parse(c.text, c.endsAClause), c.written) << c.text;
}
