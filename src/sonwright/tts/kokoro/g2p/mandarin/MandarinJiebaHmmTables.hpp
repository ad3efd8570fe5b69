#pragma once
// The log probabilities of the four-state segmentation model (MandarinJiebaHmm), and the three
// small binary files that hold them (little-endian IEEE 754 32-bit floats, widened to 64 bits
// on reading):
//   "jieba_hmm_start.bin"  exactly 16 bytes: start[begin, middle, end, single]
//   "jieba_hmm_trans.bin"  exactly 64 bytes: trans[from][to], row by row
//   "jieba_hmm_emit.bin"   records of 20 bytes: u32 code point, then the emission in each state
//
//     auto tables = MandarinJiebaHmmTables::load(assetDirectory);
//     auto images = tables.encoded();   // the three file images again
//
// An immutable value, shared freely between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

// A character's place in a word; the raw value is its index in every table.
enum class JiebaHmmState : std::uint8_t {
    begin = 0,   // first character of a word of two or more
    middle = 1,  // inside such a word
    end = 2,     // its last character
    single = 3,  // a word of one character
};

struct JiebaHmmStates {
    JiebaHmmStates() = delete;
    static constexpr std::array<JiebaHmmState, 4> allCases = {JiebaHmmState::begin, JiebaHmmState::middle,
                                                              JiebaHmmState::end, JiebaHmmState::single};
    static constexpr int rawValue(JiebaHmmState state) { return static_cast<int>(state); }
    static std::optional<JiebaHmmState> fromRawValue(int rawValue);
};

enum class MandarinJiebaHmmTablesLoadErrorKind {
    truncated,  // the emission image is not whole records, or holds a code point that is no scalar
    wrongSize,  // the start or transition image is not its fixed size
};

class MandarinJiebaHmmTables {
public:
    using Row = std::array<double, 4>;
    // Character (one user-perceived character, in Normalization Form C) → emission per state.
    using Emissions = std::unordered_map<std::string, Row>;

    // The emission log probability, in every state, of a character the table lacks.
    static constexpr double unknownCharLogProb = -3.14e38;

    class LoadError : public KindedError<MandarinJiebaHmmTablesLoadErrorKind> {
    public:
        // "Jieba HMM table " + text + " is truncated".
        static LoadError truncated(std::string text);
        // "Jieba HMM table " + name + " has size " + actual + " bytes, expected " + expected.
        static LoadError wrongSize(std::string name, std::size_t expected, std::size_t actual);

        // The text of `truncated`, the table name of `wrongSize`.
        const std::string& text() const noexcept { return detail(); }
        std::size_t expected() const noexcept { return expected_; }
        std::size_t actual() const noexcept { return actual_; }
        // The file of the failing table when read by load(); empty when parsed from memory.
        using KindedError::location;

        // The same error, naming the file it came from.
        LoadError inFile(std::filesystem::path file) const;

    private:
        LoadError(Kind kind, std::string description, std::string text, std::size_t expected, std::size_t actual,
                  std::filesystem::path file = {})
            : KindedError(kind, std::move(description), std::move(text), std::move(file)),
              expected_(expected),
              actual_(actual) {}
        std::size_t expected_ = 0;
        std::size_t actual_ = 0;
    };

    // The three file images.
    struct Images {
        std::vector<std::byte> start;
        std::vector<std::byte> trans;
        std::vector<std::byte> emit;
    };

    // Stores the three; emission keys are brought to Normalization Form C.
    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit);

    // Parses the three file images, in that order, stopping at the first defect:
    //   wrongSize "start" (not 16 bytes), wrongSize "trans" (not 64 bytes),
    //   truncated "emit (size not a multiple of 20)",
    //   truncated "emit codepoint U+D800" (a surrogate or a value above U+10FFFF; hexadecimal).
    // A later record for a code point replaces an earlier one.
    MandarinJiebaHmmTables(std::span<const std::byte> startData, std::span<const std::byte> transData,
                           std::span<const std::byte> emitData);

    // Reads "jieba_hmm_start.bin", "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" from the
    // folder and parses them. A file that cannot be read throws the file system's
    // std::system_error, naming it; a parse failure throws LoadError carrying the file of the
    // table at fault.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    // The three file images of these tables, values narrowed to 32-bit floats: emission
    // records sorted by the code point of each key's first scalar (one record per entry; an
    // empty key writes none). Parsing them gives these tables back up to that narrowing.
    Images encoded() const;

    const Row& start() const noexcept { return start_; }
    const std::array<Row, 4>& trans() const noexcept { return trans_; }
    const Emissions& emit() const noexcept { return emit_; }

private:
    Row start_{};
    std::array<Row, 4> trans_{};
    Emissions emit_;
};

}  // namespace sonwright
