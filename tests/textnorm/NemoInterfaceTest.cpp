#include "textnorm/nemo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/EverydayDictation.hpp"

namespace {

struct FreeString {
    void operator()(char* text) const { nemo_free_string(text); }
};
using LibraryString = std::unique_ptr<char, FreeString>;

std::optional<std::string> take(char* result) {
    const LibraryString owned(result);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

class NemoInterface : public ::testing::Test {
protected:
    void SetUp() override { nemo_clear_rules(); }
    void TearDown() override { nemo_clear_rules(); }
};

const char* const badInputs[] = {
    nullptr,
    "a\x80z",          // lone continuation byte
    "\xC0\xAF",        // overlong "/"
    "\xED\xA0\x80",    // encoded surrogate
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "twenty \xE2\x80",   // cut short
};

}  // namespace

TEST_F(NemoInterface, BadInputGivesNullAndLeavesTheRulesAlone) {
    nemo_add_rule("keep", "kept");
    for (const char* input : badInputs) {
        const std::string name = input == nullptr ? "NULL" : input;
        EXPECT_EQ(take(nemo_normalize(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_normalize_sentence(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(input, 1, 4, 1)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_tn_normalize(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_tn_normalize_sentence(input)), std::nullopt) << name;
        EXPECT_EQ(take(nemo_tn_fst(input, "en")), std::nullopt) << name;
        nemo_add_rule(input, "x");
        nemo_add_rule("x", input);
        EXPECT_FALSE(nemo_remove_rule(input)) << name;
    }
    EXPECT_EQ(nemo_rule_count(), 1U);
    EXPECT_EQ(take(nemo_normalize("keep")), "kept");
}

TEST_F(NemoInterface, EmptyAndWhitespaceInputGiveEmptyStrings) {
    for (const char* input : {"", "  \t\n", "\u3000"}) {
        EXPECT_EQ(take(nemo_normalize(input)), "") << input;
        EXPECT_EQ(take(nemo_normalize_sentence(input)), "") << input;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(input, 0, 0, 0)), "") << input;
        EXPECT_EQ(take(nemo_tn_normalize(input)), "") << input;
        EXPECT_EQ(take(nemo_tn_normalize_sentence(input)), "") << input;
    }
}

TEST_F(NemoInterface, SentenceOptionsPassThrough) {
    // A lone "second" stays a word in a sentence whatever the guard; the whole text "second"
    // shows the guard.
    const char* text = "twenty twenty then second";
    EXPECT_EQ(take(nemo_normalize_sentence(text)), "20 20 then second");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 0, 0)), "20 20 then second");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, -7, 0, 0)), "2020 then second");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 1, 0)), "20 20 then second");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 0, 3)), "20 20 then second");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, UINT32_MAX, 0)), "20 20 then second");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options("second", 0, 0, 0)), "second");
    EXPECT_EQ(take(nemo_normalize("second")), "2nd");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options("twenty second", 0, 0, 3)), "22nd");
    // The window and the aviation reading both show in «twenty five»: one token at a time,
    // it is two numbers.
    EXPECT_EQ(take(nemo_normalize_sentence_with_options("twenty five", 0, 1, 0)), "20 5");
    EXPECT_EQ(take(nemo_normalize_sentence_with_options("twenty five", 0, 0, 0)), "25");
    EXPECT_EQ(take(nemo_normalize("b twelve")), "b12");
    EXPECT_EQ(take(nemo_normalize("zero")), "zero");
}

TEST_F(NemoInterface, ClassParsersAnswerThroughBothEntries) {
    struct Case { const char* text; const char* whole; const char* sentence; };
    const Case cases[] = {
        // The money span outlasts the cardinal «twenty five» in a sentence.
        {"twenty five dollars", "$25", "$25"},
        {"pay two point five million dollars now", "pay two point five million dollars now", "pay $2.5 million now"},
        {"fifty percent", "50 %", "50 %"},
        {"quarter to six p m", "05:45 p.m.", "05:45 p.m."},
        {"the nineteen eighties", "the nineteen eighties", "the 1980s"},
        {"john dot smith at example dot com", "john.smith@example.com", "john.smith@example.com"},
        // A sentence reads a run of digit words as the telephone parser reads a whole text.
        {"five five five one two three four", "555-1234", "555-1234"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(nemo_normalize(c.text)), c.whole) << c.text;
        EXPECT_EQ(take(nemo_normalize_sentence(c.text)), c.sentence) << c.text;
    }
}

// Dictated sentences, each inside punctuation words, quotes and hyphenated words, through
// every spoken-to-written entry point. A whole text read as one span is no telephone number,
// time or amount, so it comes back as it was unless the class is all it holds.
TEST_F(NemoInterface, DictationIsWrittenAsItWasMeantThroughEveryEntryPoint) {
    struct Case {
        const char* text;
        const char* sentence;
        const char* aviation = nullptr;  // with the aviation reading, when it differs
        const char* whole = nullptr;     // as one span, when it differs from the text
    };
    const Case cases[] = {
        // A telephone number holds number words only; no word is dropped to make one.
        {"so \"we sold twenty twenty units\" comma said the well-known dealer period",
         "so \"we sold 20 20 units\", said the well-known dealer.", "so \"we sold 2020 units\", said the well-known dealer."},
        {"the so-called \"score\" was thirty forty comma not fifty period", "the so-called \"score\" was 30 40, not 50.",
         "the so-called \"score\" was 3040, not 50."},
        {"\"call me at five five five one two three four\" comma she said period", "\"call me at 555-1234\", she said."},
        {"we sold twenty twenty units", "we sold 20 20 units", "we sold 2020 units"},
        {"at five ten", "at 05:10"},
        // A cue word a few words before the time.
        {"she'll be there at about five fifteen comma give or take period", "she'll be there at about 05:15, give or take."},
        {"the long-awaited talk runs \"between five thirty and six thirty\" period",
         "the long-awaited talk runs \"between 05:30 and 06:30\".", "the long-awaited talk runs \"between 530 and 630\"."},
        {"come at one thirty or two thirty comma whichever suits period", "come at 01:30 or 02:30, whichever suits."},
        {"\"it's five thirty\" comma the night-shift nurse said period", "\"it's 05:30\", the night-shift nurse said."},
        // Hours ten to twelve after a cue word.
        {"stay until ten thirty comma then sign-off period", "stay until 10:30, then sign-off."},
        {"the call's at eleven fifteen comma so be on-time period", "the call's at 11:15, so be on-time."},
        {"the team-wide \"lunch at twelve thirty\" is on period", "the team-wide \"lunch at 12:30\" is on."},
        // Ranges and scores stay numbers; «X to Y» is a time where the words say one.
        {"it takes five to ten minutes comma door-to-door period", "it takes 5 to 10 minutes, door-to-door."},
        {"he'll stay \"two to three days\" comma give or take period", "he'll stay \"2 to 3 days\", give or take."},
        {"ten to fifteen people came comma all first-timers period", "10 to 15 people came, all first-timers."},
        {"count from one to ten comma slowly period", "count from 1 to 10, slowly."},
        {"the home-side \"won ten to five\" period", "the home-side \"won 10 to 5\"."},
        {"we work from nine to five comma Monday-to-Friday period", "we work from 9 to 5, Monday-to-Friday."},
        {"it's ten to five comma let's go period", "it's 04:50, let's go."},
        {"meet me \"at ten to five\" by the front-door period", "meet me \"at 04:50\" by the front-door."},
        {"the so-called wait was five minutes to nine period", "the so-called wait was 08:55."},
        // "second" as a unit of time.
        {"I saved it at the last second comma a close-run thing period", "I saved it at the last second, a close-run thing."},
        {"\"every second counts\" comma said the co-pilot period", "\"every second counts\", said the co-pilot."},
        // A number the next scale word multiplies ends no span.
        {"we need \"one hundred two hundred\" chairs comma maybe more question mark", "we need \"100 200\" chairs, maybe more?"},
        {"five hundred five hundred comma a copy-paste error period", "500 500, a copy-paste error."},
        {"the budget went from \"one thousand two thousand\" comma year-on-year period",
         "the budget went from \"1000 2000\", year-on-year."},
        {"five thousand five thousand comma a two-step jump period", "5000 5000, a two-step jump."},
        // Country codes as the numbering plan has them; a leading zero before a scale word.
        {"dial plus one two one two five five five zero one nine nine comma the New-York office period",
         "dial +1 212-555-0199, the New-York office."},
        {"plus one two one two five five five zero one nine nine", "+1 212-555-0199", nullptr, "+1 212-555-0199"},
        {"the London line is \"zero two zero seven thousand\" comma old-style period", "the London line is \"020 7000\", old-style."},
        {"zero two zero seven nine four six zero nine five eight", "020 7946 0958", nullptr, "020 7946 0958"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(nemo_normalize(c.text)), c.whole != nullptr ? c.whole : c.text) << c.text;
        EXPECT_EQ(take(nemo_normalize_sentence(c.text)), c.sentence) << c.text;
        // The window, when it covers the sentence's numbers, and the lone-"second" guard
        // change nothing here.
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(c.text, 0, 0, 0)), c.sentence) << c.text;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(c.text, 0, 64, 1)), c.sentence) << c.text;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(c.text, 1, 16, 0)), c.aviation != nullptr ? c.aviation : c.sentence)
            << c.text;
    }
}

// The classes of everyday dictation, each inside punctuation words, quotes and hyphenated
// words, through every spoken-to-written entry point: the sentence, its options with the
// guard and the aviation reading, and the whole text, which comes back as it was said.
TEST_F(NemoInterface, EverydayClassesAreWrittenAsMeantThroughEveryEntryPoint) {
    struct Case { const char* text; const char* sentence; };
    const Case cases[] = {
        // Addresses: a house number said in digit groups before its street.
        {"\"i live at one twenty three main street\" comma she wrote period",
         "\"i live at 123 main street\", she wrote."},
        {"the well-known shop is on three forty five king street comma downtown period",
         "the well-known shop is on 345 king street, downtown."},
        {"the building is at twelve fifty west main period",
         "the building is at 1250 west main."},
        {"ship it to nine eighty five fifth avenue comma not four fifty park avenue",
         "ship it to 985 fifth avenue, not 450 park avenue"},
        // Years where the words before them announce one; a saying with numbers.
        {"from twenty twenty to twenty twenty two comma we lived in a so-called \"tiny house\" period",
         "from 2020 to 2022, we lived in a so-called \"tiny house\"."},
        {"by the year twenty thirty comma half the cars will be self-driving period",
         "by the year 2030, half the cars will be self-driving."},
        {"\"the battle was in ten sixty six\" comma right question mark",
         "\"the battle was in 1066\", right?"},
        {"we're open twenty four seven comma year-round",
         "we're open 24/7, year-round"},
        // Times the words make plain without a cue word, and a time joined by «not».
        {"how about four thirty question mark",
         "how about 04:30?"},
        {"set an alarm for six forty five comma then a follow-up at seven",
         "set an alarm for 06:45, then a follow-up at 7"},
        {"the new time is three forty five period",
         "the new time is 03:45."},
        {"can you do twelve thirty for lunch question mark",
         "can you do 12:30 for lunch?"},
        {"\"the meeting is at one thirty comma not two thirty\"",
         "\"the meeting is at 01:30, not 02:30\""},
        // "second" as the unit of time after a word that describes it.
        {"every single second counts comma said the so-called coach period",
         "every single second counts, said the so-called coach."},
        {"in the final second of the game comma a last-minute goal period",
         "in the final second of the game, a last-minute goal."},
        {"for a brief second i thought \"we lost\" period",
         "for a brief second i thought \"we lost\"."},
        // Money: each amount with its currency, and no amount from a quantifier.
        {"it's between five dollars and ten dollars comma give or take period",
         "it's between $5 and $10, give or take."},
        {"it costs one dollar fifty cents comma tax-free period",
         "it costs $1.50, tax-free."},
        {"rooms go for \"two to three hundred dollars\" a night period",
         "rooms go for \"$200 to $300\" a night."},
        {"the repair will be a couple hundred dollars comma maybe more",
         "the repair will be a couple hundred dollars, maybe more"},
        // Other values: a temperature, a version, a model number.
        {"set the oven to three fifty comma then bake period",
         "set the oven to 350, then bake."},
        {"release one point two point three is a must-have update period",
         "release 1.2.3 is a must-have update."},
        {"a boeing seven forty seven comma the so-called jumbo jet period",
         "a boeing 747, the so-called jumbo jet."},
        // Dictated addresses and file names, glued where the symbols say and nowhere else.
        {"visit w w w dot example dot org comma it's up-to-date period",
         "visit www.example.org, it's up-to-date."},
        {"the file is report underscore final dot pdf comma the so-called final one period",
         "the file is report_final.pdf, the so-called final one."},
        {"my email is john dot smith at gmail dot com period",
         "my email is john.smith@gmail.com."},
        // Pronouns and ordinals that are no numbers; a one-letter word and "I" stay words.
        {"\"that's the one i wanted\" comma she said period",
         "\"that's the one i wanted\", she said."},
        {"first of all comma thank you period",
         "first of all, thank you."},
        {"on second thought comma let's stay home period",
         "on second thought, let's stay home."},
        {"a nineteen sixty seven mustang comma a so-called classic",
         "a 1967 mustang, a so-called classic"},
        {"I was born in nineteen eighty seven period",
         "I was born in 1987."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(nemo_normalize(c.text)), c.text) << c.text;
        EXPECT_EQ(take(nemo_normalize_sentence(c.text)), c.sentence) << c.text;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(c.text, 0, 0, 1)), c.sentence) << c.text;
        EXPECT_EQ(take(nemo_normalize_sentence_with_options(c.text, 1, 16, 0)), c.sentence) << c.text;
    }
}

// Whole texts that are one class come back written; digit runs keep their length and zeros
// and are grouped only as a telephone number is, and no one-letter word is glued to a number.
TEST_F(NemoInterface, AWholeTextOfOneClassIsWrittenAndNoWordIsGlued) {
    struct Case { const char* text; const char* whole; };
    const Case cases[] = {
        {"zero zero four two", "0042"},
        {"one two three four five", "12345"},
        {"five five five one two three four", "555-1234"},
        {"plus four four four four four four", "+44 4444"},
        {"twenty twenty", "twenty twenty"},
        {"ten forty", "ten forty"},
        {"a nineteen sixty seven mustang", "a nineteen sixty seven mustang"},
        {"that's the one i wanted", "that's the one i wanted"},
        {"I was born in nineteen eighty seven.", "I was born in nineteen eighty seven."},
        {"the code is x y z one two three", "the code is xyz 123"},
        {"one and a half", "1 1/2"},
        {"release one point two point three", "release one point two point three"},
        {"one point two point three", "1.2.3"},
        {"i need to see a doctor", "i need to see a doctor"},
        {"doctor patel", "dr. patel"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(nemo_normalize(c.text)), c.whole) << c.text;
}

namespace {

using testsupport::everydayDictation;
using testsupport::isWrittenForm;

std::string asciiLower(std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// The share of the everyday table an entry point writes right, for the record and the README.
void reportShare(const char* entryPoint, std::size_t right, std::size_t total) {
    std::cout << "everyday dictation, " << entryPoint << ": " << right << " of " << total << " right\n";
    ::testing::Test::RecordProperty(entryPoint, std::to_string(right) + "/" + std::to_string(total));
}

}  // namespace

// Every sentence of the everyday table through each spoken-to-written entry point. The C
// functions write every spoken punctuation word as its mark but after a determiner; only the
// library's TextNormalizer, whose tagger tells the words apart, writes «the trial period» and «a
// polka dot dress». The aviation reading reads digit groups after «to» as a number. A whole
// text is right as written or as said. Any other miss fails, and so does a listed one set right.
TEST_F(NemoInterface, EverydayDictationIsWrittenAsACarefulWriterWritesIt) {
    const std::set<std::string_view> symbolWordsAsWords{"she wore a polka dot dress", "the trial period ended last week"};
    std::set<std::string_view> aviationMisses = symbolWordsAsWords;
    aviationMisses.insert({"the webinar runs from two to three thirty", "can we move it to two forty five"});
    struct EntryPoint {
        const char* name;
        std::function<std::optional<std::string>(const char*)> normalize;
        bool asSaidIsRight;
        std::set<std::string_view> misses;
    };
    const EntryPoint entryPoints[] = {
        {"nemo_normalize_sentence", [](const char* text) { return take(nemo_normalize_sentence(text)); }, false,
         symbolWordsAsWords},
        {"nemo_normalize_sentence_with_options, lone-second guard on",
         [](const char* text) { return take(nemo_normalize_sentence_with_options(text, 0, 0, 1)); }, false, symbolWordsAsWords},
        {"nemo_normalize_sentence_with_options, aviation reading",
         [](const char* text) { return take(nemo_normalize_sentence_with_options(text, 1, 16, 0)); }, false, aviationMisses},
        // A whole text holds one class at most: the code of spelled letters is written apart from
        // its number, and a phrase anywhere in it is replaced.
        {"nemo_normalize", [](const char* text) { return take(nemo_normalize(text)); }, true,
         {"for example comma apples and pears", "q four revenue was up fifteen percent",
          "the doc is in the shared drive under q three planning"}},
    };
    const auto sentences = everydayDictation();
    for (const EntryPoint& entryPoint : entryPoints) {
        std::set<std::string_view> misses;
        for (const auto& sentence : sentences) {
            const std::string spoken(sentence.spoken);
            const auto written = entryPoint.normalize(spoken.c_str());
            ASSERT_TRUE(written) << spoken;
            const bool right = isWrittenForm(*written, sentence.written) || (entryPoint.asSaidIsRight && *written == spoken);
            if (!right) misses.insert(sentence.spoken);
            if (!right && !entryPoint.misses.contains(sentence.spoken)) {
                ADD_FAILURE() << entryPoint.name << ": " << spoken << " / " << *written;
            }
        }
        EXPECT_EQ(misses, entryPoint.misses) << entryPoint.name;
        reportShare(entryPoint.name, sentences.size() - misses.size(), sentences.size());
    }
}

// Each sentence as the engine writes it, read aloud by the rule-based driver and written again,
// comes back as a written form of the table, in any letter case (read aloud, «a.m.» becomes
// "AM" and "tv" "TV"). Four come back otherwise because of how they are said: a serial's
// letters as a word, «jpg» as "jpeg", and a hyphenated word whose numbers stay words.
TEST_F(NemoInterface, EverydayDictationReadAloudAndWrittenAgainComesBack) {
    const std::set<std::string_view> saidOtherwise{
        "the license plate is seven a b c one two three", "the photo is called beach dot jpg",
        "it's a catch twenty two", "i'll take the seven eleven route"};
    std::set<std::string_view> misses;
    std::size_t total = 0;
    for (const auto& sentence : everydayDictation()) {
        const auto written = take(nemo_normalize_sentence(std::string(sentence.spoken).c_str()));
        ASSERT_TRUE(written) << sentence.spoken;
        if (!isWrittenForm(*written, sentence.written)) continue;  // the miss is the sentence test's
        ++total;
        const auto spoken = take(nemo_tn_normalize_sentence(written->c_str()));
        ASSERT_TRUE(spoken) << *written;
        const auto again = take(nemo_normalize_sentence(spoken->c_str()));
        ASSERT_TRUE(again) << *spoken;
        if (isWrittenForm(asciiLower(*again), asciiLower(std::string(sentence.written)))) continue;
        misses.insert(sentence.spoken);
        if (!saidOtherwise.contains(sentence.spoken)) ADD_FAILURE() << *written << " / " << *spoken << " / " << *again;
    }
    EXPECT_EQ(misses, saidOtherwise);
    reportShare("nemo_tn_normalize_sentence, read aloud and written again", total - misses.size(), total);
}

// Read aloud, a mark typed right after a number stays a mark.
TEST_F(NemoInterface, AMarkAfterANumberIsReadAsAMark) {
    struct Case { const char* text; const char* spoken; };
    const Case cases[] = {
        {"I have 25, you have 3.", "I have twenty five, you have three."},
        {"Call 555-0100.", "Call five five five, zero one zero zero."},
        {"in 1984, he left", "in nineteen eighty four, he left"},
        {"Call 555-0100, please.", "Call five five five, zero one zero zero, please."},
        {"\"It's 1984,\" she said.", "\"It's nineteen eighty four,\" she said."},
        {"The price: $25.50; the tax: $2.", "The price: twenty five dollars fifty cents; the tax: two dollars."},
        {"Is it 10:30? Yes!", "Is it ten thirty? Yes!"},
        {"We sold 1,000. Then 2,000!", "We sold one thousand. Then two thousand!"},
        {"It was the 3rd. Then a follow-up on the 4th.", "It was the third. Then a follow-up on the fourth."},
        {"Version 3.5 is out.", "Version three point five is out."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(nemo_tn_normalize_sentence(c.text)), c.spoken) << c.text;
    }
}

// Read aloud, a word that is also a unit or an abbreviation is read as the word where the
// words around it say so; a minus before an amount is said.
TEST_F(NemoInterface, WordsThatAreAlsoUnitsAreReadAsWordsInSentences) {
    struct Case { const char* text; const char* spoken; };
    const Case cases[] = {
        // "in" after a number is the preposition before a word, inches before a size or a mark.
        {"I'll be there at 8 in the morning.", "I'll be there at eight in the morning."},
        {"Born in 1990 in Paris, she moved in 2010.", "Born in nineteen ninety in Paris, she moved in twenty ten."},
        {"\"I was 5 in 2010\", he said.", "\"I was five in twenty ten\", he said."},
        {"It's 10 in total, give or take.", "It's ten in total, give or take."},
        {"A 12 in long, well-made pipe.", "A twelve inches long, well-made pipe."},
        {"We got 6 in of snow.", "We got six inches of snow."},
        {"The board is 6 in by 4 in.", "The board is six inches by four inches."},
        {"Cut it to 12 in.", "Cut it to twelve inches."},
        // "in." ends a sentence unless a number stands before it; "No." is a number only before one.
        {"Just checking in.", "Just checking in."},
        {"\"Come in.\" She did.", "\"Come in.\" She did."},
        {"She said No. Then she left.", "She said No. Then she left."},
        {"Invoice No. 5 is late.", "Invoice number five is late."},
        // A minus before an amount of money.
        {"It dropped -$50 today.", "It dropped minus fifty dollars today."},
        {"The balance is \"-$1,250.50\", a so-called loss.",
         "The balance is \"minus one thousand two hundred and fifty dollars fifty cents\", a so-called loss."},
        // A street is named by a few words no sentence is made of.
        {"Grab 2 bags of ice on your way.", "Grab two bags of ice on your way."},
        {"Meet at 42 Wallaby Way, Sydney.", "Meet at forty two Wallaby Way, Sydney."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(nemo_tn_normalize_sentence(c.text)), c.spoken) << c.text;
    }
}

TEST_F(NemoInterface, FiniteStateRequestsCheckTheLanguage) {
    for (const char* language : {"en", "zh", "ja", "fr", "es", "de", "hi"}) {
        EXPECT_NE(take(nemo_tn_fst(" 5 ", language)), std::nullopt) << language;
    }
    for (const char* language : {"EN", "En", "en-US", "en_US", "eng", "e", "", "xx", "sv"}) {
        EXPECT_EQ(take(nemo_tn_fst("5", language)), std::nullopt) << language;
    }
    EXPECT_EQ(take(nemo_tn_fst("5", nullptr)), std::nullopt);
}

// A C caller learns why it got NULL: from the last call of its own thread, and only from a
// call that failed.
TEST_F(NemoInterface, TheLastErrorSaysWhyACallFailed) {
    const std::string unknownLanguage =
        "unknown language code: nemo_tn_fst knows \"en\", \"zh\", \"ja\", \"fr\", \"es\", \"de\" and \"hi\" (lower case)";
    const struct {
        const char* name;
        std::function<bool()> call;  // whether it failed
        const char* reason;
    } cases[] = {
        {"an unknown language", [] { return !take(nemo_tn_fst("5", "sv")); }, unknownLanguage.c_str()},
        {"a language in upper case", [] { return !take(nemo_tn_fst("5", "EN")); }, unknownLanguage.c_str()},
        {"a language with a region", [] { return !take(nemo_tn_fst("5", "en-US")); }, unknownLanguage.c_str()},
        {"no language", [] { return !take(nemo_tn_fst("5", nullptr)); }, "language is NULL"},
        {"a language that is not UTF-8", [] { return !take(nemo_tn_fst("5", "\xC0\xAF")); }, "language is not valid UTF-8"},
        {"no text", [] { return !take(nemo_tn_fst(nullptr, "en")); }, "input is NULL"},
        {"text that is not UTF-8", [] { return !take(nemo_normalize("a\x80z")); }, "input is not valid UTF-8"},
        {"no sentence", [] { return !take(nemo_normalize_sentence_with_options(nullptr, 0, 0, 0)); }, "input is NULL"},
        {"a rule without its written form", [] { nemo_add_rule("x", nullptr); return nemo_rule_count() == 0; }, "written is NULL"},
        {"removing no rule", [] { return !nemo_remove_rule("\xED\xA0\x80"); }, "spoken is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.call());
        ASSERT_NE(nemo_last_error(), nullptr);
        EXPECT_STREQ(nemo_last_error(), c.reason);
        // The reason stays through calls that take no text, and goes with the next call that succeeds.
        EXPECT_EQ(nemo_rule_count(), 0U);
        EXPECT_STREQ(nemo_last_error(), c.reason);
        EXPECT_EQ(take(nemo_tn_fst("5", "en")), "five");
        EXPECT_EQ(nemo_last_error(), nullptr);
    }
    EXPECT_FALSE(nemo_remove_rule("absent"));
    EXPECT_EQ(nemo_last_error(), nullptr) << "a rule that is not there is no failure";
    // Each thread has its own.
    EXPECT_EQ(take(nemo_tn_fst("5", "sv")), std::nullopt);
    std::thread([] { EXPECT_EQ(nemo_last_error(), nullptr); }).join();
    EXPECT_STREQ(nemo_last_error(), unknownLanguage.c_str());
}

namespace {

// A few readings of each written-to-spoken parser, and texts they all refuse, as one span
// and as a sentence.
struct WrittenCase {
    const char* text;
    const char* asOneSpan;
    const char* asSentence;
};
const WrittenCase writtenCases[] = {
    {"2024", "twenty twenty four", "twenty twenty four"},
    {"2000", "two thousand", "two thousand"},
    {"10000", "one zero zero zero zero", "one zero zero zero zero"},
    {"10,000", "ten thousand", "ten thousand"},
    {"-3,000,000,000,000,000,000,000", "-3,000,000,000,000,000,000,000", "-3,000,000,000,000,000,000,000"},
    {"--5", "--5", "--five"},  // the serial parser reads sentences only
    {"11st", "eleven st", "eleven st"},
    {"1,000,000th", "one millionth", "one millionth"},
    {"-0.5", "minus zero point five", "minus zero point five"},
    {"1.5 Million", "1.5 Million", "one point five Million"},
    {"2.5K", "2.5K", "2.5K"},
    {"1 1/2", "one and a half", "one and a half"},
    {"1/0", "one zeroth", "one zeroth"},
    {"$1,000,005", "one million and five dollars", "one million and five dollars"},
    {"$1.500", "one dollar fifty cents", "one dollar fifty cents"},
    {"$15/hr", "fifteen dollars per hour", "fifteen dollars per hour"},
    {"$-5", "$-5", "dollar-five"},
    {"$5/HR", "$5/HR", "dollar five/HR"},  // the serial parser reads what money refuses
    {"5 sq m", "five square meters", "five square meters"},
    {"10x20 ft2", "ten by twenty square feet", "ten by twenty square feet"},
    {"5 - km", "5 - km", "five - km"},
    {"10 x 20 m2", "10 x 20 m2", "ten x twenty m two"},
    {"5m", "5m", "five m"},
    {"1990 s", "nineteen nineties", "nineteen nineties"},
    {"Jan 5, 2024", "january fifth, twenty twenty four", "january fifth, twenty twenty four"},
    {"10:30 am EST", "ten thirty AM EST", "ten thirty AM EST"},
    {"Chapter XIV", "Chapter fourteen", "Chapter fourteen"},
    {"-5+3=-2", "minus five plus three equals minus two", "minus five plus three equals minus two"},
    {"5-10 km", "five to ten kilometers", "five to ten kilometers"},
    {"+1 555 123 4567", "plus one, five five five, one two three, four five six seven",
     "plus one, five five five, one two three, four five six seven"},
    {"A12-345", "A12-345", "A twelve-three hundred forty five"},
    {"123 Main St", "123 Main St", "one twenty three Main Street"},  // the address is read in sentences only
    {"john.smith@example.com", "john dot smith at example dot com", "john dot smith at example dot com"},
    {"tv", "TV", "TV"},
    {"TV", "TV", "TV"},
    {"Dr. Who", "Dr. Who", "doctor Who"},
    {"e.g.", "for example", "for example"},
    {"100%", "one hundred percent", "one hundred percent"},
    {"mp3", "mp3", "mp three"},
    {"user_name", "user_name", "user underscore name"},
};

}  // namespace

TEST_F(NemoInterface, WrittenToSpokenReadsEachClass) {
    for (const WrittenCase& c : writtenCases) {
        EXPECT_EQ(take(nemo_tn_normalize(c.text)), c.asOneSpan) << c.text;
        EXPECT_EQ(take(nemo_tn_normalize_sentence(c.text)), c.asSentence) << c.text;
    }
    // Longer than the window of 16 tokens: the walk goes on past it.
    const std::string longSentence = "a b c d e f g h i j k l m n o p q r s t u v w x y z $5";
    EXPECT_EQ(take(nemo_tn_normalize_sentence(longSentence.c_str())),
              "a b c d e f g h i j k l m n o p q r s t u v w x y z five dollars");
}

// Eight threads read every case at once from a cold start, so the word tables are built while
// they race to them. Run under ThreadSanitizer by the "tsan" preset.
// Telephone numbers, years and amounts read aloud by the engine and written again come back
// with their digits: word for word after the finite-state reading, which says each number
// once; in the same order after the rule-based one, which reads «2020» as «twenty twenty» and
// puts commas between the groups of a telephone number.
TEST_F(NemoInterface, ReadingAloudAndWritingBackKeepsTheDigits) {
    struct Case { std::string written, back; };
    const Case cases[] = {
        {"call me at 555-123-4567 please", "call me at 555-123-4567 please"},
        {"call 555-1234", "call 555-1234"},
        {"my number is +44 20 7946 0958", "my number is +44 207-946-0958"},
        {"call 1-800-555-1212 now", "call 1 800-555-1212 now"},
        {"born in 1984.", "born in 1984."},
        {"in 2021 we sold 2020 units", "in 2021 we sold 2020 units"},
        {"the year 1905", "the year 1905"},
        {"it was 2010", "it was 2010"},
        {"in 1999 and 2000", "in 1999 and 2000"},
        {"in 1700", "in 1700"},
        {"it costs $25.50", "it costs $25.50"},
        {"it costs $1,250", "it costs $1250"},
        {"we paid $99.99 for it", "we paid $99.99 for it"},
        {"it costs $12.05", "it costs $12.05"},
        {"$3 million", "$3 million"},
        {"we sold 123456 units", "we sold 123456 units"},
    };
    const auto digitsOf = [](const std::string& text) {
        std::string digits;
        for (const char c : text) {
            if (c >= '0' && c <= '9') digits += c;
        }
        return digits;
    };
    for (const auto& c : cases) {
        const auto spoken = take(nemo_tn_fst(c.written.c_str(), "en"));
        ASSERT_TRUE(spoken) << c.written;
        EXPECT_EQ(take(nemo_normalize_sentence(spoken->c_str())), c.back) << c.written << " / " << *spoken;

        const auto read = take(nemo_tn_normalize_sentence(c.written.c_str()));
        ASSERT_TRUE(read) << c.written;
        const auto again = take(nemo_normalize_sentence(read->c_str()));
        ASSERT_TRUE(again) << c.written;
        EXPECT_EQ(digitsOf(*again), digitsOf(c.written)) << c.written << " / " << *read << " / " << *again;
    }
}

// Telephone numbers with leading zeros, years and amounts with a mark right after them, read
// aloud by each engine and written again: every digit and the mark come back. The rule-based
// engine says a number's groups with commas between them, which come back as its groups.
TEST_F(NemoInterface, LeadingZerosAndMarksSurviveReadingAloudAndWritingBack) {
    struct Case { const char* written; const char* viaFst; const char* viaRules; };
    const Case cases[] = {
        {"Call 020 7946 0958.", "Call 020 7946 0958.", "Call 020 7946 0958."},
        {"My number is 0161 496 0000, thanks.", "My number is 0161 496 0000, thanks.", "My number is 0161 496 0000, thanks."},
        {"Her \"07700 900123\" line is a work-only phone.", "Her \"07700 900123\" line is a work-only phone.",
         "Her \"07700 900123\" line is a work-only phone."},
        {"Call +44 20 7946 0958; ask for the front-desk.", "Call +44 207-946-0958; ask for the front-desk.",
         "Call +44 20 7946 0958; ask for the front-desk."},
        {"Call 555-0100, please.", "Call 555-0100, please.", "Call 555-0100, please."},
        {"Call (555) 123-4567 now!", "Call (555) 123-4567 now!", "Call 555-123-4567 now!"},
        {"Dial 007 1234.", "Dial 007 1234.", "Dial 007-1234."},
        {"In 1984, he left.", "In 1984, he left.", "In 1984, he left."},
        {"I owe $25, you owe $3.", "I owe $25, you owe $3.", "I owe $25, you owe $3."},
    };
    for (const auto& c : cases) {
        const auto spokenByFst = take(nemo_tn_fst(c.written, "en"));
        ASSERT_TRUE(spokenByFst) << c.written;
        EXPECT_EQ(take(nemo_normalize_sentence(spokenByFst->c_str())), c.viaFst) << c.written << " / " << *spokenByFst;
        const auto spokenByRules = take(nemo_tn_normalize_sentence(c.written));
        ASSERT_TRUE(spokenByRules) << c.written;
        EXPECT_EQ(take(nemo_normalize_sentence(spokenByRules->c_str())), c.viaRules) << c.written << " / " << *spokenByRules;
    }
}

TEST_F(NemoInterface, WrittenToSpokenFromEightThreadsAtOnce) {
    constexpr int threadCount = 8;
    constexpr int rounds = 20;
    std::latch start(threadCount);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();  // together, so that first uses of the tables overlap
            for (int round = 0; round < rounds; ++round) {
                for (const WrittenCase& c : writtenCases) {
                    if (take(nemo_tn_normalize(c.text)) != c.asOneSpan) ++wrong;
                    if (take(nemo_tn_normalize_sentence(c.text)) != c.asSentence) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NemoInterface, ResultsAreFreshStringsAndTheVersionIsStatic) {
    char* first = nemo_normalize_sentence("twenty");
    char* second = nemo_normalize_sentence("twenty");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "20");
    nemo_free_string(first);
    nemo_free_string(second);
    nemo_free_string(nullptr);
    EXPECT_STREQ(nemo_version(), "0.3.0");
    EXPECT_EQ(nemo_version(), nemo_version());
}

// Eight threads normalize while two others replace one rule and add and remove another. Each
// span must see one whole version of the rules: the old or the new written form, or the
// rule absent, never anything else. Run under ThreadSanitizer by the "tsan" preset.
TEST_F(NemoInterface, SentencesRunWhileOtherThreadsChangeTheRules) {
    constexpr int readers = 8;
    constexpr int sentencesPerReader = 400;
    nemo_add_rule("alpha", "OLD");

    std::atomic<int> readersLeft{readers};
    std::atomic<int> wrongSpans{0};
    std::atomic<int> wrongRemovals{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int k = 0; readersLeft.load() > 0 && k < 1'000'000; ++k) nemo_add_rule("ALPHA", k % 2 == 0 ? "NEW" : "OLD");
    });
    threads.emplace_back([&] {
        for (int k = 0; readersLeft.load() > 0 && k < 1'000'000; ++k) {
            nemo_add_rule("beta", "BETA");
            if (!nemo_remove_rule("Beta")) ++wrongRemovals;
        }
    });
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            for (int s = 0; s < sentencesPerReader; ++s) {
                const auto written = take(nemo_normalize_sentence("x alpha y beta z alpha"));
                bool valid = false;
                for (const char* first : {"OLD", "NEW"}) {
                    for (const char* middle : {"beta", "BETA"}) {
                        for (const char* last : {"OLD", "NEW"}) {
                            valid = valid || written == "x " + std::string(first) + " y " + middle + " z " + last;
                        }
                    }
                }
                if (!valid) ++wrongSpans;
            }
            --readersLeft;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrongSpans.load(), 0);
    EXPECT_EQ(wrongRemovals.load(), 0);
    EXPECT_EQ(nemo_rule_count(), 1U);
}
