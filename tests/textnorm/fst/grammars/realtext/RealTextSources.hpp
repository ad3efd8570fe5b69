#pragma once
// Real sentences that people wrote in the seven languages, taken at test time from the files
// of Debian packages of prose (translated manual pages, translated help and program messages):
// the files a package installed, read as manual pages (troff, gzip-compressed), HTML pages or
// message catalogues, cut into sentences, and those that hold a digit kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace realtext {

// How a language's sentences end and whether its words stand apart.
enum class Script { spaced, devanagari, unspaced };

// Where one language's sentences come from.
struct Corpus {
    std::string language;               // "de"
    Script script;
    std::vector<std::string> packages;  // Debian packages whose files are read
    std::string manPages;               // folder prefix of the manual pages read, or empty
    std::string helpPages;              // folder prefix of the HTML pages read, or empty
    bool messageCatalogues;             // the packages' .mo files too
};

// For test names and messages: the language code.
void PrintTo(const Corpus& corpus, std::ostream* out);

// The corpora of the seven languages.
const std::vector<Corpus>& corpora();

// The files dpkg records for an installed package, or nothing when it is not installed.
std::optional<std::vector<std::string>> installedFiles(const std::string& package);

// The whole content of a file, decompressed when it is gzip-compressed.
std::string readFile(const std::string& path);

// The paragraphs of prose of a manual page in troff: running text, with fonts and escapes
// resolved; headings, option tags, tables and preformatted blocks left out. A paragraph with an
// escape this reader does not resolve is left out.
std::vector<std::string> manPageParagraphs(std::string_view troff);

// The text of the block elements of an HTML page, tags removed and entities resolved.
std::vector<std::string> htmlParagraphs(std::string_view html);

// The translations of a GNU message catalogue (.mo), each plural form apart.
std::vector<std::string> messageCatalogueTexts(std::string_view catalogue);

// The sentences of a paragraph: cut after a sentence mark that white space and an upper-case
// letter, an opening mark or a digit follow (spaced scripts), or after a full-width sentence
// mark (unspaced); each trimmed.
std::vector<std::string> sentencesOf(std::string_view paragraph, Script script);

// Whether a sentence is prose of its language that holds a digit, and no code: no braces,
// angle brackets, format directives or escapes, mostly the language's own letters; in a
// spaced script a sentence of four words or more that ends with a sentence mark (Hindi, whose
// help and messages are mostly short: three words), and in German, Spanish and French one with
// no more English function words than the language's own (manual pages leave paragraphs
// untranslated).
bool isProseWithDigits(std::string_view sentence, Script script, std::string_view language = "");

// FNV-1a of the sentence's bytes, as 16 hexadecimal digits: the key of a known failure.
std::string sentenceKey(std::string_view sentence);

// Every sentence of a corpus's files that isProseWithDigits, without duplicates, ordered by
// key, at most `limit` of them: the same choice on every machine that has the same packages.
struct Selection {
    std::vector<std::string> sentences;
    std::vector<std::string> missingPackages;
    std::size_t candidates = 0;  // sentences with digits before the limit
};
Selection selectSentences(const Corpus& corpus, std::size_t limit);

}  // namespace realtext
