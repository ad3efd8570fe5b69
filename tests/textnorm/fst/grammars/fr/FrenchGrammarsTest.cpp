// The French grammars the library embeds, class by class, with readings worked out by hand.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

namespace {

// An «s» marks «vingt» and «cent» only where the multiplied form ends the number: 80 gives
// «quatre-vingts», 81 «quatre-vingt-un» and 80000 «quatre-vingt mille». It returns before
// «millions», which counts as a noun, so 200000000 gives «deux cents millions». «Et» joins the one
// in 21 and 71, but not in 81 or 91.
TEST(FrenchGrammars, Cardinals) {
    // Each pair is a written text and the whole reading expected for it. A space joins digits only
    // when groups of three follow: «200 201» is one number, 200201, while «1000 2000» stays two.
    // Thirteen digits still make a number, «un billion» on the long scale; sixteen digits, or
    // leading zeros as in 007, are said one by one.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"J'ai 23 pommes.", "J'ai vingt-trois pommes."},
        {"0", "zéro"},
        {"21 et 71", "vingt et un et soixante et onze"},
        {"80", "quatre-vingts"},
        {"81 91 99", "quatre-vingt-un quatre-vingt-onze quatre-vingt-dix-neuf"},
        {"200 et 201", "deux cents et deux cent un"},
        {"200 201", "deux cent mille deux cent un"},
        {"80000", "quatre-vingt mille"},
        {"1000 2000", "mille deux mille"},
        {"1 234 567", "un million deux cent trente-quatre mille cinq cent soixante-sept"},
        {"1.234.567", "un million deux cent trente-quatre mille cinq cent soixante-sept"},
        {"200000000", "deux cents millions"},
        {"1 000 000 000 000", "un billion"},
        {"Il fait -12 degrés.", "Il fait moins douze degrés."},
        {"007", "zéro zéro sept"},
        {"1.000.000.000.000.000", "un zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro"},
        // Whole millions take «de» before their noun.
        {"200 000 000 chats", "deux cents millions de chats"},
        {"2 000 000 habitants et 2 000 000 de chats", "deux millions d'habitants et deux millions de chats"},
        {"21 personnes et 1 fois", "vingt et une personnes et une fois"},
        {"31 questions", "trente et une questions"},
    });
}

// The letters after the digit choose gender and number: 1er, 1re and 1ers give «premier»,
// «première» and «premiers». Only 1 itself takes that word; 21e ends in «unième». The ending also
// alters the cardinal it joins: «quatre-vingts» loses its «s» in «quatre-vingtième», «neuf»
// becomes «neuv-» and «mille» loses its «e».
TEST(FrenchGrammars, Ordinals) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"le 1er étage", "le premier étage"},
        {"la 1re fois", "la première fois"},
        {"la 1ère place", "la première place"},
        {"le 3e jour", "le troisième jour"},
        {"la 5ème", "la cinquième"},
        {"le 9e", "le neuvième"},
        {"le 21e siècle", "le vingt et unième siècle"},
        {"la 80e", "la quatre-vingtième"},
        {"le 2nd", "le second"},
        {"les 1ers", "les premiers"},
        {"le 1000e", "le millième"},
    });
}

// Two decimals are read as one number, with a leading zero said: 3,14 ends in «quatorze» and 0,05
// in «zéro cinq». The five decimals of 3,14159 are said singly. The written mark decides the word,
// «virgule» for a comma and «point» for a point, and a grouping space before the comma still joins
// 1 234 into one number.
TEST(FrenchGrammars, Decimals) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"3,14", "trois virgule quatorze"},
        {"0,05", "zéro virgule zéro cinq"},
        {"-0,5", "moins zéro virgule cinq"},
        {"1 234,5", "mille deux cent trente-quatre virgule cinq"},
        {"3,14159", "trois virgule un quatre un cinq neuf"},
        {"la version 2.0", "la version deux point zéro"},
    });
}

// A decimal over a number is a rating; a number with «E» and an exponent is multiplied by that
// power of ten, whose sign is said.
TEST(FrenchGrammars, RatingsAndPowersOfTen) {
    // The second list holds text to set before and after a case, so three cases in five settings
    // make fifteen combinations. The hyphen of «franco-allemand» must stay a plain hyphen even
    // though a number with a signed exponent follows. The mantissa keeps its own mark, so 6.5 is
    // «six point cinq», and «E» and «e» read alike.
    grammartest::expectReadingsInContexts(textnorm::fst::fr::normalize,
        {
            {"4,5/5", "quatre virgule cinq sur cinq"},
            {"6.5E-5", "six point cinq fois dix puissance moins cinq"},
            {"1e-10", "un fois dix puissance moins dix"},
        },
        {{"", ""}, {"La valeur ", " vaut."}, {"« ", " »"}, {"(", ")"}, {"Le franco-allemand ", ", dit-il."}});
}

// Denominators 2, 3 and 4 have names of their own; others such as 5, 20 and 100 use the ordinal,
// with an «s» once the numerator passes one: 2/5 gives «deux cinquièmes», 1/20 «un vingtième». The
// cases put the change to «sur» somewhere above 100 and no higher than 360.
TEST(FrenchGrammars, Fractions) {
    // «2 1/2» is a whole number and a fraction joined by «et», so the space must not split them
    // into two readings. The single character ¾ has to read exactly as 3/4 does.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"1/2", "un demi"},
        {"1/3", "un tiers"},
        {"3/4", "trois quarts"},
        {"2/5", "deux cinquièmes"},
        {"2 1/2", "deux et un demi"},
        {"¾", "trois quarts"},
        {"1/20", "un vingtième"},
        {"3/100", "trois centièmes"},
        // Larger denominators make a ratio.
        {"La base 30/360 est courante.", "La base trente sur trois cent soixante est courante."},
        {"1/365", "un sur trois cent soixante-cinq"},
    });
}

// Digits after the mark are a count of cents here, not decimals, so 1,01 ends in «un centime»
// where a plain decimal would say «zéro un». A zero amount of euros is dropped: 0,99 € is only
// «quatre-vingt-dix-neuf centimes».
TEST(FrenchGrammars, MoneyIsReadWithItsCurrencyAndCents) {
    // The currency may stand before or after the amount, and is said after the whole units either
    // way: CHF 12.50 puts «francs suisses» between «douze» and the cents. Its gender reaches the
    // number, as in «vingt et une livres», and a whole million takes «de», shortened to «d'»
    // before «euros».
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"12,50 €", "douze euros et cinquante centimes"},
        {"Ça coûte 12,50€.", "Ça coûte douze euros et cinquante centimes."},
        {"1 €", "un euro"},
        {"0,99 €", "quatre-vingt-dix-neuf centimes"},
        {"1 000 €", "mille euros"},
        {"1 000 000 €", "un million d'euros"},
        {"3 000 000 $", "trois millions de dollars"},
        {"21 £", "vingt et une livres"},
        {"CHF 12.50", "douze francs suisses et cinquante centimes"},
        {"$5", "cinq dollars"},
        {"1,01 €", "un euro et un centime"},
    });
}

// The French plural starts at two, so the value decides and not the presence of decimals: 1,5 kg
// stays «kilogramme» and 2,5 kg becomes «kilogrammes». A feminine unit turns the final «un» into
// «une», as in 1 t and 21 min.
TEST(FrenchGrammars, MeasuresAgreeWithTheirNumber) {
    // In 50%-60% each number carries its own sign, so «pour cent» is said twice and the hyphen
    // becomes «à». A whole million needs «de» before a unit too, as in «deux millions de
    // kilomètres».
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"5 km", "cinq kilomètres"},
        {"1 kg", "un kilogramme"},
        {"1,5 kg", "un virgule cinq kilogramme"},
        {"2,5 kg", "deux virgule cinq kilogrammes"},
        {"1.5 kg et 2.5 kg", "un point cinq kilogramme et deux point cinq kilogrammes"},
        {"2 000 000 km", "deux millions de kilomètres"},
        {"50%-60% de plus", "cinquante pour cent à soixante pour cent de plus"},
        {"1 t", "une tonne"},
        {"21 min", "vingt et une minutes"},
        {"-3 °C", "moins trois degrés Celsius"},
        {"50 %", "cinquante pour cent"},
        {"130 km/h", "cent trente kilomètres par heure"},
        {"(5 kg)", "(cinq kilogrammes)"},
    });
}

// Only the first of the month is an ordinal: 1/5/24 starts with «premier», 03/05/2024 with
// «trois». The zero that pads a day or a month is silent, unlike the zeros of 007. A year of two
// digits is read as written, with no century added, so 24 is «vingt-quatre».
TEST(FrenchGrammars, Dates) {
    // 2.6.21 would fit a day, a month and a short year, but its day and month have one digit each,
    // so it stays a version; 03.05.24 has two in each and is a date. In 2024-05-03 the order is
    // turned round, so the day is said first.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"3 mai 2024", "trois mai deux mille vingt-quatre"},
        {"le 1er janvier", "le premier janvier"},
        {"le 14 juillet 1789", "le quatorze juillet mille sept cent quatre-vingt-neuf"},
        {"03/05/2024", "trois mai deux mille vingt-quatre"},
        {"03.05.2024", "trois mai deux mille vingt-quatre"},
        {"1/5/24", "premier mai vingt-quatre"},
        // With points a year of two digits only after a day and a month of two digits: numbers
        // joined by points are versions otherwise.
        {"Le 03.05.24 à 9:30.", "Le trois mai vingt-quatre à neuf heures trente."},
        {"Noyaux 2.6.21 et 2.4.20.", "Noyaux deux point six point vingt et un et deux point quatre point vingt."},
        {"2024-05-03", "trois mai deux mille vingt-quatre"},
        {"en 1984", "en mille neuf cent quatre-vingt-quatre"},
    });
}

// Dates with slashes, the day first or, where the day cannot be a month, the month first as in
// the United States; ISO dates before the common era keep their sign.
TEST(FrenchGrammars, SlashDatesAndSignedIsoDates) {
    // In 11/22/1999 the 22 cannot be a month, so 11 is the month and the reading starts with
    // «vingt-deux novembre». 35/40/50 fits neither order, and its numbers are read apart with the
    // slashes left in place. The year -0001 drops its padding zeros but keeps its sign: «moins
    // un».
    grammartest::expectReadingsInContexts(textnorm::fst::fr::normalize,
        {
            {"11/22/1999", "vingt-deux novembre mille neuf cent quatre-vingt-dix-neuf"},
            {"1/1/30", "premier janvier trente"},
            {"-0001-12-31", "trente et un décembre moins un"},
            {"35/40/50", "trente-cinq/quarante/cinquante"},
        },
        {{"", ""}, {"Depuis le ", "."}, {"« ", " »"}, {"(", ")"}, {"Le franco-allemand, ", ", dit-il."}});
}

// «Heure» is feminine and singular for 0 and 1, so 21h gives «vingt et une heures» and 0h15 «zéro
// heure quinze». The zero padding the minutes is silent: 1h05 is «une heure cinq». Minutes go
// without their noun, while a third field is joined by «et» and names its seconds, which agree in
// the same way.
TEST(FrenchGrammars, Times) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"14h30", "quatorze heures trente"},
        {"14 h 30", "quatorze heures trente"},
        {"à 14:30", "à quatorze heures trente"},
        {"1h05", "une heure cinq"},
        {"21h", "vingt et une heures"},
        {"0h15", "zéro heure quinze"},
        {"14:30:15", "quatorze heures trente et quinze secondes"},
        {"1:05:01", "une heure cinq et une seconde"},
        {"14:30:21", "quatorze heures trente et vingt et une secondes"},
    });
}

// A unit written once is said once, after the second number, and agrees with it; hours written on
// both sides are said on both. Two or three dots between numbers mark a range as a hyphen does,
// and must not be taken for decimal points or a full stop. The leading zero of 01 is still said.
TEST(FrenchGrammars, RangesAreReadWithA) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"5-10 kg", "cinq à dix kilogrammes"},
        {"14h-16h", "quatorze heures à seize heures"},
        {"Un entier (0...7 ou 01..12).", "Un entier (zéro à sept ou zéro un à douze)."},
    });
}

// Ten digits starting with zero are split into pairs even when nothing separates them: 0612345678
// is 06 12 34 56 78, not a number in the hundreds of millions. The zero that opens a pair is said.
TEST(FrenchGrammars, TelephoneNumbersInPairs) {
    // After +33 the national number has nine digits, so one digit stands alone before the pairs:
    // 1, then 23 45 67 89. A «(0)» is left out of the reading, since that zero is dialled only
    // inside the country.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"01 23 45 67 89", "zéro un vingt-trois quarante-cinq soixante-sept quatre-vingt-neuf"},
        {"01.23.45.67.89", "zéro un vingt-trois quarante-cinq soixante-sept quatre-vingt-neuf"},
        {"0612345678", "zéro six douze trente-quatre cinquante-six soixante-dix-huit"},
        {"+33 1 23 45 67 89", "plus trente-trois un vingt-trois quarante-cinq soixante-sept quatre-vingt-neuf"},
        {"+33 (0)6 12 34 56 78", "plus trente-trois six douze trente-quatre cinquante-six soixante-dix-huit"},
    });
}

// Names in an address stay whole words, while «https» and «www» are spelled letter by letter and
// each mark is named. The long expected reading is two adjacent literals that the language joins,
// so the space closing the first one is needed to part «fr» from «barre».
TEST(FrenchGrammars, ElectronicAddresses) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"info@exemple.fr", "info arobase exemple point fr"},
        {"https://www.exemple.fr/a", "h t t p s deux-points barre oblique barre oblique w w w point exemple point fr "
                                     "barre oblique a"},
    });
}

// What follows «p.» settles its meaning: «ex.» makes it «par exemple», a number makes it «page».
// Titles lose their full stop, but the stop of a final «etc.» also closes the text and stays after
// «et cetera».
TEST(FrenchGrammars, AbbreviationsAndSymbols) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"des fruits, p. ex. des pommes", "des fruits, par exemple des pommes"},
        {"M. Dupont et Mme Martin", "Monsieur Dupont et Madame Martin"},
        {"Dr Martin", "Docteur Martin"},
        {"des pommes, etc.", "des pommes, et cetera."},
        {"voir p. 12", "voir page douze"},
        {"le n° 5", "le numéro cinq"},
        {"Tom & Jerry", "Tom et Jerry"},
    });
}

// Every class with a word, a space, a mark, a quotation mark, a bracket or a hyphenated word
// around it: nothing is lost, split or spaced apart.
TEST(FrenchGrammars, EveryClassKeepsTheTextAroundIt) {
    grammartest::expectReadingsInContexts(textnorm::fst::fr::normalize,
        {
            {"23", "vingt-trois"},
            {"-23", "moins vingt-trois"},
            {"1 000 000", "un million"},
            {"1.000.000.000.000.000", "un zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro"},
            {"007", "zéro zéro sept"},
            {"3,14", "trois virgule quatorze"},
            {"1/2", "un demi"},
            {"12,50 €", "douze euros et cinquante centimes"},
            {"21 personnes", "vingt et une personnes"},
            {"200 000 000 chats", "deux cents millions de chats"},
            {"2,5 kg", "deux virgule cinq kilogrammes"},
            {"1.5 kg", "un point cinq kilogramme"},
            {"50%-60%", "cinquante pour cent à soixante pour cent"},
            {"3 mai 2024", "trois mai deux mille vingt-quatre"},
            {"14h30", "quatorze heures trente"},
            {"01 23 45 67 89", "zéro un vingt-trois quarante-cinq soixante-sept quatre-vingt-neuf"},
            {"info@exemple.fr", "info arobase exemple point fr"},
        },
        {{"", " hier"}, {"", " "}, {"", "."}, {"", ","}, {"", "。"}, {"«", "»"}, {"(", ")"}, {"Peut-être ", " hier"}});
}

// Gender is heard only in numbers that end in «un», so the counts here are 1, 21, 31, 41 and 61; a
// count such as 22 would pass with the wrong gender. «Chats», «comités» and «génies» guard against
// «une» being given too freely, and the verbs «indique» and «signifie» check that a word after 1
// is not simply taken for a feminine noun.
TEST(FrenchGrammars, FeminineNounsTakeUne) {
    // In the second sentence each number agrees with its own noun, through a comma and an «et», so
    // one noun must not settle the gender for the whole list.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Il y a 21 pièces.", "Il y a vingt et une pièces."},
        {"Lisez les 31 lignes, 41 questions et 1 réponse.", "Lisez les trente et une lignes, quarante et une questions et une réponse."},
        {"Les 21 joueuses et 61 actrices", "Les vingt et une joueuses et soixante et une actrices"},
        {"Il y a 21 chats.", "Il y a vingt et un chats."},
    });
    // Irregular feminine nouns from the list, endings that make a noun feminine, and the
    // masculine nouns with such an ending, in sentences.
    grammartest::expectReadingsInContexts(textnorm::fst::fr::normalize,
        {
            {"21 voix", "vingt et une voix"},
            {"21 forêts", "vingt et une forêts"},
            {"41 structures", "quarante et une structures"},
            {"31 sociétés", "trente et une sociétés"},
            {"21 comités", "vingt et un comités"},
            {"21 génies", "vingt et un génies"},
            {"-1 indique", "moins un indique"},
            {"1 signifie", "un signifie"},
            {"21 séries", "vingt et une séries"},
        },
        {{"", ""}, {"Il y a ", " ici."}, {"« ", " »"}, {"(", ")"}, {"Le franco-allemand, ", ", dit-il."}});
}

// The full stop of an abbreviation that ends a sentence is kept.
TEST(FrenchGrammars, AFullStopThatEndsTheSentenceIsKept) {
    // A capital after the stop, or an opening quotation mark before one, shows a new sentence; a
    // small letter, as in «etc. et du vin», lets the stop go. A capital alone is not enough: «M.»
    // stands before the name «Dupont» and still loses its stop.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Du pain, du lait, etc. Puis nous partons.", "Du pain, du lait, et cetera. Puis nous partons."},
        {"Né en 52 av. J.-C. Il régna.", "Né en cinquante-deux avant Jésus-Christ. Il régna."},
        {"Du pain, etc. « Oui », dit-il.", "Du pain, et cetera. « Oui », dit-il."},
        {"Du pain, etc. et du vin.", "Du pain, et cetera et du vin."},
        {"M. Dupont arrive.", "Monsieur Dupont arrive."},
    });
}

// Ranges from a number with a leading zero, ranges of several numbers, attribution dashes.
// A version after a name or an acronym reads its second number as a number.
TEST(FrenchGrammars, VersionsReadTheirNumbersAsNumbers) {
    // A zero inside the second number is still said, so 4.01 ends in «zéro un» while 4.14 ends in
    // «quatorze». The slash of HTTP/1.1 stays as written, although a slash between numbers can be
    // read «sur».
    grammartest::expectReadingsInContexts(textnorm::fst::fr::normalize,
        {
            {"Linux 4.14", "Linux quatre point quatorze"},
            {"Python 3.12", "Python trois point douze"},
            {"HTTP/1.1", "HTTP/un point un"},
            {"HTML 4.01", "HTML quatre point zéro un"},
        },
        {{"", ""}, {"Avec ", " ça marche."}, {"« ", " »"}, {"(", ")"}, {"Le franco-allemand ", ", dit-il."}});
    // The point after 1.2 ends the sentence. It must not be taken as the start of a third version
    // number, nor be lost.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Le format ODF 1.2. Les versions antérieures non.", "Le format ODF un point deux. Les versions antérieures non."},
    });
}

// Two numbers joined by a hyphen can be a range and take «à», as in 1802-1885; three, as in 4-3-3,
// form a chain that keeps its hyphens. After letters, as in COVID-19 or UTF-8, the hyphen is
// neither a range nor a minus sign.
TEST(FrenchGrammars, HyphenChainsAndRanges) {
    // Long groups are said digit by digit and short ones as numbers, even within one chain: in
    // 0-13-326224-3 the 13 is «treize» but 326224 is six separate digits. The sixteen digits after
    // the minus sign are treated likewise, and the sign is still said. In «4.3.x» the letter
    // counts as a part of the version, so the point before it is spoken.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Les minutes 00-59 sont valides.", "Les minutes zéro zéro à cinquante-neuf sont valides."},
        {"Un 4-3-3 offensif.", "Un quatre-trois-trois offensif."},
        {"(depuis dpkg 1.17.14).", "(depuis dpkg un point dix-sept point quatorze)."},
        {"-- Victor Hugo (1802-1885).", "-- Victor Hugo (mille huit cent deux à mille huit cent quatre-vingt-cinq)."},
        {"Il fait -1234567890123456 degrés.", "Il fait moins un deux trois quatre cinq six sept huit neuf zéro un deux trois quatre cinq six degrés."},
        // The hyphens of a chain stay against its numbers, whose words hold hyphens of their own.
        {"Selon FIPS-186-3, voir le COVID-19.", "Selon FIPS-cent quatre-vingt-six-trois, voir le COVID-dix-neuf."},
        {"Paru en 1995 (ISBN 0-13-326224-3).",
         "Paru en mille neuf cent quatre-vingt-quinze (ISBN zéro-treize-trois deux six deux deux quatre-trois)."},
        {"Le lien «A-17» et l'anti-virus.", "Le lien «A-dix-sept» et l'anti-virus."},
        {"De l'ISO 8859-15 vers l'UTF-8 : Linux 2.6.13.", "De l'ISO huit mille huit cent cinquante-neuf-quinze vers l'UTF-huit : Linux deux point six point treize."},
        {"POSIX.1-2008 le dit.", "POSIX point un-deux mille huit le dit."},
        {"Le codage ISO-2022-KR (coréen).", "Le codage ISO-deux mille vingt-deux-KR (coréen)."},
        // Versions and decimals make ranges too, with any dash.
        {"Les versions 3.0.7–3.0.15 lisent.", "Les versions trois point zéro point sept à trois point zéro point quinze lisent."},
        {"De 2,5-3,5 kg, pas plus.", "De deux virgule cinq à trois virgule cinq kilogrammes, pas plus."},
        {"(depuis glibc-2.13 ou libusb-1.0.2).", "(depuis glibc-deux point treize ou libusb-un point zéro point deux)."},
        {"Les versions de la série 4.3.x, puis 5.x.", "Les versions de la série quatre point trois point x, puis cinq point x."},
    });
}

// A chain says its hyphens after round numbers, which would run on into the next
// («quarante-deux», «dix-sept»), and reads its colons: a standard's edition year, a ratio. Two numbers whose
// second is shorter are no range, unless the first may be a year.
TEST(FrenchGrammars, ChainsSayHyphensThatWouldRunOnAndReadColons) {
    // 40-2-1 shows both forms: a bare hyphen after «quarante» would sound like 42, so «tiret» is
    // said there, while «deux-un» is no number and keeps its hyphen. 8859-10 needs no «tiret»,
    // since «cinquante-neuf» cannot run on into «dix». A colon is «deux-points» before an edition
    // year but «pour» in 1:1.
    grammartest::expectReadingsInContexts(textnorm::fst::fr::normalize,
        {
            {"40-2-1", "quarante tiret deux-un"},
            {"10-7-3", "dix tiret sept-trois"},
            {"FIPS-180-2", "FIPS-cent quatre-vingts tiret deux"},
            {"8859-10", "huit mille huit cent cinquante-neuf-dix"},
            {"ECMA-118:1986", "ECMA-cent dix-huit deux-points mille neuf cent quatre-vingt-six"},
            {"ISO/IEC 9899:1999", "ISO/IEC neuf mille huit cent quatre-vingt-dix-neuf deux-points mille neuf cent quatre-vingt-dix-neuf"},
            {"IEEE Std 1003.2-1992", "IEEE Std mille trois point deux-mille neuf cent quatre-vingt-douze"},
            {"1:1", "un pour un"},
        },
        {{"", ""}, {"Comme dans ", " dit."}, {"« ", " »"}, {"(", ")"}, {"Le franco-allemand, ", ", dit-il."}});
    // The counterpart to the cases above: neither 4 nor 3 is a round number, so no «tiret» may
    // appear.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Un 4-3-3 offensif.", "Un quatre-trois-trois offensif."},
    });
}

// A hyphen and a number after a word that names options is an option, no negative number.
TEST(FrenchGrammars, OptionsAreNoNegativeNumbers) {
    // In «-1 à -9» only the first number stands next to «options», yet the second is an option as
    // well, so the reading has to carry across «à». After the verb «renvoie» the same -1 is a
    // negative number again.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Les options -1 à -9 précisent la taille.", "Les options tiret un à tiret neuf précisent la taille."},
        {"Cette option correspond à l'option -0 de xargs.", "Cette option correspond à l'option tiret zéro de xargs."},
        {"Elle renvoie -1 en cas d'erreur.", "Elle renvoie moins un en cas d'erreur."},
    });
}

// French sets «:», «;», «!» and «?» apart with a no-break space, and «#» from its number: the
// space stays where it was, words never run together.
TEST(FrenchGrammars, NoBreakSpacesAroundMarksStay) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Retrait\u00A0: 20 mm.", "Retrait\u00A0: vingt millimètres."},
        {"Retrait\u00A0:\u00A020 mm.", "Retrait\u00A0: vingt millimètres."},
        {"L'erreur #\u00A013 est grave.", "L'erreur #\u00A0treize est grave."},
        {"Vraiment\u202F? Oui\u202F!", "Vraiment\u202F? Oui\u202F!"},
        {"Prix\u00A0: 21 pièces\u00A0; total\u00A0: 5 €", "Prix\u00A0: vingt et une pièces\u00A0; total\u00A0: cinq euros"},
    });
}

// Marks stacked against a number stay against it.
TEST(FrenchGrammars, StackedMarksStayTight) {
    // The last case mixes both habits: the outer « » keep their inner spaces while “5” stays
    // tight, so spacing has to be taken from the text and not from the kind of mark. With 12,50 €
    // and 50 % the closing marks touch a symbol that turns into words, and must end up against the
    // last of them.
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Il a dit («5») et ri.", "Il a dit («cinq») et ri."},
        {"Il a payé («12,50 €») et («50 %») de plus.", "Il a payé («douze euros et cinquante centimes») et («cinquante pour cent») de plus."},
        {"Il a dit (“5”).", "Il a dit (“cinq”)."},
        {"Il a dit « “5” ».", "Il a dit « “cinq” »."},
    });
}

// The last two pairs are the same on both sides: text with nothing to expand has to come back
// unchanged, with its apostrophes, commas and inner spaces. In the first, the plain spaces before
// «;» and «!» stay although the words before the semicolon are new.
TEST(FrenchGrammars, PunctuationKeepsItsPlace) {
    grammartest::expectReadings(textnorm::fst::fr::normalize, {
        {"Il est 14h30 ; j'ai 2 chats !", "Il est quatorze heures trente ; j'ai deux chats !"},
        {"« Oui », dit-il.", "« Oui », dit-il."},
        {"l'eau, aujourd'hui", "l'eau, aujourd'hui"},
    });
}

}  // namespace

#endif
