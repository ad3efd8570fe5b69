// Ordinals: «3.» before a word, or after an article or a preposition that sets its ending
// («am 3.» → «am dritten», «die 2. Auflage» → «die zweite Auflage»); a list number before an
// article or a pronoun («3. die Zeit» → «drittens die Zeit»). Before a word that begins a
// sentence the full stop ends one: «Er ist 40. Seine Frau …» is the number forty.

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

namespace {

constexpr std::array<const char*, 20> stems = {"",          "erst",       "zweit",      "dritt",      "viert",
                                               "fünft",     "sechst",     "siebt",      "acht",       "neunt",
                                               "zehnt",     "elft",       "zwölft",     "dreizehnt",  "vierzehnt",
                                               "fünfzehnt", "sechzehnt",  "siebzehnt",  "achtzehnt",  "neunzehnt"};

std::string stemBelowThousand(int n) {
    const int rest = n % 100;
    const std::string hundreds = n >= 100 ? belowThousand(n - rest, "") : "";
    if (rest == 0) return hundreds + "st";
    if (rest < 20) return hundreds + stems[static_cast<std::size_t>(rest)];
    return hundreds + belowThousand(rest, "eins") + "st";
}

std::string stemGroupWords(const numbers::Group& group) {
    if (group.value == 0) return "";
    const bool last = !group.lowerNonZero;
    if (group.magnitude == 0) return stemBelowThousand(group.value);
    return belowThousand(group.value, "ein") + (last ? "tausendst" : "tausend");
}

// An ordinal's number as written, from 1 to 999999.
Fst writtenOrdinal() {
    static const Fst written =
        kit::optimize(kit::compose(writtenInteger(), kit::difference(numbers::integerDigits(6), kit::accep("0"))));
    return written;
}

// Words that an ordinal never stands before, so a number and a full stop before them count a
// list: articles and pronouns.
Fst listedWords() {
    std::vector<Fst> words;
    for (const char* word : {"der",  "die",  "das",   "den",   "dem",   "des",   "ein",   "eine",  "einen", "einem",
                             "einer", "eines", "ich",  "du",    "er",    "sie",   "es",    "wir",   "ihr",   "man",
                             "mein", "meine", "dein", "deine", "sein",  "seine", "ihre",  "unser", "unsere", "kein",
                             "keine", "dies", "diese", "dieser", "dieses", "jede", "jeder", "jedes", "alle"}) {
        words.push_back(kit::accep(word));
    }
    return kit::optimize(kit::unionOf(words));
}

Fst ordinalToken(const Fst& ending) {
    return tags::token(classes::numberField(writtenOrdinal()) + kit::remove(".") + tags::group("ordinal", tags::field("ending", ending)));
}

}  // namespace

Fst ordinalStem() {
    static const Fst stem = numbers::spelledGroups(2, stemGroupWords);
    return stem;
}

const std::vector<ArticleEnding>& articleEndings() {
    static const std::vector<ArticleEnding> endings = [] {
        std::vector<ArticleEnding> out;
        const auto add = [&](std::initializer_list<const char*> words, const char* ending) {
            std::vector<Fst> alternatives;
            for (const char* word : words) {
                std::string capital(word);
                capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
                alternatives.push_back(kit::accep(word) | kit::accep(capital));
            }
            out.push_back({kit::optimize(tags::nameToken(kit::unionOf(alternatives))), ending});
        };
        add({"am", "vom", "zum", "im", "beim", "dem", "den", "des"}, "en");
        add({"der", "die", "das"}, "e");
        return out;
    }();
    return endings;
}

Fst openingWords(const GeneratorContext& context) {
    std::vector<Fst> words;
    for (const auto& entry : context.entries("sentence_openings.tsv")) words.push_back(kit::accep(entry.in));
    return kit::optimize(kit::unionOf(words));
}

std::vector<Fst> sentenceOpenings(const GeneratorContext& context) { return {tags::nameToken(openingWords(context))}; }

ClassGrammar ordinal(const GeneratorContext& context) {
    std::vector<Fst> pieces;
    std::vector<Fst> stops;
    for (const ArticleEnding& article : articleEndings()) {
        const Fst piece = article.article + chars::dropSpaces() + ordinalToken(kit::insert(article.ending));
        pieces.push_back(piece);
        stops.push_back(classes::endingSentence(piece));
    }
    // Without an article, before a word: the ending that fits most nouns without one; not
    // before a word that begins a sentence, or an article or a pronoun, which follow a list
    // number. (A lower-case word after a full stop is no new sentence: «1. und 2. Liga».)
    const Fst notBefore = kit::unionOf({openingWords(context), listedWords()});
    const Fst word = tags::nameToken(kit::optimize(kit::difference(kit::plus(chars::letter()), notBefore)));
    pieces.push_back({kit::weighted(ordinalToken(kit::insert("e")) + chars::dropSpaces() + word, 0.1F)});
    pieces.push_back({kit::weighted(ordinalToken(kit::insert("ens")) + chars::dropSpaces() + tags::nameToken(listedWords()), 0.1F)});

    return {pieces,
            Fst(),
            stops,
            {{"ordinal", tags::readGroup("ordinal", tags::readField("ending", kit::plus(chars::asciiLower())))}}};
}

}  // namespace textnorm::grammars::de
