// The CMU dictionary reader of the G2P data generator: the npm package's tarball, its module,
// and the dictionary's own text form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <string>
#include <vector>

#include "sonwright/tts/quortts/g2p/generator/CmuDictionary.hpp"
#include "support/TemporaryDirectory.hpp"

namespace quortts_g2p_data {
namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// Builds small dictionary inputs in memory and checks what the CMU dictionary reader makes of
// them. Tar members are assembled byte by byte, joined and compressed with zlib, so the tests need
// no package on disk. The same module text is read both inside that tarball and bare, and must
// give equal entries. The second test feeds damaged or incomplete variants to the in-memory
// parser, then a missing and a truncated file to the reader that takes a path, matching parts of
// each error message.
std::string tarHeaderField(std::string text, std::size_t width) {
    text.resize(width, '\0');
    return text;
}

// One ustar member: its 512-byte header and its content padded to whole blocks.
std::string tarMemberBytes(const std::string& name, const std::string& content) {
    // Eleven octal digits and the terminating NUL fill the 12-byte size field exactly.
    char size[12];
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(content.size()));
    // The fields before the eight spaces add up to 100 + 8 + 8 + 8 + 12 + 12 = 148 bytes, which is
    // where the checksum goes. Tar defines the checksum as the header's byte sum with that field
    // read as spaces, so they must be in place before summing.
    std::string header = tarHeaderField(name, 100) + tarHeaderField("0000644", 8) + tarHeaderField("0000000", 8) +
                         tarHeaderField("0000000", 8) + tarHeaderField(size, 12) + tarHeaderField("00000000000", 12) +
                         std::string(8, ' ') + "0" + std::string(100, '\0') + tarHeaderField("ustar", 6) + "00";
    header.resize(512, '\0');
    unsigned checksum = 0;
    for (unsigned char c : header) checksum += c;
    // Writes six octal digits and a NUL, leaving the field's eighth byte a space. Six digits
    // suffice: 512 bytes of at most 255 sum to 130560, or 377000 in octal.
    std::snprintf(header.data() + 148, 8, "%06o", checksum);
    std::string padded = content;
    // Rounds up to whole blocks: 3 bytes become 512, while empty content stays empty.
    padded.resize((content.size() + 511) / 512 * 512, '\0');
    return header + padded;
}

std::string gzip(const std::string& bytes) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets one deflate call with Z_FINISH complete the stream; the surplus
    // is cut off afterwards by total_out.
    std::string output(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

const std::string kModule =
    "/** @type {{ [word: string]: string }} */\n"
    "export const dictionary = {\n"
    "  \"'bout\": \"B AW1 T\",\n"
    "  \"aalborg\": \"AO1 L B AO0 R G # place, danish\",\n"
    "  \"read\": \"R EH1 D\",\n"
    "  \"read(2)\": \"R IY1 D\",\n"
    "  \"x-ray\": \"EH1 K S R EY2\"\n"
    "}\n";

TEST(CmuDictionaryTest, ReadsThePackageTarballItsModuleAndTheTextForm) {
    // The "(2)" suffix becomes the variant number, a word without one counts as variant 1, and the
    // text from "#" on is dropped from a reading.
    const std::vector<DictionaryEntry> expected{{"'bout", 1, "B AW1 T"},
                                                {"aalborg", 1, "AO1 L B AO0 R G"},
                                                {"read", 1, "R EH1 D"},
                                                {"read", 2, "R IY1 D"},
                                                {"x-ray", 1, "EH1 K S R EY2"}};
    // The licence comes first, so the reader has to step over a member to reach the module. The
    // 1024 zero bytes are the two empty blocks that end a tar archive.
    const std::string tarball = gzip(tarMemberBytes("package/license", "ISC") +
                                     tarMemberBytes("package/index.js", kModule) + std::string(1024, '\0'));
    EXPECT_THAT(parseCmuDictionary(tarball, "package.tgz"), testing::UnorderedElementsAreArray(expected));
    EXPECT_THAT(parseCmuDictionary(kModule, "index.js"), testing::UnorderedElementsAreArray(expected));

    // cmudict.dict and cmudict-0.7b: comments, capitals, variants in either spelling.
    const std::string text =
        ";;; # CMUdict  --  Major Version: 0.07\n"
        "\n"
        "READ  R EH1 D\n"
        "READ(1)  R IY1 D\n"
        "aalborg AO1 L B AO0 R G # place, danish\r\n"
        "x-ray(2) EH1 K S R EY2\n";
    // Variant numbers are kept as written, not recounted: "READ" and "READ(1)" both give 1, and
    // "x-ray(2)" stays 2 with no first variant present.
    EXPECT_THAT(parseCmuDictionary(text, "cmudict.dict"),
                UnorderedElementsAre(DictionaryEntry{"read", 1, "R EH1 D"}, DictionaryEntry{"read", 1, "R IY1 D"},
                                     DictionaryEntry{"aalborg", 1, "AO1 L B AO0 R G"},
                                     DictionaryEntry{"x-ray", 2, "EH1 K S R EY2"}));
}

TEST(CmuDictionaryTest, RefusesWhatIsNotADictionaryNamingTheFile) {
    const std::string withoutModule = gzip(tarMemberBytes("package/readme.md", "# hi") + std::string(1024, '\0'));
    const std::string whole = gzip(tarMemberBytes("package/index.js", kModule));
    // Plain module and text inputs also go in under the name "d.tgz", so the errors expected for
    // them show that the content, not the extension, selects the format. In the last row the
    // comment does not count as a reading, and the line number is 2.
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {withoutModule, "d.tgz: holds no package/index.js"},
        {whole.substr(0, whole.size() / 2), "d.tgz: not a whole gzip stream"},
        {gzip(std::string(512, 'x')), "d.tgz: a damaged tar header at byte 0"},
        {"export const dictionary = {\"a\": 1}", "the reading of \"a\" is not a string"},
        {"export const dictionary = {\"a\": \"B\" \"c\": \"D\"}", "does not parse"},
        {"export const dictionary = {\"a\": ", "no \"export const dictionary = {...}\" object"},
        {"word\n", "d.tgz:1: a word without a reading"},
        {"ok  OW2 K EY1\nword # only a comment\n", "d.tgz:2: a word without a reading"},
    };
    for (const auto& c : cases) {
        // The call is wrapped in a lambda because ThrowsMessage has to invoke it itself to catch
        // the exception.
        EXPECT_THAT([&] { parseCmuDictionary(c.bytes, "d.tgz"); },
                    testing::ThrowsMessage<DictionaryError>(HasSubstr(c.message)))
            << c.message;
    }
    // Read from a file, the message also says how to get a whole copy.
    const testsupport::TemporaryDirectory directory;
    const auto damaged = directory.writeFile("cmu-pronouncing-dictionary-3.0.0.tgz", whole.substr(0, whole.size() / 2));
    // Both pairs need the same type for the braced list to deduce, hence the explicit fs::path and
    // std::string.
    for (const auto& [path, message] : {std::pair{fs::path("/nonexistent/cmudict.dict"),
                                                  std::string("cannot read /nonexistent/cmudict.dict")},
                                        std::pair{damaged, damaged.string() + ": not a whole gzip stream"}}) {
        EXPECT_THAT([&] { readCmuDictionary(path); },
                    testing::ThrowsMessage<DictionaryError>(
                        AllOf(HasSubstr(message), HasSubstr("scripts/setup-deps fetches the pinned dictionary again"),
                              HasSubstr("-DSONWRIGHT_CMUDICT="))))
            << path;
    }
}

}  // namespace
}  // namespace quortts_g2p_data
