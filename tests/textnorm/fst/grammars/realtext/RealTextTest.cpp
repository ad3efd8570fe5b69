// Real sentences with numbers, written by people in each of the seven languages, read through
// nemo_tn_fst: every reading keeps what any right reading keeps (RealTextChecks.hpp).
//
// The sentences come from Debian packages of prose that scripts/test installs (scripts/setup-deps
// --tests); they are extracted when the test runs, never kept in the tree. A sentence whose
// reading is known to fail a check is listed, by its key, in known-<language>.tsv beside this
// file; a failure that is not listed fails the test, a listed sentence that reads well again is
// reported and does not. To write the lists anew from what the grammars read now:
//
//     TEXTNORM_REAL_TEXT_UPDATE=1 build/default/tests/textnorm/textnorm_real_text_tests
//
// and review the difference before committing it. TEXTNORM_REAL_TEXT_DUMP=<folder> writes every
// sentence read, its reading and what it fails into <folder>/<language>.txt, for reading by hand.
//
// Beside the checks, reviewed-<language>.tsv holds readings judged right by hand, each a part of
// the reading of one sentence (by key) that shows a class the grammars read: a version, a year,
// a minus sign, a count's agreement. A reviewed sentence must still be read so; one no longer
// among the sentences read is only reported.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/textnorm/fst/grammars/realtext/RealTextChecks.hpp"
#include "tests/textnorm/fst/grammars/realtext/RealTextSources.hpp"
#include "textnorm/nemo.h"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

namespace {

using realtext::Script;

// Enough sentences to meet every class the language's prose uses often, few enough to read in
// a few seconds.
constexpr std::size_t sentencesPerLanguage = 2000;

std::string spokenForm(const std::string& written, const std::string& language) {
    char* result = nemo_tn_fst(written.c_str(), language.c_str());
    if (result == nullptr) return "<NULL>";
    std::string text(result);
    nemo_free_string(result);
    return text;
}

std::string knownListPath(const std::string& language) { return std::string(REAL_TEXT_KNOWN_DIR) + "/known-" + language + ".tsv"; }

// key -> (class, a part of the reading judged right by hand)
std::map<std::string, std::pair<std::string, std::string>> readReviewedRows(const std::string& language) {
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::ifstream file(std::string(REAL_TEXT_KNOWN_DIR) + "/reviewed-" + language + ".tsv");
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        rows.emplace(line.substr(0, first), std::pair{line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return rows;
}

// key -> the line as listed
std::map<std::string, std::string> readKnownList(const std::string& language) {
    std::map<std::string, std::string> known;
    std::ifstream file(knownListPath(language));
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        known.emplace(line.substr(0, line.find('\t')), line);
    }
    return known;
}

void writeKnownList(const std::string& language, const std::map<std::string, std::string>& lines) {
    std::ofstream file(knownListPath(language), std::ios::trunc);
    file << "# Sentences of the " << language << " real-text check whose reading is known to fail a check, by key\n"
         << "# (see RealTextTest.cpp): key, check, what the reading shows. Rewritten with\n"
         << "# TEXTNORM_REAL_TEXT_UPDATE=1; review the difference before committing it.\n";
    for (const auto& [key, line] : lines) file << line << '\n';
}

bool updating() {
    const char* value = std::getenv("TEXTNORM_REAL_TEXT_UPDATE");
    return value != nullptr && std::string(value) == "1";
}

std::string installCommand(const std::vector<std::string>& packages) {
    std::string command = "apt-get install --no-install-recommends";
    for (const std::string& package : packages) command += " " + package;
    return command;
}

class RealText : public testing::TestWithParam<realtext::Corpus> {};

TEST_P(RealText, ReadingsKeepWhatEveryRightReadingKeeps) {
    const realtext::Corpus& corpus = GetParam();
    const realtext::Selection selection = realtext::selectSentences(corpus, sentencesPerLanguage);
    ASSERT_TRUE(selection.missingPackages.empty())
        << "the " << corpus.language << " real-text check reads Debian packages that are not installed: "
        << installCommand(selection.missingPackages) << " (scripts/setup-deps --tests installs every package the tests read)";
    // What the packages hold today; far fewer means the reader of their files broke.
    const std::size_t least = corpus.script == Script::devanagari ? 200 : 1000;
    ASSERT_GE(selection.sentences.size(), least)
        << "too few sentences with digits in the " << corpus.language << " packages (are their files left out by a dpkg "
        << "path-exclude setting in /etc/dpkg/dpkg.cfg.d?)";

    const std::map<std::string, std::string> known = readKnownList(corpus.language);
    const auto reviewed = readReviewedRows(corpus.language);
    std::size_t reviewedRead = 0;
    std::map<std::string, std::string> failing;
    std::ostringstream unlisted;
    int unlistedCount = 0;
    std::ofstream dump;
    if (const char* folder = std::getenv("TEXTNORM_REAL_TEXT_DUMP")) dump.open(std::string(folder) + "/" + corpus.language + ".txt");
    for (const std::string& sentence : selection.sentences) {
        const std::string spoken = spokenForm(sentence, corpus.language);
        const std::vector<realtext::Finding> findings = realtext::checkReading(sentence, spoken, corpus.script, corpus.language);
        if (dump.is_open()) {
            dump << realtext::sentenceKey(sentence) << "\t" << sentence << "\n\t" << spoken << "\n";
            for (const auto& finding : findings) dump << "\t! " << finding.check << " " << finding.detail << "\n";
        }
        const std::string key = realtext::sentenceKey(sentence);
        if (const auto row = reviewed.find(key); row != reviewed.end()) {
            ++reviewedRead;
            EXPECT_NE(spoken.find(row->second.second), std::string::npos)
                << "the reading of a reviewed sentence (" << row->second.first << ", " << key << ") changed:\n    «" << sentence
                << "»\n    «" << spoken << "»\n    should hold «" << row->second.second << "»";
        }
        if (findings.empty()) continue;
        failing.emplace(key, key + "\t" + findings.front().check + "\t" + findings.front().detail);
        if (known.count(key) > 0) continue;
        if (++unlistedCount <= 40) {
            unlisted << "\n  " << key << " " << findings.front().check << " " << findings.front().detail << "\n    «" << sentence
                     << "»\n    «" << spoken << "»";
        }
    }
    std::vector<std::string> mended;
    for (const auto& [key, line] : known) {
        if (failing.count(key) == 0) mended.push_back(key);
    }
    std::cout << corpus.language << ": " << selection.sentences.size() << " of " << selection.candidates
              << " sentences with digits read, " << failing.size() << " fail a check (" << unlistedCount << " not listed)\n";
    if (reviewedRead < reviewed.size()) {
        std::cout << "  " << reviewed.size() - reviewedRead << " of the " << reviewed.size() << " reviewed sentences were not read\n";
    }
    if (!mended.empty()) {
        std::cout << "  listed in known-" << corpus.language << ".tsv but reading well now (" << mended.size() << "):";
        for (const std::string& key : mended) std::cout << " " << key;
        std::cout << "\n";
    }
    if (updating()) {
        writeKnownList(corpus.language, failing);
        return;
    }
    EXPECT_EQ(unlistedCount, 0) << "readings that fail a check and are not in known-" << corpus.language
                                << ".tsv (the first 40):" << unlisted.str();
}

std::string corpusName(const testing::TestParamInfo<realtext::Corpus>& info) { return info.param.language; }

INSTANTIATE_TEST_SUITE_P(SevenLanguages, RealText, testing::ValuesIn(realtext::corpora()), corpusName);

// The checks themselves: each catches the wrong readings it is for and lets right ones pass.
TEST(RealTextChecks, CatchWrongReadingsAndPassRightOnes) {
    const struct {
        const char* written;
        const char* spoken;
        Script script;
        const char* check;  // nullptr: no finding
        const char* language = "";
    } cases[] = {
        {"Es war -12. Morgen", "Es war zwölfte Morgen", Script::spaced, "sign lost", "de"},
        {"Es war -12. Morgen", "Es war minus zwölf. Morgen", Script::spaced, nullptr, "de"},
        {"Vale 6.5E-5.", "Vale seis punto cinco E cinco.", Script::spaced, "sign lost", "es"},
        {"COVID-19 et -5 €.", "COVID-dix-neuf et moins cinq euros.", Script::spaced, nullptr, "fr"},
        {"Er ist 40. Seine Frau ist 38.", "Er ist vierzig. Seine Frau ist achtunddreißig.", Script::spaced, nullptr},
        {"Seine Frau ist 38.", "Seine Frau ist achtunddreißigste", Script::spaced, "sentence end lost"},
        {"We met at 10 a.m.", "We met at ten a m", Script::spaced, "sentence end lost"},
        {"We met at 10 a.m.", "We met at ten a m.", Script::spaced, nullptr},
        {"Rated 4.5/5 stars.", "Rated four.five fifths stars.", Script::spaced, "mark glued"},
        {"Call 555-1234 now.", "Call five five five 1234 now.", Script::spaced, "digit left"},
        {"A 4-3-3 formation.", "A four - three to three formation.", Script::spaced, "bare sign"},
        {"Das «5» ist gut.", "Das « fünf» ist gut.", Script::spaced, "mark spacing"},
        {"Retrait : 20 mm.", "Retrait:vingt millimètres.", Script::spaced, "mark spacing"},
        {"-- Name (1942-2018).", "- - Name (nineteen forty two to twenty eighteen).", Script::spaced, "mark spacing"},
        {"the 3rd of May", "the the third of May", Script::spaced, "word doubled"},
        {"Es kostet 5 Euro pro Stück.", "Es kostet fünf Euro Stück.", Script::spaced, "word lost"},
        {"Es wiegt 5 kg, nicht 6 kg.", "Es wiegt fünf Kilogramm, nicht sechs Kilogramm.", Script::spaced, nullptr},
        {"See e.g. 5 items, etc.", "See for example five items, et cetera.", Script::spaced, nullptr},
        {"1つの例です。", "ひとつの例です。", Script::unspaced, nullptr},
        {"3つの例です。", "みっつつの例です。", Script::unspaced, "word doubled"},
        {"第 3.1.2 节。", "第 三.一点二 节。", Script::unspaced, "mark glued"},
        {"增长 +100%。", "增长 +百分之一百。", Script::unspaced, "bare sign"},
        {"“यह 5 है।”", "“यह पाँच है। ”", Script::devanagari, "mark spacing"},
    };
    for (const auto& c : cases) {
        const auto findings = realtext::checkReading(c.written, c.spoken, c.script, c.language);
        if (c.check == nullptr) {
            EXPECT_TRUE(findings.empty()) << "«" << c.written << "» «" << c.spoken << "»: " << findings.front().check << " "
                                          << findings.front().detail;
        } else {
            std::set<std::string> checks;
            for (const auto& finding : findings) checks.insert(finding.check);
            EXPECT_EQ(checks.count(c.check), 1U) << "«" << c.written << "» «" << c.spoken << "» should fail " << c.check;
        }
    }
}

// Sentences of the packages whose readings a reader reviewed, one or more per class that was
// read wrong before: a version after a slash, a range with the dash apart or two dots, a year in
// brackets, a constant's suffix, a counter's sound change, a word that begins with a counter, a
// series of versions. They need no package, so they hold wherever the tests run.
TEST(RealText, ReviewedSentencesReadAsReviewed) {
    const struct {
        const char* language;
        const char* written;
        const char* spoken;
    } rows[] = {
        {"hi", "सिर्फ Microsoft ऑफिस 97/2000 सुसंगत कूटशब्द गोपन समर्थित है.",
         "सिर्फ Microsoft ऑफिस सत्तानबे स्लैश दो हज़ार सुसंगत कूटशब्द गोपन समर्थित है."},
        {"hi", "परिवर्तन के लिए बेस संख्या जरूर 2 - 36 के दायरा का होना चाहिए.",
         "परिवर्तन के लिए बेस संख्या जरूर दो से छत्तीस के दायरा का होना चाहिए."},
        {"hi", "(1..30) तक के सूची मान को चुना जाएगा.", "(एक से तीस) तक के सूची मान को चुना जाएगा."},
        {"en", "Earlier major BSD releases included 3BSD (1980), 4BSD (1980), and 4.1BSD (1981).",
         "Earlier major BSD releases included three BSD (nineteen eighty), four BSD (nineteen eighty), and four point one BSD "
         "(nineteen eighty one)."},
        {"en", "This option implies that the following options are all defined to 200112L:",
         "This option implies that the following options are all defined to two hundred thousand one hundred twelve L:"},
        {"ja", "(リンクレベルヘッダを除く)すべてのパケットを 16 進で表示する。", "(リンクレベルヘッダを除く)すべてのパケットを じゅうろくしんで表示する。"},
        {"ja", "ISO 8859-1 文字集合は Unicode の最初の 256 文字でもある。",
         "ISO はっせんはっぴゃくごじゅうきゅう-いち 文字集合は Unicode の最初の にひゃくごじゅうろくもじでもある。"},
        {"ja", "ISO 8859 は 15 組の一連の 8 ビット文字集合である。", "ISO はっせんはっぴゃくごじゅうきゅう は じゅうごくみの一連の はち ビット文字集合である。"},
        {"zh", "在有NYS 支持的Linux libc5以及GNU C Library 2.x (libc.so.6)里, 依靠一个更清晰完整的方案来解决该问题.",
         "在有NYS 支持的Linux libc五以及GNU C Library 二点x (libc.so.六)里, 依靠一个更清晰完整的方案来解决该问题."},
    };
    for (const auto& row : rows) EXPECT_EQ(spokenForm(row.written, row.language), row.spoken) << row.language << " «" << row.written << "»";
}

// The readers of the packages' files: running text out of troff, HTML and catalogues.
TEST(RealTextSources, ReadProseOutOfManualPagesHelpPagesAndCatalogues) {
    const std::string troff =
        ".TH LS 1 \"2022\"\n.SH NAME\nls \\- list\n.PP\nThe \\fB\\-l\\fP option shows\n.B 5\nfields, "
        "\\(lqsee\\(rq below.\n.TP\n\\fB\\-a\\fP\nShows all 3 kinds.\n.nf\ncode 42\n.fi\n.\\\" a comment\nLast \\*(xx line.\n";
    EXPECT_EQ(realtext::manPageParagraphs(troff),
              (std::vector<std::string>{"ls - list", "The -l option shows 5 fields, “see” below.", "Shows all 3 kinds."}));
    EXPECT_EQ(realtext::htmlParagraphs("<p>Set <span>5 &amp; 6</span>&nbsp;cm.</p><script>x=1</script><li>Two</li>"),
              (std::vector<std::string>{"Set 5 & 6\u00A0cm.", "Two"}));
    EXPECT_EQ(realtext::sentencesOf("It is 5. Then 6 more. e.g. no cut. Done!", Script::spaced),
              (std::vector<std::string>{"It is 5.", "Then 6 more. e.g. no cut.", "Done!"}));
    EXPECT_EQ(realtext::sentencesOf("三つある。次は4つ！", Script::unspaced), (std::vector<std::string>{"三つある。", "次は4つ！"}));
    EXPECT_TRUE(realtext::isProseWithDigits("The file holds 42 lines of text.", Script::spaced));
    EXPECT_FALSE(realtext::isProseWithDigits("Use printf(\"%d\", x) with 42 here.", Script::spaced));
    EXPECT_FALSE(realtext::isProseWithDigits("The file holds lines of text.", Script::spaced));
    EXPECT_FALSE(realtext::isProseWithDigits("htop(1), top(1), ntop(1)", Script::spaced));
    EXPECT_TRUE(realtext::isProseWithDigits("Die Datei hat 42 Zeilen.", Script::spaced, "de"));
    EXPECT_FALSE(realtext::isProseWithDigits("This is fixed in glibc 2.30 and later.", Script::spaced, "es"));
    EXPECT_EQ(realtext::sentenceKey("a"), "af63dc4c8601ec8c");
}

}  // namespace

#endif
