// The Spanish grammars the library embeds, class by class, with readings worked out by hand.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

namespace {

TEST(SpanishGrammars, Cardinals) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"Tengo 23 manzanas.", "Tengo veintitrés manzanas."},
        {"0", "cero"},
        {"1", "uno"},
        {"16 y 21", "dieciséis y veintiuno"},
        {"100", "cien"},
        {"101", "ciento uno"},
        {"555", "quinientos cincuenta y cinco"},
        {"1000", "mil"},
        {"2024", "dos mil veinticuatro"},
        {"21000", "veintiún mil"},
        {"1.234.567", "un millón doscientos treinta y cuatro mil quinientos sesenta y siete"},
        {"1 234 567", "un millón doscientos treinta y cuatro mil quinientos sesenta y siete"},
        {"2000001", "dos millones uno"},
        {"1.000.000.000", "mil millones"},
        {"2001000000", "dos mil un millones"},
        {"1.000.000.000.000", "un billón"},
        {"Hace -12 grados.", "Hace menos doce grados."},
        {"007", "cero cero siete"},
        {"1.000.000.000.000.000", "uno cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero"},
    });
}

TEST(SpanishGrammars, CountsAgreeWithTheNounThatFollows) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"21 años", "veintiún años"},
        {"21 personas", "veintiuna personas"},
        {"200 personas", "doscientas personas"},
        {"1 casa y 1 perro", "una casa y un perro"},
        {"31 veces", "treinta y una veces"},
        {"201.000 ciudades", "doscientas un mil ciudades"},
        {"41 días", "cuarenta y un días"},
        {"1.000.000 habitantes", "un millón de habitantes"},
        {"Entre 1 y 2", "Entre uno y dos"},
        {"1 de cada 3", "uno de cada tres"},
        {"El total fue 21 ayer.", "El total fue veintiuno ayer."},
    });
}

// The word after a count says its gender only when it is a noun of the count's number: after
// «1» a singular one that a list or its ending shows, after any other count a plural. A verb,
// an adverb or a word of the wrong number leaves the count as it stands, and a negative
// number is a value, no count.
TEST(SpanishGrammars, CountsAgreeOnlyWithANounOfTheirNumber) {
    grammartest::expectReadingsInContexts(textnorm::fst::es::normalize,
        {
            {"1 hora", "una hora"},
            {"1 línea", "una línea"},
            {"1 opción", "una opción"},
            {"1 archivo", "un archivo"},
            {"1 mes", "un mes"},
            {"1 segundo", "un segundo"},
            {"21 radios", "veintiuna radios"},
            {"31 años", "treinta y un años"},
            {"-1 indica", "menos uno indica"},
            {"0 a 1 inclusive", "cero a uno inclusive"},
            {"1 significa", "uno significa"},
            {"21 para", "veintiuno para"},
            {"1 dependiendo", "uno dependiendo"},
        },
        {{"", ""}, {"Con ", " basta."}, {"«", "»"}, {"(", ")"}, {"El franco-alemán ", ", dice."}});
}

TEST(SpanishGrammars, NumbersInsideWordsAreReadWithoutSplittingTheWord) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"COVID-19", "COVID-diecinueve"},
        {"casa", "casa"},
    });
}

TEST(SpanishGrammars, Ordinals) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"1.º", "primero"},
        {"la 1.ª vez", "la primera vez"},
        {"el 3.er piso", "el tercer piso"},
        {"el 1er día", "el primer día"},
        {"21.º", "vigésimo primero"},
        {"los 2.os premios", "los segundos premios"},
        {"las 5.as jornadas", "las quintas jornadas"},
        {"12.ª", "decimosegunda"},
        {"100.º", "centésimo"},
        {"2000.º", "dos milésimo"},
    });
}

TEST(SpanishGrammars, Decimals) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"3,14", "tres coma catorce"},
        {"-0,5", "menos cero coma cinco"},
        {"0,05", "cero coma cero cinco"},
        {"1.234,5", "mil doscientos treinta y cuatro coma cinco"},
        {"2,718", "dos coma siete uno ocho"},
        {"1,5 millones", "uno coma cinco millones"},
        {"versión 2.0", "versión dos punto cero"},
    });
}

// A decimal over a number is a rating; a number with «E» and an exponent is multiplied by that
// power of ten, whose sign is said.
TEST(SpanishGrammars, RatingsAndPowersOfTen) {
    grammartest::expectReadingsInContexts(textnorm::fst::es::normalize,
        {
            {"4,5/5", "cuatro coma cinco sobre cinco"},
            {"6.5E-5", "seis punto cinco por diez elevado a menos cinco"},
            {"1e-10", "uno por diez elevado a menos diez"},
        },
        {{"", ""}, {"El valor ", " vale."}, {"«", "»"}, {"(", ")"}, {"El franco-alemán ", ", dice."}});
}

TEST(SpanishGrammars, Fractions) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"1/2", "un medio"},
        {"3/4", "tres cuartos"},
        {"2/3", "dos tercios"},
        {"2 1/2", "dos y medio"},
        {"1 3/4", "uno y tres cuartos"},
        {"½", "un medio"},
        {"1/20", "un veinteavo"},
        {"5/37", "cinco sobre treinta y siete"},
    });
}

TEST(SpanishGrammars, MoneyIsReadWithItsCurrencyAndCents) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"12,50 €", "doce euros con cincuenta céntimos"},
        {"Cuesta 12,50€.", "Cuesta doce euros con cincuenta céntimos."},
        {"1 €", "un euro"},
        {"21 €", "veintiún euros"},
        {"0,99 €", "noventa y nueve céntimos"},
        {"1,01 €", "un euro con un céntimo"},
        {"€ 1.000", "mil euros"},
        {"1.000.000 €", "un millón de euros"},
        {"12,- €", "doce euros"},
        {"$5", "cinco dólares"},
        {"$1.50", "un dólar con cincuenta centavos"},
        {"£ 21", "veintiuna libras"},
        {"200 £", "doscientas libras"},
        {"CHF 12.50", "doce francos suizos con cincuenta céntimos"},
        {"20 EUR", "veinte euros"},
    });
}

TEST(SpanishGrammars, MeasuresAgreeWithTheirNumber) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"5 km", "cinco kilómetros"},
        {"1 kg", "un kilogramo"},
        {"1 h", "una hora"},
        {"21 h", "veintiuna horas"},
        {"21 km", "veintiún kilómetros"},
        {"200 t", "doscientas toneladas"},
        {"2,5 kg", "dos coma cinco kilogramos"},
        {"-3 °C", "menos tres grados Celsius"},
        {"50 %", "cincuenta por ciento"},
        {"50%", "cincuenta por ciento"},
        {"120 km/h", "ciento veinte kilómetros por hora"},
        {"(5 kg)", "(cinco kilogramos)"},
        {"5-10 kg", "cinco a diez kilogramos"},
        {"1.5 kg", "uno punto cinco kilogramos"},
        {"50%-60% más", "cincuenta por ciento a sesenta por ciento más"},
    });
}

TEST(SpanishGrammars, DatesAreReadDayFirst) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"3 de mayo de 2024", "tres de mayo de dos mil veinticuatro"},
        {"el 21 de marzo", "el veintiuno de marzo"},
        {"1.º de mayo", "primero de mayo"},
        {"03/05/2024", "tres de mayo de dos mil veinticuatro"},
        {"3-5-2024", "tres de mayo de dos mil veinticuatro"},
        {"03.05.2024", "tres de mayo de dos mil veinticuatro"},
        {"2024-05-03", "tres de mayo de dos mil veinticuatro"},
        {"12 de Octubre del 1492", "doce de octubre de mil cuatrocientos noventa y dos"},
        {"en 1984", "en mil novecientos ochenta y cuatro"},
    });
}

// Dates with slashes, the day first or, where the day cannot be a month, the month first as in
// the United States; a year of two digits reads «del»; ISO dates before the common era keep
// their sign.
TEST(SpanishGrammars, SlashDatesAndSignedIsoDates) {
    grammartest::expectReadingsInContexts(textnorm::fst::es::normalize,
        {
            {"11/22/1999", "veintidós de noviembre de mil novecientos noventa y nueve"},
            {"1/1/30", "uno de enero del treinta"},
            {"-0001-12-31", "treinta y uno de diciembre de menos uno"},
            {"35/40/50", "treinta y cinco/cuarenta/cincuenta"},
        },
        {{"", ""}, {"Desde el ", "."}, {"«", "»"}, {"(", ")"}, {"El franco-alemán, ", ", dice."}});
}

TEST(SpanishGrammars, Times) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"14:30 h", "catorce y treinta"},
        {"a las 9.30", "a las nueve y treinta"},
        {"a la 1:15", "a la una y quince"},
        {"21:05", "veintiuna y cinco"},
        {"14:00", "catorce en punto"},
        {"14:30:15", "catorce y treinta y quince segundos"},
        {"1:05:01", "una y cinco y un segundo"},
        {"14:00:21", "catorce en punto y veintiún segundos"},
        {"10:20:31", "diez y veinte y treinta y un segundos"},
        {"10:00-12:00", "diez en punto a doce en punto"},
        // A point between numbers is a time only after «la» or «las», or before «h».
        {"Son unos 8.05 bits y a las 9.30 h.", "Son unos ocho punto cero cinco bits y a las nueve y treinta."},
    });
}

TEST(SpanishGrammars, TelephoneNumbersInSpainsGroupings) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"612 345 678", "seis uno dos tres cuatro cinco seis siete ocho"},
        {"91 234 56 78", "nueve uno dos tres cuatro cinco seis siete ocho"},
        {"612 34 56 78", "seis uno dos tres cuatro cinco seis siete ocho"},
        {"912-345-678", "nueve uno dos tres cuatro cinco seis siete ocho"},
        {"+34 612 345 678", "más treinta y cuatro seis uno dos tres cuatro cinco seis siete ocho"},
        {"+34612345678", "más treinta y cuatro seis uno dos tres cuatro cinco seis siete ocho"},
        {"(+34) 91 234 56 78", "más treinta y cuatro nueve uno dos tres cuatro cinco seis siete ocho"},
        // A word after the number is no noun it counts.
        {"Llama al 612 345 678 hoy.", "Llama al seis uno dos tres cuatro cinco seis siete ocho hoy."},
        // Groups of three after a point are a number.
        {"612.345.678", "seiscientos doce millones trescientos cuarenta y cinco mil seiscientos setenta y ocho"},
    });
}

TEST(SpanishGrammars, ElectronicAddresses) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"info@ejemplo.es", "info arroba ejemplo punto es"},
        {"Escribe a ana_lopez2@correo.es.", "Escribe a ana guion bajo lopez dos arroba correo punto es."},
        {"https://www.ejemplo.es/a", "h t t p s dos puntos barra barra w w w punto ejemplo punto es barra a"},
        {"«www.ejemplo.es:8080»", "«w w w punto ejemplo punto es dos puntos ocho cero ocho cero»"},
    });
}

TEST(SpanishGrammars, AbbreviationsAndSymbols) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"El Sr. García y la Sra. López", "El señor García y la señora López"},
        {"D. Juan y Dña. María", "don Juan y doña María"},
        {"Firmó Juan D. Pérez", "Firmó Juan D. Pérez"},
        {"Vino D. Juan hoy.", "Vino don Juan hoy."},
        {"peras, manzanas, etc.", "peras, manzanas, etcétera."},
        {"p. ej. hoy", "por ejemplo hoy"},
        {"Ver pág. 12", "Ver página doce"},
        {"Tom & Jerry", "Tom y Jerry"},
        {"Dr. Ruiz", "doctor Ruiz"},
    });
}

// Every class with a word, a space, a mark, a quotation mark, a bracket or a hyphenated word
// around it: nothing is lost, split or spaced apart.
TEST(SpanishGrammars, EveryClassKeepsTheTextAroundIt) {
    grammartest::expectReadingsInContexts(textnorm::fst::es::normalize,
        {
            {"23", "veintitrés"},
            {"-5", "menos cinco"},
            {"1.000.000", "un millón"},
            {"1.000.000.000.000.000", "uno cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero"},
            {"007", "cero cero siete"},
            {"3,14", "tres coma catorce"},
            {"1/2", "un medio"},
            {"12,50 €", "doce euros con cincuenta céntimos"},
            {"21 años", "veintiún años"},
            {"2,5 kg", "dos coma cinco kilogramos"},
            {"1.5 kg", "uno punto cinco kilogramos"},
            {"50%-60%", "cincuenta por ciento a sesenta por ciento"},
            {"3 de mayo de 2024", "tres de mayo de dos mil veinticuatro"},
            {"14:30 h", "catorce y treinta"},
            {"612 345 678", "seis uno dos tres cuatro cinco seis siete ocho"},
            {"info@ejemplo.es", "info arroba ejemplo punto es"},
        },
        {{"", " hoy"}, {"", " "}, {"", "."}, {"", ","}, {"", "。"}, {"«", "»"}, {"(", ")"}, {"El costo-beneficio ", " hoy"}});
}

// The full stop of an abbreviation that ends a sentence is kept: before a capitalized word, an
// opening mark or the end of the text; before a name a title keeps its reading.
TEST(SpanishGrammars, AFullStopThatEndsTheSentenceIsKept) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"Compramos pan, leche, etc. Luego fuimos.", "Compramos pan, leche, etcétera. Luego fuimos."},
        {"Vive en EE. UU. Luego volvió.", "Vive en Estados Unidos. Luego volvió."},
        {"Nació en el 44 a. C. «Fue así».", "Nació en el cuarenta y cuatro antes de Cristo. «Fue así»."},
        {"Trajo uvas, etc. ¿Y tú?", "Trajo uvas, etcétera. ¿Y tú?"},
        {"Vive en EE. UU.", "Vive en Estados Unidos."},
        {"Trajo uvas, etc., y pan.", "Trajo uvas, etcétera, y pan."},
        {"Trajo uvas, etc. y pan.", "Trajo uvas, etcétera y pan."},
        {"Llegó el Sr. García.", "Llegó el señor García."},
        {"Vino D. Juan.", "Vino don Juan."},
    });
}

// Three or more numbers joined by hyphens are a code or a line-up, not a range; a range may
// start with a leading zero; an attribution dash stays whole.
// A version after a name or an acronym reads its second number as a number.
TEST(SpanishGrammars, VersionsReadTheirNumbersAsNumbers) {
    grammartest::expectReadingsInContexts(textnorm::fst::es::normalize,
        {
            {"Linux 4.14", "Linux cuatro punto catorce"},
            {"Python 3.12", "Python tres punto doce"},
            {"HTTP/1.1", "HTTP/uno punto uno"},
            {"HTML 4.01", "HTML cuatro punto cero uno"},
        },
        {{"", ""}, {"Con ", " funciona."}, {"«", "»"}, {"(", ")"}, {"El franco-alemán ", ", dice."}});
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"El formato ODF 1.2. Las versiones anteriores no.", "El formato ODF uno punto dos. Las versiones anteriores no."},
    });
}

TEST(SpanishGrammars, HyphenChainsAndRanges) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"El ISBN 978-3-16-148410-0 es nuevo.",
         "El ISBN novecientos setenta y ocho-tres-dieciséis-uno cuatro ocho cuatro uno cero-cero es nuevo."},
        {"Una formación 4-3-3, y medidas 90-60-90.", "Una formación cuatro-tres-tres, y medidas noventa guion sesenta guion noventa."},
        {"Abre de 08-14 h.", "Abre de cero ocho a catorce horas."},
        {"Valores de 0…255.", "Valores de cero a doscientos cincuenta y cinco."},
        {"-- Jorge Luis Borges (1899-1986).", "-- Jorge Luis Borges (mil ochocientos noventa y nueve a mil novecientos ochenta y seis)."},
        {"«El arte» -- Borges (1899-1986)", "«El arte» -- Borges (mil ochocientos noventa y nueve a mil novecientos ochenta y seis)"},
        // A range before the chain leaves its hyphen against the words.
        {"Nacido en 1942-2018, el modelo A-17.", "Nacido en mil novecientos cuarenta y dos a dos mil dieciocho, el modelo A-diecisiete."},
        {"Equivale a POSIX-1.2017, o selection-1.17.", "Equivale a POSIX-uno punto dos cero uno siete, o selection-uno punto diecisiete."},
    });
}

// A chain says its hyphens after round numbers, which would run on into the next («cien
// veinte»), and reads
// its colons: a standard's edition year, a ratio, an interface's alias. Two numbers whose
// second is shorter are no range, unless the first may be a year.
TEST(SpanishGrammars, ChainsSayHyphensThatWouldRunOnAndReadColons) {
    grammartest::expectReadingsInContexts(textnorm::fst::es::normalize,
        {
            {"100-20-3", "cien guion veinte guion tres"},
            {"40-2-1", "cuarenta guion dos-uno"},
            {"FIPS-180-2", "FIPS-ciento ochenta guion dos"},
            {"8859-2", "ocho mil ochocientos cincuenta y nueve-dos"},
            {"ECMA-118:1986", "ECMA-ciento dieciocho dos puntos mil novecientos ochenta y seis"},
            {"ISO/IEC 9945-1:1996", "ISO/IEC nueve mil novecientos cuarenta y cinco-uno dos puntos mil novecientos noventa y seis"},
            {"ISO 646:1991", "ISO seiscientos cuarenta y seis dos puntos mil novecientos noventa y uno"},
            {"eth0:0", "eth cero dos puntos cero"},
            {"10:1", "diez a uno"},
        },
        {{"", ""}, {"Como en ", " dice."}, {"«", "»"}, {"(", ")"}, {"El eje norte-sur ", ", dijo."}});
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"Una formación 4-3-3.", "Una formación cuatro-tres-tres."},
        {"En 1990-95 y a las 9:30.", "En mil novecientos noventa a noventa y cinco y a las nueve y treinta."},
    });
}

// A minus sign before a number read digit by digit, a long number or a decimal point is said.
TEST(SpanishGrammars, MinusSignsAreSaid) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"Es -1 000 000 000 000 000 aquí.", "Es menos uno cero cero cero cero cero cero cero cero cero cero cero cero cero cero cero aquí."},
        {"Bajó a -999.13 hoy.", "Bajó a menos novecientos noventa y nueve punto uno tres hoy."},
        {"Código (-0042).", "Código (menos cero cero cuatro dos)."},
        // Numbers joined by several dots are a version, not a number with its groups.
        {"(desde dpkg 1.21.10).", "(desde dpkg uno punto veintiuno punto diez)."},
    });
}

// A hyphen and a number after a word that names options is an option, no negative number.
TEST(SpanishGrammars, OptionsAreNoNegativeNumbers) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"Las opciones -1 hasta -9 son irrelevantes.", "Las opciones guion uno hasta guion nueve son irrelevantes."},
        {"(la opción -5 o -6)", "(la opción guion cinco o guion seis)"},
        {"La opción 5 y el valor -1.", "La opción cinco y el valor menos uno."},
    });
}

// Marks stacked against a number stay against it: an opening bracket takes no closing quote.
TEST(SpanishGrammars, StackedMarksStayTight) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"Dijo («5») y se fue.", "Dijo («cinco») y se fue."},
        {"Pagó («12,50 €») y («50 %») más.", "Pagó («doce euros con cincuenta céntimos») y («cincuenta por ciento») más."},
        {"Preguntó: «¿5?»", "Preguntó: «¿cinco?»"},
        {"Gritó «¡21 años!» y rió.", "Gritó «¡veintiún años!» y rió."},
        {"Ver [«3»], luego.", "Ver [«tres»], luego."},
    });
}

TEST(SpanishGrammars, PunctuationKeepsItsPlace) {
    grammartest::expectReadings(textnorm::fst::es::normalize, {
        {"¿Qué tal? ¡Muy bien!", "¿Qué tal? ¡Muy bien!"},
        {"«Sí», dijo él.", "«Sí», dijo él."},
        {"¿Tienes 2?", "¿Tienes dos?"},
        {"  Mucho   espacio  ", "Mucho espacio"},
    });
}

}  // namespace

#endif
