// The German grammars the library embeds, class by class, with readings worked out by hand.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

namespace {

TEST(GermanGrammars, Cardinals) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Ich habe 23 Äpfel.", "Ich habe dreiundzwanzig Äpfel."},
        {"0", "null"},
        {"1", "eins"},
        {"17 und 70", "siebzehn und siebzig"},
        {"101", "einhunderteins"},
        {"1000", "eintausend"},
        {"1.234.567", "eine Million zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig"},
        {"1 234 567", "eine Million zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig"},
        {"2000001", "zwei Millionen eins"},
        {"101000000", "einhunderteine Millionen"},
        {"1.000.000.000.000", "eine Billion"},
        {"999999999999999", "neunhundertneunundneunzig Billionen neunhundertneunundneunzig Milliarden "
                            "neunhundertneunundneunzig Millionen neunhundertneunundneunzigtausendneunhundertneunundneunzig"},
        {"Es sind -12 Grad.", "Es sind minus zwölf Grad."},
        {"007", "null null sieben"},
        // A grouped number too long to read as one is read digit by digit, all of it.
        {"1.000.000.000.000.000", "eins null null null null null null null null null null null null null null null"},
        {"1 Frau, 1 Mann und 1 Kind", "eine Frau, ein Mann und ein Kind"},
        // A word in capitals is no noun: «DATEI1 DATEI2».
        {"»DATEI1 DATEI2«", "»DATEI eins DATEI zwei«"},
        {"101 Männer", "einhundertein Männer"},
        {"1 Stunde", "eine Stunde"},
    });
}

TEST(GermanGrammars, NumbersInsideWordsAreReadWithoutSplittingTheWord) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"COVID-19", "COVID-neunzehn"},
        {"A4-Papier", "A vier-Papier"},
        {"Haus", "Haus"},
    });
}

TEST(GermanGrammars, OrdinalsTakeTheEndingTheirArticleAsks) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Die 2. Auflage erschien.", "Die zweite Auflage erschien."},
        {"zum 21. Mal", "zum einundzwanzigsten Mal"},
        {"der 100. Geburtstag", "der einhundertste Geburtstag"},
        {"am 3. und", "am dritten und"},
        {"Er kam als 7. Läufer.", "Er kam als siebter Läufer."},
        {"Ich habe 3.", "Ich habe drei."},
    });
}

// The word before an ordinal sets its ending: a preposition before «der», «dieser» or «jeder»
// makes it dative or genitive, «ein», «mein», «kein» and «als» take the strong ending of the
// noun's gender, and ordinals joined by «und» or a comma share it.
TEST(GermanGrammars, OrdinalsInflectAfterEveryDeterminer) {
    grammartest::expectReadingsInContexts(textnorm::fst::de::normalize,
        {
            {"in der 2. Auflage", "in der zweiten Auflage"},
            {"In jeder 7. Funktion", "In jeder siebten Funktion"},
            {"mit dem 3. Argument", "mit dem dritten Argument"},
            {"zur 2. Sitzung", "zur zweiten Sitzung"},
            {"für die 2. Runde", "für die zweite Runde"},
            {"ins 3. Jahr", "ins dritte Jahr"},
            {"seit einer 2. Runde", "seit einer zweiten Runde"},
            {"ein 2. Mal", "ein zweites Mal"},
            {"sein 40. Geburtstag", "sein vierzigster Geburtstag"},
            {"als 1. Person", "als erste Person"},
            {"als 2. Argument", "als zweites Argument"},
            {"die 2. und 3. Auflage", "die zweite und dritte Auflage"},
            {"in der 2., 3. und 4. Runde", "in der zweiten, dritten und vierten Runde"},
        },
        {{"", ""}, {"", " ist da."}, {"„", "“"}, {"(", ")"}, {"Die Ost-West-Achse ", ", sagt er."}});
}

TEST(GermanGrammars, Decimals) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"3,14", "drei Komma eins vier"},
        {"-0,5", "minus null Komma fünf"},
        {"1.234,5", "eintausendzweihundertvierunddreißig Komma fünf"},
        {"1,5 Mio. Menschen", "eins Komma fünf Millionen Menschen"},
        {"2 Mrd. Euro", "zwei Milliarden Euro"},
        {"1 Mio. Euro", "eine Million Euro"},
        {"Version 2.0", "Version zwei Punkt null"},
    });
}

// A decimal over a number is a rating; a number with «E» and an exponent is multiplied by that
// power of ten, whose sign is said.
TEST(GermanGrammars, RatingsAndPowersOfTen) {
    grammartest::expectReadingsInContexts(textnorm::fst::de::normalize,
        {
            {"4,5/5", "vier Komma fünf von fünf"},
            {"4.5/5", "vier Punkt fünf von fünf"},
            {"6.5E-5", "sechs Punkt fünf mal zehn hoch minus fünf"},
            {"1e+10", "eins mal zehn hoch zehn"},
            {"-2,5e3", "minus zwei Komma fünf mal zehn hoch drei"},
        },
        {{"", ""}, {"Der Wert ", " gilt."}, {"„", "“"}, {"(", ")"}, {"Die Ost-West-Achse ", ", sagt er."}});
    // An integer and an exponent without a sign may be part of a hexadecimal code.
    grammartest::expectReadings(textnorm::fst::de::normalize, {{"Die Kennung be13e1fe9.", "Die Kennung be dreizehn e eins fe neun."}});
}

TEST(GermanGrammars, Fractions) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"1/2", "ein halb"},
        {"3/2", "drei halbe"},
        {"3/4", "drei viertel"},
        {"2 1/3", "zwei und ein drittel"},
        {"½", "ein halb"},
        {"1/20", "ein zwanzigstel"},
    });
}

TEST(GermanGrammars, MoneyIsReadWithItsCurrencyAndCents) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"12,50 €", "zwölf Euro und fünfzig Cent"},
        {"Es kostet 12,50€.", "Es kostet zwölf Euro und fünfzig Cent."},
        {"1 €", "ein Euro"},
        {"0,99 €", "neunundneunzig Cent"},
        {"€ 1.000", "eintausend Euro"},
        {"12,- €", "zwölf Euro"},
        {"CHF 12.50", "zwölf Franken und fünfzig Rappen"},
        {"5 $", "fünf Dollar"},
        {"1,01 £", "ein Pfund und ein Penny"},
        {"201,50 €", "zweihundertein Euro und fünfzig Cent"},
        {"20 EUR", "zwanzig Euro"},
    });
}

TEST(GermanGrammars, MeasuresAgreeWithTheirNumber) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"5 km", "fünf Kilometer"},
        {"1 kg", "ein Kilogramm"},
        {"1 h", "eine Stunde"},
        {"3 h", "drei Stunden"},
        {"2,5 kg", "zwei Komma fünf Kilogramm"},
        {"1.5 kg", "eins Punkt fünf Kilogramm"},
        {"101 h", "einhunderteine Stunden"},
        {"-3 °C", "minus drei Grad Celsius"},
        {"50 %", "fünfzig Prozent"},
        {"50%", "fünfzig Prozent"},
        {"120 km/h", "einhundertzwanzig Kilometer pro Stunde"},
        {"(5 kg)", "(fünf Kilogramm)"},
        // A capital letter with digits against it is a name, no unit.
        {"Paragon 1200 A3 + Pro, aber 5 A.", "Paragon eintausendzweihundert A drei plus Pro, aber fünf Ampere."},
        {"Die 12 V2-Serie auf 5 m2.", "Die zwölf V zwei-Serie auf fünf Quadratmeter."},
    });
}

TEST(GermanGrammars, Dates) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"3. Mai 2024", "dritter Mai zweitausendvierundzwanzig"},
        {"Am 3. Mai kostet es 12,50 €.", "Am dritten Mai kostet es zwölf Euro und fünfzig Cent."},
        {"Der 1. Januar", "Der erste Januar"},
        {"bis zum 24.12.", "bis zum vierundzwanzigsten Dezember."},
        {"03.05.2024", "dritter Mai zweitausendvierundzwanzig"},
        {"3.5.24", "dritter Mai vierundzwanzig"},
        {"2024-05-03", "dritter Mai zweitausendvierundzwanzig"},
        {"Mai 1984", "Mai neunzehnhundertvierundachtzig"},
        {"im Jahr 1984", "im Jahr neunzehnhundertvierundachtzig"},
        {"seit 1990", "seit neunzehnhundertneunzig"},
        {"vor 1500 Jahren", "vor eintausendfünfhundert Jahren"},
        {"1984 Menschen", "eintausendneunhundertvierundachtzig Menschen"},
    });
}

// A number from 1100 to 1999 written without a group is a year wherever it stands, unless a
// noun follows it; two of them make a range of years.
TEST(GermanGrammars, NumbersThatCanBeYearsAreReadAsYears) {
    grammartest::expectReadingsInContexts(textnorm::fst::de::normalize,
        {
            {"geboren 1713", "geboren siebzehnhundertdreizehn"},
            {"Copyright 1995-2020", "Copyright neunzehnhundertfünfundneunzig bis zweitausendzwanzig"},
            {"ISO C (1990)", "ISO C (neunzehnhundertneunzig)"},
            {"1.500 Jahre", "eintausendfünfhundert Jahre"},
            {"1500 Jahre", "eintausendfünfhundert Jahre"},
        },
        {{"", ""}, {"", "."}, {"„", "“"}, {"(", ")"}, {"Die Ost-West-Achse, ", ", sagt er."}});
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Sie starb 1820. Danach ging es weiter.", "Sie starb achtzehnhundertzwanzig. Danach ging es weiter."},
        {"Von 1914 bis 1918 dauerte der Krieg.", "Von neunzehnhundertvierzehn bis neunzehnhundertachtzehn dauerte der Krieg."},
        // A name after it, in capitals or with a second capital, makes no count; nor does one
        // after a copyright sign.
        {"Etwa 1995 XFree86 3.1.2A.", "Etwa neunzehnhundertfünfundneunzig XFree sechsundachtzig drei Punkt eins Punkt zwei A."},
        {"Copyright (C) 1988 Jef Poskanzer.", "Copyright (C) neunzehnhundertachtundachtzig Jef Poskanzer."},
    });
}

// Dates with slashes, the day first or, where the day cannot be a month, the month first as in
// the United States; ISO dates before the common era keep their sign.
TEST(GermanGrammars, SlashDatesAndSignedIsoDates) {
    grammartest::expectReadingsInContexts(textnorm::fst::de::normalize,
        {
            {"11/22/1999", "zweiundzwanzigster November neunzehnhundertneunundneunzig"},
            {"22/11/1999", "zweiundzwanzigster November neunzehnhundertneunundneunzig"},
            {"-0001-12-31", "einunddreißigster Dezember minus eins"},
            {"-32768-01-01", "erster Januar minus zweiunddreißigtausendsiebenhundertachtundsechzig"},
            {"35/40/50", "fünfunddreißig/vierzig/fünfzig"},
        },
        {{"", ""}, {"Stand ", "."}, {"„", "“"}, {"(", ")"}, {"Die Ost-West-Achse, ", ", sagt er."}});
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Am 11/22/1999 war es.", "Am zweiundzwanzigsten November neunzehnhundertneunundneunzig war es."},
    });
}

TEST(GermanGrammars, Times) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"14:30 Uhr", "vierzehn Uhr dreißig"},
        {"um 9.30 Uhr", "um neun Uhr dreißig"},
        {"um 9.30", "um neun Uhr dreißig"},
        // A point between numbers is a time only after a word that announces one, or before «Uhr».
        {"Es sind 8.05 Bits.", "Es sind acht Punkt null fünf Bits."},
        {"1:00", "ein Uhr"},
        {"14 Uhr", "vierzehn Uhr"},
        {"08:05", "acht Uhr fünf"},
        {"14:30:15", "vierzehn Uhr dreißig und fünfzehn Sekunden"},
        {"1:05:01", "ein Uhr fünf und eine Sekunde"},
        {"14:00:21", "vierzehn Uhr und einundzwanzig Sekunden"},
    });
}

TEST(GermanGrammars, RangesAreReadWithBis) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"5-10 kg", "fünf bis zehn Kilogramm"},
        {"3–4 Tage", "drei bis vier Tage"},
        {"14-16 Uhr", "vierzehn bis sechzehn Uhr"},
        {"10:00 - 12:00", "zehn Uhr bis zwölf Uhr"},
        {"5 – 10 €", "fünf bis zehn Euro"},
        {"50%-60% mehr", "fünfzig Prozent bis sechzig Prozent mehr"},
        // An ellipsis or two points between numbers written together.
        {"Im Bereich 1…4095.", "Im Bereich eins bis viertausendfünfundneunzig."},
        {"Werte -127..127 (oder 0.0…10.0)", "Werte minus einhundertsiebenundzwanzig bis einhundertsiebenundzwanzig (oder null Punkt null bis "
                                            "zehn Punkt null)"},
    });
}

TEST(GermanGrammars, TelephoneNumbers) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"030 1234567", "null drei null eins zwei drei vier fünf sechs sieben"},
        {"(030) 12 34 56", "null drei null eins zwei drei vier fünf sechs"},
        {"0171-1234567", "null eins sieben eins eins zwei drei vier fünf sechs sieben"},
        {"+49 30 1234567", "plus neunundvierzig drei null eins zwei drei vier fünf sechs sieben"},
        {"+49 (0)30 123456", "plus neunundvierzig drei null eins zwei drei vier fünf sechs"},
    });
}

TEST(GermanGrammars, ElectronicAddresses) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"info@beispiel.de", "info at beispiel Punkt de"},
        {"Schreib an max_mustermann2@web.de.", "Schreib an max Unterstrich mustermann zwei at web Punkt de."},
        {"https://www.beispiel.de/a", "h t t p s Doppelpunkt Schrägstrich Schrägstrich w w w Punkt beispiel Punkt de "
                                      "Schrägstrich a"},
        {"beispiel.de", "beispiel Punkt de"},
        // A port, and a closing quotation mark against the last word.
        {"wie in »whizbang.com:555«.", "wie in »whizbang Punkt com Doppelpunkt fünf fünf fünf«."},
        {"(http://ein.Rechner:19531/)", "(h t t p Doppelpunkt Schrägstrich Schrägstrich ein Punkt Rechner Doppelpunkt eins neun "
                                        "fünf drei eins Schrägstrich)"},
    });
}

TEST(GermanGrammars, AbbreviationsAndSymbols) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Das ist z. B. gut.", "Das ist zum Beispiel gut."},
        {"Dr. Müller", "Doktor Müller"},
        {"Äpfel, Birnen usw.", "Äpfel, Birnen und so weiter."},
        {"Siehe S. 12", "Siehe Seite zwölf"},
        {"Tom & Jerry", "Tom und Jerry"},
        {"§ 5", "Paragraf fünf"},
    });
}

// Every class with a word, a space, a mark, a quotation mark, a bracket or a hyphenated word
// around it: nothing is lost, split or spaced apart.
TEST(GermanGrammars, EveryClassKeepsTheTextAroundIt) {
    grammartest::expectReadingsInContexts(textnorm::fst::de::normalize,
        {
            {"23", "dreiundzwanzig"},
            {"-5", "minus fünf"},
            {"1.000.000", "eine Million"},
            {"1.000.000.000.000.000", "eins null null null null null null null null null null null null null null null"},
            {"007", "null null sieben"},
            {"3,14", "drei Komma eins vier"},
            {"1/2", "ein halb"},
            {"12,50 €", "zwölf Euro und fünfzig Cent"},
            {"201 €", "zweihundertein Euro"},
            {"1 Frau", "eine Frau"},
            {"2,5 kg", "zwei Komma fünf Kilogramm"},
            {"1.5 kg", "eins Punkt fünf Kilogramm"},
            {"50%-60%", "fünfzig Prozent bis sechzig Prozent"},
            {"am 3. Mai 2024", "am dritten Mai zweitausendvierundzwanzig"},
            {"14:30 Uhr", "vierzehn Uhr dreißig"},
            {"030 1234567", "null drei null eins zwei drei vier fünf sechs sieben"},
            {"info@beispiel.de", "info at beispiel Punkt de"},
        },
        {{"", " Haus"}, {"", " "}, {"", "."}, {"", ","}, {"", "。"}, {"„", "“"}, {"(", ")"}, {"Die Ost-West-Achse ", " Haus"}});
}

// A full stop after a number, an abbreviation, a unit or a date ends the sentence when a word
// that begins one follows, or the text ends: it is kept, and the number is no ordinal.
TEST(GermanGrammars, AFullStopThatEndsTheSentenceIsKept) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Er ist 40. Seine Frau ist 38.", "Er ist vierzig. Seine Frau ist achtunddreißig."},
        {"Es geht bis 10. Dann ist Schluss.", "Es geht bis zehn. Dann ist Schluss."},
        {"Die Basis ist 0. Wie hoch ist sie?", "Die Basis ist null. Wie hoch ist sie?"},
        {"Es waren -7. Dann wurde es wärmer.", "Es waren minus sieben. Dann wurde es wärmer."},
        {"Äpfel, Birnen usw. Dann kam er.", "Äpfel, Birnen und so weiter. Dann kam er."},
        {"Es dauert ca. 45 Min. Dann geht es los.", "Es dauert circa fünfundvierzig Minuten. Dann geht es los."},
        {"Das kostet 1,5 Mio. Wir zahlen.", "Das kostet eins Komma fünf Millionen. Wir zahlen."},
        {"Wir kommen am 3. Danach fahren wir.", "Wir kommen am dritten. Danach fahren wir."},
        {"Es gilt bis zum 24.12. Dann nicht mehr.", "Es gilt bis zum vierundzwanzigsten Dezember. Dann nicht mehr."},
        {"„Sie ist 40.“ Er lachte.", "„Sie ist vierzig.“ Er lachte."},
        // A number ends a sentence before any capitalized word, unless a word before it makes
        // it an ordinal; a negative number never is one.
        {"Er wird morgen 40. Morgen feiern wir.", "Er wird morgen vierzig. Morgen feiern wir."},
        {"Die Temperatur war -12. Morgen wird es wärmer.", "Die Temperatur war minus zwölf. Morgen wird es wärmer."},
        {"Es waren 12. Zwei davon blieben.", "Es waren zwölf. Zwei davon blieben."},
        {"Die Vorgabe ist 1024. Werte darüber (»2048«) gehen nicht.",
         "Die Vorgabe ist eintausendvierundzwanzig. Werte darüber (»zweitausendachtundvierzig«) gehen nicht."},
        // Before a noun after a word that makes it an ordinal, a lower-case word or a name the
        // full stop belongs to the ordinal or the abbreviation.
        {"Er kam als 7. Läufer.", "Er kam als siebter Läufer."},
        {"Die 3. größte Stadt.", "Die dritte größte Stadt."},
        {"Es gibt 1. und 2. Klasse.", "Es gibt erste und zweite Klasse."},
        {"Wir kommen am 3. Mai.", "Wir kommen am dritten Mai."},
        {"Obst usw. kaufen", "Obst und so weiter kaufen"},
        {"Dr. Müller kommt.", "Doktor Müller kommt."},
        {"Es dauert 45 Min. Fahrt.", "Es dauert fünfundvierzig Minuten Fahrt."},
    });
}

TEST(GermanGrammars, AListNumberBeforeAnArticleOrAPronounOrAtTheStartIsAnAdverb) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"3. die Zeit", "drittens die Zeit"},
        {"Erstens das Geld, 2. der Ort und 10. wir selbst.", "Erstens das Geld, zweitens der Ort und zehntens wir selbst."},
        {"1. Viren sind gefährlich.", "erstens Viren sind gefährlich."},
        {"2. „Würmer“ auch.", "zweitens „Würmer“ auch."},
        // «ad 1.»: concerning point one.
        {"Ad 1. müssten wir reden.", "Ad eins müssten wir reden."},
        {"Dazu (ad 2.) nichts.", "Dazu (ad zwei) nichts."},
    });
}

TEST(GermanGrammars, NumbersWithErAreDecadesAndCounts) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Die 90er waren bunt.", "Die neunziger waren bunt."},
        {"In den 1990ern gab es zwei 8er-Packs.", "In den neunzehnhundertneunzigern gab es zwei achter-Packs."},
        {"Ein 1er im Zeugnis", "Ein einser im Zeugnis"},
        {"„20er-Jahre“", "„zwanziger-Jahre“"},
    });
}

// A version after a name, an acronym or a noun reads its second number as a number («vier Punkt
// vierzehn»), with a leading zero digit by digit; a full stop after it ends the sentence.
TEST(GermanGrammars, VersionsReadTheirNumbersAsNumbers) {
    grammartest::expectReadingsInContexts(textnorm::fst::de::normalize,
        {
            {"Linux 4.14", "Linux vier Punkt vierzehn"},
            {"Python 3.12", "Python drei Punkt zwölf"},
            {"TLS 1.3", "TLS eins Punkt drei"},
            {"HTTP/1.1", "HTTP/eins Punkt eins"},
            {"Kapitel 3.12", "Kapitel drei Punkt zwölf"},
            {"Firefox 115.0", "Firefox einhundertfünfzehn Punkt null"},
            {"HTML 4.01", "HTML vier Punkt null eins"},
            {"v4.14", "v vier Punkt vierzehn"},
        },
        {{"", ""}, {"Mit ", " geht es."}, {"»", "«"}, {"(", ")"}, {"Die Ost-West-Achse ", ", sagt er."}});
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Das Format ODF 1.2. Frühere Versionen fehlen.", "Das Format ODF eins Punkt zwei. Frühere Versionen fehlen."},
        {"Zum Beispiel 0.123 und 2.5 Punkte.", "Zum Beispiel null Punkt eins zwei drei und zwei Punkt fünf Punkte."},
    });
}

TEST(GermanGrammars, VersionsAreNoDates) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Von 5.0 bis 6.4.", "Von fünf Punkt null bis sechs Punkt vier."},
        {"Sie nutzen Version 6.4.", "Sie nutzen Version sechs Punkt vier."},
        {"Das gab es vor Linux 2.6.", "Das gab es vor Linux zwei Punkt sechs."},
        {"Update 2.1-2.3 kommt.", "Update zwei Punkt eins bis zwei Punkt drei kommt."},
        {"Am 6.4. kommt er.", "Am sechsten April kommt er."},
        // Numbers joined by several dots that are no date or thousands groups.
        {"(seit Dpkg 1.17.14).", "(seit Dpkg eins Punkt siebzehn Punkt vierzehn)."},
        {"Seit Kernel 3.5.0 geht es.", "Seit Kernel drei Punkt fünf Punkt null geht es."},
        {"Die IP 192.168.0.1, bitte.", "Die IP einhundertzweiundneunzig Punkt einhundertachtundsechzig Punkt null Punkt eins, bitte."},
        {"Am 24.12.2023 und 1.234.567 Mal", "Am vierundzwanzigsten Dezember zweitausenddreiundzwanzig und eine Million "
                                            "zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig Mal"},
        {"Zum Beispiel 0.123.", "Zum Beispiel null Punkt eins zwei drei."},
    });
}

// Three or more numbers joined by hyphens are a code or a line-up, not a range; a range may
// start with a leading zero; a long number keeps its minus sign.
TEST(GermanGrammars, HyphenChainsRangesAndSigns) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Die ISBN 978-3-16-148410-0 fehlt.",
         "Die ISBN neunhundertachtundsiebzig-drei-sechzehn-eins vier acht vier eins null-null fehlt."},
        {"Ein 4-3-3-System und 90-60-90.", "Ein vier-drei-drei-System und neunzig Strich sechzig Strich neunzig."},
        {"Zeichensatz ISO-8859-1, bitte.", "Zeichensatz ISO-achttausendachthundertneunundfünfzig-eins, bitte."},
        {"Geöffnet 08-12 Uhr.", "Geöffnet null acht bis zwölf Uhr."},
        {"Ruf 0171-1234567 an.", "Ruf null eins sieben eins eins zwei drei vier fünf sechs sieben an."},
        {"Stand: 2024-05-03.", "Stand: dritter Mai zweitausendvierundzwanzig."},
        {"-- Goethe (1749-1832).", "-- Goethe (siebzehnhundertneunundvierzig bis achtzehnhundertzweiunddreißig)."},
        {"Die Zahl -1234567890123456 ist groß.",
         "Die Zahl minus eins zwei drei vier fünf sechs sieben acht neun null eins zwei drei vier fünf sechs ist groß."},
        {"Es sind -2.5 Grad.", "Es sind minus zwei Punkt fünf Grad."},
        {"Die Reihe 4.3.x (»stabil«) und ISO 8859-15.",
         "Die Reihe vier Punkt drei Punkt x (»stabil«) und ISO achttausendachthundertneunundfünfzig-fünfzehn."},
    });
}

// A chain says its hyphens after round numbers, which would run on into the next («hundert
// zwanzig»), and reads
// its colons: a standard's edition year, a ratio, an address's port, an interface's alias. Two
// numbers whose second is shorter are no range, unless the first may be a year.
TEST(GermanGrammars, ChainsSayHyphensThatWouldRunOnAndReadColons) {
    grammartest::expectReadingsInContexts(textnorm::fst::de::normalize,
        {
            {"100-20-3", "einhundert Strich zwanzig Strich drei"},
            {"FIPS-180-2", "FIPS-einhundertachtzig Strich zwei"},
            {"ISO 9000-1", "ISO neuntausend Strich eins"},
            {"8859-2", "achttausendachthundertneunundfünfzig-zwei"},
            {"ECMA-118:1986", "ECMA-einhundertachtzehn Doppelpunkt neunzehnhundertsechsundachtzig"},
            {"ISO/IEC 646:1991-12", "ISO/IEC sechshundertsechsundvierzig Doppelpunkt neunzehnhunderteinundneunzig-zwölf"},
            {"ISO 8859-1:1998", "ISO achttausendachthundertneunundfünfzig-eins Doppelpunkt neunzehnhundertachtundneunzig"},
            {"IEEE Std 1003.1-2008", "IEEE Std eintausenddrei Punkt eins-zweitausendacht"},
            {"10:1", "zehn zu eins"},
            {"eth0:0", "eth null Doppelpunkt null"},
            {"127.0.0.1:2001", "einhundertsiebenundzwanzig Punkt null Punkt null Punkt eins Doppelpunkt zweitausendeins"},
        },
        {{"", ""}, {"Wie in ", " steht."}, {"»", "«"}, {"(", ")"}, {"Die Ost-West-Achse ", ", sagt er."}});
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Ein 4-3-3-System.", "Ein vier-drei-drei-System."},
        {"Im FIPS 140-2-Modus.", "Im FIPS einhundertvierzig Strich zwei-Modus."},
        {"In den Jahren 1990-95 und 2008-9.", "In den Jahren eintausendneunhundertneunzig bis fünfundneunzig und zweitausendacht bis neun."},
        {"Siehe S. 150-60.", "Siehe S. einhundertfünfzig bis sechzig."},
        {"Um 9:30 Uhr, 16:9 breit.", "Um neun Uhr dreißig, sechzehn zu neun breit."},
    });
}

// A hyphen and a number after a word that names options is an option, no negative number.
TEST(GermanGrammars, OptionsAreNoNegativeNumbers) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Die Optionen -1 bis -9 (»schnell«).", "Die Optionen Strich eins bis Strich neun (»schnell«)."},
        {"Mit der Option -4 oder -6, nicht -1.", "Mit der Option Strich vier oder Strich sechs, nicht minus eins."},
    });
}

// Marks stacked against a number stay against it: an opening bracket takes no closing quote.
TEST(GermanGrammars, StackedMarksStayTight) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Er sagte (»5«) und ging.", "Er sagte (»fünf«) und ging."},
        // A piece that ends in a mark but is more than one takes the closing quotation mark.
        {"Er zahlte (»12,50 €«) und (»50 %«) dafür.", "Er zahlte (»zwölf Euro und fünfzig Cent«) und (»fünfzig Prozent«) dafür."},
        {"Er sagte („5“) und ging.", "Er sagte („fünf“) und ging."},
        {"Er fragte: „»5«?“", "Er fragte: „»fünf«?“"},
        {"Die Liste [„3“, „4“] ist kurz.", "Die Liste [„drei“, „vier“] ist kurz."},
        {"„Ja!“, sagte er (leise).", "„Ja!“, sagte er (leise)."},
        // A quotation mark after a slash or a hyphen opens the next piece.
        {"Als »yes«/»y«/»1« oder »no«/»0« schreiben.", "Als »yes«/»y«/»eins« oder »no«/»null« schreiben."},
        {"Ein Linux-»hidraw«-Gerät (z.B. /dev/hidraw1).", "Ein Linux-»hidraw«-Gerät (zum Beispiel /dev/hidraw eins)."},
        {"Zwischen 0/»emerg« und 7/»debug«.", "Zwischen null/»emerg« und sieben/»debug«."},
    });
}

TEST(GermanGrammars, PunctuationKeepsItsPlace) {
    grammartest::expectReadings(textnorm::fst::de::normalize, {
        {"Hallo, Welt!", "Hallo, Welt!"},
        {"„Ja“, sagte er.", "„Ja“, sagte er."},
        {"Wer? Ich.", "Wer? Ich."},
        {"l'eau x-y", "l'eau x-y"},
        {"  Viel   Platz  ", "Viel Platz"},
        // A tab or a line break after a mark is white space: the words after it stay apart.
        {"Es kostet 5 €.\tDann (1).", "Es kostet fünf Euro. Dann (eins)."},
        {"Seit 1.17.14.\nDann (2).", "Seit eins Punkt siebzehn Punkt vierzehn. Dann (zwei)."},
    });
}

}  // namespace

#endif
