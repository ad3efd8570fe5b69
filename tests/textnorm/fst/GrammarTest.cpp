/*
 * Exercises the loader of gzip-compressed OpenFST binaries. Small machines are serialized in
 * memory and handed to the loader, which either yields a grammar whose shape and answers are
 * checked or ends the process with a message. Damage is applied at two layers, the gzip member and
 * the binary inside it, and the opening words of the message tell which layer refused.
 */
#include "textnorm/fst/Grammar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "textnorm/fst/Engine.hpp"
#include "textnorm/fst/kit/GrammarKit.hpp"

namespace kit = textnorm::grammarkit;
using textnorm::fst::load_gz;

namespace {

// Two states, start 1: reads "a", writes "b".
kit::Machine startsAtStateOne() {
    kit::Machine machine;
    machine.start = 1;
    machine.states.resize(2);
    machine.states[1].arcs.push_back({'a', 'b', 0.5F, 0});
    machine.states[0].final = 0;
    return machine;
}

struct DamagedFile {
    const char* what;
    std::string member;
    const char* message;
};

}  // namespace

TEST(GrammarLoad, ReadsTheStoredFormAndKeepsTheFilesStartState) {
    const auto grammar = load_gz(kit::member(startsAtStateOne(), "x.fst"));
    const auto shape = textnorm::fst::shapeOf(*grammar);
    EXPECT_EQ(shape.states, 2);
    EXPECT_EQ(shape.arcs, 1);
    EXPECT_EQ(shape.start, 1);
    // A version above 2 is read too.
    const auto later = load_gz(kit::gzipMember(kit::binary(startsAtStateOne(), {.version = 3}), "x.fst"));
    EXPECT_EQ(textnorm::fst::shapeOf(*later).start, 1);
}

// Records that straddle the inflate window's edges are read whole.
TEST(GrammarLoad, ReadsAFileLargerThanTheInflateWindow) {
    kit::Machine chain;
    chain.states.resize(20000);
    std::int64_t arcs = 0;
    // Labels are added in rising order, as the loader insists on sorted arcs. The 19,999 states
    // with arcs form 6,666 groups of three with 1 + 2 + 3 arcs and one state more, 39,997 arcs in
    // all.
    for (std::size_t s = 0; s + 1 < chain.states.size(); ++s) {
        for (int label = 1; label <= 1 + static_cast<int>(s % 3); ++label, ++arcs) {
            chain.states[s].arcs.push_back({label, label, 0.25F, static_cast<std::int32_t>(s + 1)});
        }
    }
    chain.states.back().final = 0;
    const auto grammar = load_gz(kit::member(chain, "x.fst"));
    const auto shape = textnorm::fst::shapeOf(*grammar);
    EXPECT_EQ(shape.states, 20000);
    EXPECT_EQ(shape.arcs, arcs);
    // State s reads the labels 1 to 1 + s % 3.
    std::string text(19999, '\x01');
    // State 19997 has remainder 2 and so reads label 3, while state 19998 has remainder 0 and
    // reads label 1 alone; the 2 put there next must be refused.
    text[19997] = '\x03';
    EXPECT_EQ(textnorm::fst::engine::apply(*grammar, text), text);
    text[19998] = '\x02';
    EXPECT_EQ(textnorm::fst::engine::apply(*grammar, text), std::nullopt);
}

TEST(GrammarLoadDeathTest, ADamagedMemberStopsTheProcessNamingTheCause) {
    const std::string good = kit::binary(startsAtStateOne());

    std::string flipped = kit::member(startsAtStateOne(), "x.fst");
    // XOR with a nonzero value is certain to change the byte. Which inflate error follows depends
    // on where the flip lands, so the table expects only the common prefix.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5A);

    kit::Machine pastTheEnd = startsAtStateOne();
    // Each variant breaks one rule: with states 0 and 1, target 2 and start 2 are the first out of
    // range, and 256 is the first label that does not fit a byte.
    pastTheEnd.states[1].arcs[0].target = 2;
    kit::Machine wideLabel = startsAtStateOne();
    wideLabel.states[1].arcs[0].olabel = 256;
    kit::Machine unsorted = startsAtStateOne();
    unsorted.states[1].arcs = {{'b', 'b', 0, 0}, {'a', 'a', 0, 0}};
    kit::Machine badStart = startsAtStateOne();
    badStart.start = 2;

    // The trailer's length sizes the arrays; one that does not match the file is a gzip fault.
    const auto recordingLength = [](std::string member, std::uint32_t length) {
        // The last four bytes of a gzip member hold the uncompressed length with the low byte
        // first, the layout the integer has in memory on a little-endian machine. The member is
        // taken by value, so the caller's copy stays whole.
        std::memcpy(member.data() + member.size() - 4, &length, sizeof length);
        return member;
    };
    const std::string right = kit::member(startsAtStateOne(), "x.fst");

    // Binaries damaged on the inside are compressed afterwards, so their checksum and length are
    // right and the loader gets as far as the OpenFST checks. Cutting 5 bytes ends the file within
    // state 1, the last one stored.
    const DamagedFile cases[] = {
        {"length too short", recordingLength(right, 20), "bundled grammar is valid gzip: incorrect length check"},
        {"length too long", recordingLength(right, 1 << 20), "bundled grammar is valid gzip: incorrect length check"},
        {"flipped deflate byte", flipped, "bundled grammar is valid gzip: "},
        {"not gzip", good, "bundled grammar is valid gzip: incorrect header check"},
        {"cut gzip", kit::member(startsAtStateOne(), "x.fst").substr(0, 20), "bundled grammar is valid gzip: "},
        {"bad magic", kit::gzipMember(kit::binary(startsAtStateOne(), {.magic = 1234}), "x.fst"),
         "valid OpenFST binary: bad magic number 1234"},
        {"log arcs", kit::gzipMember(kit::binary(startsAtStateOne(), {.arcType = "log"}), "x.fst"),
         "valid OpenFST binary: arc type \"log\" is not \"standard\""},
        {"const fst", kit::gzipMember(kit::binary(startsAtStateOne(), {.fstType = "const"}), "x.fst"),
         "valid OpenFST binary: FST type \"const\" is not \"vector\""},
        {"version 1", kit::gzipMember(kit::binary(startsAtStateOne(), {.version = 1}), "x.fst"),
         "valid OpenFST binary: version 1 is below 2"},
        {"truncated", kit::gzipMember(good.substr(0, good.size() - 5), "x.fst"),
         "valid OpenFST binary: the file ends inside state 1 of 2"},
        {"header only", kit::gzipMember(good.substr(0, 30), "x.fst"), "valid OpenFST binary: the file ends inside the header"},
        {"target past the end", kit::gzipMember(kit::binary(pastTheEnd), "x.fst"),
         "valid OpenFST binary: state 1 has an arc to state 2, past the last state 1"},
        {"label 256", kit::gzipMember(kit::binary(wideLabel), "x.fst"),
         "valid OpenFST binary: state 1 has an arc with label 256"},
        {"unsorted arcs", kit::gzipMember(kit::binary(unsorted), "x.fst"),
         "valid OpenFST binary: the arcs of state 1 are not sorted by input label"},
        {"start past the end", kit::gzipMember(kit::binary(badStart), "x.fst"),
         "valid OpenFST binary: start state 2 is not below the state count 2"},
    };
    for (const auto& c : cases) {
        // The load runs in a child process, so a case that ends its process leaves the rest of the
        // table to run. The message is a pattern that needs to match only part of standard error.
        EXPECT_DEATH(load_gz(c.member), c.message) << c.what;
    }
}
