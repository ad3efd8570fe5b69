// The English grammars as a whole: through the C interface, the classify and verbalize
// grammars agreeing on every token, and texts made to be hard.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "EnglishReadings.hpp"
#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/nemo.h"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
namespace {

namespace fst = textnorm::fst;

// Gives the C interface's answer as an optional, so that a null result can be told apart from an
// empty text.
std::optional<std::string> englishThroughC(const std::string& input) {
    char* result = nemo_tn_fst(input.c_str(), "en");
    if (result == nullptr) return std::nullopt;
    // The copy has to be made before the C string is released, since the caller keeps using the
    // text afterwards.
    std::string text(result);
    nemo_free_string(result);
    return text;
}

// Texts strung together from pieces that start, end or mix every class.
std::vector<std::string> sampledTexts(std::size_t count) {
    // The pieces include units, titles, currency signs, lone marks, blanks and characters of
    // several bytes. Joined at random they form texts nobody would write, such as "10:" against
    // "kg", where one class may run into the next.
    static const std::vector<std::string> pieces{
        "0",   "1",     "2",      "3",     "5",     "12",   "21",   "100",    "1984", "2024", "1,000", "007",    "a",   "b",
        "x",   "I",     "IV",     "XIV",   "kg",    "km",   "m",    "%",      "$",    "€",    "£",     "¢",      "°C",  "st",
        "nd",  "rd",    "th",     "s",     "am",    "pm",   "a.m.", "Mr.",    "Dr.",  "St.",  "No.",   "e.g.",   "etc.", "vs.",
        "in",  "March", "Mar.",   "Louis", "War",   "the",  "of",   "www.",   "http://", ".com", "@",   ".",      ",",   ":",
        "/",   "-",     "–",      "(",     ")",     "\"",   "'",    "&",      "+",    "=",    "#",     "½",      " ",   "  ",
        "\t",  "é",     "東",     "😀",    "million", "M",  "COVID", "mp",    "D",    "G",    "a ",    "8 ",     "10:", "30"};
    // The seed is fixed and the standard defines the output of mt19937, so a failing text turns up
    // again on the next run. Changing the order or number of the pieces changes which texts are
    // drawn.
    std::mt19937 random(20240304);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        // The remainder is 0 to 7, so a text has one to eight pieces. As no piece is empty, no
        // text is empty either, but a text may consist of blanks alone.
        for (int k = 1 + static_cast<int>(random() % 8); k > 0; --k) text += pieces[random() % pieces.size()];
        texts.push_back(text);
    }
    return texts;
}

// Peak resident memory in kB since the last reset (writing 5 to clear_refs resets it).
long peakKilobytes() {
    // Linux lists the memory figures of the running process here; VmHWM is the highest resident
    // size reached.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test. The label "VmHWM:" is six characters long; stol skips the blanks
        // after it and stops before the unit "kB".
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace

TEST(EnglishGrammars, ReadTheTextsOfTheInterface) {
    const struct {
        const char* written;
        const char* spoken;
    } cases[] = {
        {"I have 23 apples", "I have twenty three apples"},
        {"21st", "twenty first"},
        {"On 3/4/2021 I paid $1.50 (2 kg).", "On March fourth twenty twenty one I paid one dollar fifty cents (two kilograms)."},
    };
    // An optional without a value equals no string, so a null from the C interface fails the row
    // instead of being dereferenced.
    for (const auto& c : cases) EXPECT_EQ(englishThroughC(c.written), c.spoken) << c.written;
}

// Takes the two grammars apart to test the seam between them: the text is classified, the tagged
// result is parsed into tokens, and each token is rendered as tagged text again for the verbalize
// grammar. A token passes as soon as one of its renderings is accepted. A new field or class in
// the classify grammar therefore needs a matching path in the verbalize grammar.
TEST(EnglishGrammars, TheVerbalizeGrammarSpeaksEveryTokenTheClassifyGrammarWrites) {
    const auto classify = fst::en::CLASSIFY.get();
    const auto verbalize = fst::en::VERBALIZE.get();
    int tokens = 0;
    int silent = 0;
    for (const std::string& text : sampledTexts(3000)) {
        const auto classified = fst::engine::apply(*classify, text);
        // The classify grammar may refuse a text only if it holds nothing but spaces and tabs.
        // Such a text has no tokens to check, so the loop moves on.
        if (!classified) {
            EXPECT_EQ(text.find_first_not_of(" \t"), std::string::npos) << "only white space is left unread: «" << text << "»";
            continue;
        }
        const auto forest = fst::driver::TagParser(*classified).fields();
        for (const auto& token : forest.groups[0]) {
            ++tokens;
            // The renderings refer to a token of this forest, and are drawn one at a time because
            // the first one need not be the one the verbalize grammar accepts.
            fst::driver::Renderings renderings(forest, token);
            std::optional<std::string> spoken;
            std::string first;
            // Ends when a rendering is spoken or none are left. The first rendering is kept aside
            // because the failure message needs one example of the token, and the loop variable is
            // empty by the time all have failed.
            for (auto rendering = renderings.next(); rendering && !spoken; rendering = renderings.next()) {
                if (first.empty()) first = *rendering;
                spoken = fst::engine::apply(*verbalize, *rendering);
            }
            // The counter rises for each silent token, but only the first five are printed. With
            // eight silent tokens the log shows five of them and the check after the loop reports
            // 8.
            if (!spoken && ++silent <= 5) ADD_FAILURE() << "«" << text << "»: nothing speaks" << first;
        }
    }
    EXPECT_EQ(silent, 0);
    // Guards against passing with hardly anything tested: 3000 texts must give more than 6000
    // tokens, over two a text on average.
    EXPECT_GT(tokens, 6000);
}

// Every class with a word, a space, a mark, a quotation mark, a bracket or a hyphenated word
// around it: nothing is lost, split or spaced apart.
TEST(EnglishGrammars, EveryClassKeepsTheTextAroundIt) {
    // The second list holds pairs of text to put before and after a reading. Rows worth knowing
    // when a grammar changes: 1,000,000 is a number, but a one with 21 zeros is read digit by
    // digit, and so is the negative number of 22 digits, which keeps its "minus". In -32768-01-01
    // the sign belongs to the year, so it is said after the month and the day. In $90-per-share
    // the currency turns singular, as it describes the word that follows.
    grammartest::expectReadingsInContexts(fst::en::normalize,
        {
            {"23", "twenty three"},
            {"-5", "minus five"},
            {"+5", "plus five"},
            {"1,000,000", "one million"},
            {"1,000,000,000,000,000,000,000", "one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
                                              "zero zero zero zero zero zero"},
            {"007", "zero zero seven"},
            {"21st", "twenty first"},
            {"3.14", "three point one four"},
            {"1/2", "one half"},
            {"$1.50", "one dollar fifty cents"},
            {"₹1,00,000", "one hundred thousand rupees"},
            {"5 kg", "five kilograms"},
            {"50%-60%", "fifty percent to sixty percent"},
            {"March 3, 2024", "March third twenty twenty four"},
            {"the 3rd of May", "the third of May"},
            {"00:00", "zero hundred"},
            {"10:30 am", "ten thirty a m"},
            {"555-123-4567", "five five five one two three four five six seven"},
            {"info@example.com", "info at example dot com"},
            {"3:2", "three to two"},
            {"4.5/5", "four point five out of five"},
            {"24/7", "twenty four seven"},
            {"4-3-3", "four three three"},
            {"10:00-12:00", "ten o'clock to twelve o'clock"},
            {"(555) 123 4567", "(five five five) one two three four five six seven"},
            {"V4.4", "V four point four"},
            {"mid-1990s", "mid nineteen nineties"},
            {"-$5", "minus five dollars"},
            {"Isaiah 30:26", "Isaiah thirty twenty six"},
            {"$90-per-share", "ninety dollar per-share"},
            {"98.17:1", "ninety eight point one seven to one"},
            {"100-20-3", "one hundred dash twenty dash three"},
            {"-1/2", "minus one half"},
            {"6.5E-5", "six point five times ten to the minus five"},
            {"-32768-01-01", "January first minus thirty two thousand seven hundred sixty eight"},
            {"GMT-8:00", "GMT minus eight"},
            {"97/2000", "ninety seven slash two thousand"},
            {"1.25×", "one point two five times"},
            {"-1234567890123456789012", "minus one two three four five six seven eight nine zero one two three four five six seven "
                                        "eight nine zero one two"},
        },
        {{"", " house"}, {"", " "}, {"", "."}, {"", ","}, {"", "。"}, {"“", "”"}, {"(", ")"}, {"A well-known ", " house"},
         {"He said “‘", "’” twice."}, {"“", "”。"}});
}

// Sentences as people write them, each holding a member of a class that was read wrong before.
TEST(EnglishGrammars, EverydaySentencesKeepWhatTheirNumbersMean) {
    // Many rows come in pairs that pull against each other, so a change that mends one can break
    // its partner. 1874 is a year in "from 1874 to 1880" but a count before "people"; 97/2000 is
    // two versions but 1/2000 a fraction; "12 oz. Then" keeps its stop while "2 lbs. of" drops it.
    // 1e-10 is a power of ten, but 13e1, with no sign after the letter, is read piece by piece.
    grammartest::expectReadings(fst::en::normalize, {
        // Chapter and verse, not a ratio or a time.
        {"As Isaiah 30:26 says, the light grows.", "As Isaiah thirty twenty six says, the light grows."},
        {"Read John 3:16-18 (and Ps. 23:1).", "Read John three sixteen to eighteen (and Ps. twenty three one)."},
        {"See 1 Corinthians 13:4 and Genesis 1:1–2:3.", "See first Corinthians thirteen four and Genesis one one to two three."},
        // Money as the first part of a compound, decimal ratios.
        {"They made a $90-per-share bid.", "They made a ninety dollar per-share bid."},
        {"The odds were 98.17:1 against.", "The odds were ninety eight point one seven to one against."},
        // The stop after an abbreviation or a dotted unit that ends the text or the sentence.
        {"It ended at 9 p.m.", "It ended at nine p m."},
        {"It weighs 12 oz. Then we ate.", "It weighs twelve ounces. Then we ate."},
        {"The board is 3 ft.", "The board is three feet."},
        {"Add 2 lbs. of flour.", "Add two pounds of flour."},
        // Chains whose numbers would run on into each other.
        {"Code 100-20-3 failed.", "Code one hundred dash twenty dash three failed."},
        {"A 40-2-1 split.", "A forty dash two dash one split."},
        {"FIPS-180-2 hashes", "FIPS one hundred eighty dash two hashes"},
        {"A 4-3-3 or 90-60-90.", "A four three three or ninety sixty ninety."},
        // Signs that change the value.
        {"Add -1/2 cup.", "Add minus one half cup."},
        {"The error is 6.5E-5, or 1e-10 at best; 2.5e+3 is large.",
         "The error is six point five times ten to the minus five, or one times ten to the minus ten at best; two point five "
         "times ten to the three is large."},
        {"The ID 13e1 stays.", "The ID thirteen e one stays."},
        {"Dates from -32768-01-01 to -0001-12-31 work.",
         "Dates from January first minus thirty two thousand seven hundred sixty eight to December thirty first minus one work."},
        {"Set TZ to GMT-8:00 or UTC+05:30.", "Set TZ to GMT minus eight or UTC plus five thirty."},
        // Years after a year, a copyright or alone in brackets.
        {"It ran from 1874 to 1880.", "It ran from eighteen seventy four to eighteen eighty."},
        {"Copyright 1999, 2000 Free Software Foundation.", "Copyright nineteen ninety nine, two thousand Free Software Foundation."},
        {"Copyright (C) 2009 the authors.", "Copyright (C) two thousand nine the authors."},
        {"Darwin (1859) wrote it.", "Darwin (eighteen fifty nine) wrote it."},
        {"It holds 1874 people.", "It holds one thousand eight hundred seventy four people."},
        // Versions apart by a slash.
        {"Windows 95/98 and Office 97/2000 ran.", "Windows ninety five slash ninety eight and Office ninety seven slash two thousand ran."},
        {"Use 1/2000 s.", "Use one two thousandth s."},
        // A letter against a long number is a suffix, no unit.
        {"It is defined to 200112L, not 5L.", "It is defined to two hundred thousand one hundred twelve L, not five liters."},
    });
}

// Sends large or malformed input through the C interface. The long run of digits is held to a
// memory limit, while the long word and the deep nesting are checked for their exact result.
TEST(EnglishGrammars, HardTextsStayWithinBoundsOfTimeAndMemory) {
    // 1,048,576 digits with no separator, far beyond the length that is read as one number.
    const std::string digits(1 << 20, '7');
    const std::string word(100 * 1024, 'a');
    const std::string nested = std::string(5000, '(') + "5 kg" + std::string(5000, ')');
    // The byte C3 opens a two-byte UTF-8 character and needs a byte from 80 to BF after it; 28 is
    // a plain "(". The text is thus invalid UTF-8, and the C interface must answer null, although
    // the rest of it could be read.
    std::string invalid = "5 kg \xC3\x28 and 7";
    EXPECT_EQ(englishThroughC(invalid), std::nullopt);

    // The temporary stream is closed at the end of this statement, so the reset has reached the
    // kernel before the next line reads the peak. Without the reset, a higher peak left by earlier
    // tests could hide what this call uses.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peakKilobytes();
    const auto spokenDigits = englishThroughC(digits);
    // Has to be taken straight after the digits are read, before the other large inputs can raise
    // the peak.
    const long extraKilobytes = peakKilobytes() - before;
    // Stops the test here when there is no value, because the lines below dereference the
    // optional.
    ASSERT_TRUE(spokenDigits.has_value());
    // Three times "seven " makes 18 characters, and "seve" brings it to 22.
    EXPECT_EQ(spokenDigits->substr(0, 22), "seven seven seven seve");
    // Each digit gives six characters, less the space missing after the last: 1,048,576 × 6 − 1 =
    // 6,291,455.
    EXPECT_EQ(spokenDigits->size(), (1U << 20) * 6 - 1);  // "seven" and a space per digit
    EXPECT_LT(extraKilobytes, 512 * 1024) << "about half a kilobyte per byte of digits at most";

    EXPECT_EQ(englishThroughC(word), word);
    // All 5000 brackets on either side must come back, and the measure inside them must still be
    // read.
    EXPECT_EQ(englishThroughC(nested), std::string(5000, '(') + "five kilograms" + std::string(5000, ')'));
}
#endif
