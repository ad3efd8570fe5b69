#include "textnorm/WrittenToSpoken.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using textnorm::tn_normalize;
using textnorm::tn_normalize_sentence_with_max_span;
using textnorm::tn_parse_span;

}  // namespace

// The first row that answers claims the span and its priority travels with the result; where
// two parsers could read a span, the earlier row wins.
TEST(WrittenToSpoken, TheSpanChainAnswersWithTheRowOfTheFirstParserThatReads) {
    struct Case { std::string span; std::string spoken; std::uint8_t priority; };
    const Case cases[] = {
        {"Dr.", "doctor", 100},
        {"U.S.A.", "USA", 100},
        {"$5", "five dollars", 95},
        {" $5 ", "five dollars", 95},                  // offered untrimmed, each parser trims
        {"$15/hr", "fifteen dollars per hour", 95},    // money before the measure's per-unit reading
        {"5 km", "five kilometers", 90},
        {"100%", "one hundred percent", 90},           // measure before the word parser's digits
        {"3/4", "three quarters", 81},
        {"1/4th", "one quarter", 81},                  // fraction before ordinal
        {"21st", "twenty first", 75},
        {"1.5", "one point five", 73},
        {"1.5 K", "one point five K", 73},
        {"42", "forty two", 70},
        {"mp3", "mp three", 65},                       // serial before word
        {"$-5", "dollar-five", 65},
        {"1990s", "nineteen nineties", 88},
        {"3:30", "three thirty", 85},
        {"Henry VIII", "Henry eighth", 94},
        {"2+2=4", "two plus two equals four", 96},
        {"$5-$10", "five dollars to ten dollars", 79},
        {"123 Main St", "one twenty three Main Street", 89},
        {"example.com", "example dot com", 82},
        {"(555) 123-4567", "five five five, one two three, four five six seven", 78},
        {"Q&A", "Q and A", 60},
    };
    for (const auto& c : cases) {
        const auto result = tn_parse_span(c.span);
        ASSERT_TRUE(result.has_value()) << c.span;
        EXPECT_EQ(result->text, c.spoken) << c.span;
        EXPECT_EQ(result->priority, c.priority) << c.span;
    }
    for (const std::string span : {"", " ", "hello", "TV", "5 - km", "2.5K", "Henry V", "F1"}) {
        EXPECT_FALSE(tn_parse_span(span).has_value()) << span;
    }
}

TEST(WrittenToSpoken, AWholeTextIsReadAsOneSpanWithoutTheSentenceOnlyRows) {
    const std::pair<std::string, std::string> cases[] = {
        {"  $5  ", "five dollars"},
        {"1 1/2", "one and a half"},
        {"11st", "eleven st"},
        {"tv", "TV"},
        {"10,000", "ten thousand"},
        {"10000", "one zero zero zero zero"},
        {"mp3", "mp3"},                          // the word parser is asked in sentences only
        {"Q&A", "Q&A"},
        {"  Dr. Smith\tpaid ", "Dr. Smith\tpaid"},  // nothing reads it: trimmed, inner spacing kept
        {"``$5``", "``$5``"},                    // no quote rule for a single span
        {"   ", ""},
    };
    for (const auto& [text, spoken] : cases) EXPECT_EQ(tn_normalize(text), spoken) << text;
}

TEST(WrittenToSpoken, SentencesTakeTheLongestSpanThatSomeParserReads) {
    struct Case { std::string text; std::size_t window; std::string spoken; };
    const Case cases[] = {
        {"Dr. Smith paid $1,000,005 for 3/4 of 5 sq m on the 21st, i.e. mp3s.", 16,
         "doctor Smith paid one million and five dollars for three quarters of five square meters on the twenty "
         "first, that is mp three s."},
        {"It costs $2.5B (approx. 3 lbs) at 30\u00B0C.", 16,
         "It costs two point five billion dollars (approximately three pounds) at thirty degrees Celsius."},
        {"Q&A and R&D, e.g. U.S.A.", 16, "Q and A and R and D, for example USA"},
        {"tv or TV", 16, "TV or TV"},
        // The window bounds the spans: «5 sq m» is three tokens.
        {"5 sq m", 3, "five square meters"},
        {"5 sq m", 2, "five sq m"},  // «5 sq» names no street
        {"$5 for 5 km", 1, "five dollars for five km"},  // «$5» is one token
        {"$5 for 5 km", 0, "five dollars for five km"},  // a window of 0 is taken as 1
        // "``" is a double quote before the tokenizer sees it, left to right without overlap.
        {"``Hi`` there", 16, "\"Hi\" there"},
        {"```", 16, "\"`"},
        {"said ``$5", 16, "said \"five dollars"},
        // The longest span wins across classes: the address reads "St" as "Street" where the
        // whitelist alone reads "saint", and a final "." is left to the shorter span.
        {"Meet me at 123 Main St. at 3pm", 16, "Meet me at one twenty three Main Street. at three PM"},
        {"St Louis", 16, "saint Louis"},
        {"Between 5-10 km or 1990-95.", 16, "Between five to ten kilometers or nineteen ninety to ninety five."},
        {"Call 555-1234 now.", 16, "Call five five five, one two three four now."},
        {"Call (555) 123-4567 on Jan 5, 2024.", 16,
         "Call five five five, one two three, four five six seven on january fifth, twenty twenty four."},
        {"Henry VIII wrote to john.smith@example.com", 16,
         "Henry eighth wrote to john dot smith at example dot com"},
        // Tokens no parser reads come back re-joined.
        {"  a  b\tc ", 16, "a b c"},
        {"(a)b", 16, "(a) b"},
        {" \t ", 16, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tn_normalize_sentence_with_max_span(c.text, c.window), c.spoken) << c.text << " / " << c.window;
    }
}

TEST(WrittenToSpoken, SentencesCountTheParsersTheyAsk) {
    // All seventeen rows are asked about a span none of them reads; the chain stops at the
    // first answer, and each longer span at a position is asked before the shorter ones.
    std::size_t calls = 0;
    tn_normalize_sentence_with_max_span("hello", 16, &calls);
    EXPECT_EQ(calls, 17U);
    tn_normalize_sentence_with_max_span("hello there", 16, &calls);
    EXPECT_EQ(calls, 17U + 51U);
    calls = 0;
    tn_normalize_sentence_with_max_span("$5", 16, &calls);
    EXPECT_EQ(calls, 4U);  // whitelist, math, roman numerals, money
}
