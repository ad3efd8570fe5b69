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

namespace {

// The words of `list`, and each with a capital first letter.
Fst wordsAndCapitals(std::initializer_list<const char*> list) {
    std::vector<Fst> alternatives;
    for (const char* word : list) {
        std::string capital(word);
        if (capital.compare(0, 2, "ü") == 0) {
            capital.replace(0, 2, "Ü");
        } else {
            capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        }
        alternatives.push_back(kit::accep(word) | kit::accep(capital));
    }
    return kit::optimize(kit::unionOf(alternatives));
}

// Prepositions after which «der», «dieser», «jeder» are dative or genitive.
Fst prepositions() {
    return wordsAndCapitals({"in", "an", "auf", "aus", "bei", "mit", "nach", "seit", "von", "zu", "vor", "hinter", "neben",
                             "über", "unter", "zwischen", "während", "wegen", "trotz", "gemäß", "laut", "ab", "innerhalb",
                             "außerhalb", "statt", "anstatt", "infolge", "aufgrund", "bezüglich", "entsprechend"});
}

}  // namespace

const std::vector<ArticleEnding>& articleEndings() {
    static const std::vector<ArticleEnding> endings = [] {
        // The weak ending follows a definite article, «dieser», «jeder», «welcher» and the forms of
        // «ein», «mein», «kein» that show their case: «en» in the dative and genitive and the
        // masculine accusative, «e» in the nominative and the feminine and neuter accusative.
        const Fst en = wordsAndCapitals({"am", "vom", "zum", "zur", "im", "beim", "dem", "den", "des", "einem", "einen", "eines",
                                         "einer", "meinem", "meinen", "meines", "meiner", "deinem", "deinen", "deines", "deiner",
                                         "seinem", "seinen", "seines", "seiner", "ihrem", "ihren", "ihres", "ihrer", "unserem",
                                         "unseren", "unseres", "unserer", "eurem", "euren", "eures", "eurer", "keinem", "keinen",
                                         "keines", "keiner", "diesem", "diesen", "jedem", "jeden", "jenem", "jenen", "welchem",
                                         "welchen", "allen", "aller"});
        const Fst e = wordsAndCapitals({"die", "das", "eine", "meine", "deine", "seine", "ihre", "unsere", "eure", "keine", "diese",
                                        "dieses", "jene", "jenes", "jede", "jedes", "welche", "welches", "ins", "ans", "aufs",
                                        "fürs", "übers", "ums", "durchs", "vors"});
        // «der 2. Versuch», but «in der 2. Auflage».
        const Fst der = wordsAndCapitals({"der", "dieser", "jeder", "jener", "welcher"});
        const Fst derAfterPreposition = kit::accep("der") | kit::accep("dieser") | kit::accep("jeder") | kit::accep("jener") |
                                        kit::accep("welcher");
        return std::vector<ArticleEnding>{
            {tags::nameToken(en), "en"},
            {tags::nameToken(e | der), "e"},
            {kit::optimize(tags::nameToken(prepositions()) + chars::dropSpaces() + tags::nameToken(derAfterPreposition)), "en"}};
    }();
    return endings;
}

Fst nounWord() {
    static const Fst noun = kit::optimize((chars::asciiUpper() | kit::charsOf("ÄÖÜ")) + (chars::asciiLower() | kit::charsOf("äöüß")) +
                                          kit::closure(chars::letter()));
    return noun;
}

Fst openingWords(const GeneratorContext& context) {
    std::vector<Fst> words;
    for (const auto& entry : context.entries("sentence_openings.tsv")) words.push_back(kit::accep(entry.in));
    return kit::optimize(kit::unionOf(words));
}

std::vector<Fst> sentenceOpenings(const GeneratorContext& context) { return {tags::nameToken(openingWords(context))}; }

ClassGrammar ordinal(const GeneratorContext& context) {
    const Fst space = chars::dropSpaces();
    // Ordinals joined by «und», «oder», «bis» or a comma share their ending: «die 2. und 3. Auflage».
    const Fst conjunction = (space + tags::nameToken(wordsAndCapitals({"und", "oder", "bis", "sowie"})) + space) |
                            (tags::nameToken(kit::accep(",")) + space);
    const auto ordinals = [&](const char* ending) {
        const Fst one = ordinalToken(kit::insert(ending));
        return one + kit::closure(conjunction + one);
    };
    const Fst capitalized = (chars::asciiUpper() | kit::charsOf("ÄÖÜ")) + kit::closure(chars::letter());
    const classes::NounsByGender nouns = classes::nounsByCost(context, nounWord());

    std::vector<Fst> pieces;
    std::vector<Fst> stops;
    // An ordinal's full stop is followed by white space or ends the text or a clause («am
    // 3.)»); a digit right after it makes a decimal or a version («einen 2.4-Kernel»).
    for (const ArticleEnding& article : articleEndings()) {
        const Fst piece = article.article + space + ordinals(article.ending.c_str());
        pieces.push_back(piece + space);
        pieces.push_back(kit::weighted(piece, 0.6F));
        stops.push_back(classes::endingSentence(piece));
    }
    // After «ein», «mein», «kein»… and «als» the strong ending tells the noun's gender: «ein
    // zweites Mal», «sein vierzigster Geburtstag», «als erste Person».
    const Fst einWords = tags::nameToken(wordsAndCapitals({"ein", "mein", "dein", "sein", "ihr", "unser", "euer", "kein"}));
    const Fst als = tags::nameToken(wordsAndCapitals({"als"}));
    const auto strong = [&](const Fst& before, const char* ending, const Fst& noun) {
        return before + space + ordinals(ending) + space + tags::nameToken(noun);
    };
    pieces.insert(pieces.end(), {strong(einWords, "es", nouns.neuter), strong(einWords, "er", nouns.masculine),
                                 strong(als, "es", nouns.neuter), strong(als, "er", nouns.masculine),
                                 strong(als, "e", nouns.feminine)});

    // Without an article, before a lower-case word: the ending that fits most nouns without
    // one (a lower-case word after a full stop is no new sentence: «1. und 2. Liga»); before a
    // capitalized word only in a row of ordinals («Es gibt 1. und 2. Klasse»). Before an
    // article or a pronoun a list number is an adverb: «3. die Zeit» drittens die Zeit.
    const Fst lowerCase = kit::optimize(kit::difference(chars::asciiLower() + kit::closure(chars::letter()), listedWords()));
    pieces.push_back(kit::weighted(ordinals("e") + space + tags::nameToken(lowerCase), 0.1F));
    pieces.push_back(kit::weighted(ordinalToken(kit::insert("e")) + conjunction + ordinals("e") + space + tags::nameToken(capitalized), 0.1F));
    pieces.push_back(kit::weighted(ordinalToken(kit::insert("ens")) + space + tags::nameToken(listedWords()), 0.1F));

    // Otherwise a number and a full stop before a capitalized word end a sentence: «Er wird
    // morgen 40. Morgen feiern wir.», «Es war -12. Dann», «Es waren 12. Zwei davon blieben.»
    // (a month after it makes a date, which costs less).
    const Fst number = tags::token(classes::cardinalFields()) | kit::weighted(tags::token(yearFields()), -0.05F);
    const Fst sentenceEnd = number + kit::remove(".") + tags::nameToken(kit::insert(".")) + space + tags::nameToken(capitalized);
    pieces.push_back(kit::weighted(sentenceEnd, 0.3F));
    // … but at the start of the text, before white space, it numbers a list: «1. Viren sind …»
    // erstens Viren sind. Costing little, it wins over the number that ends a sentence with the
    // word after it, but not over a date or a row of ordinals that begins there.
    const Fst listNumber = kit::weighted(ordinalToken(kit::insert("ens")) + space, -0.8F);
    // «ad 1.» (concerning point one) reads the number.
    const Fst ad = tags::nameToken(wordsAndCapitals({"ad"})) + space +
                   tags::token(classes::numberField(numbers::integerDigits(3))) + kit::remove(".");

    pieces.push_back(ad);
    return {pieces,
            Fst(),
            stops,
            {{"ordinal", tags::readGroup("ordinal", tags::readField("ending", kit::plus(chars::asciiLower())))}},
            {listNumber}};
}

}  // namespace textnorm::grammars::de
