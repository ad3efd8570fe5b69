// Ordinals: «3.» before a word, or after an article or a preposition that sets its ending
// («am 3.» → «am dritten», «die 2. Auflage» → «die zweite Auflage»).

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

// An ordinal's number as written, below a million.
Fst writtenOrdinal() {
    static const Fst written = kit::optimize(kit::compose(writtenInteger(), numbers::integerDigits(6)));
    return written;
}

Fst ordinalToken(const Fst& ending) {
    return tags::token(tags::group("ordinal", tags::field("integer", writtenOrdinal() + kit::remove(".")) +
                                                  tags::field("ending", ending)));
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

ClassGrammar ordinal(const GeneratorContext&) {
    std::vector<Fst> pieces;
    for (const ArticleEnding& article : articleEndings()) {
        pieces.push_back({article.article + chars::dropSpaces() + ordinalToken(kit::insert(article.ending))});
    }
    // Without an article, before a word: the ending that fits most nouns without one.
    const Fst word = tags::nameToken(kit::plus(chars::letter()));
    pieces.push_back({kit::weighted(ordinalToken(kit::insert("e")) + chars::dropSpaces() + word, 0.1F)});

    const Fst verbalize = tags::readGroup(
        "ordinal", tags::readField("integer", ordinalStem()) + tags::readField("ending", kit::plus(chars::asciiLower())));
    return {pieces, verbalize};
}

}  // namespace textnorm::grammars::de
