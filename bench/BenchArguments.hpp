#pragma once
// The command line of the bench programs that read their own (the Google Benchmark programs
// leave theirs to the library): each option is declared once with its help, so that --help
// lists them all and a wrong argument stops the program with a message before any work.
//
//     benchsupport::Arguments arguments("tdt_speed_bench", "Speed of the TDT recogniser.");
//     arguments.positional("MODEL_FOLDER", "the model set tdt_fullsize_generator wrote", folder);
//     arguments.option("--threads", "N", "threads of the runtime's pool", threads);
//     arguments.flag("--no-torch", "leave out the PyTorch baseline", noTorch);
//     if (const auto status = arguments.parse(argc, argv)) return *status;  // 0 after --help, 2 after a mistake
//
// Numbers must be whole numbers in the type's range (or decimals for a double), with nothing
// after them; a setter given to option() throws BadArgument for a value it refuses (oneOf()
// makes one for a fixed set of words).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace benchsupport {

class BadArgument : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `text` as a T, or BadArgument naming what was expected.
template <typename T>
T parseNumber(std::string_view text) {
    T value{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    std::from_chars_result result{};
    if constexpr (std::is_floating_point_v<T>) {
        result = std::from_chars(first, last, value, std::chars_format::general);
    } else {
        result = std::from_chars(first, last, value);
    }
    if (text.empty() || result.ec != std::errc() || result.ptr != last) {
        const char* expected = std::is_floating_point_v<T> ? "a number"
                               : std::is_signed_v<T>       ? "a whole number"
                                                           : "a whole number of 0 or more";
        throw BadArgument("'" + std::string(text) + "' is not " + expected);
    }
    return value;
}

// A comma-separated list of numbers: "1,5,15".
template <typename T>
std::vector<T> parseNumberList(std::string_view text) {
    std::vector<T> values;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        values.push_back(parseNumber<T>(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) return values;
        start = comma + 1;
    }
}

// A setter for option() or positional() that takes one of `choices` into `target`.
inline std::function<void(std::string_view)> oneOf(std::vector<std::string> choices, std::string& target) {
    return [choices = std::move(choices), &target](std::string_view text) {
        for (const auto& choice : choices) {
            if (choice == text) {
                target = choice;
                return;
            }
        }
        std::string list;
        for (const auto& choice : choices) list += (list.empty() ? "" : ", ") + choice;
        throw BadArgument("'" + std::string(text) + "' is none of " + list);
    };
}

class Arguments {
public:
    using Setter = std::function<void(std::string_view)>;

    Arguments(std::string program, std::string summary) : program_(std::move(program)), summary_(std::move(summary)) {}

    // A required argument in the order declared.
    void positional(std::string name, std::string help, Setter set) {
        positionals_.push_back({std::move(name), std::move(help), std::move(set)});
    }
    template <typename T>
    void positional(std::string name, std::string help, T& target) {
        positional(std::move(name), std::move(help), setterFor(target));
    }
    // Any number of arguments after the positional ones (none is fine).
    void rest(std::string name, std::string help, Setter set) {
        rest_ = Positional{std::move(name), std::move(help), std::move(set)};
    }

    // "--name VALUE".
    void option(std::string name, std::string valueName, std::string help, Setter set) {
        options_.push_back({std::move(name), std::move(valueName), std::move(help), std::move(set)});
    }
    template <typename T>
    void option(std::string name, std::string valueName, std::string help, T& target) {
        option(std::move(name), std::move(valueName), std::move(help), setterFor(target));
    }
    // "--name" alone: sets `target` to `value`.
    void flag(std::string name, std::string help, bool& target, bool value = true) {
        options_.push_back(
            {std::move(name), "", std::move(help), [&target, value](std::string_view) { target = value; }});
    }
    void flag(std::string name, std::string help, std::function<void()> act) {
        options_.push_back({std::move(name), "", std::move(help), [act = std::move(act)](std::string_view) { act(); }});
    }

    // Reads the arguments after argv[0]. Nothing when the program should go on; 0 after --help
    // (the options on standard output); 2 after a wrong argument (what was wrong and the usage
    // line on standard error).
    std::optional<int> parse(int argc, char** argv) {
        std::vector<std::string_view> words(argv + 1, argv + argc);
        for (std::string_view word : words) {
            if (word == "--help" || word == "-h") {
                std::fputs(help().c_str(), stdout);
                return 0;
            }
        }
        try {
            std::size_t positional = 0;
            for (std::size_t k = 0; k < words.size(); ++k) {
                const std::string_view word = words[k];
                if (word.starts_with("-") && word.size() > 1) {
                    const Option* option = find(word);
                    if (!option) throw BadArgument("unknown option " + std::string(word));
                    if (option->valueName.empty()) {
                        option->set({});
                        continue;
                    }
                    if (k + 1 >= words.size()) {
                        throw BadArgument(std::string(word) + " needs a value (" + option->valueName + ")");
                    }
                    try {
                        option->set(words[++k]);
                    } catch (const BadArgument& error) {
                        throw BadArgument(std::string(word) + ": " + error.what());
                    }
                } else if (positional < positionals_.size()) {
                    setPositional(positionals_[positional++], word);
                } else if (rest_) {
                    setPositional(*rest_, word);
                } else {
                    throw BadArgument("unexpected argument '" + std::string(word) + "'");
                }
            }
            if (positional < positionals_.size()) throw BadArgument("missing " + positionals_[positional].name);
        } catch (const BadArgument& error) {
            std::fprintf(stderr, "%s: %s\n%s(--help lists the options)\n", program_.c_str(), error.what(),
                         usage().c_str());
            return 2;
        }
        return std::nullopt;
    }

    std::string usage() const {
        std::string line = "usage: " + program_;
        for (const auto& positional : positionals_) line += " " + positional.name;
        if (rest_) line += " [" + rest_->name + " ...]";
        for (const auto& option : options_) {
            line += " [" + option.name + (option.valueName.empty() ? "" : " " + option.valueName) + "]";
        }
        return line + "\n";
    }

    std::string help() const {
        std::string text = usage() + "\n" + summary_ + "\n";
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& positional : positionals_) rows.emplace_back(positional.name, positional.help);
        if (rest_) rows.emplace_back(rest_->name + " ...", rest_->help);
        for (const auto& option : options_) {
            rows.emplace_back(option.name + (option.valueName.empty() ? "" : " " + option.valueName), option.help);
        }
        rows.emplace_back("--help", "this text");
        std::size_t width = 0;
        for (const auto& row : rows) width = std::max(width, row.first.size());
        text += "\n";
        for (const auto& [name, description] : rows) {
            text += "  " + name + std::string(width - name.size() + 2, ' ') + description + "\n";
        }
        return text;
    }

private:
    struct Positional {
        std::string name;
        std::string help;
        Setter set;
    };
    struct Option {
        std::string name;
        std::string valueName;  // empty for a flag
        std::string help;
        Setter set;
    };

    template <typename T>
    static Setter setterFor(T& target) {
        if constexpr (std::is_same_v<T, std::string>) {
            return [&target](std::string_view text) { target = std::string(text); };
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            return [&target](std::string_view text) { target = std::filesystem::path(text); };
        } else {
            static_assert(std::is_arithmetic_v<T>, "a number, a string or a path");
            return [&target](std::string_view text) { target = parseNumber<T>(text); };
        }
    }

    static void setPositional(const Positional& positional, std::string_view word) {
        try {
            positional.set(word);
        } catch (const BadArgument& error) {
            throw BadArgument(positional.name + ": " + error.what());
        }
    }

    const Option* find(std::string_view name) const {
        for (const auto& option : options_) {
            if (option.name == name) return &option;
        }
        return nullptr;
    }

    std::string program_;
    std::string summary_;
    std::vector<Positional> positionals_;
    std::optional<Positional> rest_;
    std::vector<Option> options_;
};

}  // namespace benchsupport
