/*
 * Turns two binary images of pinyin readings into lookup maps. `load` maps each file and hands its
 * bytes to the matching parser, which walks the records with one `RecordReader` and throws at the
 * first defect; `parseFile` then adds the file to the error. The finished maps own their strings,
 * so nothing refers to the mapped bytes afterwards.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinDict.hpp"

#include <algorithm>
#include <string_view>

#include "platform/MappedFile.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

namespace {

// A cursor over a file image that checks every length before it reads.
class RecordReader {
public:
    explicit RecordReader(std::span<const std::byte> data) : data_(data) {}

    bool atEnd() const { return position_ >= data_.size(); }
    // Relies on `position_` never passing the end; otherwise the unsigned subtraction would wrap
    // to a huge count and let later length checks pass.
    std::size_t remaining() const { return data_.size() - position_; }

    // Makes no check of its own, nor do `littleEndian` and `text`: the caller must first know that
    // enough bytes remain.
    std::uint8_t byte() { return static_cast<std::uint8_t>(data_[position_++]); }
    std::uint32_t littleEndian(std::size_t width) {
        std::uint32_t value = 0;
        // The lowest byte comes first: 2D 4E 00 00 gives 0x4E2D.
        for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return value;
    }
    std::string_view text(std::size_t length) {
        const std::string_view view(reinterpret_cast<const char*>(data_.data()) + position_, length);
        position_ += length;
        return view;
    }

    // A reading count and that many readings; `section` names the parts in errors
    // ("singles" → "singles pinyin", "singles pinyin payload", "singles pinyin utf8").
    std::vector<std::string> readings(const std::string& section) {
        // Unchecked here, because both parsers make sure the count byte is present before calling.
        // A count of 0 gives an empty list.
        const std::size_t count = byte();
        std::vector<std::string> result;
        result.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (atEnd()) throw MandarinPinyinDict::LoadError::truncated(section + " pinyin");
            const std::size_t length = byte();
            if (length > remaining()) throw MandarinPinyinDict::LoadError::truncated(section + " pinyin payload");
            const std::string_view reading = text(length);
            if (!UnicodeText::isValidUTF8(reading)) throw MandarinPinyinDict::LoadError::truncated(section + " pinyin utf8");
            result.emplace_back(reading);
        }
        return result;
    }

private:
    std::span<const std::byte> data_;
    std::size_t position_ = 0;
};

template <typename Parse>
auto parseFile(const std::filesystem::path& file, Parse parse) {
    // Opened outside the `try`, so a failure to map the file passes through unchanged. The mapping
    // must outlive `parse`, which reads through views into it.
    const platform::MappedFile mapped(file);
    try {
        return parse(mapped.bytes());
    } catch (const MandarinPinyinDict::LoadError& error) {
        throw MandarinPinyinDict::LoadError::truncated(error.name(), file);
    }
}

}  // namespace

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string name, std::filesystem::path file) {
    std::string description = "Mandarin G2P dict " + name + " is truncated";
    return LoadError(Kind::truncated, std::move(description), std::move(name), std::move(file));
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    // Walks the member, since the parameter has been moved from. With no phrases the maximum stays
    // 1.
    for (const auto& [key, readings] : phrases_) {
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, StringUtils::characterViews(key).size());
    }
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::span<const std::byte> data) {
    Singles singles;
    RecordReader reader(data);
    while (!reader.atEnd()) {
        // Four bytes of code point plus the reading count.
        if (reader.remaining() < 5) throw LoadError::truncated("singles");
        const std::uint32_t codePoint = reader.littleEndian(4);
        singles.insert_or_assign(codePoint, reader.readings("singles"));
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::span<const std::byte> data) {
    Phrases phrases;
    RecordReader reader(data);
    while (!reader.atEnd()) {
        if (reader.remaining() < 3) throw LoadError::truncated("phrases");
        const std::size_t keyLength = reader.littleEndian(2);
        // The key and the reading count byte after it.
        if (keyLength + 1 > reader.remaining()) throw LoadError::truncated("phrases payload");
        const std::string_view key = reader.text(keyLength);
        if (!UnicodeText::isValidUTF8(key)) throw LoadError::truncated("phrases utf8");
        // Keys that differ only in normalization become one entry, and the later record wins.
        phrases.insert_or_assign(StringUtils::nfc(key), reader.readings("phrases"));
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    // Singles go first, so a defect there is thrown before the phrase file is opened. The
    // constructor takes the maps in the opposite order.
    Singles singles = parseFile(singlesURL, parseSingles);
    Phrases phrases = parseFile(phrasesURL, parsePhrases);
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace sonwright
