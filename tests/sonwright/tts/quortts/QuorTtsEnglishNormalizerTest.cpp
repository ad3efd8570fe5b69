// The QuorTts English normalizer: punctuation, abbreviations and the number rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "sonwright/tts/quortts/g2p/QuorTtsEnglishNormalizer.hpp"

namespace sonwright {
namespace {

// Runs of spaces collapsed and the ends trimmed, as the G2P reads the result.
std::string collapsed(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == ' ' && (result.empty() || result.back() == ' ')) continue;
        result += c;
    }
    if (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

TEST(QuorTtsEnglishNormalizerTest, NormalizesWrittenTextIntoSpokenWords) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"\u00A31,000", "one thousand pounds"},
        {"$1,000.50", "one thousand dollars, fifty cents"},
        {"$0.01", "one cent"},
        {"$1.5", "one dollar, fifty cents"},
        {"$1.05 and $2.345", "one dollar, five cents and two point three four five dollars"},
        {"$0", "zero dollars"},
        {"$0.00", "zero dollars"},
        // Only the first point of "1.2.3" is a decimal point once the dollar rule gave up.
        {"$1.2.3", "one point two . three dollars"},
        {"1/2", "one half"},
        {"3/4", "three quarters"},
        {"1/3", "one third"},
        {"5/8", "five eighth"},
        {"2/2", "two halves"},
        {"50%", "fifty percent"},
        {"3.5%", "three point five percent"},
        {"3.14", "three point one four"},
        {"21st", "twenty-first"},
        {"22nd", "twenty-second"},
        {"100th", "one hundredth"},
        {"12th", "twelfth"},
        {"1th", "first"},
        {"1900", "nineteen hundred"},
        {"1905", "nineteen oh five"},
        {"2000", "two thousand"},
        {"2005", "two thousand five"},
        {"2010", "twenty ten"},
        {"1984", "nineteen eighty-four"},
        {"1000 and 3000", "one thousand and three thousand"},
        {"1,2", "one , two"},
        {"1,2,3 and 1,000,000 and 12,3456", "one , two , three and one million and twelve , three thousand four hundred fifty-six"},
        {"1234567", "one million two hundred thirty-four thousand five hundred sixty-seven"},
        {"Mr. and Mrs. Smith, etc.", "mister and missus Smith, et cetera."},
        {"Mr. Smith met Dr.Jones, Jr., etc. and left.", "mister Smith met doctor Jones, junior, et cetera and left."},
        {"Smith Jr. Then etc. The end", "Smith junior. Then et cetera. The end"},
        {"John F. Kennedy, plan A. Then", "John F Kennedy, plan A. Then"},
        // A hyphen keeps an abbreviation as written; "ft" after a number is the unit.
        {"a co-op, co-workers and Co.", "a co-op, co-workers and company."},
        {"6 ft tall, 1 ft wide, a 10-ft pole, Ft. Worth, ft", "six feet tall, one foot wide, a ten -foot pole, fort Worth, feet"},
        // Initialisms with a stop after each letter.
        {"the U.S.A. and the U.S. economy, e.g. this", "the USA and the US economy, for example this"},
        {"I live in the U.S.", "I live in the US."},
        {"Tom & Jerry: 2+2=4", "Tom and Jerry: two plus two equals four"},
        {"-5, (-3.5) and \u22127 but 1-2 and x-5", "minus five , ( minus three point five ) and minus seven but one - two and x- five"},
        {"the '90s, the 1990s, the 1980's, 6s and 1900s", "the nineties , the nineteen nineties , the nineteen eighties , sixes and nineteen hundreds"},
        // Quotes around words are paired; apostrophes in and after words stay.
        {"He said 'yes' and \u2018hello\u2019. James' car and the dogs' bowls, 'tis.",
         "He said \"yes\" and \"hello\". James' car and the dogs' bowls, 'tis."},
        {"'I can't,' she said.", "\"I can't,\" she said."},
        {"DR. Jones BTW", "doctor Jones by the way"},
        {"the 1st street", "the first street"},
        {"wait...", "wait\u2026"},
        {"wait....", "wait\u2026."},
        {"\u201Chi\u201D\uFF0C it\u2019s\u3002", "\"hi\", it's."},
        {"\u00B7\u00B7\u00B7 \u30FB\u30FB\u30FB \u22EF", "\u2026 \u2026 \u2026"},
        // Beyond the signed 64-bit range a digit run is read digit by digit, three at a time.
        {"12345678901234567890", "one two three , four five six , seven eight nine , zero one two , three four five , six seven eight , nine zero"},
        {"$99999999999999999999", "nine nine nine , nine nine nine , nine nine nine , nine nine nine , nine nine nine , nine nine nine , nine nine dollars"},
        {"Plain text, unchanged: yes!", "Plain text, unchanged: yes!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapsed(QuorTtsEnglishNormalizer::normalize(c.input)), c.expected) << c.input;
    }
}

TEST(QuorTtsEnglishNormalizerTest, ReadsEverydayAbbreviationsNumbersAndTimes) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        // The full stop stays only where the sentence ends.
        {"Cats vs. dogs. Cats vs. Dogs.", "Cats versus dogs. Cats versus Dogs."},
        {"(No. 7) No. Not now; no. 9, a No.1 hit", "(number seven ) No. Not now; number nine , a number one hit"},
        {"Ms. Brown of Acme Inc. and Acme Ltd. Then approx. 5.",
         "ms Brown of Acme incorporated and Acme limited. Then approximately five ."},
        // Months and weekdays only with their full stop before a number or a lower-case word.
        {"On Sat., Dec. 5 and in Sept. we met Jan. She sat. in the sun. then",
         "On Saturday, December five and in September we met Jan. She sat. in the sun. then"},
        {"e.g. this, i.e. that, E.g. U.K.-made", "for example this, that is that, for example UK-made"},
        // Street and drive after a name, not before one.
        {"Main St. and 5th St. near Elm Dr., St. Paul met Dr. Who.",
         "Main street and fifth street near Elm drive, saint Paul met doctor Who."},
        {"Mrs. Jones", "missus Jones"},
        {"It is big (approx.). Warner Bros. on Fifth Ave. met Sen. Lee, Prof. Ito and Gov. Ray",
         "It is big (approximately). Warner brothers on Fifth avenue met senator Lee, professor Ito and governor Ray"},
        // Grouped numbers are counts, money reads its scale and currency after the amount.
        {"1,984 people, 1,500.5 km and 1,999%",
         "one thousand nine hundred eighty-four people, one thousand five hundred point five km and one "
         "thousand nine hundred ninety-nine percent"},
        {"$2.5 million, $2,024 and \u20AC3 Billion",
         "two point five million dollars , two thousand twenty-four dollars and three billion euros"},
        {"\u00A31, \u00A30.01, \u20AC1.50, \u00A5500 and \u00A51.5",
         "one pound , one penny , one euro, fifty cents , five hundred yen and one point five yen"},
        // Clock times; two numbers with a colon that are no clock are a ratio, a chain of them stays.
        {"3:30, 10:05 p.m., 12:00, 7:00am, 24:00 and 9:60",
         "three thirty , ten oh five PM, twelve o'clock , seven am, twenty-four o'clock and nine to sixty"},
        {"1:2, 10:30:15 and 123:45", "one to two , ten : thirty : fifteen and one hundred twenty-three to forty-five"},
        {"24/7, 24/72, #1 and # 2", "twenty-four seven , twenty-four seventy-second , number one and # two"},
        // The clipped "and", but not an apostrophe in or after a word.
        {"rock 'n' roll, rock \u2018n\u2019 roll, fish n' chips, the Smiths' 'n",
         "rock an roll, rock an roll, fish an chips, the Smiths' 'n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapsed(QuorTtsEnglishNormalizer::normalize(c.input)), c.expected) << c.input;
    }
}

TEST(QuorTtsEnglishNormalizerTest, ReadsNumbersAndMoneyAsWrittenWithoutPausesInside) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        // No comma inside a number, whether the text groups its digits or not.
        {"Page 1,001 is blank.", "Page one thousand one is blank."},
        {"There are 4567 seats, not 12,000,005.",
         "There are four thousand five hundred sixty-seven seats, not twelve million five ."},
        {"The 1,001st night cost \u00A31,000.50 and 3,500 people came.",
         "The one thousand first night cost one thousand pounds, fifty pence and three thousand five hundred "
         "people came."},
        // A decimal comma, grouping points, and the sign after the amount.
        {"A coffee is \u20AC3,50 \u2014 or 3,50 \u20AC, or 4\u20AC.",
         "A coffee is three euros, fifty cents \u2014 or three euros, fifty cents , or four euros ."},
        {"It sold for \u20AC1.234,56, then \u20AC1.500.000 and \u20AC2,5 bn.",
         "It sold for one thousand two hundred thirty-four euros, fifty-six cents , then one million five "
         "hundred thousand euros and two point five billion euros ."},
        // Magnitudes glued to the amount, with and without decimals.
        {"\u00A31.2bn, $4.75m, $5k, \u20AC2tn, $10M and $3B.",
         "one point two billion pounds , four point seven five million dollars , five thousand dollars , two "
         "trillion euros , ten million dollars and three billion dollars ."},
        {"\u20B9450, \u20B912.50, \u20B92.5bn, \u20BD100, \u20A95,000, \u20AA20 and \u20B199.",
         "four hundred fifty rupees , twelve rupees, fifty paise , two point five billion rupees , one hundred "
         "rubles , five thousand won , twenty shekels and ninety-nine pesos ."},
        // No magnitude where a word follows, nor money without a sign.
        {"$5 kids, $5km and 3,50 euros", "five dollars kids, five dollars km and three , fifty euros"},
        // Scores and ratios; a clock time after a word of scores is a score too.
        {"The score was 3:1. They won 21:17; mix 1:100 for a 16:9 screen at 4:30.",
         "The score was three to one . They won twenty-one to seventeen ; mix one to one hundred for a "
         "sixteen to nine screen at four thirty ."},
        {"Shot in 2.39:1 (not 1.85:1), Arsenal-Chelsea ended \"3:1\".",
         "Shot in two point three nine to one (not one point eight five to one ), Arsenal-Chelsea ended "
         "\" three to one \"."},
        // Money inside quotes, brackets and hyphenated words, as people write it.
        {"\"It costs \u20AC3,50,\" she said (about \u00A33), for a $5k-a-year plan.",
         "\"It costs three euros, fifty cents ,\" she said (about three pounds ), for a five thousand dollars "
         "-a-year plan."},
        {"Apple Inc. reported revenue of $89.5bn in the quarter ended Sept. 30, up 8% on a year ago.",
         "Apple incorporated reported revenue of eighty-nine point five billion dollars in the quarter ended "
         "September thirty , up eight percent on a year ago."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapsed(QuorTtsEnglishNormalizer::normalize(c.input)), c.expected) << c.input;
    }
}

TEST(QuorTtsEnglishNormalizerTest, KeepsTheSentenceBreakAfterStreetsTitlesAndMonths) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        // A street after a name or number ends the sentence where a sentence starts after it.
        {"They live at 42 Oak Dr. Their house is red.", "They live at forty-two Oak drive. Their house is red."},
        {"We met on Main St. The cafe was shut; Dr. Smith and St. Paul were not.",
         "We met on Main street. The cafe was shut; doctor Smith and saint Paul were not."},
        {"Turn at Pine Ave. Then 5 Elm Blvd. It is on Mill Rd. He says.",
         "Turn at Pine avenue. Then five Elm boulevard. It is on Mill road. He says."},
        {"She lives on Maple Ln. Her dog is at 12 Oak Ct. and Park Pl. or Union Sq. now.",
         "She lives on Maple lane. Her dog is at twelve Oak court and Park place or Union square now."},
        {"Take Hwy. 1 or the Blue Ridge Pkwy. We did. ln(2) and pl. forms stay.",
         "Take highway one or the Blue Ridge parkway. We did. ln( two ) and pl. forms stay."},
        {"He is John Smith Jr. He is ten; ask Tom Smith Sr. Then go.",
         "He is John Smith junior. He is ten; ask Tom Smith senior. Then go."},
        // A month or weekday at the end of a sentence; one that is also a name needs a word of time.
        {"He left in Dec. We missed him. It opens in Sept. The date is set.",
         "He left in December. We missed him. It opens in September. The date is set."},
        {"Since Feb. I wait. They met in Jan. Then I met Jan. She was kind.",
         "Since February. I wait. They met in January. Then I met Jan. She was kind."},
        {"See you on Sat. Bring food; by 3 Mar. it ends, or on Fri. Or Sun.",
         "See you on Saturday. Bring food; by three March it ends, or on Friday. Or Sunday."},
        {"Mon. Jan. 5 and Tue., Aug. 4", "Monday January five and Tuesday, August four"},
        {"Open Sat. and Sun. Closed Tue. to Thu. Ask Sun.", "Open Saturday and Sunday. Closed Tuesday to Thursday. Ask Sun."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapsed(QuorTtsEnglishNormalizer::normalize(c.input)), c.expected) << c.input;
    }
}

TEST(QuorTtsEnglishNormalizerTest, NumberRulesPadTheirWordsAndLeaveOtherTextAlone) {
    EXPECT_EQ(QuorTtsEnglishNormalizer::normalize("Hello, world."), "Hello, world.");
    EXPECT_EQ(QuorTtsEnglishNormalizer::normalize("\u00A31,000"), " one thousand pounds ");
    EXPECT_EQ(QuorTtsEnglishNormalizer::normalize("a 5th b"), "a  fifth  b");
    EXPECT_EQ(QuorTtsEnglishNormalizer::expandDollars("1000.50"), " one thousand dollars, fifty cents ");
    EXPECT_EQ(QuorTtsEnglishNormalizer::expandMoney("1.01", "pound", "pounds", "penny", "pence"),
              " one pound, one penny ");
    EXPECT_EQ(QuorTtsEnglishNormalizer::expandMoney("2.5", "yen", "yen", "", ""), " two point five yen ");
    EXPECT_EQ(QuorTtsEnglishNormalizer::expandDollars("1.2.3"), " 1.2.3 dollars ");
    // Non-ASCII text around matches keeps its place.
    EXPECT_EQ(collapsed(QuorTtsEnglishNormalizer::normalize("caf\u00E9 2 \u00FCber 3")),
              "caf\u00E9 two \u00FCber three");
}

TEST(QuorTtsEnglishNormalizerTest, SpellsCardinalsAndOrdinals) {
    const struct {
        std::int64_t n;
        const char* cardinal;
        const char* ordinal;
    } cases[] = {
        {0, "zero", "zeroth"},
        {20, "twenty", "twentieth"},
        {21, "twenty-one", "twenty-first"},
        {100, "one hundred", "one hundredth"},
        {105, "one hundred five", "one hundred fifth"},
        {1000000000000000, "one thousand trillion", "one thousand trillionth"},
        {-42, "minus forty-two", "minus forty-second"},
    };
    for (const auto& c : cases) {
        const std::string cardinal = QuorTtsEnglishNormalizer::cardinalWords(c.n);
        EXPECT_EQ(cardinal, c.cardinal) << c.n;
        EXPECT_EQ(QuorTtsEnglishNormalizer::ordinalize(cardinal), c.ordinal) << c.n;
    }
    // The most negative value has no positive counterpart; it still reads in full.
    const std::string lowest = QuorTtsEnglishNormalizer::cardinalWords(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(lowest.rfind("minus nine million two hundred twenty-three thousand", 0), 0u) << lowest;
    EXPECT_TRUE(lowest.ends_with("seven hundred seventy-five thousand eight hundred eight")) << lowest;
    // Text without leading digits, or with too many, stays as it is.
    EXPECT_EQ(QuorTtsEnglishNormalizer::ordinalWords("th"), "th");
    EXPECT_EQ(QuorTtsEnglishNormalizer::ordinalWords("99999999999999999999th"), "99999999999999999999th");
}

}  // namespace
}  // namespace sonwright
