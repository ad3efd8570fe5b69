// Builds the QuorTts English G2P data from the CMU pronouncing dictionary and the hand-written
// tables of g2p/data/:
//
//     quortts_g2p_data <dictionary> <g2p/data folder> <output folder>
//
// The dictionary is the cmu-pronouncing-dictionary package's tarball, its index.js, or the
// dictionary's own text form (CmuDictionary.hpp). The program writes
// "quortts_en_us_lexicon.tsv.zz" (a raw DEFLATE stream of "word\tmid[\tfinal\tunstr\tvowel
// \tpause\tstart]" lines, sorted by word) and "quortts_en_us_g2p_aux.json" (phrases, homographs,
// flag sets and letter names) into the output folder. Every pronunciation, the dictionary's and
// the tables', goes through one ARPAbet-to-IPA conversion (ArpabetToIpa.hpp), with the primary
// and secondary stress the dictionary marks.
//
// The lexicon:
// - Keys are the dictionary's words in lower case (the G2P falls back to the lower-case key,
//   so one key serves every capitalisation). Of a word's readings the dictionary's first is
//   kept unless common.tsv names another of them.
// - Every content word's stress is settled before its IPA (StressRules.hpp, with the words of
//   last_stress.txt): one primary stress, the last letter's in an initialism, an unstressed
//   final -y and final -e or -i, no primary on -ary, -ory or a final -y; the verbs of
//   particle_verbs.txt stress the verb. "twenty-one" to "ninety-ninth" are added with the
//   stress on their last part.
// - accented.tsv gives accented words whose plain spelling reads otherwise ("résumé"),
//   words.tsv adds words the dictionary lacks or corrects its readings, contractions.tsv gives
//   the contractions, and homographs.tsv the readings of words spelled alike: its "mid", "final"
//   and "start" lines go into the lexicon, its context lines ("verb", "past", "noun",
//   "subject", "adj", "next:WORD") into the auxiliary table.
// - function_words.tsv gives the weak and strong forms: `mid` is the weak form used inside a
//   clause, `final` the strong form a stranded word takes at the end of a clause ("where are
//   you from?"), `vowel` the form before a vowel where it differs ("the" ði, "to" tu).
// - Every other word that ends in a vowel (or a vowel and ɹ) and "t" gets a `vowel` reading
//   with that t flapped, as American English does across a word boundary ("get it", "a lot
//   of"). `unstr`, `pause` and `rvar` stay empty: a rhotic accent has no linking or intrusive
//   r, and no other rule of this data set needs them.
//
// Runs in about a second; nothing is fetched.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ArpabetToIpa.hpp"
#include "CmuDictionary.hpp"
#include "GeneratorText.hpp"
#include "StressRules.hpp"
#include "sonwright/shared/AsciiCase.hpp"

namespace fs = std::filesystem;
using namespace quortts_g2p_data;
using sonwright::asciiLowercased;

namespace {

class GeneratorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string readFile(const fs::path& path) {
    std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) throw GeneratorError("cannot read " + path.string());
    return std::move(*bytes);
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << bytes;
    stream.close();
    if (!stream) throw GeneratorError("cannot write " + path.string());
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        const std::string_view field = std::string_view(line).substr(start, tab == std::string::npos ? tab : tab - start);
        fields.emplace_back(trimmed(field));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
        while (start < line.size() && line[start] == '\t') ++start;  // columns may be aligned with several tabs
    }
}

// A hand-written table: its non-blank lines that are not comments ("#" first), split at tabs.
struct TableLine {
    std::vector<std::string> fields;
    std::string where;  // "file:line" for messages
};

std::vector<TableLine> readTable(const fs::path& path) {
    std::istringstream text(readFile(path));
    std::vector<TableLine> lines;
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
        const std::string content(trimmed(line));
        if (content.empty() || content.front() == '#') continue;
        lines.push_back({splitTabs(content), path.filename().string() + ":" + std::to_string(number)});
    }
    return lines;
}

void requireFields(const TableLine& line, std::size_t count) {
    if (line.fields.size() != count) {
        throw GeneratorError(line.where + ": expected " + std::to_string(count) + " tab-separated fields");
    }
}

std::string ipaOf(const std::string& arpabet, const std::string& where) {
    try {
        return arpabetToIpa(arpabet);
    } catch (const BadPronunciation& error) {
        throw GeneratorError(where + ": " + error.what());
    }
}

// A reading of several words, written "W1 PHONES | W2 PHONES": IPA words joined by spaces.
std::string phraseIpaOf(const std::string& arpabet, const std::string& where) {
    std::string ipa;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = arpabet.find('|', start);
        if (!ipa.empty()) ipa += ' ';
        ipa += ipaOf(arpabet.substr(start, bar == std::string::npos ? bar : bar - start), where);
        if (bar == std::string::npos) return ipa;
        start = bar + 1;
    }
}

// ---- stress ----------------------------------------------------------------------------------

// A content word's reading with its stress settled (StressRules.hpp). A clitic written with its
// apostrophe first ("'n", "'em") keeps its weak form.
std::string settledForWord(const std::string& word, const std::string& arpabet, const StressTables& stress) {
    return word.starts_with('\'') ? arpabet : settledStress(word, arpabet, stress);
}

// ---- the dictionary -------------------------------------------------------------------------

struct Row {
    std::string mid;
    std::string final;
    std::string vowel;
    std::string start;
};

// Keys the converter can look up: letters, apostrophes and inner hyphens ("x-ray"). Keys
// with dots or digits ("a.", "a42128") can never match a word of the text.
bool isLookupKey(std::string_view word) {
    return !word.empty() && word.front() != '-' &&
           std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\'' || c == '-'; });
}

std::string spaced(std::string_view arpabet) {
    std::string joined;
    for (const std::string_view phone : fieldsOf(arpabet)) {
        if (!joined.empty()) joined += ' ';
        joined += phone;
    }
    return joined;
}

// The reading each word takes: the dictionary lists a word's readings in its own order, the
// first being the usual one; common.tsv names the reading to take where the first is the rare
// one ("putting" of golf before "putting" down). A reading named there must be one of the
// dictionary's, so a spelling slip cannot pass as a choice. The stress is as the dictionary
// marks it.
std::map<std::string, std::string> chooseReadings(std::vector<DictionaryEntry> entries, const fs::path& source,
                                                  const fs::path& commonTable) {
    std::erase_if(entries, [](const DictionaryEntry& entry) { return !isLookupKey(entry.word); });
    const auto byWord = [](const DictionaryEntry& a, const DictionaryEntry& b) { return a.word < b.word; };
    std::sort(entries.begin(), entries.end(), [](const DictionaryEntry& a, const DictionaryEntry& b) {
        return std::tie(a.word, a.variant, a.arpabet) < std::tie(b.word, b.variant, b.arpabet);
    });
    std::map<std::string, std::string> chosen;
    for (const DictionaryEntry& entry : entries) {
        if (chosen.empty() || chosen.rbegin()->first != entry.word) {
            chosen.emplace_hint(chosen.end(), entry.word, spaced(entry.arpabet));
        }
    }
    if (chosen.size() < 100'000) {
        throw GeneratorError(source.string() + ": only " + std::to_string(chosen.size()) + " words");
    }
    for (const TableLine& line : readTable(commonTable)) {
        requireFields(line, 2);
        DictionaryEntry wanted{asciiLowercased(line.fields[0]), 1, spaced(line.fields[1])};
        const auto [first, last] = std::equal_range(entries.begin(), entries.end(), wanted, byWord);
        if (std::none_of(first, last, [&](const DictionaryEntry& e) { return spaced(e.arpabet) == wanted.arpabet; })) {
            throw GeneratorError(line.where + ": " + wanted.arpabet + " is not a reading of " + wanted.word +
                                 " in the dictionary");
        }
        chosen[wanted.word] = wanted.arpabet;
    }
    return chosen;
}

// The particles and strong verbs of particle_verbs.txt; a particle's vowels are counted in its
// own reading in `chosen`.
std::map<std::string, std::size_t> particleVerbs(const fs::path& table, const std::map<std::string, std::string>& chosen) {
    std::map<std::string, std::size_t> particles;
    std::vector<StrongVerb> verbs;
    std::string list;
    std::istringstream text(readFile(table));
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
        const std::string content(trimmed(line));
        const std::string where = table.filename().string() + ":" + std::to_string(number);
        if (content.empty() || content.front() == '#') continue;
        if (content == "[particles]" || content == "[verbs]") {
            list = content;
            continue;
        }
        std::istringstream words(asciiLowercased(content));
        std::vector<std::string> fields{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (list == "[particles]") {
            for (const std::string& particle : fields) {
                const auto reading = chosen.find(particle);
                if (reading == chosen.end()) throw GeneratorError(where + ": the dictionary lacks " + particle);
                particles[particle] = static_cast<std::size_t>(std::count_if(
                    reading->second.begin(), reading->second.end(), [](char c) { return c >= '0' && c <= '2'; }));
            }
        } else if (list == "[verbs]" && fields.size() == 3) {
            verbs.push_back({fields[0], fields[1], fields[2]});
        } else {
            throw GeneratorError(where + (list.empty() ? ": words before [particles] or [verbs]"
                                                       : ": a verb is its base, past and participle"));
        }
    }
    return particleVerbForms([&](const std::string& word) { return chosen.contains(word); }, particles, verbs);
}

// The dictionary's readings with their stress settled: verbs made with a particle stress the
// verb, then the rules of StressRules.hpp. The words whose reading ends in [i] are noted in
// `stress` first, for the plurals of words in -e and -i.
void settleReadings(std::map<std::string, std::string>& chosen, const fs::path& particleTable, StressTables& stress) {
    for (const auto& [word, arpabet] : chosen) {
        if (endsInI(arpabet)) stress.endingInI.insert(word);
    }
    for (const auto& [word, particleVowels] : particleVerbs(particleTable, chosen)) {
        chosen[word] = stressedOnTheVerb(chosen[word], particleVowels);
    }
    for (auto& [word, arpabet] : chosen) arpabet = settledForWord(word, arpabet, stress);
}

std::map<std::string, Row> rowsOf(const std::map<std::string, std::string>& chosen, const fs::path& source) {
    std::map<std::string, Row> rows;
    for (const auto& [word, arpabet] : chosen) {
        try {
            rows[word].mid = arpabetToIpa(arpabet);
        } catch (const BadPronunciation& error) {
            throw GeneratorError(source.string() + ": " + word + ": " + error.what());
        }
    }
    return rows;
}

// "twenty-one" ... "ninety-nine" and "twenty-first" ... "ninety-ninth": the last part carries
// the stress, as a number said on its own does ("twenty-first" twˌɛntifˈɜːst); the dictionary
// has some of them with the stress on the tens.
void addNumberCompounds(std::map<std::string, Row>& rows, const std::map<std::string, std::string>& chosen) {
    static constexpr std::array<std::string_view, 8> kTens{"twenty", "thirty", "forty",   "fifty",
                                                           "sixty",  "seventy", "eighty", "ninety"};
    static constexpr std::array<std::string_view, 18> kUnits{
        "one",   "two",    "three", "four",  "five",   "six",     "seven",  "eight", "nine",
        "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth"};
    for (const std::string_view tens : kTens) {
        const auto tensReading = chosen.find(std::string(tens));
        if (tensReading == chosen.end()) throw GeneratorError("the dictionary lacks " + std::string(tens));
        std::string secondary = tensReading->second;
        std::replace(secondary.begin(), secondary.end(), '1', '2');
        for (const std::string_view unit : kUnits) {
            const auto unitReading = chosen.find(std::string(unit));
            if (unitReading == chosen.end()) throw GeneratorError("the dictionary lacks " + std::string(unit));
            const std::string reading = arpabetToIpa(secondary + " " + unitReading->second);
            rows[std::string(tens) + "-" + std::string(unit)] = {reading, {}, {}, {}};
        }
    }
}

// ---- the hand-written tables ----------------------------------------------------------------

// A content word's reading from a table, its stress settled.
std::string contentIpaOf(const std::string& word, const std::string& arpabet, const std::string& where,
                         const StressTables& stress) {
    return ipaOf(settledForWord(word, spaced(arpabet), stress), where);
}

void addWords(std::map<std::string, Row>& rows, const fs::path& table, const StressTables& stress) {
    for (const TableLine& line : readTable(table)) {
        requireFields(line, 2);
        const std::string word = asciiLowercased(line.fields[0]);
        rows[word] = {contentIpaOf(word, line.fields[1], line.where, stress), {}, {}, {}};
    }
}

// What the stress rules read: the letters' names and the words whose last primary stays.
StressTables stressTables(const fs::path& folder) {
    StressTables tables;
    for (const TableLine& line : readTable(folder / "letters.tsv")) {
        requireFields(line, 2);
        const std::string letter = asciiLowercased(line.fields[0]);
        if (letter.size() != 1) throw GeneratorError(line.where + ": a letter is one character");
        std::istringstream phones(line.fields[1]);
        for (std::string phone; phones >> phone;) tables.letterNames[letter[0]].push_back(phone);
    }
    std::istringstream text(readFile(folder / "last_stress.txt"));
    for (std::string line; std::getline(text, line);) {
        const std::string content(trimmed(line));
        if (content.empty() || content.front() == '#') continue;
        std::istringstream words(content);
        for (std::string word; words >> word;) {
            word = asciiLowercased(word);
            if (word.size() > 1 && word.back() == '-') {
                tables.lastPrimaryPrefixes.push_back(word.substr(0, word.size() - 1));
            } else if (word.size() > 1 && word.front() == '-') {
                tables.lastPrimarySuffixes.push_back(word.substr(1));
            } else {
                tables.lastPrimary.insert(word);
            }
        }
    }
    return tables;
}

// "-" marks an absent reading.
std::string optionalIpa(const std::string& field, const std::string& where) {
    return field == "-" ? std::string() : ipaOf(field, where);
}

void addFunctionWords(std::map<std::string, Row>& rows, const fs::path& table) {
    for (const TableLine& line : readTable(table)) {
        requireFields(line, 4);
        rows[asciiLowercased(line.fields[0])] = {ipaOf(line.fields[1], line.where),
                                                 optionalIpa(line.fields[2], line.where),
                                                 optionalIpa(line.fields[3], line.where), {}};
    }
}

nlohmann::ordered_json homographs(std::map<std::string, Row>& rows, const fs::path& table,
                                  const StressTables& stress) {
    std::map<std::string, std::map<std::string, std::string>> readings;
    for (const TableLine& line : readTable(table)) {
        requireFields(line, 3);
        const std::string word = asciiLowercased(line.fields[0]);
        const std::string& context = line.fields[1];
        const std::string ipa = contentIpaOf(word, line.fields[2], line.where, stress);
        if (context == "mid") {
            rows[word].mid = ipa;
        } else if (context == "final") {
            rows[word].final = ipa;
        } else if (context == "start") {
            rows[word].start = ipa;
        } else if (context == "verb" || context == "past" || context == "noun" || context == "subject" ||
                   context == "adj" || (context.starts_with("next:") && context.size() > 5)) {
            readings[word][asciiLowercased(context)] = ipa;
        } else {
            throw GeneratorError(line.where + ": context must be mid, final, start, verb, past, noun, subject, " +
                                 "adj or next:word, not " + context);
        }
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [word, byContext] : readings) {
        if (!rows.contains(word)) throw GeneratorError(table.filename().string() + ": " + word + " has no lexicon entry");
        for (const auto& [context, ipa] : byContext) json[word][context] = ipa;
    }
    return json;
}

nlohmann::ordered_json phrases(const fs::path& table) {
    static const std::set<std::string> readingFields{"mid", "midcap", "final", "vowel", "start", "startcap", "r"};
    std::map<std::string, std::map<std::string, nlohmann::ordered_json>> byPhrase;
    for (const TableLine& line : readTable(table)) {
        requireFields(line, 3);
        const std::string key = asciiLowercased(line.fields[0]);
        const std::string& field = line.fields[1];
        if (key.find(' ') == std::string::npos || key.find("  ") != std::string::npos) {
            throw GeneratorError(line.where + ": a phrase is two or more words joined by single spaces");
        }
        if (field == "flags") {
            std::istringstream flags(line.fields[2]);
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (std::string flag; flags >> flag;) list.push_back(flag);
            byPhrase[key]["flags"] = list;
        } else if (readingFields.contains(field)) {
            byPhrase[key][field] = phraseIpaOf(line.fields[2], line.where);
        } else {
            throw GeneratorError(line.where + ": unknown phrase field " + field);
        }
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [key, fields] : byPhrase) {
        for (const auto& [field, value] : fields) json[key][field] = value;
    }
    return json;
}

// "[name]" lines open a set; the words follow, separated by spaces or line ends.
nlohmann::ordered_json flagSets(const fs::path& table) {
    static const std::set<std::string> names{"verbf",   "verbsf", "nounf", "pastf",    "verbextend", "pause",
                                             "brk",     "allcaps", "abbrev", "subjf", "verbnext",   "pastcue",
                                             "afterverb"};
    std::map<std::string, std::set<std::string>> sets;
    std::string current;
    std::istringstream text(readFile(table));
    std::string line;
    for (int number = 1; std::getline(text, line); ++number) {
        const std::string content(trimmed(line));
        if (content.empty() || content.front() == '#') continue;
        if (content.front() == '[') {
            current = content.substr(1, content.find(']') - 1);
            if (!names.contains(current)) {
                throw GeneratorError(table.filename().string() + ":" + std::to_string(number) + ": unknown set " + current);
            }
            sets[current];
            continue;
        }
        if (current.empty()) throw GeneratorError(table.filename().string() + ": words before the first [set]");
        std::istringstream words(content);
        for (std::string word; words >> word;) sets[current].insert(asciiLowercased(word));
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& [name, words] : sets) json[name] = words;
    return json;
}

nlohmann::ordered_json letters(const fs::path& table) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    std::map<std::string, std::string> byLetter;
    for (const TableLine& line : readTable(table)) {
        requireFields(line, 2);
        byLetter[asciiLowercased(line.fields[0])] = ipaOf(line.fields[1], line.where);
    }
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        if (!byLetter.contains(std::string(1, letter))) {
            throw GeneratorError(table.filename().string() + ": no name for the letter " + std::string(1, letter));
        }
    }
    for (const auto& [letter, ipa] : byLetter) json[letter] = ipa;
    return json;
}

// ---- output ---------------------------------------------------------------------------------

std::string lexiconText(std::map<std::string, Row>& rows) {
    std::string text;
    text.reserve(rows.size() * 32);
    for (auto& [key, row] : rows) {
        if (row.vowel.empty()) row.vowel = flappedBeforeVowel(row.mid);
        text += key;
        // Fields after the key: mid, final, unstr, vowel, pause, start; trailing empty ones left out.
        const std::array<const std::string*, 6> fields{&row.mid, &row.final, nullptr, &row.vowel, nullptr, &row.start};
        std::size_t count = fields.size();
        while (count > 1 && (!fields[count - 1] || fields[count - 1]->empty())) --count;
        for (std::size_t f = 0; f < count; ++f) {
            text += '\t';
            if (fields[f]) text += *fields[f];
        }
        text += '\n';
    }
    return text;
}

std::string deflateRaw(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw GeneratorError("cannot start the compressor");
    }
    std::string output(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw GeneratorError("cannot compress the lexicon");
    return output;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quortts_g2p_data <CMU dictionary> <g2p data folder> <output folder>\n"
                     "  the dictionary: the cmu-pronouncing-dictionary package (.tgz), its index.js, or cmudict.dict\n";
        return 2;
    }
    try {
        const fs::path dictionary = argv[1];
        const fs::path tables = argv[2];
        const fs::path output = argv[3];

        StressTables stress = stressTables(tables);
        std::map<std::string, std::string> chosen =
            chooseReadings(readCmuDictionary(dictionary), dictionary, tables / "common.tsv");
        settleReadings(chosen, tables / "particle_verbs.txt", stress);
        std::map<std::string, Row> rows = rowsOf(chosen, dictionary);
        addNumberCompounds(rows, chosen);
        addWords(rows, tables / "accented.tsv", stress);
        addWords(rows, tables / "words.tsv", stress);
        addWords(rows, tables / "contractions.tsv", stress);
        nlohmann::ordered_json aux = nlohmann::ordered_json::object();
        aux["phrases"] = phrases(tables / "phrases.tsv");
        aux["homographs"] = homographs(rows, tables / "homographs.tsv", stress);
        aux["flag_sets"] = flagSets(tables / "flag_sets.txt");
        aux["letters"] = letters(tables / "letters.tsv");
        addFunctionWords(rows, tables / "function_words.tsv");

        fs::create_directories(output);
        writeFile(output / "quortts_en_us_lexicon.tsv.zz", deflateRaw(lexiconText(rows)));
        writeFile(output / "quortts_en_us_g2p_aux.json", aux.dump(1) + "\n");
    } catch (const std::exception& error) {
        std::cerr << "quortts_g2p_data: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
