/*
 * Builds toy grapheme-to-phoneme encoders and decoders whose output follows from tables that a
 * test fills in. TinyG2PModel collects the tables through chained calls, and the writers store
 * them as weights beside a generated program. The encoder turns input ids into table rows; the
 * decoder adds the row at its own position to a script row chosen by its input token. A wrong mask
 * adds a penalty score to one alarm token, so that a caller's mistake shows up in the logits.
 */
#include "support/TinyG2PBundles.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/BundleWriter.hpp"
#include "support/MilText.hpp"

namespace testsupport {

namespace {

using miltext::n;

using Feature = BundleWriter::Feature;

// A [1, length] sequence of any length from 1.
Feature sequence(std::string name, std::string dataType) {
    return {.name = std::move(name), .dataType = std::move(dataType), .shape = {1, 1}, .shapeRange = {{1, 1}, {1, -1}}};
}

// Batch and width are fixed and only the length in the middle is free; -1 leaves it without an
// upper bound.
Feature hiddenStates(std::string name, std::int64_t width) {
    return {.name = std::move(name), .dataType = "Float32", .shape = {1, 1, width}, .shapeRange = {{1, 1}, {1, -1}, {width, width}}};
}

// The index must lie in 0 to size − 1, as nothing checks it here. Used for the alarm row: scaling
// it by a distance raises the alarm token alone.
std::vector<double> oneHot(std::int64_t size, std::int64_t at) {
    std::vector<double> values(static_cast<std::size_t>(size), 0.0);
    values[static_cast<std::size_t>(at)] = 1.0;
    return values;
}

// The op lines that turn `mask` (a float tensor of type `maskType`) and `expected` into
// `alarmed`, the alarm row scaled by the summed distance between them.
std::string alarmLines(const std::string& maskType, const std::string& reducedType, const std::string& axes,
                       const std::string& alarmedType, std::int64_t v) {
    // The caller must define mask_value and expected first, add a weight named alarm, and pass
    // axes that cover every mask dimension but the batch. Absolute values stop errors of opposite
    // sign from cancelling. A correct mask gives 0 and leaves the scores as they were; a mask of
    // ones with two entries at 0 gives 2, added to the alarm token in every row.
    return R"(
            )" + maskType + R"( difference = sub(x = mask_value, y = expected)[name = string("difference")];
            )" + maskType + R"( distance = abs(x = difference)[name = string("distance")];
            )" + reducedType + R"( wrongness = reduce_sum(axes = )" + axes + R"(, keep_dims = bool(true), x = distance)[name = string("wrongness")];
            tensor<fp32, [)" + n(v) + R"(]> alarm = const()[name = string("alarm"), val = ${alarm}];
            )" + alarmedType + R"( alarmed = mul(x = wrongness, y = alarm)[name = string("alarmed")];)";
}

// One gather does all the work: each input id picks its row, so n ids give n hidden rows of width
// v. There is no mask input and hence no alarm on this side.
void writeEnglishEncoder(const std::filesystem::path& folder, const TinyG2PModel& model) {
    const std::int64_t v = model.outputSize();
    BundleWriter writer;
    writer.addWeight("rows", "fp32", {model.inputSize(), v}, model.encoderTable());
    writer.input(sequence("input_ids", "Int32")).output("encoder_hidden_states", "Float32", {1, 1, v});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, ?]> input_ids) {
            tensor<fp32, [)" + n(model.inputSize()) + ", " + n(v) + R"(]> rows = const()[name = string("rows"), val = ${rows}];
            tensor<fp32, [1, ?, )" + n(v) + R"(]> encoder_hidden_states = gather(axis = int32(0), indices = input_ids, x = rows)[name = string("encoder_hidden_states")];
    } -> (encoder_hidden_states);
}
)");
    writer.write(folder, "G2PEncoder");
}

// Positions count from 1: position p reads hidden row p − 1, held at the last row once the input
// runs out. With 3 hidden rows, positions 1 to 5 read rows 0, 1, 2, 2, 2. The expected causal mask
// is 0 on and below the diagonal and −10000 above it, made by taking the diagonal from the upper
// triangle. For two steps, an all-zero mask is off by 10000 in one cell, and the alarm token gains
// 10000 in both rows.
void writeEnglishDecoder(const std::filesystem::path& folder, const TinyG2PModel& model) {
    const std::int64_t v = model.outputSize();
    const std::string row = "tensor<fp32, [1, ?, " + n(v) + "]>";
    const std::string square = "tensor<fp32, [1, ?, ?]>";
    BundleWriter writer;
    writer.addWeight("script", "fp32", {v, v}, model.scriptTable());
    writer.addWeight("alarm", "fp32", {v}, oneHot(v, model.alarmToken()));
    writer.input(sequence("decoder_input_ids", "Int32"))
        .input(hiddenStates("encoder_hidden_states", v))
        .input(sequence("position_ids", "Int32"))
        .input(Feature{.name = "causal_mask", .dataType = "Float32", .shape = {1, 1, 1}, .shapeRange = {{1, 1}, {1, -1}, {1, -1}}})
        .output("logits", "Float32", {1, 1, v});
    // The squeeze brings the row indices down to one dimension, so that the gather along axis 1
    // keeps the shape [1, length, v] needed for adding to the scripted rows. The identity op only
    // gives the mask the name that alarmLines reads.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, ?]> decoder_input_ids, )" + row + R"( encoder_hidden_states, tensor<int32, [1, ?]> position_ids, )" + square + R"( causal_mask) {
            tensor<fp32, [)" + n(v) + ", " + n(v) + R"(]> script = const()[name = string("script"), val = ${script}];
            )" + row + R"( scripted = gather(axis = int32(0), indices = decoder_input_ids, x = script)[name = string("scripted")];
            tensor<int32, [3]> hidden_shape = shape(x = encoder_hidden_states)[name = string("hidden_shape")];
            tensor<int32, [1]> hidden_length = slice_by_index(begin = tensor<int32, [1]>([1]), end = tensor<int32, [1]>([2]), x = hidden_shape)[name = string("hidden_length")];
            tensor<int32, [1]> last_row = sub(x = hidden_length, y = int32(1))[name = string("last_row")];
            tensor<int32, [1, ?]> shifted = sub(x = position_ids, y = int32(1))[name = string("shifted")];
            tensor<int32, [1, ?]> clamped = minimum(x = shifted, y = last_row)[name = string("clamped")];
            tensor<int32, [?]> echo_rows = squeeze(axes = tensor<int32, [1]>([0]), x = clamped)[name = string("echo_rows")];
            )" + row + R"( echoed = gather(axis = int32(1), indices = echo_rows, x = encoder_hidden_states)[name = string("echoed")];
            )" + row + R"( guessed = add(x = scripted, y = echoed)[name = string("guessed")];
            )" + square + R"( ones = fill_like(ref_tensor = causal_mask, value = fp32(1))[name = string("ones")];
            )" + square + R"( upper = band_part(lower = int32(0), upper = int32(-1), x = ones)[name = string("upper")];
            )" + square + R"( diagonal = band_part(lower = int32(0), upper = int32(0), x = ones)[name = string("diagonal")];
            )" + square + R"( above = sub(x = upper, y = diagonal)[name = string("above")];
            )" + square + R"( expected = mul(x = above, y = fp32(-10000))[name = string("expected")];
            )" + square + R"( mask_value = identity(x = causal_mask)[name = string("mask_value")];)" +
                   alarmLines(square, "tensor<fp32, [1, 1, 1]>", "tensor<int32, [2]>([1, 2])", "tensor<fp32, [1, 1, " + n(v) + "]>", v) + R"(
            )" + row + R"( logits = add(x = guessed, y = alarmed)[name = string("logits")];
    } -> (logits);
}
)");
    writer.write(folder, "G2PDecoder");
}

// Appends the end row after the gathered ones, so n input ids give n + 1 hidden rows. The
// attention mask must be all ones. A wrong one raises the alarm column of every hidden row, the
// end row included, and the decoder carries that into its logits by adding those rows.
void writeMultilingualEncoder(const std::filesystem::path& folder, const TinyG2PModel& model) {
    const std::int64_t v = model.outputSize();
    const std::string row = "tensor<fp32, [1, ?, " + n(v) + "]>";
    BundleWriter writer;
    writer.addWeight("rows", "fp32", {model.inputSize(), v}, model.encoderTable());
    writer.addWeight("end", "fp32", {1, 1, v}, model.endTable());
    writer.addWeight("alarm", "fp32", {v}, oneHot(v, model.alarmToken()));
    writer.input(sequence("input_ids", "Int32")).input(sequence("attention_mask", "Int32"));
    writer.output("last_hidden_state", "Float32", {1, 1, v});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask) {
            tensor<fp32, [)" + n(model.inputSize()) + ", " + n(v) + R"(]> rows = const()[name = string("rows"), val = ${rows}];
            )" + row + R"( embedded = gather(axis = int32(0), indices = input_ids, x = rows)[name = string("embedded")];
            tensor<fp32, [1, 1, )" + n(v) + R"(]> end = const()[name = string("end"), val = ${end}];
            )" + row + R"( appended = concat(axis = int32(1), interleave = bool(false), values = (embedded, end))[name = string("appended")];
            tensor<fp32, [1, ?]> mask_value = cast(dtype = string("fp32"), x = attention_mask)[name = string("mask_value")];
            tensor<fp32, [1, ?]> expected = fill_like(ref_tensor = mask_value, value = fp32(1))[name = string("expected")];)" +
                   alarmLines("tensor<fp32, [1, ?]>", "tensor<fp32, [1, 1]>", "tensor<int32, [1]>([1])", "tensor<fp32, [1, " + n(v) + "]>", v) + R"(
            )" + row + R"( last_hidden_state = add(x = appended, y = alarmed)[name = string("last_hidden_state")];
    } -> (last_hidden_state);
}
)");
    writer.write(folder, "MultilingualG2PEncoder");
}

// Takes no position input: it numbers its own steps from 0 by the length of decoder_input_ids.
// With 4 hidden rows, 6 steps read rows 0, 1, 2, 3, 3, 3, so behind the multilingual encoder the
// steps past the input keep reading the end row. The mask expected here is all ones, of whatever
// length is passed, and is not compared with the number of hidden rows.
void writeMultilingualDecoder(const std::filesystem::path& folder, const TinyG2PModel& model) {
    const std::int64_t v = model.outputSize();
    const std::string row = "tensor<fp32, [1, ?, " + n(v) + "]>";
    BundleWriter writer;
    writer.addWeight("script", "fp32", {v, v}, model.scriptTable());
    writer.addWeight("alarm", "fp32", {v}, oneHot(v, model.alarmToken()));
    writer.input(sequence("decoder_input_ids", "Int32"))
        .input(hiddenStates("encoder_hidden_states", v))
        .input(sequence("encoder_attention_mask", "Int32"))
        .output("logits", "Float32", {1, 1, v});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, ?]> decoder_input_ids, )" + row + R"( encoder_hidden_states, tensor<int32, [1, ?]> encoder_attention_mask) {
            tensor<fp32, [)" + n(v) + ", " + n(v) + R"(]> script = const()[name = string("script"), val = ${script}];
            )" + row + R"( scripted = gather(axis = int32(0), indices = decoder_input_ids, x = script)[name = string("scripted")];
            tensor<int32, [2]> input_shape = shape(x = decoder_input_ids)[name = string("input_shape")];
            tensor<int32, [1]> input_length = slice_by_index(begin = tensor<int32, [1]>([1]), end = tensor<int32, [1]>([2]), x = input_shape)[name = string("input_length")];
            tensor<int32, [?]> positions = range_1d(end = input_length, start = int32(0), step = int32(1))[name = string("positions")];
            tensor<int32, [3]> hidden_shape = shape(x = encoder_hidden_states)[name = string("hidden_shape")];
            tensor<int32, [1]> hidden_length = slice_by_index(begin = tensor<int32, [1]>([1]), end = tensor<int32, [1]>([2]), x = hidden_shape)[name = string("hidden_length")];
            tensor<int32, [1]> last_row = sub(x = hidden_length, y = int32(1))[name = string("last_row")];
            tensor<int32, [?]> echo_rows = minimum(x = positions, y = last_row)[name = string("echo_rows")];
            )" + row + R"( echoed = gather(axis = int32(1), indices = echo_rows, x = encoder_hidden_states)[name = string("echoed")];
            )" + row + R"( guessed = add(x = scripted, y = echoed)[name = string("guessed")];
            tensor<fp32, [1, ?]> mask_value = cast(dtype = string("fp32"), x = encoder_attention_mask)[name = string("mask_value")];
            tensor<fp32, [1, ?]> expected = fill_like(ref_tensor = mask_value, value = fp32(1))[name = string("expected")];)" +
                   alarmLines("tensor<fp32, [1, ?]>", "tensor<fp32, [1, 1]>", "tensor<int32, [1]>([1])", "tensor<fp32, [1, " + n(v) + "]>", v) + R"(
            )" + row + R"( logits = add(x = guessed, y = alarmed)[name = string("logits")];
    } -> (logits);
}
)");
    writer.write(folder, "MultilingualG2PDecoder");
}

}  // namespace

// Every table starts at zero, so a pair that is never set adds nothing to the logits. The output
// size comes before the input size, and it is also the hidden width, which lets the decoder add
// hidden rows to script rows directly.
TinyG2PModel::TinyG2PModel(std::int64_t outputSize, std::int64_t inputSize, std::int64_t alarmToken)
    : outputSize_(outputSize),
      inputSize_(inputSize),
      alarmToken_(alarmToken),
      encoder_(static_cast<std::size_t>(inputSize * outputSize), 0.0),
      script_(static_cast<std::size_t>(outputSize * outputSize), 0.0),
      end_(static_cast<std::size_t>(outputSize), 0.0) {}

// Sets the score that an input id gives an output token at its own position. The check matters
// because the table is flat: with 12 outputs, input 1 and token 12 would land on cell 24, which is
// token 0 of input 2. A second call for the same pair replaces the weight, while other tokens in
// the row keep theirs.
TinyG2PModel& TinyG2PModel::echo(std::int64_t inputId, std::int64_t outputToken, float weight) {
    if (inputId < 0 || inputId >= inputSize_ || outputToken < 0 || outputToken >= outputSize_) {
        throw std::out_of_range("TinyG2PModel::echo outside the tables");
    }
    encoder_[static_cast<std::size_t>(inputId * outputSize_ + outputToken)] = weight;
    return *this;
}

// Writes the same cell as scriptValue, so the later of two calls for one pair wins.
TinyG2PModel& TinyG2PModel::after(std::int64_t decoderInputId, std::int64_t nextToken, float weight) {
    return scriptValue(decoderInputId, nextToken, weight);
}

// Both indices are output tokens, since the decoder is fed its own vocabulary. The value is added
// to the echoed row: if the hidden row gives token 5 a score of 1 and the script gives token 6 a
// score of 3 after token 4, then 6 beats 5 whenever 4 was the input.
TinyG2PModel& TinyG2PModel::scriptValue(std::int64_t decoderInputId, std::int64_t token, float value) {
    if (decoderInputId < 0 || decoderInputId >= outputSize_ || token < 0 || token >= outputSize_) {
        throw std::out_of_range("TinyG2PModel::after outside the tables");
    }
    script_[static_cast<std::size_t>(decoderInputId * outputSize_ + token)] = value;
    return *this;
}

// Read by the multilingual encoder alone; the English one appends no row, so a value set here has
// no effect on its bundles.
TinyG2PModel& TinyG2PModel::endRow(std::int64_t outputToken, float weight) {
    if (outputToken < 0 || outputToken >= outputSize_) throw std::out_of_range("TinyG2PModel::endRow outside the table");
    end_[static_cast<std::size_t>(outputToken)] = weight;
    return *this;
}

void TinyG2PBundles::writeEnglish(const std::filesystem::path& folder, const TinyG2PModel& model) {
    writeEnglishEncoder(folder, model);
    writeEnglishDecoder(folder, model);
}

// Twelve output tokens and eight input ids. The script stays empty, so the logits are the echoed
// rows alone: input ids 4, 5, 6, 2 are echoed as the phonemes ɑ, b, k and then EOS. Input ids
// without an echo, such as 1, give a row of zeros. The ids in the vocabulary below must stay in
// line with these echo pairs.
void TinyG2PBundles::writeEnglishFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    TinyG2PModel model(12, 8);
    model.echo(4, 4).echo(5, 5).echo(6, 6).echo(2, 2);
    writeEnglish(folder, model);
    std::ofstream(folder / "g2p_vocab.json", std::ios::binary)
        << R"({"grapheme_to_id": {"a": 4, "b": 5, "c": 6},
               "id_to_phoneme": {"0": "PAD", "1": "BOS", "2": "EOS", "3": "UNK", "4": "ɑ", "5": "b", "6": "k"}})";
}

// Both bundles come from one model, so the hidden width and the alarm token agree between encoder
// and decoder.
void TinyG2PBundles::writeMultilingual(const std::filesystem::path& folder, const TinyG2PModel& model) {
    writeMultilingualEncoder(folder, model);
    writeMultilingualDecoder(folder, model);
}

}  // namespace testsupport
