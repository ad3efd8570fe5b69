/*
 * Checks lstm, gru and rnn against their step equations, written as plain loops in double
 * precision. The lstm reference computes one direction at a time in lstmDirection;
 * expectLstmMatchesTheStepEquations builds the program for each case, cuts the initial states
 * apart by direction and merges the reference results back into the layout the operation returns.
 * The gru and rnn references are written inline and start from zero states, because those programs
 * pass no initial state. A last test checks that an activation the lstm does not support is
 * reported by name.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OpHarness.hpp"
#include "coreml/mil/MilError.hpp"
#include "support/ThrowsKind.hpp"

using namespace testsupport;
using coreml::Tensor;
using testing::HasSubstr;

namespace {

double sig(double v) { return 1 / (1 + std::exp(-v)); }

struct LstmRef {
    RefTensor sequence, h, c;
};

// One direction of the reference lstm; gate rows [i, f, o, z].
void lstmDirection(const RefTensor& x, const RefTensor& wi, const RefTensor& wh, const RefTensor& bias, const RefTensor& peep,
                   std::vector<double> h, std::vector<double> c, bool reverse, double clip,
                   std::vector<std::vector<double>>& states, std::vector<double>& finalH, std::vector<double>& finalC) {
    // The weights stack four blocks of H rows, so row blk * H + k feeds unit k of gate blk. With H
    // = 5, row 12 belongs to unit 2 of the output gate.
    const std::int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2], H = wh.shape[1];
    // Indexed by processing step, not by input time: in a reverse run states[0] comes from the
    // last input. The caller does any realignment.
    states.assign(static_cast<std::size_t>(S), {});
    for (std::int64_t step = 0; step < S; ++step) {
        const std::int64_t t = reverse ? S - 1 - step : step;
        // The new states are collected apart from h and c because each unit reads all H entries of
        // the previous h. Writing in place would feed values of the current step to the units
        // computed later.
        std::vector<double> nh(h.size()), nc(c.size());
        for (std::int64_t b = 0; b < B; ++b) {
            for (std::int64_t k = 0; k < H; ++k) {
                // Holds the sums before activation, as the peephole terms still have to be added
                // to the three gates.
                double g[4];
                for (int blk = 0; blk < 4; ++blk) {
                    double s = bias.values[static_cast<std::size_t>(blk * H + k)];
                    for (std::int64_t q = 0; q < I; ++q) s += wi.at({blk * H + k, q}) * x.at({t, b, q});
                    for (std::int64_t q = 0; q < H; ++q) s += wh.at({blk * H + k, q}) * h[static_cast<std::size_t>(b * H + q)];
                    g[blk] = s;
                }
                const double cp = c[static_cast<std::size_t>(b * H + k)];
                // The input and forget gates look at the previous cell value. peep holds three
                // blocks of H in the order i, f, o; the candidate g[3] has no peephole term.
                const double i = sig(g[0] + peep.values[static_cast<std::size_t>(k)] * cp);
                const double f = sig(g[1] + peep.values[static_cast<std::size_t>(H + k)] * cp);
                double cn = f * cp + i * std::tanh(g[3]);
                // The limit comes before the output gate and before the cell is stored, so the
                // hidden state and the next step both see the clipped value. A clip of 0 means no
                // limit.
                if (clip > 0) cn = std::clamp(cn, -clip, clip);
                // Unlike the other two gates, this one looks at the new cell value, so it can only
                // be computed after cn is final.
                const double o = sig(g[2] + peep.values[static_cast<std::size_t>(2 * H + k)] * cn);
                nc[static_cast<std::size_t>(b * H + k)] = cn;
                nh[static_cast<std::size_t>(b * H + k)] = o * std::tanh(cn);
            }
        }
        h = nh;
        c = nc;
        states[static_cast<std::size_t>(step)] = h;
    }
    finalH = h;
    finalC = c;
}

// Runs the lstm over every direction, with and without the whole sequence and with a clip,
// against the step equations. With `constantWeights` the weights are program constants, so
// that planning prepares the lstm (its products on oneDNN, the recurrence as tasks over
// groups of batch rows); otherwise they are inputs and the plain kernel runs.
void expectLstmMatchesTheStepEquations(std::int64_t S, std::int64_t B, std::int64_t I, std::int64_t H, bool constantWeights) {
    // The seeds differ from tensor to tensor, so forward and backward weights hold different
    // values and mixing up the directions would show in the results.
    const auto x = randomFloats({S, B, I}, 1);
    const auto wi = randomFloats({4 * H, I}, 2, -0.7, 0.7), wh = randomFloats({4 * H, H}, 3, -0.7, 0.7);
    const auto bias = randomFloats({4 * H}, 4), peep = randomFloats({3 * H}, 5, -0.3, 0.3);
    const auto wib = randomFloats({4 * H, I}, 6, -0.7, 0.7), whb = randomFloats({4 * H, H}, 7, -0.7, 0.7);
    const auto biasb = randomFloats({4 * H}, 8), peepb = randomFloats({3 * H}, 9, -0.3, 0.3);
    const struct {
        const char* direction;
        bool sequence;
        double clip;
        bool peephole;
    } cases[] = {{"forward", true, 0, true},     {"reverse", true, 0, true},        {"bidirectional", true, 0, true},
                 {"forward", false, 0.5, true},  {"bidirectional", false, 0, true}, {"bidirectional", true, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + (c.sequence ? " sequence" : " last") + (c.peephole ? "" : " no peephole"));
        const int D = std::string(c.direction) == "bidirectional" ? 2 : 1;
        // Both directions share one row of D * H columns, the forward units first and the backward
        // units after them.
        const auto h0 = randomFloats({B, D * H}, 10), c0 = randomFloats({B, D * H}, 11);
        std::string params = "activation = string(\"tanh\"), bias = b, cell_activation = string(\"tanh\"), direction = string(\"" +
                             std::string(c.direction) + "\"), initial_c = c0, initial_h = h0, output_sequence = bool(" + (c.sequence ? "true" : "false") +
                             "), " + (c.peephole ? "peephole = p, " : "") + "recurrent_activation = string(\"sigmoid\"), weight_hh = wh, weight_ih = wi, x = x";
        // Backward weights are named in the statement only for two directions. A lone reverse pass
        // uses the ordinary weights.
        if (D == 2) params += std::string(", bias_back = bb, ") + (c.peephole ? "peephole_back = pb, " : "") + "weight_hh_back = whb, weight_ih_back = wib";
        // The literal must equal the non-zero clip in the case table, because the reference is
        // given c.clip and not this text.
        if (c.clip > 0) params += ", clip = fp32(0.5)";
        const std::string statement = "tensor<fp32, [?]> y, tensor<fp32, [?]> hn, tensor<fp32, [?]> cn = lstm(" + params + ")[name = string(\"l\")];";
        const NamedTensors weights{{"wi", wi}, {"wh", wh}, {"wib", wib}, {"whb", whb}};
        NamedTensors inputs{{"x", x}, {"b", bias}, {"p", peep}, {"bb", biasb}, {"pb", peepb}, {"h0", h0}, {"c0", c0}};
        std::string body = statement;
        if (constantWeights) {
            std::string constants;
            // The constants are put before the lstm statement, which refers to them by name. Bias,
            // peepholes and initial states stay inputs in both variants.
            for (const auto& [name, value] : weights) constants += constant(name, value);
            body = constants + statement;
        } else {
            inputs.insert(inputs.end(), weights.begin(), weights.end());
        }
        const auto out = runProgram(inputs, body, {"y", "hn", "cn"});
        // Without the sequence, y still has a leading step axis, of length 1.
        RefTensor seq{{c.sequence ? S : 1, B, D * H}, std::vector<double>(static_cast<std::size_t>((c.sequence ? S : 1) * B * D * H))};
        RefTensor hn{{B, D * H}, std::vector<double>(static_cast<std::size_t>(B * D * H))}, cn = hn;
        // Zero weights make the peephole terms vanish, so lstmDirection needs no separate path for
        // a program that has no peephole.
        const RefTensor noPeephole{{3 * H}, std::vector<double>(static_cast<std::size_t>(3 * H), 0.0)};
        for (int d = 0; d < D; ++d) {
            std::vector<double> hInit, cInit;
            for (std::int64_t b = 0; b < B; ++b)
                for (std::int64_t k = 0; k < H; ++k) {
                    // Takes the columns of direction d out of the shared row. With D = 2 and H =
                    // 5, backward unit 3 of batch row 1 sits at 10 + 5 + 3 = 18 in h0 and lands at
                    // 5 + 3 = 8 in hInit.
                    hInit.push_back(h0.f()[b * D * H + d * H + k]);
                    cInit.push_back(c0.f()[b * D * H + d * H + k]);
                }
            std::vector<std::vector<double>> states;
            std::vector<double> fh, fc;
            // The second direction runs backward, and so does the single direction of the reverse
            // case.
            const bool reverse = d == 1 || std::string(c.direction) == "reverse";
            lstmDirection(toRef(x), toRef(d ? wib : wi), toRef(d ? whb : wh), toRef(d ? biasb : bias),
                          c.peephole ? toRef(d ? peepb : peep) : noPeephole, hInit, cInit, reverse, c.clip, states, fh, fc);
            for (std::int64_t b = 0; b < B; ++b)
                for (std::int64_t k = 0; k < H; ++k) {
                    // Offset inside one step's block of B * D * H values; it addresses hn and cn
                    // directly and is added to the step offset for the sequence.
                    const auto col = static_cast<std::size_t>(b * D * H + d * H + k);
                    hn.values[col] = fh[static_cast<std::size_t>(b * H + k)];
                    cn.values[col] = fc[static_cast<std::size_t>(b * H + k)];
                    if (!c.sequence) {
                        // With a single step, y holds the same values as the final hidden state.
                        seq.values[col] = fh[static_cast<std::size_t>(b * H + k)];
                        continue;
                    }
                    for (std::int64_t step = 0; step < S; ++step) {
                        // Bidirectional aligns the backward half to input time; reverse alone
                        // keeps processing order.
                        const std::int64_t slot = D == 2 && reverse ? S - 1 - step : step;
                        // With S = 4, the first backward step reads input time 3: bidirectional
                        // stores it in slot 3, reverse alone in slot 0.
                        seq.values[static_cast<std::size_t>(slot * B * D * H) + col] = states[static_cast<std::size_t>(step)][static_cast<std::size_t>(b * H + k)];
                    }
                }
        }
        expectClose(out.at("y"), seq, 2e-5);
        expectClose(out.at("hn"), hn, 2e-5);
        expectClose(out.at("cn"), cn, 2e-5);
    }
}

TEST(RecurrentOps, LstmMatchesTheStepEquationsInEveryDirection) { expectLstmMatchesTheStepEquations(4, 2, 3, 5, false); }

// Large enough for planning to prepare it; eleven batch rows split into groups of rows.
TEST(RecurrentOps, PreparedLstmMatchesTheStepEquationsInEveryDirection) { expectLstmMatchesTheStepEquations(7, 11, 24, 40, true); }

// The gru weights stack three blocks of H rows: block 0 for the reset gate, block 1 for the
// candidate and block 2 for the update gate. Each placement of the reset gate runs against its own
// form of the candidate equation; a reversed rnn that returns only its last state follows.
TEST(RecurrentOps, GruBothResetPlacementsAndRnn) {
    const std::int64_t S = 3, B = 2, I = 2, H = 3;
    const auto x = randomFloats({S, B, I}, 20);
    const auto wi = randomFloats({3 * H, I}, 21), wh = randomFloats({3 * H, H}, 22), bias = randomFloats({3 * H}, 23), ibias = randomFloats({3 * H}, 24);
    const RefTensor rx = toRef(x), rwi = toRef(wi), rwh = toRef(wh), rb = toRef(bias), rib = toRef(ibias);
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "reset after" : "reset before");
        const std::string extra = after ? "input_bias = ib, reset_after = bool(true), " : "";
        // The input bias is handed over in both rounds, but only the reset-after statement names
        // it.
        const auto out = runProgram({{"x", x}, {"wi", wi}, {"wh", wh}, {"b", bias}, {"ib", ibias}},
                                    "tensor<fp32, [?]> y, tensor<fp32, [?]> hn = gru(bias = b, " + extra + "output_sequence = bool(true), weight_hh = wh, weight_ih = wi, x = x)[name = string(\"g\")];",
                                    {"y", "hn"}, "ios18");
        std::vector<double> h(static_cast<std::size_t>(B * H), 0.0);
        // Values are appended one step at a time, which yields the row-major order of [S, B, H]
        // without index arithmetic.
        RefTensor seq{{S, B, H}, {}};
        for (std::int64_t t = 0; t < S; ++t) {
            std::vector<double> nh(h.size());
            for (std::int64_t b = 0; b < B; ++b)
                for (std::int64_t k = 0; k < H; ++k) {
                    const auto wx = [&](int blk) { double s = 0; for (std::int64_t q = 0; q < I; ++q) s += rwi.at({blk * H + k, q}) * rx.at({t, b, q}); return s; };
                    // Takes the state as a parameter so that the candidate can be fed the reset
                    // state instead of h. It reads only row b of v.
                    const auto rh = [&](int blk, const std::vector<double>& v) { double s = 0; for (std::int64_t q = 0; q < H; ++q) s += rwh.at({blk * H + k, q}) * v[static_cast<std::size_t>(b * H + q)]; return s; };
                    const auto bb = [&](const RefTensor& v, int blk) { return v.values[static_cast<std::size_t>(blk * H + k)]; };
                    const double ibr = after ? bb(rib, 0) : 0, ibz = after ? bb(rib, 2) : 0, ibo = after ? bb(rib, 1) : 0;
                    const double r = sig(wx(0) + rh(0, h) + bb(rb, 0) + ibr);
                    const double z = sig(wx(2) + rh(2, h) + bb(rb, 2) + ibz);
                    double o;
                    if (after) {
                        // Here the gate scales the finished recurrent product and its bias, so the
                        // r of unit k is enough. The input bias stays outside the scaling.
                        o = std::tanh(wx(1) + ibo + r * (rh(1, h) + bb(rb, 1)));
                    } else {
                        // r⊙h needs r for every hidden unit of this row.
                        std::vector<double> rhv(h.size());
                        // Evaluates the reset gate again for each hidden unit q from the block 0
                        // rows. Only row b of rhv is filled; the other rows stay zero, and rh does
                        // not read them for this b. No input bias is added, since this branch runs
                        // without one.
                        for (std::int64_t q = 0; q < H; ++q) {
                            double sr = rb.values[static_cast<std::size_t>(q)];
                            for (std::int64_t p = 0; p < I; ++p) sr += rwi.at({q, p}) * rx.at({t, b, p});
                            for (std::int64_t p = 0; p < H; ++p) sr += rwh.at({q, p}) * h[static_cast<std::size_t>(b * H + p)];
                            rhv[static_cast<std::size_t>(b * H + q)] = sig(sr) * h[static_cast<std::size_t>(b * H + q)];
                        }
                        o = std::tanh(wx(1) + rh(1, rhv) + bb(rb, 1));
                    }
                    // z is the share of the old state that is kept: z = 1 would copy h unchanged,
                    // z = 0 would take the candidate alone.
                    nh[static_cast<std::size_t>(b * H + k)] = (1 - z) * o + z * h[static_cast<std::size_t>(b * H + k)];
                }
            h = nh;
            seq.values.insert(seq.values.end(), h.begin(), h.end());
        }
        expectClose(out.at("y"), seq, 1e-5);
        expectClose(out.at("hn"), RefTensor{{B, H}, h}, 1e-5);
    }
    // An rnn has no gates, so its weights have H rows rather than a stack of blocks.
    const auto rwiT = randomFloats({H, I}, 30), rwhT = randomFloats({H, H}, 31), rbT = randomFloats({H}, 32);
    const auto rnn = runProgram({{"x", x}, {"wi", rwiT}, {"wh", rwhT}, {"b", rbT}}, "tensor<fp32, [?]> y, tensor<fp32, [?]> hn = rnn(bias = b, direction = string(\"reverse\"), output_sequence = bool(false), weight_hh = wh, weight_ih = wi, x = x)[name = string(\"r\")];", {"y", "hn"});
    std::vector<double> h(static_cast<std::size_t>(B * H), 0.0);
    // The reverse direction consumes the last input first, so the state left after t = 0 is the
    // one y must hold.
    for (std::int64_t t = S - 1; t >= 0; --t) {
        std::vector<double> nh(h.size());
        for (std::int64_t b = 0; b < B; ++b)
            for (std::int64_t k = 0; k < H; ++k) {
                double s = rbT.f()[k];
                for (std::int64_t q = 0; q < I; ++q) s += toRef(rwiT).at({k, q}) * rx.at({t, b, q});
                for (std::int64_t q = 0; q < H; ++q) s += toRef(rwhT).at({k, q}) * h[static_cast<std::size_t>(b * H + q)];
                nh[static_cast<std::size_t>(b * H + k)] = std::tanh(s);
            }
        h = nh;
    }
    expectClose(rnn.at("y"), RefTensor{{1, B, H}, h}, 1e-5);
}

// With one input and one hidden unit, each weight matrix is [4, 1], one row for each of the four
// blocks. The error must have the unsupportedOperation kind and also contain the activation's
// name.
TEST(RecurrentOps, UnsupportedActivationIsNamed) {
    EXPECT_THAT(
        [&] {
            runProgram(
                {{"x", randomFloats({1, 1, 1}, 1)}, {"wi", randomFloats({4, 1}, 2)}, {"wh", randomFloats({4, 1}, 3)}},
                "tensor<fp32, [?]> y, tensor<fp32, [?]> hn, tensor<fp32, [?]> cn = lstm(activation = string(\"scaled_tanh\"), weight_hh = wh, weight_ih = wi, x = x)[name = string(\"l\")];",
                {"y"});
        },
        ThrowsKind<coreml::MilError>(coreml::MilError::Kind::unsupportedOperation, WhatIs(HasSubstr("scaled_tanh"))));
}

}  // namespace
