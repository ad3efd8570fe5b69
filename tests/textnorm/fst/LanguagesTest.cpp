/*
 * Follows requests through the C interface down to the grammars behind it: which language codes
 * are refused, which grammars a first call builds and in what order, and what text comes back.
 * Built grammars stay for the life of the process, so the tests that watch building run in child
 * processes, where a log records the builds and can supply toy or damaged members in place of the
 * embedded ones. The last test checks the table of embedded members directly.
 */
#include "textnorm/fst/Languages.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TinyGrammars.hpp"
#include "textnorm/fst/GrammarSlots.hpp"
#include "textnorm/nemo.h"

namespace kit = textnorm::grammarkit;

namespace {

std::optional<std::string> fstNormalize(const char* input, const char* language) {
    // The result is a C string the caller must release, so it is copied before nemo_free_string; a
    // null result becomes an empty optional.
    char* result = nemo_tn_fst(input, language);
    if (result == nullptr) return std::nullopt;
    std::string text(result);
    nemo_free_string(result);
    return text;
}

// Mismatches found in a child process, reported through its exit status and standard error.
class ChildChecks {
public:
    template <typename A, typename B>
    void equal(const A& actual, const B& expected, const std::string& what) {
        // A gtest failure recorded in the child would not reach the parent, so mismatches are
        // gathered as text. A mismatch does not end the body, and later checks still run.
        if (actual == expected) return;
        std::ostringstream line;
        line << what << ": got " << ::testing::PrintToString(actual) << ", expected "
             << ::testing::PrintToString(expected) << "\n";
        failures_ += line.str();
    }
    [[noreturn]] void finish() const {
        // Standard error is unbuffered, so the text is out before _Exit, which skips static
        // destructors and exit handlers.
        std::fputs(failures_.c_str(), stderr);
        std::_Exit(failures_.empty() ? 0 : 1);
    }

private:
    std::string failures_;
};

// The store builds each grammar once per process, so what a first call builds is seen in a
// process of its own.
template <typename Body>
void inFreshProcess(Body body) {
    // The threadsafe style starts the test binary anew for the child instead of only forking, so
    // grammars built by earlier tests in this process are not inherited. The empty pattern accepts
    // whatever the child prints; the exit code decides.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ChildChecks checks;
            body(checks);
            checks.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

using Names = std::vector<std::string>;

}  // namespace

TEST(FiniteStateLanguages, RejectedRequestsBuildNothingAndALanguageBuildsItsGrammarsInOrder) {
    inFreshProcess([](ChildChecks& check) {
        const testsupport::GrammarBuildLog log;
        for (const char* code : {"EN", "en-US", "eng", "e", "", "sv"}) {
            check.equal(fstNormalize("5", code), std::nullopt, std::string("code ") + code);
        }
        check.equal(fstNormalize("a\x80", "en"), std::nullopt, "invalid UTF-8 input");
        check.equal(fstNormalize("5", "e\xFF"), std::nullopt, "invalid UTF-8 code");
        check.equal(log.built(), Names{}, "builds after rejected requests");

        // Empty input is a valid request and loads the language like other text, here all three
        // English grammars.
        check.equal(fstNormalize("", "en").has_value(), true, "empty input");
        check.equal(log.built(), Names{"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst"}, "first en");
        // German adds two grammars, with no post-processing one, and the second English call adds
        // none.
        fstNormalize("7", "de");
        fstNormalize("8", "en");
        check.equal(log.built(),
                    Names{"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst", "de_classify.fst", "de_verbalize.fst"},
                    "then de");
    });
}

TEST(FiniteStateLanguages, EightThreadsMakingTheirFirstCallTogetherBuildEachGrammarOnce) {
    inFreshProcess([](ChildChecks& check) {
        const testsupport::GrammarBuildLog log;
        std::vector<std::optional<std::string>> results(8);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 8; ++t) {
            // t is copied into each thread because the loop goes on changing it, while results is
            // shared, with one element per thread.
            threads.emplace_back([&results, t] { results[t] = fstNormalize("casa 12", "es"); });
        }
        for (auto& thread : threads) thread.join();
        // Eight racing callers must leave two entries in the log, not sixteen.
        check.equal(log.built(), Names{"es_classify.fst", "es_verbalize.fst"}, "builds");
        for (const auto& result : results) check.equal(result, results[0], "same answer on every thread");
        check.equal(results[0].has_value(), true, "an answer");
    });
}

TEST(FiniteStateLanguages, EmptyInputGivesAnEmptyStringInEveryLanguage) {
    for (const char* code : {"en", "zh", "ja", "fr", "es", "de", "hi"}) {
        EXPECT_EQ(fstNormalize("", code), "") << code;
    }
}

TEST(FiniteStateLanguages, ToyEnglishGrammarsRunTheWholeRoadThroughTheCInterface) {
    inFreshProcess([](ChildChecks& check) {
        const auto nameToken = [](const std::string& name) { return "tokens { name: \"" + name + "\" } "; };
        // The word 123 carries its fields as sign, integer, style, and the verbalizer below reads
        // integer, sign, style, so the orders 0 1 2 and 0 2 1 fail before 1 0 2 is read.
        const kit::Fst classify = testsupport::wordClassifier({
            {"I", nameToken("I")},
            {"have", nameToken("have")},
            {"123", R"(tokens { cardinal { sign: "+" integer: "123" style: "long" } } )"},
            {"(", nameToken("(")},
            {")", nameToken(")")},
            {"kg", R"(tokens { measure { units: "kilograms" preserve_order: true } } )"},
        });
        // The cardinal is read only in the third order of its fields.
        const kit::Fst verbalize = testsupport::echoVerbalizer({
            {R"( tokens {  cardinal { integer: "123" sign: "+" style: "long"  }  } )", "one hundred twenty three"},
            {R"( tokens {  measure { units: "kilograms" preserve_order: true  }  } )", "kilograms"},
        });
        // Copies the sentence byte by byte or, at a weight of -1, rewrites kilograms as a whole;
        // the negative weight makes the rewrite win over copying the same nine letters.
        const kit::Fst post =
            kit::closure(kit::copyByte([](unsigned char) { return true; }) | kit::cross("kilograms", "kilos", -1.0F));
        const testsupport::GrammarBuildLog log({
            {"en_classify.fst", kit::member(classify, "en_classify.fst")},
            {"en_verbalize.fst", kit::member(verbalize, "en_verbalize.fst")},
            {"en_postprocess.fst", kit::member(post, "en_postprocess.fst")},
        });
        check.equal(fstNormalize("I have 123 (kg)", "en"), "I have one hundred twenty three (kilos)", "spoken");
        check.equal(fstNormalize("  I have 12 (kg)\t", "en"), "  I have 12 (kg)\t", "not read: byte for byte");
        check.equal(fstNormalize("have I", "en"), "have I", "read word by word");
    });
}

TEST(FiniteStateLanguagesDeathTest, ADamagedEmbeddedGrammarStopsTheFirstCallInItsLanguage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The damaged bytes are supplied under the name de_classify.fst, so the English call runs
    // through and the German one meets the fault.
    EXPECT_DEATH(
        {
            std::string damaged(textnorm::fst::embeddedMembers()[0].bytes);
            damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
            const testsupport::GrammarBuildLog log({{"de_classify.fst", damaged}});
            fstNormalize("x", "en");
            fstNormalize("x", "de");
        },
        "bundled grammar is valid gzip: ");
}

TEST(EmbeddedGrammars, TheManifestDescribesSixteenNamedMembersInOrder) {
    const auto members = textnorm::fst::embeddedMembers();
    ASSERT_EQ(members.size(), 16U);
    // Running sum of the lengths: members must lie end to end, so the offset of each equals the
    // total length of those before it.
    std::size_t offset = 0;
    for (std::size_t slot = 0; slot < members.size(); ++slot) {
        const auto& member = members[slot];
        EXPECT_EQ(member.fileName, textnorm::fst::grammarFileNames[slot]);
        EXPECT_EQ(member.offset, offset);
        EXPECT_EQ(member.bytes.size(), member.length);
        EXPECT_EQ(member.sha256.size(), 64U);
        offset += member.length;
        // A gzip header with the file name field: magic, deflate, FNAME flag.
        ASSERT_GT(member.bytes.size(), 10 + member.fileName.size());
        EXPECT_EQ(member.bytes.substr(0, 3), std::string_view("\x1f\x8b\x08", 3));
        ASSERT_NE(static_cast<unsigned char>(member.bytes[3]) & 0x08U, 0U);
        // The name follows the fixed 10-byte header and ends with a zero byte, hence the + 1; the
        // size check above keeps substr in range.
        EXPECT_EQ(member.bytes.substr(10, member.fileName.size() + 1), std::string(member.fileName) + '\0');
    }
}
