// E-mail and web addresses: "john.smith@example.com", "https://www.example.com/a/b",
// "www.example.org", "example.com".
//
//   tokens { electronic { username: "john.smith" domain: "example.com" } }
//                                     john dot smith at example dot com
//   tokens { electronic { protocol: "https://" domain: "www.example.com" path: "/a" } }
//                                     h t t p s colon slash slash w w w dot example dot com slash a
//
// Letters are kept in runs, digits read one by one, marks named.

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar electronic(const English& en) {
    const Fst alphanumeric = kit::optimize(en.letter | en.digit);
    const Fst label = alphanumeric + kit::closure(kit::optional(kit::accep("-")) + alphanumeric);
    // Addresses start with a letter, so that runs of digits are not read as one.
    const Fst firstLabel = en.letter + kit::closure(kit::optional(kit::accep("-")) + alphanumeric);
    std::vector<Fst> endings;
    for (const auto& entry : en.context.entries("top_level_domains.tsv")) endings.push_back(kit::accep(entry.in));
    const Fst knownEnding = kit::unionOf(endings);
    const Fst anyEnding = kit::repeat(en.letter, 2, 24);
    const Fst domain = firstLabel + kit::closure(kit::accep(".") + label) + kit::accep(".") + anyEnding;
    const Fst knownDomain = firstLabel + kit::closure(kit::accep(".") + label) + kit::accep(".") + knownEnding;
    const Fst userChar = kit::optimize(alphanumeric | kit::charsOf("._+-"));
    const Fst user = en.letter + kit::closure(userChar);
    const Fst email = field("username", user) + kit::remove("@") + field("domain", domain);

    const Fst protocol = field("protocol", kit::accep("http://") | kit::accep("https://") | kit::accep("ftp://"));
    const Fst pathChar = kit::optimize(alphanumeric | kit::charsOf("/-._~?=&%#+:"));
    const Fst pathEnd = kit::optimize(alphanumeric | kit::charsOf("/-_~=&%#+"));
    const Fst path = field("path", kit::accep("/") + kit::optional(kit::closure(pathChar) + pathEnd));
    const Fst web = (protocol + field("domain", domain) + kit::optional(path)) |
                    (field("domain", kit::accep("www.") + domain) + kit::optional(path)) |
                    (field("domain", knownDomain) + kit::optional(path));

    // Verbalize: every field's text read character by character.
    std::vector<kit::MapEntry> marks;
    for (const auto& entry : en.context.entries("electronic_symbols.tsv")) marks.push_back({entry.in, " " + entry.out + " "});
    const Fst spokenDigit = kit::insert(" ") + kit::compose(en.digit, en.numbers.digits) + kit::insert(" ");
    const Fst spell = kit::closure(en.letter | spokenDigit | kit::stringMap(marks));
    const Fst protocols = kit::stringMap({{"http://", "h t t p colon slash slash"},
                                          {"https://", "h t t p s colon slash slash"},
                                          {"ftp://", "f t p colon slash slash"}});
    const Fst spokenDomain = kit::optional(kit::cross("www.", "w w w dot ", -1.0F)) + spell;
    const Fst spoken = (readField("username", spell) + kit::insert(" at ") + readField("domain", spokenDomain)) |
                       (kit::optional(readField("protocol", protocols) + kit::insert(" ")) + readField("domain", spokenDomain) +
                        kit::optional(readField("path", spell)));

    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("electronic", email | web)), Weights::specific);
    grammar.verbalize = readToken(readGroup("electronic", spoken));
    return grammar;
}

}  // namespace textnorm::grammars::en
