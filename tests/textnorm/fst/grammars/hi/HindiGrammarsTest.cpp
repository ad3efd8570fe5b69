// The Hindi grammars as a whole: the cardinals against ICU, and every token classify writes read
// by verbalize.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TinyGrammars.hpp"
#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

// Read as cardinal tokens (a ten-digit number in a text may be a telephone number). ICU writes
// पन्द्रह with a half letter where the standard orthography has the anusvara, पंद्रह.
TEST(HindiGrammars, CardinalsAgreeWithIcuSpellOut) {
    // The verbalize grammar is tested directly here, so classify takes no part. The lambda
    // respells ICU's text, or fifteen and each larger number that contains it would differ by
    // spelling alone.
    grammartest::expectCardinalsAgreeWithIcu(*textnorm::fst::hi::VERBALIZE.get(), "hi", 15, [](std::string text) {
        const std::string from = "पन्द्रह";
        const std::string to = "पंद्रह";
        // One numeral can hold fifteen more than once, as in 15,15,015 with its lakh, thousand and
        // unit groups, so the search goes on after the first hit. It resumes behind the inserted
        // word; positions and sizes are bytes, and the new spelling is shorter than the old, which
        // is why the step uses the size of the replacement.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        return text;
    });
}

// Each sentence strings six random parts together, so classes meet neighbours that no handwritten
// row gives them. No reading is compared here, only whether verbalize accepts what classify
// produced.
TEST(HindiGrammars, VerbalizeReadsEveryTokenClassifyWrites) {
    const auto classify = textnorm::fst::hi::CLASSIFY.get();
    const auto verbalize = textnorm::fst::hi::VERBALIZE.get();
    // One generator serves all the sentences, so a case added, removed or given another number of
    // draws also changes the sentences after it.
    grammartest::CorpusRandom random(7);
    for (int sentence = 0; sentence < 300; ++sentence) {
        // Starting at 10 keeps this at two digits without padding. It is drawn once per sentence,
        // so with 47 the date cases write years 1947 and 2047 and the clock case takes its 4.
        const std::string two = std::to_string(10 + random.below(90));
        std::string text;
        for (int part = 0; part < 6; ++part) {
            // The bound must grow with the cases: 0 to 12 have labels and 13 falls to the default,
            // which adds words and marks.
            switch (random.below(14)) {
            case 0: text += random.number(16); break;
            case 1: text += random.pick({"₹", "Rs. ", "$", "€", "£"}) + random.number(7) + random.pick({"", ".50", ".5", ".05", " लाख", "/-"}); break;
            case 2: text += random.number(3) + random.pick({" kg", "%", "°C", " km", "ml"}); break;
            // Days stop at 28, so the day exists in whichever month is drawn. The second separator
            // is fixed as a slash, which also gives mixed writings such as 5-8/1947.
            case 3: text += std::to_string(1 + random.below(28)) + random.pick({"/", "-", "."}) + std::to_string(1 + random.below(12)) + "/19" + two; break;
            case 4: text += std::to_string(1 + random.below(28)) + random.pick({" अगस्त ", " मार्च "}) + "20" + two; break;
            // The tens digit of the minutes runs from 1 to 9, so 10:73 turns up as well as 10:30,
            // and tokens for writings that are no clock time are tried too.
            case 5: text += std::to_string(random.below(24)) + ":" + two.substr(0, 1) + random.digits(1) + random.pick({"", " बजे", " pm"}); break;
            case 6: text += random.number(3) + random.pick({"ला", "रा", "वीं", "वें", "वाँ"}); break;
            case 7: text += random.pick({"-", "", "+"}) + random.number(4) + "." + random.number(3) + random.pick({"", ".1", ".2.3"}); break;
            case 8: text += random.pick({"", "3 "}) + random.number(1) + "/" + random.number(2); break;
            case 9: text += random.pick({"+91 9", "9", "011-"}) + random.digits(4) + random.pick({" ", "-", ""}) + random.digits(5); break;
            case 10: text += random.number(3) + "-" + random.number(3) + (random.below(2) == 0 ? "" : "-" + random.number(4)); break;
            case 11: text += random.pick({"COVID-", "A", "1.5e-", "ऑफिस 97/", "00-"}) + random.number(4); break;
            case 12: text += random.pick({"सन् ", ""}) + "19" + two + random.pick({" में", ""}); break;
            default: text += random.pick({"और", "(", ")", "।", ",", "है", "किताब"}); break;
            }
            // The plain space fills two of the four places, and the bracket is opened without a
            // matching close, so unbalanced marks are part of the test.
            text += random.pick({" ", " ", ", ", " ("});
        }
        // The sentence is printed with a failure because the leftover tokens alone do not show
        // which neighbours led to them.
        EXPECT_EQ(testsupport::tokensNotVerbalized(*classify, *verbalize, text), std::vector<std::string>{}) << text;
    }
}

// Every class with a word, a space, a mark, a quotation mark, a bracket or a hyphenated word
// around it: nothing is lost, split or spaced apart.
TEST(HindiGrammars, EveryClassKeepsTheTextAroundIt) {
    // Every row is tried in every pair of surroundings below, so 23 between brackets must give
    // (तेईस). A text whose reading depends on the next word, as 1999 does before में, has no place
    // in this list.
    grammartest::expectReadingsInContexts(textnorm::fst::hi::normalize,
        {
            {"23", "तेईस"},
            {"-5", "माइनस पाँच"},
            {"1,00,000", "एक लाख"},
            {"007", "शून्य शून्य सात"},
            {"3.14", "तीन दशमलव एक चार"},
            {"1/2", "आधा"},
            {"x 1/12345678901234567", "x एक बटा एक दो तीन चार पाँच छह सात आठ नौ शून्य एक दो तीन चार पाँच छह सात"},
            {"₹5", "पाँच रुपये"},
            {"5 kg", "पाँच किलोग्राम"},
            {"15/08/1947", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
            {"10:30 बजे", "साढ़े दस बजे"},
            {"12.24.2001", "चौबीस दिसंबर दो हज़ार एक"},
            {"+5", "प्लस पाँच"},
            {"+100%", "प्लस एक सौ प्रतिशत"},
            {"2.4.1", "दो दशमलव चार दशमलव एक"},
            {"24:00", "चौबीस बजे"},
            {"400-800-1234", "चार शून्य शून्य आठ शून्य शून्य एक दो तीन चार"},
            {"-12345678901234567", "माइनस एक दो तीन चार पाँच छह सात आठ नौ शून्य एक दो तीन चार पाँच छह सात"},
            {"2 - 36", "दो से छत्तीस"},
            {"1..30", "एक से तीस"},
            {"विन95", "विन पंचानबे"},
            {"3डी", "तीन डी"},
            {"97/2000", "सत्तानबे स्लैश दो हज़ार"},
            {"1.25×", "एक दशमलव दो पाँच गुना"},
            {"00-000000", "शून्य शून्य शून्य शून्य शून्य शून्य शून्य शून्य"},
            {"6.5E-5", "छह दशमलव पाँच गुणा दस की घात माइनस पाँच"},
            {"-0001-12-31", "इकतीस दिसंबर माइनस एक"},
        },
        {{"", " घर"}, {"", " "}, {"", "."}, {"", ","}, {"", "。"}, {"“", "”"}, {"(", ")"}, {"नमस्ते-दुनिया ", " घर"}});
}

// Sentences as people write them, each holding a class that was read wrong before: dates with
// the month first, codes in hyphenated groups, and marks written together that stay together.
TEST(HindiGrammars, EverydaySentencesKeepTheirMarksAndReadTheirNumbersWhole) {
    // Some rows turn on small differences: x between spaced numbers stays x, but 4x is चार गुना.
    // In 12.24.2001 the 24 can be no month, so the month comes first, and 1931-2015 gives two
    // years joined by से.
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"“यह ठीक है।”", "“यह ठीक है।”"},
        {"फ़ोन 9876543210। फिर", "फ़ोन नौ आठ सात छह पाँच चार तीन दो एक शून्य। फिर"},
        {"ऐरे 1 x 2 या 2 x 1 है, 4x ज़ूम।", "ऐरे एक x दो या दो x एक है, चार गुना ज़ूम।"},
        {"उसने कहा, “मैं 5 बजे आऊँगा।” फिर चला गया।", "उसने कहा, “मैं पाँच बजे आऊँगा।” फिर चला गया।"},
        {"(“ठीक है।”)", "(“ठीक है।”)"},
        {"क्या यह सच है?”", "क्या यह सच है?”"},
        {"अनुबंध 12.24.2001 को समाप्त हुआ।", "अनुबंध चौबीस दिसंबर दो हज़ार एक को समाप्त हुआ।"},
        {"हेल्पलाइन 400-800-1234 पर कॉल करें।", "हेल्पलाइन चार शून्य शून्य आठ शून्य शून्य एक दो तीन चार पर कॉल करें।"},
        {"पृष्ठ 10-20 पढ़ें।", "पृष्ठ दस से बीस पढ़ें।"},
        {"संस्करण 2.4.1 जारी हुआ।", "संस्करण दो दशमलव चार दशमलव एक जारी हुआ।"},
        {"बिक्री में +100% की बढ़त, लागत में -5% की कमी।", "बिक्री में प्लस एक सौ प्रतिशत की बढ़त, लागत में माइनस पाँच प्रतिशत की कमी।"},
        {"दुकान 24:00 बजे तक खुली है।", "दुकान चौबीस बजे तक खुली है।"},
        {"“सपने देखो।” -- कलाम (1931-2015).", "“सपने देखो।” -- कलाम (उन्नीस सौ इकतीस से दो हज़ार पंद्रह)."},
    });
}

#endif
