/*
 * Reads an ARPA file line by line into unigram and bigram tables and scores words from them with
 * back-off. The loader remembers the latest section heading and uses it to decide which table a
 * numeric line belongs to, so headings must precede their entries. Base-10 values become natural
 * logarithms while loading, which lets scoring simply add them.
 */
#include "sonwright/asr/parakeet/ctc/ARPALanguageModel.hpp"

#include <fstream>
#include <vector>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/CLocaleFloat.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

namespace {

const AppLogger& arpaLanguageModelLogger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// Splits a file into lines in fixed-size chunks, so that memory holds at most one chunk
// beyond the current line. A line is the bytes before a line feed (or before the end).
class ARPALineReader {
public:
    static constexpr std::size_t chunkSize = 65536;

    // Binary mode keeps the bytes as stored; the loader trims line ends itself.
    explicit ARPALineReader(const std::filesystem::path& location) : file_(location, std::ios::binary) {}
    bool isOpen() const { return file_.is_open(); }

    // The next line's raw bytes, or nullopt at the end.
    std::optional<std::string> readLine() {
        while (true) {
            // The search resumes at `scanned_`, so a line spanning several chunks is not searched
            // again from its start after each read.
            const auto feed = buffer_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            if (eof_) break;
            std::vector<char> chunk(chunkSize);
            file_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const auto got = file_.gcount();
            if (got > 0) {
                buffer_.append(chunk.data(), static_cast<std::size_t>(got));
            } else {
                // A short last read still delivers its bytes above; only a read that yields
                // nothing ends the input.
                eof_ = true;
            }
        }
        // A file ending in a line feed leaves nothing here and gives no extra empty line;
        // otherwise the unterminated last line is returned once, and the swap empties the buffer
        // for the next call.
        if (buffer_.empty()) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        scanned_ = 0;
        return line;
    }

private:
    std::ifstream file_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

// Runs of spaces and tabs count as one separator, so no field is empty. The views point into the
// caller's line, which must outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const auto start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Returns the natural-log back-off at `index`; a missing or unparsable field counts as 0, meaning
// no penalty.
float optionalBackoff(const std::vector<std::string_view>& fields, std::size_t index) {
    if (fields.size() <= index) return 0.0F;
    return CLocaleFloat::parse(fields[index]).value_or(0.0F) * ARPALanguageModel::log10ToNat;
}

}  // namespace

ARPAError ARPAError::cannotOpen(std::string path) {
    std::string description = "Cannot open ARPA file: " + path;
    return {Kind::cannotOpen, std::move(path), std::move(description)};
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& location) {
    ARPALineReader reader(location);
    std::error_code error;
    // On some platforms a directory opens as a stream and only fails on reading, which would pass
    // for an empty model, hence the separate check. The error code keeps that check from throwing
    // its own exception.
    if (!reader.isOpen() || std::filesystem::is_directory(location, error)) throw ARPAError::cannotOpen(location.string());
    ARPALanguageModel model;
    std::string section;
    std::size_t lineNumber = 0;
    while (const auto raw = reader.readLine()) {
        ++lineNumber;
        if (!UnicodeText::isValidUTF8(*raw)) {
            // One damaged line must not cost the rest of the model.
            arpaLanguageModelLogger().warning("Skipping ARPA line " + std::to_string(lineNumber) +
                                              " that is not valid UTF-8");
            continue;
        }
        const std::string line(UnicodeText::trimmingWhitespaceAndNewlines(*raw));
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.starts_with('\\')) {
            // Headings of higher orders are stored too; their entries then match neither branch
            // below and are dropped.
            section = line;
            continue;
        }
        // The count lines of the header do not start with a number and would otherwise be reported
        // as malformed.
        if (line.starts_with("ngram ")) continue;
        const auto fields = splitFields(line);
        const auto probability = fields.empty() ? std::nullopt : CLocaleFloat::parse(fields[0]);
        if (!probability) {
            arpaLanguageModelLogger().warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        const float logProb = *probability * log10ToNat;
        // Fields are probability, words, then optional back-off: "-1.0 hello -0.5" stores logProb
        // -2.3026 and backoff -1.1513. A repeated entry replaces the earlier one.
        if (section == "\\1-grams:" && fields.size() >= 2) {
            model.unigrams[std::string(fields[1])] = Entry{logProb, optionalBackoff(fields, 2)};
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            model.bigrams[std::string(fields[1])][std::string(fields[2])] = Entry{logProb, optionalBackoff(fields, 3)};
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
    const std::string wordKey(word);
    float backoff = 0.0F;
    if (prev) {
        const std::string prevKey(*prev);
        if (const auto outer = bigrams.find(prevKey); outer != bigrams.end()) {
            if (const auto inner = outer->second.find(wordKey); inner != outer->second.end()) return inner->second.logProb;
        }
        // Reached only when the pair is not listed. With a back-off of -1.15 for `prev` and a
        // unigram value of -4.61 for `word`, the score is -5.76.
        if (const auto unigram = unigrams.find(prevKey); unigram != unigrams.end()) backoff = unigram->second.backoff;
    }
    const auto unigram = unigrams.find(wordKey);
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace sonwright
