/*
 * Runs nlohmann's SAX parser over the text and forwards its events to the library's document
 * builder, counting open containers on the way. A container past the limit makes its event return
 * false, which stops the parse. parseLimited reports that through a flag and gives a discarded
 * value; parse turns the flag into TooDeep, while parseOrDiscarded ignores it. The excerpt
 * functions share one cut at a character boundary, so shortened text does not end in half a
 * character.
 */
#include "platform/JsonInput.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>

namespace platform {

namespace {

// nlohmann's own document builder, stopped at the first container past the depth limit.
template <typename Json>
class DepthLimitedBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DepthLimitedBuilder(Json& result, bool allowExceptions) : builder_(result, allowExceptions) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) { return builder_.number_float(value, text); }
    bool string(string_t& value) { return builder_.string(value); }
    bool binary(binary_t& value) { return builder_.binary(value); }
    bool key(string_t& value) { return builder_.key(value); }

    // The depth is counted before the builder sees the container, so a refused one is not added to
    // the document.
    bool start_object(std::size_t size) { return enter() && builder_.start_object(size); }
    bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
    // Leaving a container gives its level back, so siblings do not add up: [[],[]] reaches depth
    // 2, not 3.
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }

    // With exceptions allowed the builder throws the error it is handed, so the type chosen here
    // is the one callers catch: 1e999 surfaces as parse_error, not out_of_range. Without them it
    // records the failure and returns false.
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        // A number past the double range is reported as out_of_range; it is text that is no
        // JSON this system can read, so it takes the same road as any syntax error.
        if constexpr (!std::is_same_v<Exception, nlohmann::json::parse_error>) {
            return builder_.parse_error(position, token, nlohmann::json::parse_error::create(101, position, error.what(), nullptr));
        } else {
            return builder_.parse_error(position, token, error);
        }
    }

    bool tooDeep() const { return tooDeep_; }
    bool errored() const { return builder_.is_errored(); }

private:
    bool enter() {
        // With maxDepth 256, the 256th nested container is accepted and the 257th stops the parse.
        if (++depth_ > JsonInput::maxDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

// Parses with exceptions for syntax errors when `allowExceptions`; gives nullopt-like
// discarded values otherwise. Sets `tooDeep` instead of throwing for the depth limit.
template <typename Json>
Json parseLimited(std::string_view text, bool allowExceptions, bool& tooDeep) {
    Json result;
    DepthLimitedBuilder<Json> builder(result, allowExceptions);
    const bool whole = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    tooDeep = builder.tooDeep();
    // After a stop the result may hold the part read so far, so it is replaced rather than
    // returned as if complete.
    if (!whole || builder.errored()) return Json(Json::value_t::discarded);
    return result;
}

template <typename Json>
Json parseOrThrow(std::string_view text) {
    bool tooDeep = false;
    Json result = parseLimited<Json>(text, true, tooDeep);
    // Syntax errors have already been thrown inside parseLimited; the depth stop throws nothing by
    // itself and would otherwise pass as a discarded value.
    if (tooDeep) throw JsonInput::TooDeep();
    return result;
}

// The longest prefix of `text` of at most `limit` bytes that ends at a character boundary.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back: with limit 48 and a three-byte character at bytes 46 to
    // 48, end goes from 48 to 46.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string quotedExcerpt(std::string_view text) {
    const auto kept = cutAtCharacter(text, JsonInput::excerptLength);
    // The cut comes before escaping, so the limit counts source bytes: 48 control characters can
    // print as 288. Invalid UTF-8 is replaced because dump would otherwise throw while an error
    // message is being built.
    const nlohmann::json shown = std::string(kept);
    return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + (kept.size() < text.size() ? "…" : "");
}

template <typename Json>
std::string excerptOf(const Json& value) {
    if (value.is_string()) return quotedExcerpt(value.template get_ref<const typename Json::string_t&>());
    // Containers are described by size and not dumped, which keeps the text short however much
    // they hold.
    if (value.is_array()) return "an array of " + std::to_string(value.size()) + " elements";
    if (value.is_object()) return "an object of " + std::to_string(value.size()) + " members";
    if (value.is_binary()) return "binary data";
    if (value.is_discarded()) return "nothing";
    return value.dump();
}

}  // namespace

JsonInput::TooDeep::TooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(JsonInput::maxDepth) + " levels") {}

nlohmann::json JsonInput::parse(std::string_view text) { return parseOrThrow<nlohmann::json>(text); }

template <>
nlohmann::json JsonInput::parseAs<nlohmann::json>(std::string_view text) { return parse(text); }

nlohmann::json JsonInput::parseOrDiscarded(std::string_view text) {
    bool tooDeep = false;
    return parseLimited<nlohmann::json>(text, false, tooDeep);
}

std::string JsonInput::excerpt(const nlohmann::json& value) { return excerptOf(value); }

std::string JsonInput::excerpt(const nlohmann::ordered_json& value) { return excerptOf(value); }

std::string JsonInput::quote(std::string_view text) { return quotedExcerpt(text); }

std::string JsonInput::shorten(std::string_view text) {
    const auto kept = cutAtCharacter(text, excerptLength);
    return std::string(kept) + (kept.size() < text.size() ? "…" : "");
}

}  // namespace platform
