// Properties every language's embedded grammars keep: the verbalize grammar reads every token
// the classify grammar writes, numbers read as ICU's spellout rules read them, and random
// sentences lose no word or number, split no word and leave no digit.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Driver.hpp"
#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/GrammarLayout.hpp"
#include "textnorm/fst/Languages.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

namespace {

namespace fst = textnorm::fst;

struct LanguageGrammars {
    const char* code;
    const fst::LazyGrammar& classify;
    const fst::LazyGrammar& verbalize;
};

const LanguageGrammars ownLanguages[] = {
    {"de", fst::de::CLASSIFY, fst::de::VERBALIZE},
    {"es", fst::es::CLASSIFY, fst::es::VERBALIZE},
    {"fr", fst::fr::CLASSIFY, fst::fr::VERBALIZE},
};

// Written forms with numbers in them, filled with random values: each "#" becomes a digit,
// "%" a digit from 1 to 9.
const std::vector<std::string>& numberTemplates(const std::string& code) {
    static const std::vector<std::string> german = {
        "Ich habe #", "%## Leute", "%.### Euro", "-%#,## kg", "%,# km", "#,## €", "€ %#,##", "CHF %#.##", "%# $",
        "% h", "%# %", "-% °C", "%#/% Liter", "% %/%", "am %. Mai", "der %#. Tag", "%.%.20##", "0%.0%.19##",
        "20##-0%-1%", "Mai 19##", "seit 1%##", "im Jahr 1%##", "vor 1%## Jahren", "1%:#% Uhr", "%.#% Uhr", "0%:#%",
        "030 %######", "+49 %# %#####", "%,# Mio. Menschen", "1 Frau", "Nr. %#", "S. %#", "%## m²", "%# kWh",
        "Version %.%", "COVID-%#", "%##########", "0###", "%-%# kg", "1%-2% Uhr", "%#:00–%#:30",
        "%-%-%", "%##-%-%#-%#####-%", "-%################", "-%.%#", "%0er", "19%0er-Jahre", "0%-%# Uhr",
        "%.% bis %.%.", "es sind %#. Dann", "%. die", "am %. Dann", "usw. Dann", "(»%«)",
    };
    static const std::vector<std::string> spanish = {
        "Tengo #", "%## personas", "%.### euros", "-%#,## kg", "%,# km", "#,## €", "€ %#,##", "CHF %#.##", "$%#",
        "% h", "%# %", "-% °C", "%#/% litros", "% %/%", "el %.º lugar", "la %#.ª vez", "el 3.er piso", "%# de mayo",
        "%/%/20##", "0%/0%/19##", "20##-0%-1%", "1% de marzo de 19##", "en 1%##", "%1 años", "%01 casas",
        "1%:#% h", "%.#% h", "0%:#%", "6%# ### ###", "+34 9%# ## ## ##", "%,# millones", "1 casa", "pág. %#",
        "nº %#", "%## m²", "%# kWh", "versión %.%", "COVID-%#", "%##########", "0###", "%-%# kg", "1%-2% h",
        "%#:00–%#:30", "%-%-%", "-% ### ### ### ### ###", "-%##.%#", "etc. Luego", "(«%»)", "«¿%?»", "-- Ana (1%##-1%##).",
    };
    static const std::vector<std::string> french = {
        "J'ai #", "%## personnes", "%### %##", "-%#,## kg", "%,# km", "#,## €", "€ %#,##", "CHF %#.##", "%# $",
        "%# £", "% h", "%# %", "-% °C", "%#/% litre", "% %/%", "le %er", "la %re", "le %#e jour", "les %es",
        "% mai 20##", "le 1er janvier", "%/%/20##", "0%/0%/19##", "0%.0%.19##", "20##-0%-1%", "1%h%#", "1% h 0%",
        "%#:%#", "0% %# %# %# %#", "0%########", "+33 % %# %# %# %#", "%,# million", "1 fois", "%1 personnes",
        "p. %#", "n° %#", "%## m²", "%# kWh", "version %.%", "COVID-%#", "%##########", "0###", "%-%# kg",
        "1%h-1%h", "%## %## %## €", "%000000 €", "le %## %##e", "%#/%##", "0%-%#", "%-%-%", "-%################",
        "etc. Puis", "%1 pièces", "Retrait\u00A0: %# mm", "L'erreur #\u00A0%#", "(«%»)",
    };
    static const std::vector<std::string> none;
    return code == "de" ? german : code == "es" ? spanish : code == "fr" ? french : none;
}

// Sentences without random parts.
const std::vector<std::string>& fixedSentences(const std::string& code) {
    static const std::vector<std::string> german = {
        "Am 3. Mai 2024 um 14:30 Uhr kostete es 12,50 € und wog 2,5 kg; ruf 030 1234567 an, z. B. morgen.",
        "Dr. Müller schreibt an info@beispiel.de und liest https://www.beispiel.de/seite?id=3 usw.",
        "„Ja“, sagte er (ca. 5 km weiter) & lachte… Tom's Haus, l'eau, x-y, ½ Stunde, 3¼ Tassen!",
        "Die 2. Auflage vom 24.12. kostete 1.234.567,89 € bzw. 12,- € — 50 % weniger.",
    };
    static const std::vector<std::string> spanish = {
        "El 3 de mayo de 2024 a las 14:30 h costó 12,50 € y pesó 2,5 kg; llama al 612 345 678, p. ej. mañana.",
        "El Sr. García escribe a info@ejemplo.es y lee https://www.ejemplo.es/pagina?id=3 etc.",
        "«Sí», dijo (aprox. 5 km más lejos) & rió… ¿Tienes 21 años? ¡Son 200 personas! ½ hora, 3¼ tazas.",
        "La 2.ª edición del 24/12/2023 costó 1.234.567,89 € y el 1.er premio 21 £ — un 50 % menos.",
    };
    static const std::vector<std::string> french = {
        "Le 3 mai 2024 à 14h30, ça coûtait 12,50 € et pesait 2,5 kg ; appelez le 01 23 45 67 89, p. ex. demain.",
        "M. Dupont écrit à info@exemple.fr et lit https://www.exemple.fr/page?id=3 etc.",
        "« Oui », dit-il (env. 5 km plus loin) & rit… l'eau, aujourd'hui, x-y, ½ heure, 3¼ tasses !",
        "La 2e édition du 14/07/1789 coûtait 1 234 567,89 € soit 21 % de moins ; 1re fois, 21 personnes.",
    };
    static const std::vector<std::string> none;
    return code == "de" ? german : code == "es" ? spanish : code == "fr" ? french : none;
}

std::vector<std::string> corpus(const std::string& code, std::size_t randomTexts) {
    std::vector<std::string> texts = fixedSentences(code);
    std::mt19937 random(85);
    const auto& templates = numberTemplates(code);
    for (std::size_t i = 0; i < randomTexts && !templates.empty(); ++i) {
        std::string text = templates[i % templates.size()];
        for (char& c : text) {
            if (c == '#') c = static_cast<char>('0' + random() % 10);
            if (c == '%') c = static_cast<char>('1' + random() % 9);
        }
        texts.push_back(text);
    }
    return texts;
}

TEST(EmbeddedLanguageGrammars, VerbalizeReadsEveryTokenClassifyWrites) {
    for (const LanguageGrammars& language : ownLanguages) {
        SCOPED_TRACE(language.code);
        const fst::GrammarRef classify = language.classify.get();
        const fst::GrammarRef verbalize = language.verbalize.get();
        std::size_t tokens = 0;
        for (const std::string& text : corpus(language.code, 2000)) {
            const auto classified = fst::engine::apply(*classify, text);
            ASSERT_TRUE(classified.has_value()) << "«" << text << "» is not read";
            const fst::driver::FieldForest forest = fst::driver::TagParser(*classified).fields();
            for (const fst::driver::Field& token : forest.groups[0]) {
                ++tokens;
                fst::driver::Renderings renderings(forest, token);
                bool accepted = false;
                while (const auto rendering = renderings.next()) {
                    if (fst::engine::apply(*verbalize, *rendering)) {
                        accepted = true;
                        break;
                    }
                }
                EXPECT_TRUE(accepted) << "in «" << text << "» the token " << *classified;
            }
        }
        EXPECT_GT(tokens, 2000U);
    }
}

// Plain words must stay cheap: a reader that writes before it knows its next byte fits
// (the opening of a number chain after a letter, the space before an address's «?») opens a
// way at every letter that dies at the next one. The engine then walks the writing for
// nothing at every byte, a cost the composed states only partly show.
TEST(EmbeddedLanguageGrammars, PlainWordsKeepFewWaysAlive) {
    const std::map<std::string, std::string> plainSentences = {
        {"de", "Das alte Haus am Fluss war am Abend still, und die Kinder schliefen, während der Regen fiel."},
        {"es", "La vieja casa junto al río estaba tranquila por la tarde, y los niños dormían mientras llovía."},
        {"fr", "La vieille maison près de la rivière était calme le soir, et les enfants dormaient sous la pluie."},
    };
    for (const LanguageGrammars& language : ownLanguages) {
        SCOPED_TRACE(language.code);
        const std::string& sentence = plainSentences.at(language.code);
        fst::engine::ApplyStats classifyStats;
        const auto classified = fst::engine::apply(*language.classify.get(), sentence, &classifyStats);
        ASSERT_TRUE(classified.has_value());
        // About 3.5 to 4.7 per byte; 4.3 to 5.5 while the chain's opening was written at every letter.
        EXPECT_LT(classifyStats.composedStates, 5 * sentence.size());

        const fst::driver::FieldForest forest = fst::driver::TagParser(*classified).fields();
        std::size_t words = 0;
        for (const fst::driver::Field& token : forest.groups[0]) {
            const std::string rendering = *fst::driver::Renderings(forest, token).next();
            if (rendering.find_first_of(".,") != std::string::npos) continue;
            ++words;
            fst::engine::ApplyStats stats;
            EXPECT_TRUE(fst::engine::apply(*language.verbalize.get(), rendering, &stats).has_value()) << rendering;
            // One way along the rendering, and the start.
            EXPECT_LE(stats.composedStates, rendering.size() + 2) << rendering;
        }
        EXPECT_GE(words, 15U);
    }
}

// The engine walks a chain of writing states link by link, each link a dependent load; with the
// links scattered over the grammar every one costs a cache miss, a cost in wall time that the
// composed states and the instructions hardly show (the English bench sentence took 1.1× the
// time of a grammar with as many links). Stored in depth-first order, most links lie next to the
// one they continue from; the others join a chain numbered before.
TEST(EmbeddedLanguageGrammars, ChainLinksLieNextToTheirSuccessor) {
    const std::pair<const char*, const fst::LazyGrammar*> grammars[] = {
        {"de classify", &fst::de::CLASSIFY}, {"de verbalize", &fst::de::VERBALIZE},
        {"en classify", &fst::en::CLASSIFY}, {"en verbalize", &fst::en::VERBALIZE},
        {"es classify", &fst::es::CLASSIFY}, {"es verbalize", &fst::es::VERBALIZE},
        {"fr classify", &fst::fr::CLASSIFY}, {"fr verbalize", &fst::fr::VERBALIZE},
        {"hi classify", &fst::hi::CLASSIFY}, {"hi verbalize", &fst::hi::VERBALIZE},
        {"ja classify", &fst::ja::CLASSIFY}, {"ja verbalize", &fst::ja::VERBALIZE},
        {"zh classify", &fst::zh::CLASSIFY}, {"zh verbalize", &fst::zh::VERBALIZE},
    };
    for (const auto& [name, lazy] : grammars) {
        const fst::Grammar& grammar = *lazy->get();
        std::size_t links = 0;
        std::size_t adjacent = 0;
        for (std::int32_t state = 0; state < grammar.stateCount(); ++state) {
            if (!grammar.isChainLink(state)) continue;
            ++links;
            if (grammar.arcsBegin(state)->target == state + 1) ++adjacent;
        }
        // 62 to 97 % of the links; at most 10 % in the order the optimizer leaves.
        EXPECT_GT(adjacent * 2, links) << name << ": " << adjacent << " of " << links << " links";
    }
}

// ---- Numbers against ICU ----

// ICU's spellout of `value` with the rule set `ruleSet`, with its soft hyphens taken out.
std::string icuSpellout(const char* locale, const char* ruleSet, std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    static std::map<std::string, std::unique_ptr<icu::RuleBasedNumberFormat>> formats;
    auto& format = formats[locale];
    if (!format) format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(locale), status);
    icu::UnicodeString spoken;
    icu::FieldPosition position;
    format->format(value, icu::UnicodeString(ruleSet), spoken, position, status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    spoken.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x00AD)), icu::UnicodeString());
    std::string out;
    spoken.toUTF8String(out);
    return out;
}

// Values from 0 up, as many with few digits as with many.
std::vector<std::int64_t> sampledValues(std::size_t count, int maxDigits, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < count; ++i) {
        const int digits = 1 + static_cast<int>(random() % static_cast<unsigned>(maxDigits));
        std::int64_t limit = 1;
        for (int d = 0; d < digits; ++d) limit *= 10;
        values.push_back(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(limit)));
    }
    return values;
}

// `value` written with `separator` between groups of three digits.
std::string grouped(std::int64_t value, const std::string& separator) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), separator);
    return digits;
}

TEST(EmbeddedLanguageGrammars, GermanCardinalsAndOrdinalsReadAsIcuSpellsThem) {
    for (const std::int64_t value : sampledValues(3000, 15, 1)) {
        const std::string written = value % 2 == 0 ? std::to_string(value) : grouped(value, ".");
        // Written without a group, 1100 to 1999 is read as a year.
        const bool year = value % 2 == 0 && value >= 1100 && value <= 1999;
        EXPECT_EQ(fst::de::normalize(written), icuSpellout("de", year ? "%spellout-numbering-year" : "%spellout-numbering", value))
            << written;
    }
    for (const std::int64_t value : sampledValues(2000, 6, 2)) {
        if (value == 0) continue;
        EXPECT_EQ(fst::de::normalize("der " + std::to_string(value) + ". Tag"),
                  "der " + icuSpellout("de", "%spellout-ordinal", value) + " Tag")
            << value;
    }
}

// ICU reads 800 to 899 as «octingésimo»; the usual form is «octingentésimo».
std::string usualSpanishOrdinal(std::string icu) {
    for (const std::string shortForm : {"octingésim"}) {
        for (std::size_t at = icu.find(shortForm); at != std::string::npos; at = icu.find(shortForm, at)) {
            icu.replace(at, shortForm.size(), "octingentésim");
        }
    }
    return icu;
}

TEST(EmbeddedLanguageGrammars, SpanishCardinalsAndOrdinalsReadAsIcuSpellsThem) {
    for (const std::int64_t value : sampledValues(3000, 15, 3)) {
        // Nine digits from 6 in groups of three after plain spaces are a telephone number.
        const std::string written =
            value % 3 == 0 ? std::to_string(value) : grouped(value, value % 3 == 1 ? "." : "\u202F");
        EXPECT_EQ(fst::es::normalize(written), icuSpellout("es", "%spellout-numbering", value)) << written;
    }
    // Before a masculine noun a final one is «un»; a whole number of millions takes «de». (One
    // takes the singular.)
    for (const std::int64_t value : sampledValues(1000, 12, 4)) {
        const std::string count = icuSpellout("es", "%spellout-cardinal-masculine", value);
        const bool wholeMillions = value >= 1000000 && value % 1000000 == 0;
        const std::string noun = value == 1 ? " año" : " años";
        EXPECT_EQ(fst::es::normalize(std::to_string(value) + noun), count + (wholeMillions ? " de" : "") + noun) << value;
    }
    // Before a feminine noun, below a thousand, the hundreds and a final one agree.
    for (const std::int64_t value : sampledValues(1000, 3, 5)) {
        const std::string noun = value == 1 ? " persona" : " personas";
        EXPECT_EQ(fst::es::normalize(std::to_string(value) + noun), icuSpellout("es", "%spellout-cardinal-feminine", value) + noun)
            << value;
    }
    for (const std::int64_t value : sampledValues(2000, 6, 6)) {
        if (value == 0) continue;
        EXPECT_EQ(fst::es::normalize(std::to_string(value) + ".º"),
                  usualSpanishOrdinal(icuSpellout("es", "%spellout-ordinal-masculine", value)))
            << value;
        EXPECT_EQ(fst::es::normalize(std::to_string(value) + ".ª"),
                  usualSpanishOrdinal(icuSpellout("es", "%spellout-ordinal-feminine", value)))
            << value;
    }
}

// ICU writes French numbers with the hyphens of the 1990 spelling («vingt-et-un»), an «et» in
// ordinals after «cent», «mille» and «quatre-vingt» («cent-et-unième») and no plural s before
// «millions»; the grammars read the usual forms («cent unième», «deux cents millions»).
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string traditionalFrench(std::string text) {
    for (const char* word : {"quatre-vingt", "cent", "mille"}) {
        const std::string separator = std::string(word) == "quatre-vingt" ? "-" : " ";
        replaceAll(text, std::string(word) + "-et-unième", word + separator + "unième");
        replaceAll(text, std::string(word) + "-et-onzième", word + separator + "onzième");
    }
    replaceAll(text, "-et-", " et ");
    for (const char* noun : {" millions", " milliards", " billions"}) {
        replaceAll(text, std::string("quatre-vingt") + noun, std::string("quatre-vingts") + noun);
        for (const char* times : {"deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf"}) {
            replaceAll(text, std::string(times) + " cent" + noun, std::string(times) + " cents" + noun);
        }
    }
    return text;
}

TEST(EmbeddedLanguageGrammars, FrenchCardinalsAndOrdinalsReadAsIcuSpellsThem) {
    for (const std::int64_t value : sampledValues(3000, 15, 3)) {
        const std::string written = value % 2 == 0 ? std::to_string(value) : grouped(value, "\u00A0");
        EXPECT_EQ(fst::fr::normalize(written), traditionalFrench(icuSpellout("fr", "%spellout-numbering", value)))
            << written;
    }
    for (const std::int64_t value : sampledValues(2000, 6, 4)) {
        if (value == 0) continue;
        const std::string written = std::to_string(value) + (value == 1 ? "er" : "e");
        EXPECT_EQ(fst::fr::normalize("le " + written + " jour"),
                  "le " + traditionalFrench(icuSpellout("fr", "%spellout-ordinal-masculine", value)) + " jour")
            << value;
    }
}

// ---- Generated sentences ----

// What random sentences of a language are made of: words no class reads, hyphenated words,
// numbers in the shapes the classes read («#» a digit, «%» one from 1 to 9), and marks.
struct SentenceParts {
    const char* code;
    std::string (*normalize)(std::string_view);
    std::vector<std::string> words;
    std::vector<std::string> hyphenated;
    std::vector<std::string> numbers;
    std::vector<std::pair<std::string, std::string>> around;  // quotation marks, brackets
    std::string separator;                                    // between parts
};

const std::vector<std::string> sharedNumbers = {
    "#", "%#", "%##", "%###", "%######", "0###", "%###################", "-%#", "%/%", "1/%################",
    "%.%", "%#%", "%#%-%#%", "%#-%#", "COVID-%#", "%#:%#", "00:00", "%:0%:%#",
};

std::vector<SentenceParts> sentenceParts() {
    const auto numbers = [](std::initializer_list<const char*> own) {
        std::vector<std::string> out = sharedNumbers;
        out.insert(out.end(), own.begin(), own.end());
        return out;
    };
    return {
        {"de", fst::de::normalize, {"Haus", "morgen", "schön", "Straße", "und", "gehen"},
         {"Ost-West-Achse", "Baden-Württemberg", "E-Mail"},
         numbers({"%.###.###", "%.###.###.###.###.###.###", "%##,## €", "%# kg", "%,% kg", "%.% kg", "am %. Mai",
                  "%.%.20##", "1%:%# Uhr", "030 %######", "%01 Männer", "1 Frau"}),
         {{"„", "“"}, {"»", "«"}, {"(", ")"}},
         " "},
        {"es", fst::es::normalize, {"casa", "hoy", "mañana", "bonito", "calle", "caminar"},
         {"costo-beneficio", "franco-alemán", "hispano-americano"},
         numbers({"%.###.###", "%.###.###.###.###.###.###", "%##,## €", "%# kg", "%,% kg", "%.% kg", "%1 años",
                  "%# de mayo de 20##", "1%:%# h", "6%# ### ###", "%1 personas", "D. Juan"}),
         {{"«", "»"}, {"¿", "?"}, {"(", ")"}},
         " "},
        {"fr", fst::fr::normalize, {"maison", "hier", "demain", "beau", "rue", "marcher"},
         {"peut-être", "rendez-vous", "est-ce"},
         numbers({"%## ###", "%.###.###.###.###.###.###", "%##,## €", "%# kg", "%,% kg", "%.% kg", "%1 personnes",
                  "%00 000 000 chats", "% mai 20##", "1%h%#", "0% %# %# %# %#"}),
         {{"«", "»"}, {"“", "”"}, {"(", ")"}},
         " "},
        {"en", fst::en::normalize, {"house", "tomorrow", "pretty", "street", "walk", "and"},
         {"well-known", "self-made", "rock-n-roll"},
         numbers({"%,###,###", "%,###,###,###,###,###,###,###", "%,##,###", "$%.##", "₹%,##,###", "%# kg", "+%",
                  "%st", "%nd-%rd", "the %rd of May", "March %, 20##", "%:%# a.m.", "555-%##-####"}),
         {{"“", "”"}, {"‘", "’"}, {"(", ")"}},
         " "},
        {"hi", fst::hi::normalize, {"घर", "कल", "सुंदर", "सड़क", "और", "चलना"},
         {"नमस्ते-दुनिया", "भारत-पाक", "ख़ुश-मिज़ाज"},
         numbers({"%,##,###", "₹%", "%# kg", "%/%/19##", "%:%# बजे", "9#########", "%वीं"}),
         {{"“", "”"}, {"(", ")"}},
         " "},
        {"ja", fst::ja::normalize, {"東京", "公園", "猫", "ありがとう", "大阪"},
         {"東京-大阪", "ジョン-スミス"},
         numbers({"%万", "%億%###万", "¥%万", "¥%,###", "%#:%# am", "%#:%#です。", "20##年%月%日", "%人", "%.%kg",
                  "03-####-####"}),
         {{"「", "」"}, {"（", "）"}},
         ""},
        {"zh", fst::zh::normalize, {"北京", "公园", "猫", "谢谢", "上海"},
         {"北京-上海", "约翰-史密斯"},
         numbers({"%万", "%亿", "¥%.%#", "%.%%。", "20##年%月%日", "%个", "%#:%#", "138-####-####", "第%"}),
         {{"“", "”"}, {"（", "）"}},
         ""},
    };
}

// The ASCII, Devanagari and full-width digits in `text`.
bool hasDigit(const std::string& text) {
    for (const char c : text) {
        if (c >= '0' && c <= '9') return true;
    }
    for (const char* digit : {"०", "१", "२", "३", "४", "५", "६", "७", "८", "९", "０", "１", "２", "３", "４", "５", "６", "７", "８", "９"}) {
        if (text.find(digit) != std::string::npos) return true;
    }
    return false;
}

TEST(EmbeddedLanguageGrammars, GeneratedSentencesLoseNoWordSplitNoneAndLeaveNoDigit) {
    for (const SentenceParts& parts : sentenceParts()) {
        SCOPED_TRACE(parts.code);
        grammartest::CorpusRandom random(97);
        const auto pick = [&random](const std::vector<std::string>& options) { return options[random.below(static_cast<unsigned>(options.size()))]; };
        for (int sentence = 0; sentence < 300; ++sentence) {
            std::string text;
            // The words in order, each with whether numbers stand before it (after the word
            // before); the last, empty, stands for the end of the text.
            std::vector<std::pair<std::string, bool>> words;
            bool numbersBefore = false;
            const unsigned length = 3 + random.below(6);
            for (unsigned part = 0; part < length; ++part) {
                std::string piece;
                switch (random.below(3)) {
                case 0: piece = pick(parts.words); words.emplace_back(piece, std::exchange(numbersBefore, false)); break;
                case 1: piece = pick(parts.hyphenated); words.emplace_back(piece, std::exchange(numbersBefore, false)); break;
                default:
                    numbersBefore = true;
                    for (const char c : pick(parts.numbers)) {
                        piece += c == '#' ? static_cast<char>('0' + random.below(10)) : c == '%' ? static_cast<char>('1' + random.below(9)) : c;
                    }
                }
                if (random.below(4) == 0) {
                    const auto& [open, close] = parts.around[random.below(static_cast<unsigned>(parts.around.size()))];
                    piece = open + piece + close;
                }
                if (random.below(4) == 0) piece += std::string(1, ".,;:!?"[random.below(6)]);
                text += (text.empty() ? "" : parts.separator) + piece;
            }
            words.emplace_back("", numbersBefore);
            const std::string spoken = parts.normalize(text);
            EXPECT_FALSE(hasDigit(spoken)) << "«" << text << "» → «" << spoken << "»";
            // Every word is there, whole, and numbers between two words left words between them.
            std::size_t at = 0;
            for (const auto& [word, afterNumbers] : words) {
                const std::size_t found = word.empty() ? spoken.size() : spoken.find(word, at);
                ASSERT_NE(found, std::string::npos) << "«" << word << "» of «" << text << "» → «" << spoken << "»";
                const std::string between = spoken.substr(at, found - at);
                EXPECT_TRUE(!afterNumbers || std::any_of(between.begin(), between.end(), [](char c) {
                    return std::isalpha(static_cast<unsigned char>(c)) != 0 || static_cast<unsigned char>(c) >= 0x80;
                })) << "a number before «" << word << "» of «" << text << "» is lost: «" << spoken << "»";
                at = found + word.size();
            }
        }
    }
}

}  // namespace

#endif
