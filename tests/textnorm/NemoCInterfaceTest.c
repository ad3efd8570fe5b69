/* The C interface as a C program sees it: compiled as C, linked only against the shared
 * library. Prints each failed check and a closing count; exits nonzero on any failure. */

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "textnorm/nemo.h"

static int passed = 0;
static int failed = 0;

static void check(bool ok, const char* what, int line) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "line %d: failed: %s\n", line, what);
    }
}
#define CHECK(condition) check((condition), #condition, __LINE__)

/* True when `result` is `expected`; releases `result`. */
static bool yields(char* result, const char* expected) {
    bool same = result != NULL && strcmp(result, expected) == 0;
    if (!same) fprintf(stderr, "  got \"%s\", wanted \"%s\"\n", result ? result : "(NULL)", expected);
    nemo_free_string(result);
    return same;
}

static bool isNull(char* result) {
    bool none = result == NULL;
    nemo_free_string(result);
    return none;
}

static void version(void) {
    const char* first = nemo_version();
    CHECK(strcmp(first, "0.3.0") == 0);
    CHECK(nemo_version() == first);
}

static void rules(void) {
    nemo_clear_rules();
    nemo_add_rule("Gonna", "going to");
    nemo_add_rule("GONNA", "gon' na");
    CHECK(nemo_rule_count() == 1);
    CHECK(yields(nemo_normalize("gonna"), "gon' na"));
    CHECK(nemo_remove_rule("gOnNa"));
    CHECK(!nemo_remove_rule("gOnNa"));
    CHECK(nemo_rule_count() == 0);

    nemo_add_rule("gonna", "going to");
    CHECK(yields(nemo_normalize_sentence("i'm gonna go"), "i'm going to go"));
    nemo_clear_rules();
    CHECK(nemo_rule_count() == 0);
}

static void joining(void) {
    CHECK(yields(nemo_normalize_sentence("(a)b"), "(a) b"));
    CHECK(yields(nemo_normalize_sentence("a  b\tc"), "a b c"));
    CHECK(yields(nemo_normalize_sentence("x\xE2\x80\x93y"), "x\xE2\x80\x93 y"));
    CHECK(yields(nemo_normalize_sentence("   "), ""));
}

static void writtenToSpoken(void) {
    CHECK(yields(nemo_tn_normalize("  $15/hr "), "fifteen dollars per hour"));
    CHECK(yields(nemo_tn_normalize("mp3"), "mp3"));
    CHECK(yields(nemo_tn_normalize_sentence("Dr. Smith paid $5 for mp3s"), "doctor Smith paid five dollars for mp three s"));
    CHECK(yields(nemo_tn_normalize_sentence(" \t "), ""));
}

static void options(void) {
    /* A window of 0 is the default of 16; any nonzero aviation flag is on. */
    /* Seven digit words are one run, written as a telephone number, when the window holds them. */
    CHECK(yields(nemo_normalize_sentence_with_options("one two three four five six seven", 0, 0, 0), "123-4567"));
    CHECK(yields(nemo_normalize_sentence_with_options("one two three four five six seven", 0, 16, 0), "123-4567"));
    CHECK(yields(nemo_normalize_sentence_with_options("one two three four five six seven", 0, 4, 0), "1234 567"));
    CHECK(yields(nemo_normalize_sentence_with_options("one two three four five six seven", 0, 1, 0), "1 2 3 4 5 6 7"));
    CHECK(yields(nemo_normalize_sentence_with_options("twenty twenty", 2, 0, 0), "2020"));
    CHECK(yields(nemo_normalize_sentence_with_options("twenty twenty", 1, 0, 0), "2020"));
    /* A lone ordinal below tenth is spelled out in a sentence, guard or not; a whole text "second" is 2nd. */
    CHECK(yields(nemo_normalize_sentence_with_options("second", 0, 0, 1), "second"));
    CHECK(yields(nemo_normalize_sentence_with_options("second", 0, 0, 0), "second"));
    CHECK(yields(nemo_normalize_sentence_with_options("twenty second", 0, 0, 1), "22nd"));
    CHECK(yields(nemo_normalize("second"), "2nd"));
}

static void badInput(void) {
    const char* const inputs[] = {
        NULL,
        "a\x80z",       /* lone continuation byte */
        "\xC0\xAF",     /* overlong "/" */
        "\xED\xA0\x80", /* encoded surrogate */
    };
    nemo_clear_rules();
    nemo_add_rule("keep", "kept");
    for (size_t i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
        const char* input = inputs[i];
        CHECK(isNull(nemo_normalize(input)));
        CHECK(isNull(nemo_normalize_sentence(input)));
        CHECK(isNull(nemo_normalize_sentence_with_options(input, 0, 16, 0)));
        CHECK(isNull(nemo_tn_normalize(input)));
        CHECK(isNull(nemo_tn_normalize_sentence(input)));
        CHECK(isNull(nemo_tn_fst(input, "en")));
        nemo_add_rule(input, "x");
        nemo_add_rule("x", input);
        CHECK(!nemo_remove_rule(input));
        CHECK(nemo_rule_count() == 1);
    }
    CHECK(isNull(nemo_tn_fst("x", NULL)));
    CHECK(isNull(nemo_tn_fst("x", "EN")));
    CHECK(isNull(nemo_tn_fst("x", "eng")));
    CHECK(nemo_last_error() != NULL && strncmp(nemo_last_error(), "unknown language code", 21) == 0);
    CHECK(yields(nemo_tn_fst("x", "en"), "x"));
    CHECK(nemo_last_error() == NULL);
    CHECK(nemo_remove_rule("keep"));
    nemo_free_string(NULL);
}

int main(void) {
    version();
    rules();
    joining();
    options();
    writtenToSpoken();
    badInput();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
