/*
 * Builds the step bundles as program text, and the frames that drive them. Every bundle function
 * fills one Model, which grows the parameter list, the body and the return list as strings
 * alongside the features declared on its BundleWriter; Model::write joins them at the end. An
 * operation may name only values whose text was added before it, so the order of the body calls
 * matters. The frame makers and layout put scores at the channel positions that sliceTo cuts out
 * again, so both sides depend on the same width.
 */
#include "support/TinyNemotronStepModels.hpp"

#include "coreml/MLMultiArray.hpp"
#include "support/BundleWriter.hpp"
#include "support/FunctionModel.hpp"
#include "support/MilText.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using Options = TinyNemotronStepOptions;
using Shape = std::vector<std::int64_t>;

// Also the upper bound on W, because the first W channels are sliced out of tensors this wide: the
// default vocabulary of 8 uses 9 of the 640.
constexpr std::int64_t projectedWidth = 640;

using namespace miltext;

std::int64_t width(const Options& o) { return o.vocabSize + 1; }
Shape stateShape(const Options& o) { return {o.decoderLayers, 1, o.decoderHidden}; }

// `x` [..] sliced to `end` from the origin and reshaped to `shape`.
std::string sliceTo(const std::string& name, const std::string& x, const Shape& end, const Shape& shape) {
    // Emits two operations, the first named `name`_slice, so `name` must be unique within a
    // program. `end` needs the rank of `x`, and `shape` must hold as many values as `end`: {1, 9,
    // 1} cut from an encoder frame [1, 16, 1] becomes {1, 1, 1, 9}.
    return line(tensor("fp32", end), name + "_slice", "slice_by_index",
                "begin = " + ints(Shape(end.size(), 0)) + ", end = " + ints(end) + ", x = " + x) +
           line(tensor("fp32", shape), name, "reshape", "shape = " + ints(shape) + ", x = " + name + "_slice");
}

// One model: its features, program body and returned names, less the output left out.
class Model {
public:
    // The options are kept by reference and must outlive the model. The stem is both the bundle's
    // name and the key looked up in withoutOutput.
    Model(const Options& options, std::string stem) : options_(options), stem_(std::move(stem)) {}

    // Declares the feature and the parameter of main together so that the two lists agree, in call
    // order. Any type but "Int32" becomes fp32 in the program.
    void input(const std::string& name, const std::string& type, const Shape& shape) {
        writer_.input(name, type, shape);
        parameters_ += (parameters_.empty() ? "" : ", ") + tensor(type == "Int32" ? "int32" : "fp32", shape) + " " + name;
    }
    void body(const std::string& text) { body_ += text; }
    void output(const std::string& name, const std::string& type, const Shape& shape) {
        // A left-out output vanishes from the declared features and from the return list alike,
        // while the operation that computes it stays in the body. With {"decoder", "h_out"} the
        // decoder still returns decoder_out and c_out.
        const auto left = options_.withoutOutput.find(stem_);
        if (left != options_.withoutOutput.end() && left->second == name) return;
        writer_.output(name, type, shape);
        outputs_ += (outputs_.empty() ? "" : ", ") + name;
    }
    BundleWriter& writer() { return writer_; }

    // The prediction network's inputs and state outputs, and "penalty" [1, 1, 640].
    void predictionNetwork() {
        const Shape state = stateShape(options_);
        input("token", "Int32", {1, 1});
        input("token_length", "Int32", {1});
        input("h_in", "Float32", state);
        input("c_in", "Float32", state);
        // A mask of ones with a zero at the blank's index; at() throws when vocabSize is 640 or
        // more.
        std::vector<double> keep(projectedWidth, 1.0);
        keep.at(static_cast<std::size_t>(options_.vocabSize)) = 0.0;  // the blank is never penalised
        // The one-hot has −3 at the fed token and the mask scales it. With 8 words, token 2 gives
        // −3 at index 2, and token 8, the blank, has its −3 multiplied by 0, so no score changes.
        body(writer_.constant("keep", {1, 1, projectedWidth}, keep) +
             line(tensor("fp32", {1, 1, projectedWidth}), "fed_hot", "one_hot",
                  "axis = int32(-1), indices = token, off_value = fp32(0), on_value = fp32(-3), one_hot_vector_size = int32(" + n(projectedWidth) + ")") +
             line(tensor("fp32", {1, 1, projectedWidth}), "penalty", "mul", "x = fed_hot, y = keep") +
             line(tensor("fp32", state), "h_out", "add", "x = h_in, y = fp32(1)") +
             line(tensor("fp32", state), "c_out", "add", "x = c_in, y = fp32(1)"));
    }
    // Names values that predictionNetwork defines, so it belongs in models that have called that
    // first. It is separate so that a model can list its own result ahead of the states.
    void stateOutputs() {
        output("h_out", "Float32", stateShape(options_));
        output("c_out", "Float32", stateShape(options_));
    }

    // "logits" of `shape` from `scores` (fp32), as 16-bit floats when asked.
    void logits(const std::string& scores, const Shape& shape) {
        // The returned value must be called "logits" whatever `scores` is called, hence an
        // identity when no cast is needed. The element type here and the feature type declared
        // below have to change together.
        if (options_.halfLogits) {
            body(line(tensor("fp16", shape), "logits", "cast", "dtype = string(\"fp16\"), x = " + scores));
        } else {
            body(line(tensor("fp32", shape), "logits", "identity", "x = " + scores));
        }
        output("logits", options_.halfLogits ? "Float16" : "Float32", shape);
    }

    // Call this last: text added afterwards would not reach the program, which is assembled here
    // and handed to the writer before the bundle is written.
    void write(const fs::path& folder) {
        writer_.program("program(1.0)\n{\n    func main<ios17>(" + parameters_ + ") {\n" + body_ + "    } -> (" +
                        outputs_ + ");\n}\n");
        writer_.write(folder, stem_);
    }

private:
    const Options& options_;
    std::string stem_;
    BundleWriter writer_;
    std::string parameters_;
    std::string body_;
    std::string outputs_;
};

void writeDecoder(const fs::path& folder, const Options& o) {
    Model m(o, "decoder");
    m.predictionNetwork();
    // Moves the 640 values to the channel-second layout that the joint takes as "decoder". A
    // reshape is enough, since no other axis is longer than 1.
    m.body(line(tensor("fp32", {1, projectedWidth, 1}), "decoder_out", "reshape",
                "shape = " + ints({1, projectedWidth, 1}) + ", x = penalty"));
    m.output("decoder_out", "Float32", {1, projectedWidth, 1});
    m.stateOutputs();
    m.write(folder);
}

void writeJoint(const fs::path& folder, const Options& o) {
    const std::int64_t w = width(o);
    Model m(o, "joint");
    m.input("encoder", "Float32", {1, o.encoderDim, 1});
    m.input("decoder", "Float32", {1, projectedWidth, 1});
    // Both inputs are cut to W channels before the sum. The encoder slice needs encoderDim to be
    // at least W, 9 of 16 by default.
    m.body(sliceTo("frame", "encoder", {1, w, 1}, {1, 1, 1, w}) + sliceTo("fed", "decoder", {1, w, 1}, {1, 1, 1, w}) +
           line(tensor("fp32", {1, 1, 1, w}), "scores", "add", "x = frame, y = fed"));
    m.logits("scores", {1, 1, 1, w});
    m.write(folder);
}

// B1 and B2 on "encoder", B3 on "encoder_proj".
void writeFused(const fs::path& folder, const Options& o, const std::string& stem) {
    const std::int64_t w = width(o);
    Model m(o, stem);
    m.predictionNetwork();
    // The projected frame has its channels last and the encoder frame has them second, so the
    // slice ends differ. Both become [1, 1, 1, W], after which the remaining steps are the same
    // for either input.
    if (stem == "decoder_joint_noencproj") {
        m.input("encoder_proj", "Float32", {1, 1, projectedWidth});
        m.body(sliceTo("frame", "encoder_proj", {1, 1, w}, {1, 1, 1, w}));
    } else {
        m.input("encoder", "Float32", {1, o.encoderDim, 1});
        m.body(sliceTo("frame", "encoder", {1, w, 1}, {1, 1, 1, w}));
    }
    m.body(sliceTo("fed", "penalty", {1, 1, w}, {1, 1, 1, w}) +
           line(tensor("fp32", {1, 1, 1, w}), "scores", "add", "x = frame, y = fed"));
    if (stem == "decoder_joint_argmax") {
        // The arg-max drops the last axis, leaving [1, 1, 1], which is reshaped to the single
        // value returned. For word(2) after the blank, the scores are 2 at index 2 and 1 at index
        // 8, so token_id is 2; with 2 fed, index 2 falls to −1 and token_id is 8.
        m.body(line("tensor<int32, [1, 1, 1]>", "best", "reduce_argmax",
                    "axis = int32(-1), keep_dims = bool(false), x = scores") +
               line("tensor<int32, [1]>", "token_id", "reshape", "shape = " + ints({1}) + ", x = best"));
        m.output("token_id", "Int32", {1});
    } else {
        m.logits("scores", {1, 1, 1, w});
    }
    m.stateOutputs();
    m.write(folder);
}

void writeBatchedJoint(const fs::path& folder, const Options& o) {
    const std::int64_t w = width(o);
    const std::int64_t k = o.batchedK;
    Model m(o, "joint_noencproj_batched");
    m.input("encoder_proj", "Float32", {1, k, projectedWidth});
    m.input("decoder", "Float32", {1, projectedWidth, 1});
    // The penalty is shaped [1, 1, W] so that it broadcasts over the K frames: all of them are
    // scored against the same fed token. The extra axis is added after the sum.
    m.body(sliceTo("frames", "encoder_proj", {1, k, w}, {1, k, w}) + sliceTo("fed", "decoder", {1, w, 1}, {1, 1, w}) +
           line(tensor("fp32", {1, k, w}), "summed", "add", "x = frames, y = fed") +
           line(tensor("fp32", {1, k, 1, w}), "scores", "reshape", "shape = " + ints({1, k, 1, w}) + ", x = summed"));
    m.logits("scores", {1, k, 1, w});
    m.write(folder);
}

// `frames` laid out with frame t's score c at (t × frameStep + c × channelStep) of `size` values.
std::vector<double> layout(const std::vector<TinyNemotronStepModels::Frame>& frames, std::size_t size,
                           std::size_t frameStep, std::size_t channelStep) {
    // Positions no frame fills stay 0, and at() throws for an index beyond `size`. A frame must
    // not have more scores than there are channels. With 3 frames, score 2 of frame 1 goes to 1 ×
    // 1 + 2 × 3 = 7 in the encoded layout, and to 1 × 640 + 2 = 642 in the projected one.
    std::vector<double> values(size, 0.0);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        for (std::size_t c = 0; c < frames[t].size(); ++c) values.at(t * frameStep + c * channelStep) = frames[t][c];
    }
    return values;
}

}  // namespace

void TinyNemotronStepModels::write(const fs::path& folder, const Options& options) {
    fs::create_directories(folder);
    writeDecoder(folder, options);
    writeJoint(folder, options);
    // The stem also selects the input and the output inside writeFused, so renaming one here
    // changes which model is built.
    for (const char* stem : {"decoder_joint", "decoder_joint_argmax", "decoder_joint_noencproj"}) {
        writeFused(folder, options, stem);
    }
    writeBatchedJoint(folder, options);
}

TinyNemotronStepModels::Frame TinyNemotronStepModels::silence(const Options& options) {
    // The blank is never penalised, so its 5 beats the zeros of the words whichever token was fed.
    Frame frame(static_cast<std::size_t>(width(options)), 0.0f);
    frame.back() = 5.0f;
    return frame;
}

TinyNemotronStepModels::Frame TinyNemotronStepModels::word(std::int64_t token, const Options& options) {
    // `token` must be below vocabSize: the blank's own index would overwrite the 1 set just
    // before, and a larger one makes at() throw. The 2 falls to −1 once the word is fed, below the
    // blank's 1, so a second frame of the same word yields the blank while that word is still the
    // fed token.
    Frame frame(static_cast<std::size_t>(width(options)), 0.0f);
    frame.back() = 1.0f;
    frame.at(static_cast<std::size_t>(token)) = 2.0f;
    return frame;
}

TinyNemotronStepModels::Frame TinyNemotronStepModels::busy(const Options& options) {
    // Needs at least two words, so that indices 0 and 1 are not the blank. With 0 fed the scores
    // are 0, 2.5 and 0.5 for the blank, so 1 wins; with 1 fed they are 3, −0.5 and 0.5, so 0 wins.
    Frame frame(static_cast<std::size_t>(width(options)), 0.0f);
    frame.back() = 0.5f;
    frame.at(0) = 3.0f;
    frame.at(1) = 2.5f;
    return frame;
}

std::shared_ptr<coreml::MLMultiArray> TinyNemotronStepModels::encoded(const std::vector<Frame>& frames,
                                                                      coreml::MLMultiArrayDataType type,
                                                                      const Options& options) {
    // Time is the last axis here, so neighbouring frames are 1 apart and neighbouring channels T
    // apart. Channels from W up to encoderDim stay 0.
    const auto count = static_cast<std::int64_t>(frames.size());
    return arrayOf({1, options.encoderDim, count},
                   layout(frames, static_cast<std::size_t>(options.encoderDim * count), 1, frames.size()), type);
}

std::shared_ptr<coreml::MLMultiArray> TinyNemotronStepModels::projection(const std::vector<Frame>& frames,
                                                                         coreml::MLMultiArrayDataType type,
                                                                         std::int64_t width) {
    // Channels are the last axis here, so a frame fills consecutive values. The parameter `width`
    // is the full channel count, not W, and hides the function of that name.
    const auto count = static_cast<std::int64_t>(frames.size());
    return arrayOf({1, count, width},
                   layout(frames, static_cast<std::size_t>(width * count), static_cast<std::size_t>(width), 1), type);
}

}  // namespace testsupport
