#include "textnorm/fst/Driver.hpp"

#include <algorithm>
#include <numeric>

#include "textnorm/Text.hpp"
#include "textnorm/fst/Engine.hpp"

namespace textnorm::fst::driver {

namespace {

constexpr std::string_view preserveOrder = "preserve_order";

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool preservesOrder(const std::vector<Field>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.name == preserveOrder; });
}

std::vector<std::uint32_t> identityOrder(std::size_t count) {
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0U);
    return order;
}

// Drops every U+0020 that directly follows another.
std::string collapseSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
        out.append(text.substr(at, found - at));
        out.append(to);
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

void TagParser::skipWhitespace() {
    while (pos_ < chars_.size()) {
        const std::size_t length = whiteSpaceLength(chars_, pos_);
        if (length == 0) return;
        pos_ += length;
    }
}

std::string TagParser::readName() {
    const std::size_t start = pos_;
    while (pos_ < chars_.size() && isNameByte(chars_[pos_])) ++pos_;
    return std::string(chars_.substr(start, pos_ - start));
}

// After the ":": an optional opening quote, then everything up to the first quote that is
// followed by a space or ends the text.
std::string TagParser::readText() {
    skipWhitespace();
    if (pos_ < chars_.size() && chars_[pos_] == '"') ++pos_;
    const std::size_t start = pos_;
    while (pos_ < chars_.size()) {
        if (chars_[pos_] == '"' && (pos_ + 1 == chars_.size() || chars_[pos_ + 1] == ' ')) {
            std::string value(chars_.substr(start, pos_ - start));
            ++pos_;
            return value;
        }
        ++pos_;
    }
    return std::string(chars_.substr(start));
}

FieldForest TagParser::fields(std::size_t topLevelLimit) {
    FieldForest forest;
    std::vector<std::size_t> open;  // the enclosing groups of the one being read
    std::size_t current = 0;
    for (;;) {
        if (open.empty() && forest.groups[0].size() >= topLevelLimit) return forest;
        skipWhitespace();
        std::string name;
        if (pos_ < chars_.size() && chars_[pos_] != '}') name = readName();
        if (name.empty()) {
            // The list ends here; a nested one then takes its closing brace, if any.
            if (open.empty()) return forest;
            skipWhitespace();
            if (pos_ < chars_.size() && chars_[pos_] == '}') ++pos_;
            current = open.back();
            open.pop_back();
            continue;
        }
        skipWhitespace();
        if (name == preserveOrder) {
            if (pos_ < chars_.size() && chars_[pos_] == ':') ++pos_;
            skipWhitespace();
            while (pos_ < chars_.size() && isAsciiLetter(chars_[pos_])) ++pos_;
            forest.groups[current].push_back({std::move(name), {Val::Kind::Flag, {}, 0}});
            continue;
        }
        if (pos_ < chars_.size() && chars_[pos_] == ':') {
            ++pos_;
            std::string value = readText();
            forest.groups[current].push_back({std::move(name), {Val::Kind::Text, std::move(value), 0}});
            continue;
        }
        if (pos_ < chars_.size() && chars_[pos_] == '{') ++pos_;
        const std::size_t nested = forest.groups.size();
        forest.groups.emplace_back();
        forest.groups[current].push_back({std::move(name), {Val::Kind::Fields, {}, nested}});
        open.push_back(current);
        current = nested;
    }
}

std::vector<std::vector<std::size_t>> perms(std::size_t count, std::size_t limit) {
    std::vector<std::vector<std::size_t>> orders;
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    do {
        if (orders.size() == limit) break;
        orders.push_back(order);
    } while (std::next_permutation(order.begin(), order.end()));
    return orders;
}

// Only the groups below the field get orders: the parser numbers a group's nested groups after
// it and before its next sibling, so they form one range, and a token costs in proportion to
// its own groups however long the whole text is.
Renderings::Renderings(const FieldForest& forest, Field field) : forest_(forest), root_{std::move(field)} {
    std::size_t first = forest.groups.size();
    std::size_t last = 0;
    std::vector<std::size_t> stack;
    if (root_[0].value.kind == Val::Kind::Fields) stack.push_back(root_[0].value.group);
    while (!stack.empty()) {
        const std::size_t g = stack.back();
        stack.pop_back();
        first = std::min(first, g);
        last = std::max(last, g);
        for (const Field& nested : forest.groups[g]) {
            if (nested.value.kind == Val::Kind::Fields) stack.push_back(nested.value.group);
        }
    }
    base_ = first <= last ? first : 0;
    const std::size_t count = first <= last ? last - first + 1 : 0;
    orders_.reserve(count + 1);
    for (std::size_t g = 0; g < count; ++g) orders_.push_back(identityOrder(forest.groups[base_ + g].size()));
    orders_.push_back(identityOrder(1));
}

// The lexicographic successor of the current choice of orders. The groups, listed in the
// pre-order that the current orders give, are the digits of an odometer, the first the most
// significant: a group's order varies slower than its fields' renderings, and an earlier
// field's renderings slower than a later one's.
bool Renderings::advance() {
    const std::size_t rootIndex = orders_.size() - 1;
    const auto fieldsOf = [&](std::size_t local) -> const std::vector<Field>& {
        return local == rootIndex ? root_ : forest_.groups[base_ + local];
    };
    std::vector<std::size_t> preorder;
    std::vector<std::size_t> stack{rootIndex};
    while (!stack.empty()) {
        const std::size_t g = stack.back();
        stack.pop_back();
        preorder.push_back(g);
        const auto& fields = fieldsOf(g);
        const auto& order = orders_[g];
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const Field& field = fields[*it];
            if (field.value.kind == Val::Kind::Fields) stack.push_back(field.value.group - base_);
        }
    }
    for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
        auto& order = orders_[*it];
        if (order.size() < 2 || preservesOrder(fieldsOf(*it))) continue;
        // A group past its last order wraps to its first, which is what the odometer needs.
        if (std::next_permutation(order.begin(), order.end())) return true;
    }
    return false;
}

std::string Renderings::render() const {
    const std::size_t rootIndex = orders_.size() - 1;
    std::string out;
    struct Frame {
        std::size_t group;
        std::size_t position;
    };
    std::vector<Frame> stack{{rootIndex, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto& fields = frame.group == rootIndex ? root_ : forest_.groups[base_ + frame.group];
        if (frame.position == fields.size()) {
            stack.pop_back();
            if (!stack.empty()) out += " } ";
            continue;
        }
        const Field& field = fields[orders_[frame.group][frame.position++]];
        switch (field.value.kind) {
        case Val::Kind::Text:
            out.append(field.name).append(": \"").append(field.value.text).append("\" ");
            break;
        case Val::Kind::Flag:
            out.append(field.name).append(": true ");
            break;
        case Val::Kind::Fields:
            out.append(" ").append(field.name).append(" { ");
            stack.push_back({field.value.group - base_, 0});
            break;
        }
    }
    return out;
}

std::optional<std::string> Renderings::next() {
    if (done_) return std::nullopt;
    if (started_ && !advance()) {
        done_ = true;
        return std::nullopt;
    }
    started_ = true;
    return render();
}

std::vector<std::string> permute(const FieldForest& forest, std::size_t group, std::size_t limit) {
    // The group's renderings are those of a field holding it, less the field's own braces.
    std::vector<std::string> renderings;
    Renderings all(forest, Field{"g", {Val::Kind::Fields, {}, group}});
    while (renderings.size() < limit) {
        auto rendering = all.next();
        if (!rendering) break;
        renderings.push_back(rendering->substr(5, rendering->size() - 8));  // " g { " … " } "
    }
    return renderings;
}

std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post, std::string_view input,
                      std::string_view separator) {
    const auto classified = engine::apply(classify, input);
    if (!classified) return std::string(input);

    // Token by token: what the parser reads from the classify output is the same as reading
    // it whole, and one token's fields are all the memory it needs.
    TagParser parser(*classified);
    std::string joined;
    for (bool first = true;; first = false) {
        const FieldForest forest = parser.fields(1);
        if (forest.groups[0].empty()) break;
        if (!first) joined.append(separator);
        Renderings renderings(forest, forest.groups[0][0]);
        for (std::size_t tried = 0; tried < maxRenderingsPerToken; ++tried) {
            const auto rendering = renderings.next();
            if (!rendering) break;
            if (auto spoken = engine::apply(verbalize, *rendering)) {
                joined += *spoken;
                break;
            }
        }
    }

    std::string spoken(trim(collapseSpaces(joined)));
    if (post != nullptr) {
        if (auto processed = engine::apply(*post, spoken)) spoken = std::move(*processed);
    }
    for (const char mark : {'.', ',', '!', '?', ';', ':'}) {
        const char spaced[] = {' ', mark, '\0'};
        spoken = replaceAll(spoken, spaced, std::string_view(spaced + 1, 1));
    }
    return post_process_punct(input, spoken);
}

}  // namespace textnorm::fst::driver
