// Sortformer-class diarization encoder over one 30.72 s window: mel [1, 128, 3072] → the ×8
// subsampling and 17 FastConformer layers of 512 (8 heads, 2048 feed-forward, kernel 9), a
// projection to 192, 18 transformer layers of 192 (8 heads, 768 feed-forward, post-norm) and
// the four speakers' activity [1, 384, 4].

#include <cmath>

#include "FastConformer.hpp"
#include "Families.hpp"

namespace fullsize {
namespace {

using milbundle::Bundle;
using milbundle::Random;
using milbundle::Var;

constexpr std::int64_t melFrames = 3072, mels = 128, speakers = 4;
constexpr std::int64_t conformerLayers = 17, transformerLayers = 18, transformerWidth = 192, transformerHeads = 8;

}  // namespace

// Builds the network in the order data flows through it, each step taking the Var the last one
// returned, then records the program's input for the driver. The layer prefixes ("l0", "tf0") keep
// the names of repeated operations apart.
void writeSortformerClass(const std::filesystem::path& folder, const GeneratorOptions& options) {
    Random random(options.seed);
    Bundle b(folder, "SortformerEncoder", random);
    b.setFloatType(options.precision);
    milbundle::FastConformer conformer{b, {}, {}};
    conformer.c.melFrames = melFrames;
    conformer.c.mels = mels;
    conformer.c.width = 512;
    conformer.c.heads = 8;
    conformer.c.feedForward = 2048;
    conformer.c.int8Weights = false;
    // The input stays fp32 whatever options.precision says; the conversion happens inside the
    // model, and the output is converted back in the same way.
    const Var mel = b.toFloatType(b.input("mel", {1, mels, melFrames}, "fp32", "Float32"));
    conformer.positionEncodings();
    Var x = conformer.subsampling(mel);
    for (std::int64_t l = 0; l < conformerLayers; ++l) x = conformer.layer("l" + std::to_string(l), x);
    // The width must divide evenly by the heads: 192 / 8 gives dh = 24.
    const std::int64_t t = conformer.c.frames(), dh = transformerWidth / transformerHeads;
    x = b.dense("proj", x, transformerWidth);
    // Turns [1, t, 192] into [1, t, 8, 24] and then [1, 8, t, 24], so that the matrix products
    // below run per head over time.
    const auto split = [&](const std::string& name, const Var& v) {
        return b.transpose(name + "_t", b.reshape(name + "_h", v, {1, t, transformerHeads, dh}), {0, 2, 1, 3});
    };
    for (std::int64_t l = 0; l < transformerLayers; ++l) {
        const std::string p = "tf" + std::to_string(l);
        const Var q = split(p + "_q", b.dense(p + "_q", x, transformerWidth));
        const Var k = split(p + "_k", b.dense(p + "_k", x, transformerWidth));
        const Var v = split(p + "_v", b.dense(p + "_v", x, transformerWidth));
        // The second flag transposes k, giving scores of [1, 8, t, t]; the factor is 1/√24, about
        // 0.204, which keeps the softmax from saturating.
        const Var scores = b.scaled(p + "_scores", b.matmul(p + "_qk", q, k, false, true), 1.0 / std::sqrt(double(dh)));
        const Var context = b.matmul(p + "_ctx", b.softmax(p + "_softmax", scores), v);
        // Time has to come back before the heads ahead of the reshape, or values of different
        // frames would be mixed in one row.
        const Var merged = b.reshape(p + "_merged", b.transpose(p + "_ctx_t", context, {0, 2, 1, 3}), {1, t, transformerWidth});
        x = b.layerNorm(p + "_ln1", b.binary(p + "_res1", "add", x, b.dense(p + "_o", merged, transformerWidth)));
        const Var h = b.unary(p + "_act", "relu", b.dense(p + "_up", x, 4 * transformerWidth));
        x = b.layerNorm(p + "_ln2", b.binary(p + "_res2", "add", x, b.dense(p + "_down", h, transformerWidth)));
    }
    const Var hidden = b.unary("head_act", "relu", b.dense("head_hidden", x, transformerWidth));
    // A sigmoid scores each speaker separately, so several can be active in the same frame; a
    // softmax would make them compete.
    const Var activity = b.unary("preds16", "sigmoid", b.dense("head_out", hidden, speakers));
    b.output(b.toFloat32("preds", activity), "Float32");
    b.finish();
    writeProgramsFile(folder, "sortformer", {{"SortformerEncoder", {{"mel", "fp32", {1, mels, melFrames}, "normal"}}, "17 FastConformer + 18 transformer layers, 30.72 s window"}});
}

}  // namespace fullsize
