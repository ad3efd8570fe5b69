/*
 * The text normalization engine's C interface.
 *
 * English spoken form as a recogniser writes it ("on march third pay twenty dollars") is
 * rewritten to written form, written text to spoken form, and custom rules teach the
 * spoken-to-written direction a caller's own phrases.
 *
 * Strings are NUL-terminated UTF-8. The library reads an argument up to its first NUL and
 * keeps no reference to it. Every text result is a new string that the caller releases
 * exactly once with nemo_free_string (never with free). A NULL or invalid UTF-8 argument
 * gives NULL (text functions), adds no rule, or removes none, and so does a language code
 * nemo_tn_fst does not know; nemo_last_error says which. Nothing else fails. Running out of
 * memory ends the process.
 *
 * Thread safety: every function may be called from any thread, at the same time as any
 * other. The custom rules are one store for the whole process, guarded by a reader-writer
 * lock: a sentence normalized while another thread changes the rules may see the change for
 * some of its spans and not for others.
 */
#ifndef TEXTNORM_NEMO_H
#define TEXTNORM_NEMO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define NEMO_EXPORT __attribute__((visibility("default")))
#else
#define NEMO_EXPORT
#endif

#ifdef __cplusplus
#define NEMO_NOEXCEPT noexcept
extern "C" {
#else
#define NEMO_NOEXCEPT
#endif

/* The written form of the whole input read as one span, or the trimmed input when nothing
 * reads it. */
NEMO_EXPORT char* nemo_normalize(const char* input) NEMO_NOEXCEPT;

/* The written form of a sentence: the same as nemo_normalize_sentence_with_options with
 * aviation off, a window of 16 tokens and the lone-"second" guard off. */
NEMO_EXPORT char* nemo_normalize_sentence(const char* input) NEMO_NOEXCEPT;

/* The written form of a sentence. Each position of the text takes the longest span of at
 * most max_span_tokens tokens (0 means 16) that some class parser rewrites. A nonzero
 * aviation reads numbers as digit groups ("two fifty five" is 255); a nonzero
 * skip_lone_second leaves a span that is just "second" as it is. Whitespace-only input gives
 * an empty string. */
NEMO_EXPORT char* nemo_normalize_sentence_with_options(const char* input, int32_t aviation, uint32_t max_span_tokens,
                                                       int32_t skip_lone_second) NEMO_NOEXCEPT;

/* The spoken form of the whole input read as one span. */
NEMO_EXPORT char* nemo_tn_normalize(const char* input) NEMO_NOEXCEPT;

/* The spoken form of a sentence, with a window of 16 tokens. */
NEMO_EXPORT char* nemo_tn_normalize_sentence(const char* input) NEMO_NOEXCEPT;

/* The spoken form of the input by the finite-state grammars of `language`, exactly one of
 * "en", "zh", "ja", "fr", "es", "de", "hi" (case-sensitive); NULL for any other code, in which
 * case nothing is loaded. Words and marks the grammars do not read come back as written, each
 * run of white space as one space and none at either end. The first call in a language
 * inflates that language's embedded grammars into memory, where they stay until the process
 * ends: for English some 280 million instructions (40-60 ms on a busy machine) and 13 MiB, for
 * Japanese and Chinese under 10 ms and about 1 MiB; a damaged embedded grammar ends the process
 * with a message naming the cause. The whole input is read in one piece, in time and memory
 * that grow about linearly with its length (long runs of digits somewhat faster): for English
 * text about a microsecond and under a hundred bytes of memory per byte (bench/README.md has
 * every language's figures). README.md says what each language's grammars read ("I paid $1.50
 * on 3/4/2021" in "en" gives "I paid one dollar fifty cents on March fourth twenty twenty
 * one"). */
NEMO_EXPORT char* nemo_tn_fst(const char* input, const char* language) NEMO_NOEXCEPT;

/* Adds a custom rule: `spoken` (matched in any letter case) is replaced by `written` exactly
 * as given. A rule with the same spoken form has its written form replaced. */
NEMO_EXPORT void nemo_add_rule(const char* spoken, const char* written) NEMO_NOEXCEPT;

/* Removes the rule with that spoken form (any letter case); true when one was removed. */
NEMO_EXPORT bool nemo_remove_rule(const char* spoken) NEMO_NOEXCEPT;

/* Removes every custom rule. */
NEMO_EXPORT void nemo_clear_rules(void) NEMO_NOEXCEPT;

/* The number of custom rules. */
NEMO_EXPORT size_t nemo_rule_count(void) NEMO_NOEXCEPT;

/* Releases a string returned by one of the functions above; NULL is ignored. */
NEMO_EXPORT void nemo_free_string(char* text) NEMO_NOEXCEPT;

/* Why the last call in this thread of a function above that takes text failed: gave NULL, or
 * added or removed no rule because of its arguments. A short English text naming the cause,
 * such as "input is NULL" or "unknown language code: nemo_tn_fst knows "en", "zh", "ja", "fr",
 * "es", "de" and "hi" (lower case)"; NULL when that call did not fail (nemo_remove_rule finding
 * no such rule has not failed) or no such call was made. Each of those functions sets it; the
 * others leave it as it is. The text is static: never released, valid until the process ends.
 *
 *     char* spoken = nemo_tn_fst(text, language);
 *     if (spoken == NULL) fprintf(stderr, "%s\n", nemo_last_error());
 */
NEMO_EXPORT const char* nemo_last_error(void) NEMO_NOEXCEPT;

/* The library's version, "0.3.0": a static string, the same pointer on every call, never
 * released. */
NEMO_EXPORT const char* nemo_version(void) NEMO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TEXTNORM_NEMO_H */
