#include "textnorm/fst/grammars/common/Electronic.hpp"

#include <vector>

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace textnorm::grammars::electronic {

namespace kit = grammarkit;

namespace {

// Top-level domains taken as the end of an address written without protocol or «www.».
constexpr const char* knownTopLevel[] = {"com", "org", "net", "edu", "gov", "info", "io", "eu", "de", "at", "ch",
                                         "fr", "be", "lu", "es", "it", "nl", "uk", "us", "ca", "mx", "ar", "cl",
                                         "co", "pe", "br", "pt", "pl", "se", "dk", "no", "fi", "ru", "jp", "cn"};

Fst alnum() { return kit::optimize(chars::asciiLetter() | chars::digit()); }

// A label of a host name: letters, digits and inner hyphens.
Fst label() { return kit::optimize(alnum() + kit::closure(kit::closure(kit::accep("-")) + alnum())); }

}  // namespace

Fst addressFields() {
    const Fst localChar = kit::optimize(alnum() | kit::charsOf("._%+-"));
    const Fst local = kit::optimize(alnum() + kit::closure(localChar));
    const Fst labels = kit::plus(label() + kit::accep("."));
    const Fst anyTop = kit::repeat(chars::asciiLetter(), 2, 24);
    std::vector<Fst> known;
    for (const char* top : knownTopLevel) known.push_back(kit::accep(top));
    const Fst knownTop = kit::unionOf(known);

    const Fst email = tags::field("name", local) + kit::remove("@") + tags::group("electronic", tags::field("domain", labels + anyTop));

    const Fst protocol = (kit::accep("https") | kit::accep("http") | kit::accep("ftp")) + kit::accep("://");
    const Fst pathChar = kit::optimize(alnum() | kit::charsOf("/._-~%?=&#+"));
    // A path ends in a letter, a digit or a slash, so a full stop after it is the sentence's.
    const Fst path = tags::field("path", kit::accep("/") + kit::optional(kit::closure(pathChar) +
                                                                          (alnum() | kit::accep("/"))));
    const Fst withProtocol = protocol + labels + anyTop;
    const Fst withWww = kit::accep("www.") + labels + anyTop;
    const Fst bare = labels + knownTop;
    // A port after the host: «http://localhost:8080/».
    const Fst port = kit::optional(kit::accep(":") + kit::plus(chars::digit()));
    const Fst web = tags::field("name", (withProtocol | withWww | bare) + port) +
                    tags::group("electronic", tags::fixedField("web", "true") + kit::optional(path));
    return kit::optimize(email | web);
}

Fst readAddressFields(const SpokenMarks& marks) {
    std::vector<kit::MapEntry> digitEntries;
    for (int d = 0; d < 10; ++d) {
        digitEntries.push_back({std::string(1, static_cast<char>('0' + d)), " " + marks.digits[static_cast<std::size_t>(d)] + " "});
    }
    const auto spoken = [](const std::string& word) { return " " + word + " "; };
    const Fst markWords = kit::stringMap({{".", spoken(marks.dot)},
                                          {"/", spoken(marks.slash)},
                                          {":", spoken(marks.colon)},
                                          {"-", spoken(marks.hyphen)},
                                          {"_", spoken(marks.underscore)},
                                          {"@", spoken(marks.at)}});
    // Other marks of a path («?», «=», «%») are said as they stand. Their space before is
    // written as the mark is read: written before it, every letter of every name field would
    // open a way to these marks that ends at the next letter.
    std::vector<kit::MapEntry> markEntries;
    for (const char mark : std::string_view("%+~?=&#")) markEntries.push_back({std::string(1, mark), spoken(std::string(1, mark))});
    const Fst otherMarks = kit::stringMap(markEntries);
    const Fst text = kit::closure(chars::asciiLetter() | kit::stringMap(digitEntries) | markWords | otherMarks);
    // «www» and a protocol letter by letter; only the protocols an address may begin with, and
    // their preference after their first letters, so that a plain word read with the same
    // reader keeps one way alive.
    const Fst www = kit::cross("www.", "w w w " + spoken(marks.dot));
    const std::string separator = spoken(marks.colon) + spoken(marks.slash) + spoken(marks.slash);
    const Fst protocol = kit::stringMap({{"https://", "h t t p s " + separator}, {"http://", "h t t p " + separator}, {"ftp://", "f t p " + separator}});
    // The protocol read as one, letter by letter, rather than as a name before a colon.
    const Fst address = kit::optional(protocol + kit::weighted(kit::accep(""), -0.1F)) +
                        kit::optional(www + kit::weighted(kit::accep(""), -0.1F)) + text;
    const Fst email = tags::readField("name", text) +
                      tags::readGroup("electronic", kit::insert(spoken(marks.at)) + tags::readField("domain", address));
    const Fst web = tags::readField("name", address) +
                    tags::readGroup("electronic", tags::readFixedField("web", "true") + kit::optional(tags::readField("path", text)));
    // No space after the last word, so that a closing quotation mark stays against it
    // («»whizbang.com:555«» … fünf fünf fünf«).
    const Fst withoutLastSpaces = kit::optional(kit::closure(kit::anyChar()) + kit::charsExcept(" ")) + kit::closure(kit::remove(" "));
    return kit::optimize(kit::compose(email | web, withoutLastSpaces));
}

}  // namespace textnorm::grammars::electronic
