/*
 * Checks the user's word list, from rule text to corrected dictation. applyRules works on strings
 * alone, apply reads the rules from a file first, and ensureFile puts the default list in place
 * when there is none. Bad lines, files or text leave the dictation as it was.
 */
#include "tamberlo/core/Vocabulary.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

using tamberlo::Vocabulary;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

namespace {

struct Case {
    const char* rules;
    const char* text;
    const char* expected;
};

void expectCases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        // The text goes first here although the rows list the rules first. Rows have no names, so
        // a failure prints both.
        EXPECT_EQ(Vocabulary::applyRules(c.text, c.rules), c.expected) << "rules: " << c.rules << "\ntext: " << c.text;
    }
}

}  // namespace

TEST(Vocabulary, DefaultRulesReplaceWholeWordsWithoutRegardToCase) {
    const std::string rules = Vocabulary::defaultContent();
    // Letters and digits beside a match block it, å, ä and ö included, while hyphen, underscore
    // and full stop do not. The space inside a rule must match exactly, so two spaces in "chat
    // gpt" are no match.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"klod är här", "Claude är här"},
             {"KLOD", "Claude"},
             {"Klod", "Claude"},
             {"klodig", "klodig"},
             {"klod2", "klod2"},
             {"klod.", "Claude."},
             {"x-klod", "x-Claude"},
             {"_klod_", "_Claude_"},
             {"chat gpt", "ChatGPT"},
             {"chatgpt", "chatgpt"},
             {"chat  gpt", "chat  gpt"},
             {"linked in", "LinkedIn"},
             {"fråga claud och klod", "fråga Claude och Claude"},
             {"äklod klodö", "äklod klodö"},
         }) {
        EXPECT_EQ(Vocabulary::applyRules(text, rules), expected) << text;
    }
}

TEST(Vocabulary, ReadsOnlyWellFormedRuleLines) {
    // A rule needs exactly one arrow and a left side; an empty right side deletes the word but
    // keeps the spaces around it. Rules run from top to bottom on the result so far: a => b, then
    // b => c turns "a" into "c", while the reverse order stops at "b".
    expectCases({
        {"  # a => b", "a", "a"},
        {"a => b => c", "a", "a"},
        {"x=>y", "x", "y"},
        {"hej =>", "sa hej da", "sa  da"},
        {" => hej", "hej", "hej"},
        {"a => b\nb => c", "a", "c"},
        {"b => c\na => b", "a", "b"},
        {"\t a \t=>\t b \t", "a", "b"},
        {"a => b\r\n", "a", "b"},
        {"ingen pil", "ingen pil", "ingen pil"},
    });
}

TEST(Vocabulary, TakesBothSidesLiterally) {
    // Neither side is a pattern. "c++" also shows that the word edge cannot be a plain regex \b,
    // which finds no edge between "+" and a space.
    expectCases({
        {"pris => $1", "pris", "$1"},
        {"snett => a\\b", "snett", "a\\b"},
        {"a.b => x", "a.b", "x"},
        {"a.b => x", "acb", "acb"},
        {". => punkt", "slut .", "slut punkt"},
        {"(a|b) => x", "a b (a|b)", "a b x"},
        {"c++ => C++", "jag skriver c++ kod", "jag skriver C++ kod"},
        {"\\d => siffra", "1 \\d", "1 siffra"},
        {"ö => Ö", "Ö ö", "Ö Ö"},
    });
}

TEST(Vocabulary, LeavesTextAloneWithoutAUsableFile) {
    TemporaryDirectory folder;
    EXPECT_EQ(Vocabulary::apply("klod", folder / "ordlista.txt"), "klod");
    // Reading must not create the file; that is left to ensureFile.
    EXPECT_FALSE(std::filesystem::exists(folder / "ordlista.txt"));
    // The bytes ff and fe are not valid UTF-8, so the whole file is ignored. Dictation with such a
    // byte comes back unchanged even though "klod" has a rule.
    folder.writeFile("bad.txt", std::string("klod => \xff\xfe"));
    EXPECT_EQ(Vocabulary::apply("klod", folder / "bad.txt"), "klod");
    EXPECT_EQ(Vocabulary::applyRules("\xff klod", "klod => Claude"), "\xff klod");
}

TEST(Vocabulary, EnsureFileWritesTheDefaultOnceAndNeverOverwrites) {
    TemporaryDirectory data;
    ScopedEnvironment scoped({{"XDG_DATA_HOME", data.path().string()}});
    const auto file = data / "Tamberlo" / "ordlista.txt";
    EXPECT_EQ(Vocabulary::file(), file);
    Vocabulary::ensureFile();
    EXPECT_EQ(testsupport::readFile(file), Vocabulary::defaultContent());
    EXPECT_EQ(Vocabulary::apply("klod och linked in"), "Claude och LinkedIn");

    // An emptied file still counts as present, so the user's choice to have no rules survives the
    // next ensureFile.
    data.writeFile("Tamberlo/ordlista.txt", "");
    Vocabulary::ensureFile();
    EXPECT_EQ(testsupport::readFile(file), "");
}

TEST(Vocabulary, DefaultContentIsTheEightDocumentedLines) {
    const std::string& content = Vocabulary::defaultContent();
    EXPECT_EQ(content.substr(0, 24), "# Tamberlo \xe2\x80\x93 ordlista\n");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 7);
    EXPECT_NE(content.back(), '\n');
    EXPECT_NE(content.find("\n\nclaud => Claude\n"), std::string::npos);
}
