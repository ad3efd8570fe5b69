/*
 * These tests build small SentencePiece models in memory, field by field, and check what the
 * parser and the tokenizer make of them. A model's bytes go through the parser into pieces, whose
 * order gives the ids; the tokenizer derives its lookups from those and searches a text for the
 * segmentation with the highest total score. Hand-worked cases fix the tie, duplicate and byte
 * fallback rules. A plainly written search then checks the same rules over random models, and the
 * last test compares the ids with those recorded for a trained model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sonwright/tts/pockettts/SentencePieceTokenizer.hpp"
#include "support/ProtobufWriter.hpp"
#include "support/SentencePieceModelWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::bytesOf;
using testsupport::ProtobufWriter;
using testsupport::SentencePieceModelWriter;
using testsupport::ThrowsKind;
using ParseError = SentencePieceProto::ParseError;

// A model the parser refuses throws from here, so the tests of broken input construct the
// tokenizer inside a lambda instead.
SentencePieceTokenizer tokenizerOf(const SentencePieceModelWriter& model) {
    return SentencePieceTokenizer(bytesOf(model.data()));
}

// The lookup throws when the piece is absent, so a mistyped piece stops the test instead of giving
// a default id. For a text that occurs twice it gives the later id.
int idOf(const SentencePieceTokenizer& tokenizer, const std::string& piece) { return tokenizer.pieceToId().at(piece); }

TEST(SentencePieceProto, ReadsPiecesAndScoresInFileOrderSkippingOtherFields) {
    SentencePieceModelWriter model;
    // The writer appends pieces in call order, and that order is what the parse result must keep.
    // The last call adds fields outside any piece, one for each of the four wire types a reader
    // has to be able to step over.
    model.piece("\u2581the", -1.5F)
        .piece("a", 0.25F, 1)  // with the piece type
        .rawPiece(ProtobufWriter().float32(2, -3.0F))     // no text
        .rawPiece(ProtobufWriter().bytes(1, "x").bytes(1, "y"))  // no score; the later text wins
        .raw(ProtobufWriter().varint(2, 300).float64(3, 1.0).bytes(4, "trainer spec").float32(5, 1).data());
    // A piece without text still takes its place in the list. Leaving it out would shift the id of
    // the pieces after it, here "y" from 3 to 2.
    EXPECT_THAT(SentencePieceProto::parse(bytesOf(model.data())),
                ElementsAre(SentencePieceProto::Piece{"\u2581the", -1.5F}, SentencePieceProto::Piece{"a", 0.25F},
                            SentencePieceProto::Piece{"", -3.0F}, SentencePieceProto::Piece{"y", 0.0F}));
    // No bytes at all is a valid message with no fields, so the result is an empty list and not an
    // error.
    EXPECT_THAT(SentencePieceProto::parse({}), IsEmpty());

    // The two models differ only in the type field of their pieces, so equal results show that the
    // field has no influence on pieces or encoding.
    const auto withTypes = tokenizerOf(SentencePieceModelWriter().piece("\u2581", -1, 1).piece("b", -2, 1));
    const auto withoutTypes = tokenizerOf(SentencePieceModelWriter().piece("\u2581", -1).piece("b", -2));
    EXPECT_EQ(withTypes.pieces(), withoutTypes.pieces());
    EXPECT_EQ(withTypes.encode("b b"), withoutTypes.encode("b b"));
}

TEST(SentencePieceProto, RefusesModelsThatCannotBeRead) {
    // Nine bytes carry seven set bits each, 63 in all, and the last byte adds bit 63: the value is
    // the largest 64-bit one. A length this big would wrap round if it were simply added to an
    // offset.
    const std::string tenByteMax = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // Input that stops too early is unexpectedEnd, at the top level and inside a piece, where the
    // piece's own end is the limit. Unsupported wire types, overlong varints and scores that are
    // not finite are invalidData. Literals such as "\x05" "ab" are split because a hex escape
    // takes in every hex digit that follows it. The bytes ED A0 80 would spell U+D800, which UTF-8
    // does not allow.
    const struct {
        const char* name;
        std::string data;
        ParseError::Kind kind;
    } cases[] = {
        {"end inside a tag", "\x80", ParseError::Kind::unexpectedEnd},
        {"end inside a length", ProtobufWriter().tagOnly(1, 2).raw("\x80").data(), ParseError::Kind::unexpectedEnd},
        {"end at a length", ProtobufWriter().tagOnly(1, 2).data(), ParseError::Kind::unexpectedEnd},
        {"length past the end", ProtobufWriter().tagOnly(1, 2).raw("\x05" "ab").data(),
         ParseError::Kind::unexpectedEnd},
        {"length past any offset", ProtobufWriter().tagOnly(1, 2).raw(tenByteMax).data(),
         ParseError::Kind::unexpectedEnd},
        {"fixed64 past the end", ProtobufWriter().tagOnly(9, 1).raw("abc").data(), ParseError::Kind::unexpectedEnd},
        {"fixed32 past the end", ProtobufWriter().tagOnly(9, 5).raw("ab").data(), ParseError::Kind::unexpectedEnd},
        {"score past the piece", SentencePieceModelWriter().rawPiece(ProtobufWriter().tagOnly(2, 5).raw("ab")).data(),
         ParseError::Kind::unexpectedEnd},
        {"piece text past the piece",
         SentencePieceModelWriter().rawPiece(ProtobufWriter().tagOnly(1, 2).raw("\x03" "ab")).data(),
         ParseError::Kind::unexpectedEnd},
        {"start group", ProtobufWriter().tagOnly(1, 3).data(), ParseError::Kind::invalidData},
        {"end group", ProtobufWriter().tagOnly(7, 4).data(), ParseError::Kind::invalidData},
        {"wire type 6 in a piece", SentencePieceModelWriter().rawPiece(ProtobufWriter().tagOnly(3, 6)).data(),
         ParseError::Kind::invalidData},
        {"ten-byte varint that continues", ProtobufWriter().tagOnly(2, 0).raw("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x81\x01").data(),
         ParseError::Kind::invalidData},
        {"NaN score", SentencePieceModelWriter().piece("a", nan).data(), ParseError::Kind::invalidData},
        {"minus infinity score", SentencePieceModelWriter().piece("a", -infinity).data(), ParseError::Kind::invalidData},
        {"infinity score", SentencePieceModelWriter().piece("a", infinity).data(), ParseError::Kind::invalidData},
        {"piece text not UTF-8", SentencePieceModelWriter().piece("\xC3\x28", -1).data(), ParseError::Kind::invalidUtf8},
        {"lone surrogate", SentencePieceModelWriter().piece("\xED\xA0\x80", -1).data(), ParseError::Kind::invalidUtf8},
    };
    for (const auto& c : cases) {
        // Each case is tried on the parser alone and through the constructor, which must let the
        // same kind of error out unchanged. The name tells which row failed.
        EXPECT_THAT([&] { SentencePieceProto::parse(bytesOf(c.data)); }, ThrowsKind<ParseError>(c.kind)) << c.name;
        EXPECT_THAT([&] { SentencePieceTokenizer{bytesOf(c.data)}; }, ThrowsKind<ParseError>(c.kind)) << c.name;
    }
    // A ten-byte tag is read whole; its wire type 7 is refused where the tag starts.
    EXPECT_THAT([&] { SentencePieceProto::parse(bytesOf(tenByteMax)); },
                ThrowsKind<ParseError>(ParseError::Kind::invalidData, testsupport::WhatIs(testing::HasSubstr("byte 0"))));
}

TEST(SentencePieceTokenizer, DerivesLookupsFromThePieces) {
    // A model without pieces is usable: the lowest score counts as 0, so the unknown score is 0 -
    // 10 = -10.
    const auto empty = tokenizerOf(SentencePieceModelWriter());
    EXPECT_THAT(empty.pieces(), IsEmpty());
    EXPECT_EQ(empty.maxPieceLength(), 0);
    EXPECT_EQ(empty.unknownScore(), -10.0F);
    EXPECT_THAT(empty.encode(""), IsEmpty());

    const auto model = tokenizerOf(SentencePieceModelWriter()
                                       .piece("\u2581hello", 0.5F)
                                       .piece("x", -1)
                                       .piece("<0x41>", 0)
                                       .piece("x", -3.5F)
                                       .piece("<0xe9>", 0));  // lower case: not a byte piece
    // The marker takes three bytes in UTF-8 but counts once, so "▁hello" has length 6 where its
    // byte count is 8.
    EXPECT_EQ(model.maxPieceLength(), 6);  // scalars, not bytes
    // The unknown score lies 10 below the lowest piece score: -3.5 - 10 = -13.5.
    EXPECT_EQ(model.unknownScore(), -13.5F);
    EXPECT_EQ(idOf(model, "x"), 3);  // the later duplicate
    // The index is the byte's value and the result the piece's position in the model, where
    // "<0x41>" comes third and so has id 2.
    EXPECT_EQ(model.byteToId()[0x41], 2);
    // Counting the filled entries shows that "<0xe9>" set none, neither at 0xE9 nor elsewhere.
    int bytePieces = 0;
    for (const auto& id : model.byteToId()) bytePieces += id.has_value();
    EXPECT_EQ(bytePieces, 1);
    // With scores 2 and 0 the lowest is 0, which gives -10 again.
    EXPECT_EQ(tokenizerOf(SentencePieceModelWriter().piece("a", 2).piece("b", 0)).unknownScore(), -10.0F);
}

TEST(SentencePieceTokenizer, PicksTheBestSegmentationWithItsTieRules) {
    // The text is searched as "▁ab", with the marker in front. "▁a" and "b" cost -1 - 1 = -2,
    // while "▁", "a" and "b" cost -1 - 2 - 1 = -4.
    const auto byScore = tokenizerOf(
        SentencePieceModelWriter().piece("\u2581", -1).piece("\u2581a", -1).piece("a", -2).piece("b", -1));
    EXPECT_THAT(byScore.encode("ab"), ElementsAre(idOf(byScore, "\u2581a"), idOf(byScore, "b")));  // −2 beats −4

    // Both ways to cover "▁ab" total -3: the whole piece, or "▁a" at -1 with "b" at -2. Only the
    // tie rule decides between them.
    const auto equalTotals =
        tokenizerOf(SentencePieceModelWriter().piece("\u2581ab", -3).piece("\u2581a", -1).piece("b", -2));
    EXPECT_THAT(equalTotals.encode("ab"), ElementsAre(idOf(equalTotals, "\u2581ab")));  // the longest last piece

    // The space becomes a marker too, so the search runs over "▁hello▁world" and two pieces cover
    // it for -2. A path through the lone marker would pay -5 for it.
    const auto words = tokenizerOf(
        SentencePieceModelWriter().piece("\u2581hello", -1).piece("\u2581world", -1).piece("\u2581", -5).piece("o", -1));
    EXPECT_THAT(words.encode("hello world"), ElementsAre(0, 1));

    // Ids 1 and 2 have the same text and score. The lookup by text keeps the later one, so
    // encoding can only give 2.
    const auto duplicates = tokenizerOf(SentencePieceModelWriter().piece("\u2581", 0).piece("x", -1).piece("x", -1));
    EXPECT_THAT(duplicates.encode("x"), ElementsAre(0, 2));
}

TEST(SentencePieceTokenizer, FallsBackToBytePiecesOrDropsTheCharacter) {
    const auto withBytes = tokenizerOf(SentencePieceModelWriter().piece("\u2581", -1).piece("a", -1).piece("ab", -1).bytePieces());
    const int marker = idOf(withBytes, "\u2581");
    // The optional is dereferenced unchecked, which holds because this model was given byte pieces
    // for the values asked for.
    auto byteId = [&](int byte) { return *withBytes.byteToId()[static_cast<std::size_t>(byte)]; };
    // A character without a piece is spelled by the pieces of its UTF-8 bytes, in text order:
    // U+00E9 is C3 A9, so one character gives two ids.
    EXPECT_THAT(withBytes.encode("\u00E9"), ElementsAre(marker, byteId(0xC3), byteId(0xA9)));
    EXPECT_THAT(withBytes.encode("\u20AC"), ElementsAre(marker, byteId(0xE2), byteId(0x82), byteId(0xAC)));
    // 'c' starts no piece; "ab" starting at 'a' leaves 'a' its own piece.
    EXPECT_THAT(withBytes.encode("ac"), ElementsAre(marker, idOf(withBytes, "a"), byteId('c')));
    // Bytes that are not UTF-8 read as U+FFFD.
    EXPECT_THAT(withBytes.encode("\xFF"), ElementsAre(marker, byteId(0xEF), byteId(0xBF), byteId(0xBD)));

    const auto startOnly = tokenizerOf(SentencePieceModelWriter().piece("\u2581", -1).piece("bc", -1).bytePieces());
    // 'b' is covered only as the start of a longer piece: it still falls back where "bc" does not fit.
    EXPECT_THAT(startOnly.encode("bd"), ElementsAre(idOf(startOnly, "\u2581"), *startOnly.byteToId()['b'],
                                                    *startOnly.byteToId()['d']));

    // Without byte pieces the unknown character gives no id at all, but the search still steps
    // over it and goes on to match "b" behind it.
    const auto noBytes = tokenizerOf(SentencePieceModelWriter().piece("\u2581a", -1).piece("b", -1));
    EXPECT_THAT(noBytes.encode("a\u00E9b"), ElementsAre(0, 1));
    EXPECT_THAT(noBytes.encode("a\u20ACb"), ElementsAre(0, 1));

    // A piece with empty text covers no character, so it can neither match nor hold the search at
    // one position. All characters, the marker included, are then unknown and dropped.
    const auto onlyEmptyPieces = tokenizerOf(SentencePieceModelWriter().piece("", -1).piece("", -2));
    EXPECT_THAT(onlyEmptyPieces.encode("abc"), IsEmpty());
}

// The search as written out plainly: every piece looked up by its text at every position.
std::vector<int> directSearch(const SentencePieceTokenizer& tokenizer, const std::vector<std::string>& scalars) {
    // best[k] is the highest total for the first k scalars, and back[k] holds the last piece on
    // that path with the position it starts at; id -1 marks an unknown scalar. Each position gets
    // reached, because the one before it offers either a single-scalar piece or the unknown step.
    const std::size_t n = scalars.size();
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<std::pair<int, std::size_t>> back(n + 1, {0, 0});
    best[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::string text;
        bool single = false;
        // The bound keeps pieces inside the text. With a maximum length of 0 the loop does not
        // run, which leaves only the unknown step.
        for (std::size_t length = 1; length <= std::min<std::size_t>(tokenizer.maxPieceLength(), n - i); ++length) {
            text += scalars[i + length - 1];
            const auto found = tokenizer.pieceToId().find(text);
            if (found == tokenizer.pieceToId().end()) continue;
            // A piece for exactly this scalar rules out the unknown step here, whatever the two
            // scores are. A longer piece starting here does not.
            if (length == 1) single = true;
            const float candidate = tokenizer.pieces()[static_cast<std::size_t>(found->second)].score + best[i];
            // The comparison is strict, so the first path to reach a total keeps it. Starts are
            // visited from left to right, hence on a tie the earliest start stays, which makes the
            // last piece the longest one.
            if (candidate > best[i + length]) {
                best[i + length] = candidate;
                back[i + length] = {found->second, i};
            }
        }
        // The unknown step also has to be strictly better, so it loses a tie against a longer
        // piece that already ends at i + 1.
        if (!single && best[i] + tokenizer.unknownScore() > best[i + 1]) {
            best[i + 1] = best[i] + tokenizer.unknownScore();
            back[i + 1] = {-1, i};
        }
    }
    // The walk goes from the end of the text to its start, so ids are collected last to first. A
    // scalar's bytes are therefore added in reverse as well, and the final reversal puts both in
    // order.
    std::vector<int> reversed;
    for (std::size_t position = n; position > 0; position = back[position].second) {
        if (back[position].first >= 0) {
            reversed.push_back(back[position].first);
            continue;
        }
        const auto& scalar = scalars[back[position].second];
        std::vector<int> bytes;
        for (const char c : scalar) {
            // Where char is signed, a byte such as 0xC3 is negative and would index outside the
            // table without the cast.
            if (const auto id = tokenizer.byteToId()[static_cast<unsigned char>(c)]) bytes.push_back(*id);
        }
        // It is all bytes or none: if one byte lacks a piece, the whole scalar is dropped.
        if (bytes.size() == scalar.size()) reversed.insert(reversed.end(), bytes.rbegin(), bytes.rend());
    }
    return {reversed.rbegin(), reversed.rend()};
}

TEST(SentencePieceTokenizer, AgreesWithADirectSearchOverRandomModels) {
    // Few scalars, so that pieces share prefixes, nest in each other and repeat.
    const std::vector<std::string> alphabet = {"a", "b", "\u00e9", "\u2581", "\u4e2d"};
    // The fixed seed repeats the same models on each run with one standard library. Another
    // library may draw other numbers, because the standard does not fix how the distribution uses
    // the engine.
    std::mt19937 random(7);
    // Gives 0 to count - 1. The count must be at least 1, since 0 - 1 would wrap to the largest
    // size.
    const auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    for (int model = 0; model < 60; ++model) {
        SentencePieceModelWriter writer;
        const std::size_t pieces = 1 + pick(30);
        for (std::size_t p = 0; p < pieces; ++p) {
            std::string text;
            for (std::size_t length = 1 + pick(6); length > 0; --length) text += alphabet[pick(alphabet.size())];
            // Scores are quarters from 0 down to -9.75, which binary floats hold exactly. Sums are
            // exact too, so equal totals compare as equal and the tie rules really come into play.
            writer.piece(text, -static_cast<float>(pick(40)) / 4.0F);
        }
        // Half of the models spell unknown characters in bytes and half drop them, so both ways
        // out are compared.
        if (model % 2 == 0) writer.bytePieces(-3);
        const auto tokenizer = tokenizerOf(writer);
        for (int sample = 0; sample < 10; ++sample) {
            // The scalars are built beside the text, because the plain search takes them already
            // split and marked.
            std::vector<std::string> scalars = {"\u2581"};  // the marker encode puts in front
            std::string text;
            for (std::size_t length = pick(12); length > 0; --length) {
                // A space in the text is searched as the marker.
                const std::size_t index = pick(alphabet.size() + 1);
                // The index one past the alphabet stands for a space, which goes into the text as
                // a space but into the scalars as the marker.
                text += index < alphabet.size() ? alphabet[index] : " ";
                scalars.push_back(index < alphabet.size() ? alphabet[index] : "\u2581");
            }
            // Empty text encodes to nothing, while a search over the lone marker could find a
            // piece, so this case bypasses the search.
            const auto expected = text.empty() ? std::vector<int>{} : directSearch(tokenizer, scalars);
            EXPECT_EQ(tokenizer.encode(text), expected) << "model " << model << ": " << text;
        }
    }
}

TEST(SentencePieceTokenizer, AVeryLongPieceIsIndexedAndMatchedLikeAShortOne) {
    // A hostile model: one piece of a million bytes beside short ones. It is matched where
    // the text holds it whole, and costs the index no more than a short piece would.
    const std::string longPiece(1'000'000, 'x');
    const auto tokenizer = tokenizerOf(
        SentencePieceModelWriter().piece("\u2581", -1).piece("x", -1).piece(longPiece, -1).piece("xy", -0.5F));
    // A search that tried each length up to this maximum at each position, as the plain one above
    // does, would take far too long on the long text below.
    EXPECT_EQ(tokenizer.maxPieceLength(), 1'000'000);
    // "▁", "x" and "xy" total -2.5. The way through a second "x" leaves "y" unknown, at -11.
    EXPECT_THAT(tokenizer.encode("xxy"), ElementsAre(0, 1, 3));
    // The long piece costs -1 once, while single x's would cost -1 each, a million in all.
    EXPECT_THAT(tokenizer.encode(longPiece), ElementsAre(0, 2));
    EXPECT_EQ(tokenizer.encode(longPiece.substr(1)).size(), 1'000'000U);  // one short of the piece: "▁" and the x's
}

// tokenizer-corpus.txt was made into unigram-byte-fallback.model by the reference trainer:
//   spm_train --input=tokenizer-corpus.txt --model_prefix=unigram-byte-fallback --model_type=unigram
//     --vocab_size=420 --byte_fallback=true --normalization_rule_name=identity
//     --hard_vocab_limit=false --character_coverage=1.0
// and the ids below are what its encoder gives for each line (--output_format=id).
TEST(SentencePieceTokenizer, AgreesWithTheReferenceEncoderOnATrainedModel) {
    // The macro must expand to a string literal, because it is joined to the file name by literal
    // concatenation.
    const std::string model = testsupport::readFile(POCKETTTS_TEST_DATA_DIR "/unigram-byte-fallback.model");
    const SentencePieceTokenizer tokenizer(bytesOf(model));
    EXPECT_EQ(tokenizer.pieces().size(), 420U);
    // Byte 0 has id 3, and the bytes in the lines below follow from there: "Q" is 81 and appears
    // as 84, "z" is 122 and appears as 125, "!" is 33 and appears as 36.
    EXPECT_EQ(tokenizer.byteToId()[0], 3);
    const struct {
        const char* text;
        std::vector<int> ids;
    } lines[] = {
        {"the harbour was quiet", {260, 335, 264, 340, 294, 262, 259, 338, 284, 267, 269}},
        {"Rain fell on the roof all night.",
         {259, 411, 348, 326, 328, 259, 295, 260, 346, 271, 275, 259, 290, 259, 274, 339, 261}},
        {"Quick zebras jump over lazy foxes",
         {259, 84, 322, 284, 400, 318, 259, 125, 267, 401, 264, 369, 259, 412, 341, 334, 273, 364, 307, 125, 266, 399,
          403, 298}},
        {"A baker, a fisherman and 42 painters!",
         {259, 337, 381, 276, 263, 391, 277, 292, 354, 259, 270, 259, 55, 53, 389, 264, 262, 36}},
        {"hello world", {366, 328, 271, 314, 271, 264, 345}},
    };
    for (const auto& line : lines) EXPECT_EQ(tokenizer.encode(line.text), line.ids) << line.text;
}

}  // namespace
}  // namespace sonwright
