/*
 * Lookups and text rendering for the parsed program model. Opset names resolve through one
 * constant table that both public opset functions search, so a new opset needs a single row.
 * Searches by name are linear, and the first match wins. Nothing here changes the model, and
 * pointers handed out refer to its own storage.
 */
#include "coreml/mil/Program.hpp"

namespace coreml {
namespace {

struct OpsetName {
    const char* text;
    const char* package;
    int number;
};
constexpr OpsetName opsetNames[] = {
    {"ios15", "CoreML5", 15}, {"ios16", "CoreML6", 16}, {"ios17", "CoreML7", 17},
    {"ios18", "CoreML8", 18}, {"ios26", "CoreML9", 26},
};

const OpsetName* findOpset(const std::string& name) {
    for (const OpsetName& o : opsetNames) {
        if (name == o.text || name == o.package) return &o;
    }
    return nullptr;
}

}  // namespace

std::optional<int> opsetNumber(const std::string& name) {
    const OpsetName* o = findOpset(name);
    return o ? std::optional<int>(o->number) : std::nullopt;
}

std::string opsetTextName(const std::string& name) {
    const OpsetName* o = findOpset(name);
    return o ? o->text : std::string();
}

// An integer past 2^63 − 1 is printed from its bits: a stored -1 whose number is positive gives
// 18446744073709551615.
std::string Datum::integerText() const {
    return wrapsPastInt64() ? std::to_string(static_cast<std::uint64_t>(integer)) : std::to_string(integer);
}

int Datum::excessOverNumber() const {
    if (!isInteger) return spelledExcess;
    // A long double holds every 64-bit integer, and the double, exactly.
    const long double written = wrapsPastInt64() ? static_cast<long double>(static_cast<std::uint64_t>(integer))
                                                      : static_cast<long double>(integer);
    const auto rounded = static_cast<long double>(number);
    // Subtracting the two comparisons gives 1, 0 or -1. For 2^53 + 1, number holds 2^53, so the
    // result is 1.
    return (written > rounded) - (written < rounded);
}

std::string TypeSpec::toString() const {
    switch (kind) {
        case Kind::tensor: {
            std::string text = "tensor<" + std::string(elementTypeName(elementType)) + ", ";
            // An unknown rank returns here as "*", which keeps it distinct from rank zero, printed
            // as "[]". Dims {1, -1} print as "[1, ?]".
            if (variadicRank) return text + "*>";
            text += "[";
            for (std::size_t k = 0; k < dims.size(); ++k) {
                if (k > 0) text += ", ";
                text += dims[k] < 0 ? std::string("?") : std::to_string(dims[k]);
            }
            return text + "]>";
        }
        case Kind::state: return "state<" + (children.empty() ? std::string() : children[0].toString()) + ">";
        case Kind::list:
            return "list<" + (children.empty() ? std::string() : children[0].toString()) + ", " +
                   (listLength < 0 ? std::string("?") : std::to_string(listLength)) + ">";
        case Kind::tuple:
        case Kind::dict: {
            std::string text = kind == Kind::tuple ? "tuple<" : "dict<";
            for (std::size_t k = 0; k < children.size(); ++k) {
                if (k > 0) text += ", ";
                text += children[k].toString();
            }
            return text + ">";
        }
    }
    return "?";
}

// The pointer aims into the attributes vector, so adding or removing entries can leave it
// dangling.
const Literal* Operation::attribute(const std::string& key) const {
    for (const auto& [name, value] : attributes) {
        if (name == key) return &value;
    }
    return nullptr;
}

// A label that is not a plain string also yields "", the same as an absent one.
std::string Operation::nameAttribute() const {
    const Literal* label = attribute("name");
    if (label == nullptr || label->payload.kind != Datum::Kind::string) return {};
    return label->payload.text;
}

const Function* Program::function(const std::string& name) const {
    for (const Function& fn : functions) {
        if (fn.name == name) return &fn;
    }
    return nullptr;
}

}  // namespace coreml
