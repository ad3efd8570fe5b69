/*
 * Checks that mail and web addresses are spoken with their marks named, while a full stop closing
 * the sentence stays a mark.
 */
#include <gtest/gtest.h>

#include "EnglishReadings.hpp"

#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS
using englishgrammarstest::expectReadings;

// The scheme and "www" are spelled letter by letter, whereas labels such as "example" stay words.
TEST(EnglishElectronic, AddressesAreReadMarkByMark) {
    expectReadings({
        {"Write to john.smith@example.com.", "Write to john dot smith at example dot com."},
        {"mail bob_2@mail.example.org", "mail bob underscore two at mail dot example dot org"},
        {"https://www.example.com/path", "h t t p s colon slash slash w w w dot example dot com slash path"},
        {"http://example.org/a-b", "h t t p colon slash slash example dot org slash a dash b"},
        {"www.example.org", "w w w dot example dot org"},
        {"See example.com.", "See example dot com."},
        {"Node.js", "Node.js"},  // no known ending: a word
    });
}
#endif
