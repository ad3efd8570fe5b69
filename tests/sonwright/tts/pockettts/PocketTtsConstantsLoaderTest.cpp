/*
 * Checks PocketTtsConstantsLoader and the safetensors parser behind it, on files written to a
 * temporary language folder. One half covers the constants pack: float vectors, an embedding
 * table, a tokenizer and an optional vector. The other covers voice files, whose JSON header is
 * parsed into tensor spans, which are then checked and assembled into one cache snapshot ordered
 * by layer. Failing input must give a LoadError with an exact kind, text and pair of numbers, so
 * the tables also fix which fault is reported first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "sonwright/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "sonwright/tts/pockettts/PocketTtsSafetensors.hpp"
#include "support/HostileJson.hpp"
#include "support/LogCapture.hpp"
#include "support/SafetensorsWriter.hpp"
#include "support/SentencePieceModelWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::ErrorProperty;
using testsupport::SafetensorsWriter;
using testsupport::SentencePieceModelWriter;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Kind = LoadError::Kind;

// The value that offsets too large for int64 are reported as.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// `size` bytes whose whole floats count 0, 1, 2, …
std::string floatFile(std::size_t size) {
    // Bytes after the last whole float keep this filler. floatFile(129) holds the floats 0 to 31
    // and one stray byte.
    std::string bytes(size, '\x7F');
    // Testing i + 4 against the size keeps the copy inside the string when the size is not a
    // multiple of 4, and copies nothing for sizes below 4.
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const auto value = static_cast<float>(i / 4);
        // memcpy avoids writing a float through a char pointer, which may not be aligned for it.
        std::memcpy(bytes.data() + i, &value, 4);
    }
    return bytes;
}

// Collects paths only, so comparing two results reveals files added or removed but not changed
// contents.
std::set<fs::path> filesBelow(const fs::path& folder) {
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) files.insert(entry.path());
    return files;
}

// What a failing call must throw: the kind, the case's text (whole, or its start when
// `textIsPrefix`), and for invalidSize the two numbers.
struct Failure {
    Kind kind;
    std::string text;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
    bool textIsPrefix = false;
};

void expectFailure(const std::function<void()>& call, const Failure& failure) {
    // Both branches are converted to one Matcher type, because the conditional operator cannot
    // join the different types that StartsWith and Eq return.
    const auto text = failure.textIsPrefix ? testing::Matcher<const std::string&>(testing::StartsWith(failure.text))
                                           : testing::Matcher<const std::string&>(testing::Eq(failure.text));
    if (failure.kind == Kind::invalidSize) {
        EXPECT_THAT(call, ThrowsKind<LoadError>(failure.kind, ErrorProperty(&LoadError::text, text),
                                                ErrorProperty(&LoadError::expected, failure.expected),
                                                ErrorProperty(&LoadError::actual, failure.actual)));
    } else {
        EXPECT_THAT(call, ThrowsKind<LoadError>(failure.kind, ErrorProperty(&LoadError::text, text)));
    }
}

// Every path lies below a folder named english, and that folder name reappears in the log line of
// a successful load.
class PocketTtsConstantsLoaderTest : public testing::Test {
protected:
    fs::path root() const { return directory_ / "english"; }
    fs::path constants() const { return root() / "constants_bin"; }

    void write(const std::string& name, const std::string& bytes) const {
        directory_.writeFile(fs::path("english") / "constants_bin" / name, bytes);
    }
    // The smallest pack that loads: 128 bytes are 32 floats, 4096 bytes are one table row of 1024
    // floats, and the tokenizer has two pieces. Tests replace or remove single files afterwards.
    void writePack() const {
        write("bos_emb.bin", floatFile(128));
        write("text_embed_table.bin", floatFile(4096));
        write("tokenizer.model", SentencePieceModelWriter().piece("\u2581", -1).piece("a", -2).data());
    }
    // Uses the same file name every time, so in a table each case replaces the previous voice, and
    // the expected messages all start with v.safetensors.
    PocketTtsVoiceData loadVoiceFile(const std::string& bytes) const {
        write("v.safetensors", bytes);
        return PocketTtsConstantsLoader::loadVoice("v", root());
    }

    testsupport::TemporaryDirectory directory_;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsAPackWithOrWithoutItsOptionalVector) {
    writePack();
    // 129 / 4 leaves 32 whole floats, which is still the required length.
    write("bos_emb.bin", floatFile(129));  // the byte past the last whole float is ignored
    testsupport::LogCapture log;
    auto bundle = PocketTtsConstantsLoader::load(root());
    ASSERT_EQ(bundle.bosEmbedding.size(), 32U);
    // Values count up from 0, so the last one shows that the vector was read from its start and to
    // its end.
    EXPECT_EQ(bundle.bosEmbedding[31], 31.0F);
    ASSERT_EQ(bundle.textEmbedTable.size(), 1024U);
    EXPECT_EQ(bundle.textEmbedTable[1023], 1023.0F);
    EXPECT_EQ(bundle.tokenizer.pieces().size(), 2U);
    // A missing optional file is no error. It leaves the vector unset and is noted at debug level
    // only.
    EXPECT_FALSE(bundle.bosBeforeVoice);
    EXPECT_EQ(log.messages(platform::LogType::debug),
              std::vector<std::string>{"PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 "
                                       "prefill will fail until the language pack is updated"});
    EXPECT_TRUE(log.containsExactly("Loaded PocketTTS constants from english", platform::LogType::info));

    write("bos_before_voice.bin", floatFile(4096));
    // The table may have any whole number of rows of 1024 floats; this one has three.
    write("text_embed_table.bin", floatFile(3 * 4096));
    bundle = PocketTtsConstantsLoader::load(root());
    ASSERT_TRUE(bundle.bosBeforeVoice);
    EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024U);
    EXPECT_EQ(bundle.textEmbedTable.size(), 3U * 1024U);
    // The same vector can be read on its own. That call takes the constants_bin folder, while
    // load() takes the language folder above it.
    EXPECT_EQ(PocketTtsConstantsLoader::loadBosBeforeVoiceIfPresent(constants())->at(1023), 1023.0F);
}

TEST_F(PocketTtsConstantsLoaderTest, RefusesABadPackNamingTheFileAndChangingNothing) {
    // Sizes are reported in whole floats: 124 bytes give 31 against 32, and 6144 bytes give 1536,
    // which is no multiple of 1024. An empty table is refused although 0 is a multiple. The
    // truncated tokenizer is written as two literals, because a and b are hex digits and would
    // otherwise be read as part of the escape before them.
    const struct {
        const char* name;
        const char* file;
        std::optional<std::string> bytes;  // nullopt: the file is missing
        Failure failure;
    } cases[] = {
        {"bos 124 bytes", "bos_emb.bin", floatFile(124), {Kind::invalidSize, "bos_emb", 32, 31}},
        {"bos 132 bytes", "bos_emb.bin", floatFile(132), {Kind::invalidSize, "bos_emb", 32, 33}},
        {"bos missing", "bos_emb.bin", std::nullopt, {Kind::fileNotFound, "bos_emb"}},
        {"table empty", "text_embed_table.bin", "", {Kind::invalidSize, "text_embed_table", 1024, 0}},
        {"table 3 bytes", "text_embed_table.bin", "abc", {Kind::invalidSize, "text_embed_table", 1024, 0}},
        {"table 6144 bytes", "text_embed_table.bin", floatFile(6144), {Kind::invalidSize, "text_embed_table", 1024, 1536}},
        {"table missing", "text_embed_table.bin", std::nullopt, {Kind::fileNotFound, "text_embed_table"}},
        {"tokenizer missing", "tokenizer.model", std::nullopt, {Kind::fileNotFound, "tokenizer.model"}},
        {"tokenizer truncated", "tokenizer.model", "\x0A\x05" "ab",
         {Kind::tokenizerLoadFailed, "SentencePiece model: unexpected end of data at byte 1"}},
        {"tokenizer NaN score", "tokenizer.model", SentencePieceModelWriter().piece("a", std::nanf("")).data(),
         {Kind::tokenizerLoadFailed, "SentencePiece model: invalid data", 0, 0, true}},
        {"bos before voice 4092 bytes", "bos_before_voice.bin", floatFile(4092),
         {Kind::invalidSize, "bos_before_voice", 1024, 1023}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an intact pack, so a file left by an earlier case, such as the
        // optional vector, cannot cause the failure.
        fs::remove_all(root());
        writePack();
        if (c.bytes) {
            write(c.file, *c.bytes);
        } else {
            fs::remove(constants() / c.file);
        }
        // Taken after the case's own change, so any difference later comes from load() itself.
        const auto before = filesBelow(root());
        expectFailure([&] { PocketTtsConstantsLoader::load(root()); }, c.failure);
        EXPECT_EQ(filesBelow(root()), before);
    }
    // Every file is missing here, so naming bos_emb shows that it is the first one asked for.
    EXPECT_THAT([&] { PocketTtsConstantsLoader::load(directory_ / "absent"); },
                ThrowsKind<LoadError>(Kind::fileNotFound, WhatIs(HasSubstr("bos_emb"))));
}

TEST_F(PocketTtsConstantsLoaderTest, LoadsAVoiceByItsCleanedName) {
    // Each file has its own sequence length, so the length that comes back tells which file was
    // opened.
    write("alba.safetensors", SafetensorsWriter().pocketTtsVoice(1, 2).data());
    // This name uses the single composed letter, while the next spells it as e plus a combining
    // accent. They are different byte sequences, and cleaning must keep both as they are.
    write("\u00E9mile_2.safetensors", SafetensorsWriter().pocketTtsVoice(1, 3).data());
    write("e\u0301mile.safetensors", SafetensorsWriter().pocketTtsVoice(1, 4).data());
    testsupport::LogCapture log;
    const struct {
        // Dots, slashes and spaces are dropped from a name and not treated as part of a path, so
        // the first three rows all end at the same file. Letters outside ASCII, digits and
        // underscores stay.
        const char* name;
        std::int64_t seqLen;
    } loads[] = {{"alba", 2}, {"../alba", 2}, {"al ba.", 2}, {"\u00E9mile_2", 3}, {"e\u0301mile", 4}};
    for (const auto& load : loads) {
        const auto voice = PocketTtsConstantsLoader::loadVoice(load.name, root());
        // ASSERT, because the next line dereferences the snapshot.
        ASSERT_TRUE(voice.cacheSnapshot) << load.name;
        EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, load.seqLen) << load.name;
        // A safetensors voice carries its state in the snapshot, so the audio prompt stays empty
        // and its length 0.
        EXPECT_THAT(voice.audioPrompt, testing::IsEmpty());
        EXPECT_EQ(voice.promptLength, 0);
    }
    EXPECT_TRUE(log.containsExactly("Loaded PocketTTS voice 'alba' from safetensors (1 layers, seq=2)",
                                    platform::LogType::info));

    // Nothing is left of this name after cleaning, which is an error of its own. The message
    // quotes the name as given, since the cleaned one would be empty.
    expectFailure([&] { PocketTtsConstantsLoader::loadVoice("...", root()); },
                  {Kind::fileNotFound, "invalid voice name: ..."});
    expectFailure([&] { PocketTtsConstantsLoader::loadVoice("/-. ", root()); },
                  {Kind::fileNotFound, "invalid voice name: /-. "});
    // With the separators gone the name becomes etcmarius, so the lookup stays inside the
    // constants folder and fails as an ordinary missing file.
    expectFailure([&] { PocketTtsConstantsLoader::loadVoice("../../etc/marius", root()); },
                  {Kind::fileNotFound, "etcmarius.safetensors"});
}

TEST_F(PocketTtsConstantsLoaderTest, AssemblesASnapshotWhateverOrderTheHeaderListsItsLayers) {
    SafetensorsWriter writer;
    // Metadata and tensors with unrelated names may sit beside the layers and must not disturb the
    // assembly.
    writer.entry("__metadata__", R"({"format":"pt"})").floats("unrelated", {1}, {9.0F});
    // A snapshot built in header order would put layer 3 first, which the value checks below would
    // notice.
    for (int layer : {3, 0, 5, 1, 4, 2}) writer.pocketTtsVoiceLayer(layer, 125);
    const auto voice = loadVoiceFile(writer.data());
    const auto& snapshot = *voice.cacheSnapshot;
    EXPECT_EQ(snapshot.cacheSeqLen, 125);
    ASSERT_EQ(snapshot.layers.size(), 6U);
    for (int layer = 0; layer < 6; ++layer) {
        const auto& cache = snapshot.layers[static_cast<std::size_t>(layer)];
        // Two halves, 125 sequence steps, 16 by 64 values per step: 256000 floats in each layer.
        ASSERT_EQ(cache.cache.size(), 2U * 125 * 16 * 64);
        EXPECT_EQ(cache.cache.front(), SafetensorsWriter::pocketTtsVoiceValue(layer, 0));
        // Expected values depend on layer and index, so checking the first and last one reveals
        // swapped layers as well as a shifted or shortened copy.
        EXPECT_EQ(cache.cache.back(), SafetensorsWriter::pocketTtsVoiceValue(layer, cache.cache.size() - 1));
        // Offsets differ from layer to layer, so each must be paired with the cache of the same
        // index and not with its neighbour's.
        EXPECT_EQ(cache.offset, 125 + layer);
    }
}

TEST_F(PocketTtsConstantsLoaderTest, RefusesABadVoiceFileWithTheFirstFault) {
    // Eight zero bytes, the one int64 that an offset tensor has to hold.
    const std::string offset8(8, '\0');
    const std::string cache1(2 * 16 * 64 * 4, '\0');  // S = 1
    // Left open on purpose: callers append the two offsets and the closing brace, so only the
    // offsets differ between those cases.
    const std::string oneTensor = R"({"dtype":"F32","shape":[1],"data_offsets":)";
    // Wraps one entry as tensor w. The default data is four bytes, exactly one F32, so a span of 0
    // to 4 would be in range.
    auto entryFile = [](const std::string& entryJson, const std::string& data = "abcd") {
        return SafetensorsWriter::file("{\"w\":" + entryJson + "}", data);
    };
    // Files whose sizes the expected numbers depend on; each has four data bytes.
    const std::string pastEnd = entryFile(oneTensor + "[0,5]}");
    // Offsets count from the start of the data section, four bytes before the end of the file. An
    // end of 0 is therefore reported as file length - 4, even though it is the begin that is out
    // of range.
    const std::string negativeBegin = entryFile(oneTensor + "[-4,0]}");
    // The end -60 lands at length - 4 - 60 = length - 64. The span itself is 10 long and in order,
    // so only a check against the file can catch it.
    const std::string bothNegative = entryFile(oneTensor + "[-70,-60]}");
    // The end fits int64, but adding the start of the data section would overflow it, so the
    // reported end stops at the int64 maximum.
    const std::string hugeEnd = entryFile(oneTensor + "[0,9223372036854775807]}");
    // This end is the largest unsigned 64-bit value. It is held at the int64 maximum, not wrapped
    // to -1, and then fails like any other end past the file. A shape of the same size is refused
    // as malformed instead.
    const std::string endPastInt64 = entryFile(oneTensor + "[0,18446744073709551615]}");
    auto length = [](const std::string& file) { return static_cast<std::int64_t>(file.size()); };
    // Caches and offsets are listed separately, so a case can leave out either half of a layer,
    // skip an index or use a negative one.
    auto layers = [&](std::vector<int> caches, std::vector<int> offsets) {
        SafetensorsWriter writer;
        for (int layer : caches)
            writer.tensor("transformer.layers." + std::to_string(layer) + ".self_attn/cache", "F32", {2, 1, 1, 16, 64},
                          cache1);
        for (int layer : offsets)
            writer.tensor("transformer.layers." + std::to_string(layer) + ".self_attn/offset", "I64", {1}, offset8);
        return writer.data();
    };
    // Describes one layer with chosen types and shapes over fixed cache bytes. The default values
    // used by the rows are valid, so each row differs in the single property it is about.
    auto layer0 = [&](const std::string& cacheDtype, std::vector<std::int64_t> cacheShape, const std::string& offsetDtype,
                      std::vector<std::int64_t> offsetShape, const std::string& offsetBytes) {
        return SafetensorsWriter()
            .tensor("transformer.layers.0.self_attn/cache", cacheDtype, cacheShape, cache1)
            .tensor("transformer.layers.0.self_attn/offset", offsetDtype, offsetShape, offsetBytes)
            .data();
    };
    // The header claims 10 bytes but the whole file has 8 + 2 = 10, so the header would end at
    // byte 18. The file size and the claimed length happen to be equal in the expected numbers.
    const std::string shortHeader = SafetensorsWriter::withHeaderLength(10, "{}");
    // Layer 1 names layer 0's bytes again: every further such layer would be another copy.
    const std::string sharedSpans =
        SafetensorsWriter()
            .pocketTtsVoiceLayer(0, 1)
            .entry("transformer.layers.1.self_attn/cache", R"({"dtype":"F32","shape":[2,1,1,16,64],"data_offsets":[0,8192]})")
            .entry("transformer.layers.1.self_attn/offset", R"({"dtype":"I64","shape":[1],"data_offsets":[8192,8200]})")
            .data();
    // The rows run from the outside in: length prefix, header JSON, single entries, spans, then
    // the set of layers and their contents. For a gap the numbers are the index wanted and the
    // index found, so layers 0 and 2 give 1 and 2. Shared spans are each in range, yet two caches
    // of 8192 bytes add up to 16384, more than the file holds, and are refused before they can
    // multiply memory use.
    const struct {
        const char* name;
        std::string file;
        Failure failure;
    } cases[] = {
        {"7 bytes", std::string(7, '\0'), {Kind::invalidSize, "v.safetensors: too small", 8, 7}},
        {"header length 2^63", SafetensorsWriter::withHeaderLength(1ULL << 63, "{}"),
         {Kind::invalidSize, "v.safetensors: header length 9223372036854775808 exceeds Int.max", int64Max, 10}},
        {"header past the file", shortHeader, {Kind::invalidSize, "v.safetensors: header overflow", 10, 10}},
        {"header not JSON", SafetensorsWriter::file("{\"w\":", ""),
         {Kind::malformed, "v.safetensors: header JSON parse failed: ", 0, 0, true}},
        {"header not UTF-8", SafetensorsWriter::file("{\"\xFF\":{}}", ""),
         {Kind::malformed, "v.safetensors: header JSON parse failed: ", 0, 0, true}},
        {"a number past the double range", entryFile(oneTensor + "[0,1e400]}"),
         {Kind::malformed, "v.safetensors: header JSON parse failed: ", 0, 0, true}},
        {"header an array", SafetensorsWriter::file("[]", ""), {Kind::malformed, "v.safetensors: header is not a JSON object"}},
        {"no dtype", entryFile(R"({"shape":[1],"data_offsets":[0,4]})"), {Kind::malformed, "v.safetensors: malformed entry 'w'"}},
        {"dtype a number", entryFile(R"({"dtype":1,"shape":[1],"data_offsets":[0,4]})"),
         {Kind::malformed, "v.safetensors: malformed entry 'w'"}},
        {"shape not an array", entryFile(R"({"dtype":"F32","shape":1,"data_offsets":[0,4]})"),
         {Kind::malformed, "v.safetensors: malformed entry 'w'"}},
        {"no offsets", entryFile(R"({"dtype":"F32","shape":[1]})"), {Kind::malformed, "v.safetensors: malformed entry 'w'"}},
        {"three offsets", entryFile(oneTensor + "[0,2,4]}"), {Kind::malformed, "v.safetensors: malformed entry 'w'"}},
        {"shape of text", entryFile(R"({"dtype":"F32","shape":["1"],"data_offsets":[0,4]})"),
         {Kind::malformed, "v.safetensors: bad shape for 'w'"}},
        {"shape past int64", entryFile(R"({"dtype":"F32","shape":[18446744073709551615],"data_offsets":[0,4]})"),
         {Kind::malformed, "v.safetensors: bad shape for 'w'"}},
        {"offset of text", entryFile(oneTensor + R"([0,"4"]})"), {Kind::malformed, "v.safetensors: bad offsets for 'w'"}},
        {"offset null", entryFile(oneTensor + "[null,4]}"), {Kind::malformed, "v.safetensors: bad offsets for 'w'"}},
        {"end before begin", entryFile(oneTensor + "[3,1]}"), {Kind::invalidSize, "v.safetensors: negative span for 'w'", 3, 1}},
        {"one byte past the end", pastEnd,
         {Kind::invalidSize, "v.safetensors: tensor 'w' overflows file", length(pastEnd), length(pastEnd) + 1}},
        {"negative begin", negativeBegin,
         {Kind::invalidSize, "v.safetensors: tensor 'w' overflows file", length(negativeBegin),
          length(negativeBegin) - 4}},
        {"negative begin and end", bothNegative,
         {Kind::invalidSize, "v.safetensors: tensor 'w' overflows file", length(bothNegative),
          length(bothNegative) - 64}},
        {"end overflowing 8 + N", hugeEnd,
         {Kind::invalidSize, "v.safetensors: tensor 'w' overflows file", length(hugeEnd), int64Max}},
        {"end past int64", endPastInt64,
         {Kind::invalidSize, "v.safetensors: tensor 'w' overflows file", length(endPastInt64), int64Max}},
        {"only metadata", SafetensorsWriter().entry("__metadata__", R"({"a":"b"})").data(),
         {Kind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
        {"index not a number",
         SafetensorsWriter().tensor("transformer.layers.x.self_attn/cache", "F32", {2, 1, 1, 16, 64}, cache1).data(),
         {Kind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
        {"offsets for fewer layers", layers({0, 1}, {0}),
         {Kind::malformed, "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"}},
        {"a gap at 1", layers({0, 2}, {0, 2}),
         {Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 1)", 1, 2}},
        {"a layer -1", layers({-1, 0}, {-1, 0}),
         {Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 0)", 0, -1}},
        {"unexpected shape", layer0("F32", {2, 1, 1, 16, 32}, "I64", {1}, offset8),
         {Kind::malformed, "v.safetensors: unexpected cache shape [2, 1, 1, 16, 32]"}},
        {"four dimensions", layer0("F32", {2, 1, 16, 64}, "I64", {1}, offset8),
         {Kind::malformed, "v.safetensors: unexpected cache shape [2, 1, 16, 64]"}},
        {"shapes differ",
         SafetensorsWriter().pocketTtsVoiceLayer(0, 2).pocketTtsVoiceLayer(1, 1).data(),
         {Kind::malformed, "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 1, 16, 64] vs [2, 1, 2, 16, 64])"}},
        {"cache F16", layer0("F16", {2, 1, 1, 16, 64}, "I64", {1}, offset8),
         {Kind::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"}},
        {"offset [1, 1]", layer0("F32", {2, 1, 1, 16, 64}, "I64", {1, 1}, offset8),
         {Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1, 1], I64)"}},
        {"offset I32", layer0("F32", {2, 1, 1, 16, 64}, "I32", {1}, offset8),
         {Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"}},
        {"caches sharing one span", sharedSpans,
         {Kind::invalidSize, "v.safetensors: layer caches up to layer 1 span more bytes than the file holds",
          length(sharedSpans), 2 * 8192}},
        {"offset of 4 bytes", layer0("F32", {2, 1, 1, 16, 64}, "I64", {1}, std::string("\1\0\0\0", 4)),
         {Kind::malformed, "v.safetensors: layer 0 offset spans 4 bytes (want 8)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // loadVoiceFile writes the bytes and then loads them, so the whole path through the file
        // system is exercised and not just the parser.
        expectFailure([&] { loadVoiceFile(c.file); }, c.failure);
    }
}

// Calls the parser directly on bytes in memory, so no folder is needed, and what it accepts can be
// seen without the layer checks that loadVoice adds.
TEST(PocketTtsSafetensors, SpansMayEndExactlyAtTheEndOfTheFile) {
    const std::string emptyData = SafetensorsWriter::file(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", "");
    const auto empty = PocketTtsSafetensors::parse(testsupport::bytesOf(emptyData), "e");
    // byteOffset counts from the start of the file, not of the data section. An empty tensor may
    // therefore start at the file size itself, where there is no byte to read.
    EXPECT_EQ(empty.at("w").byteOffset, static_cast<std::int64_t>(emptyData.size()));
    EXPECT_EQ(empty.at("w").byteCount, 0);

    // The metadata entry and an entry that is a plain number are passed over. Tensor a declares 2
    // by 3 BF16 values, which need 12 bytes, but has four: the parser does not compare shape with
    // span, so callers must.
    const std::string file = SafetensorsWriter()
                                 .entry("__metadata__", R"({"k":"v"})")
                                 .entry("note", "7")
                                 .tensor("a", "BF16", {2, 3}, "0123")
                                 .tensor("b", "U8", {}, "xyz")
                                 .data();
    const auto tensors = PocketTtsSafetensors::parse(testsupport::bytesOf(file), "f");
    ASSERT_EQ(tensors.size(), 2U);
    EXPECT_EQ(tensors.at("a").dtype, "BF16");
    EXPECT_EQ(tensors.at("a").shape, (std::vector<std::int64_t>{2, 3}));
    // Tensor b closes the file, so its end must equal the file size exactly; one byte more is the
    // overflow case of the table above.
    EXPECT_EQ(tensors.at("b").byteOffset + tensors.at("b").byteCount, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(file.substr(static_cast<std::size_t>(tensors.at("b").byteOffset)), "xyz");

    // Fractions in the header are cut towards zero, not refused: 2.9 becomes 2, and the offsets
    // 0.5 and 1.7 become 0 and 1, a span of one byte.
    const std::string fractional =
        SafetensorsWriter::file(R"({"w":{"dtype":"F32","shape":[2.9],"data_offsets":[0.5,1.7]}})", "ab");
    const auto cut = PocketTtsSafetensors::parse(testsupport::bytesOf(fractional), "g").at("w");
    EXPECT_EQ(cut.shape, std::vector<std::int64_t>{2});
    EXPECT_EQ(cut.byteCount, 1);
}

TEST_F(PocketTtsConstantsLoaderTest, HostileVoiceHeadersAreRefused) {
    // The header is the JSON a hostile hub controls; the data section stays that of a valid voice.
    const SafetensorsWriter voice = SafetensorsWriter().pocketTtsVoice(2, 4);
    // Removes the 8-byte length prefix and the header. Spans are relative to what remains, so the
    // same data fits behind a header of any length.
    const std::string data = voice.data().substr(8 + voice.header().size());
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(voice.header()),
        [&](const std::string& header) {
            // SafetensorsWriter::file writes a new length prefix for each header, so the changed
            // JSON is what is tested and not a wrong length.
            const auto loaded = loadVoiceFile(SafetensorsWriter::file(header, data));
            // A changed header may still be valid. It then must not yield more layers than the two
            // whose data exists, which rules out copies made by naming the same bytes repeatedly.
            EXPECT_LE(loaded.cacheSnapshot->layers.size(), 2U);
        },
        testsupport::errorOf<LoadError>());
}

}  // namespace
}  // namespace sonwright
