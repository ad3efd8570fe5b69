/*
 * Protobuf wire data, written out as bytes or built with ProtobufWriter, is decoded field by field
 * and checked for values, error kinds and error positions. The reader works as a cursor: next()
 * moves to a field and returns false at the end, field() and wireType() describe it, and a typed
 * read, an append or skip() then consumes its value before next() is called again. A nested
 * message gets a reader of its own, limited to its bytes but counting positions from the start of
 * the outer data.
 */
#include "coreml/package/ProtobufReader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "coreml/MLModelError.hpp"
#include "support/ProtobufWriter.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::MLModelError;
using coreml::ProtobufReader;
using testing::AllOf;
using testing::HasSubstr;
using testing::ThrowsMessage;
using testsupport::bytesOf;
using testsupport::ProtobufWriter;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(ProtobufReader, DecodesVarintsOfEveryLength) {
    struct Case {
        std::string wire;
        std::uint64_t value;
    };
    // The leading 0x08 is the tag of field 1 with wire type 0, (1 << 3) | 0. Each later byte adds
    // seven bits, lowest first: 0x96 0x01 gives 22 + (1 << 7) = 150. The zero case passes its
    // length because a string built from a plain literal would stop at the NUL byte.
    const std::vector<Case> cases = {
        {std::string("\x08\x00", 2), 0},
        {"\x08\x01", 1},
        {"\x08\x96\x01", 150},
        {"\x08\xff\xff\xff\xff\x07", 0x7FFFFFFF},
        // A negative int32 travels as a ten-byte two's-complement varint.
        {"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        ProtobufReader reader(bytesOf(c.wire), "test");
        ASSERT_TRUE(reader.next());
        EXPECT_EQ(reader.field(), 1u);
        EXPECT_EQ(reader.varint(), c.value);
        // No further field means the varint was consumed to its last byte.
        EXPECT_FALSE(reader.next());
    }
    const std::string minusOne = "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
    ProtobufReader negative(bytesOf(minusOne), "test");
    negative.next();
    // The same ten bytes set all 64 bits, which int64() must read as -1 and not as the unsigned
    // maximum.
    EXPECT_EQ(negative.int64(), -1);
}

TEST(ProtobufReader, ReadsEveryWireTypeAndSkipsUnknownFields) {
    ProtobufWriter inner;
    inner.bytes(1, "conv");
    ProtobufWriter message;
    // Fields 7 and 11 have no case below and are there to be skipped. Numbers 502 and 1000 need
    // two-byte tags, since 502 << 3 no longer fits in seven bits.
    message.varint(7, 42).float32(9, 1.5f).float64(10, -2.25).bytes(11, "skipped").message(502, inner).varint(1000, 1);
    ProtobufReader reader(bytesOf(message.data()), "test");
    std::string name;
    bool flag = false;
    while (reader.next()) {
        switch (reader.field()) {
            case 9: EXPECT_EQ(reader.float32(), 1.5f); break;
            case 10: EXPECT_EQ(reader.float64(), -2.25); break;
            case 502: {
                ProtobufReader nested = reader.message();
                ASSERT_TRUE(nested.next());
                name = nested.string();
                // The nested reader must stop at the end of its own message, although field 1000
                // still follows in the outer one.
                EXPECT_FALSE(nested.next());
                break;
            }
            case 1000: flag = reader.boolean(); break;
            // An unread value has to be stepped over by its wire type, a varint for field 7 and a
            // length plus seven bytes for field 11. The checks on later fields show that the
            // reader landed on the next tag.
            default: reader.skip();
        }
    }
    EXPECT_EQ(name, "conv");
    EXPECT_TRUE(flag);
}

TEST(ProtobufReader, AcceptsPackedAndUnpackedRepeatedScalars) {
    ProtobufWriter packed;
    packed.packedVarints(1, {3, 300, 70000}).packedFloats(2, {0.5f, -1.0f}).packedDoubles(3, {1e-300});
    ProtobufWriter unpacked;
    unpacked.varint(1, 3).varint(1, 300).varint(1, 70000).float32(2, 0.5f).float32(2, -1.0f).float64(3, 1e-300);
    for (const ProtobufWriter* wire : {&packed, &unpacked}) {
        ProtobufReader reader(bytesOf(wire->data()), "test");
        std::vector<std::uint64_t> ints;
        std::vector<float> floats;
        std::vector<double> doubles;
        // A packed field hands over all its values in one call, an unpacked one a single value per
        // call, so the append methods must add to the vector and not replace it.
        while (reader.next()) {
            if (reader.field() == 1) reader.appendVarints(ints);
            else if (reader.field() == 2) reader.appendFloats(floats);
            else reader.appendDoubles(doubles);
        }
        EXPECT_EQ(ints, (std::vector<std::uint64_t>{3, 300, 70000}));
        EXPECT_EQ(floats, (std::vector<float>{0.5f, -1.0f}));
        // 1e-300 is too small for a float, so it would come back as zero if doubles passed through
        // one.
        EXPECT_EQ(doubles, (std::vector<double>{1e-300}));
    }
}

TEST(ProtobufReader, MalformedInputFailsWithTheSourceAndTheByte) {
    struct Case {
        const char* name;
        std::string wire;
        const char* expected;
    };
    // The tags explain the outcomes: 0x12 is field 2, length-delimited; 0x0b is field 1 with wire
    // type 3; 0x09 is field 1 as a fixed64, which needs eight bytes and finds two. The literal
    // "\x05" "ab" is split because a and b are hex digits and would be taken into the escape.
    const std::vector<Case> cases = {
        {"truncated varint", "\x08\x96", "truncated varint at byte 2"},
        {"length past the end", "\x12\x05" "ab", "runs past the end"},
        {"varint of eleven bytes", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "longer than ten bytes"},
        {"group wire type", "\x0b", "unsupported wire type 3"},
        {"field number zero", std::string("\x00\x01", 2), "field number 0"},
        {"truncated fixed64", "\x09\x01\x02", "runs past the end"},
        {"packed floats cut inside a value", std::string("\x12\x03\x00\x00\x80", 5), "packed floats of 3 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtobufReader reader(bytesOf(c.wire), "Data/model.mlmodel");
        EXPECT_THAT(
            [&] {
                while (reader.next()) {
                    // Length-delimited fields are read as floats so that the three-byte payload
                    // reaches the check for whole four-byte values. For the other cases, the error
                    // must come from next() or skip().
                    if (reader.wireType() == ProtobufReader::WireType::lengthDelimited) {
                        std::vector<float> floats;
                        reader.appendFloats(floats);
                    } else {
                        reader.skip();
                    }
                }
            },
            ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle,
                                     WhatIs(AllOf(HasSubstr("'Data/model.mlmodel'"), HasSubstr(c.expected)))));
    }
}

TEST(ProtobufReader, ReadingAFieldAsAnotherWireTypeFails) {
    const std::string wire = ProtobufWriter{}.bytes(2, "x").data();
    ProtobufReader reader(bytesOf(wire), "test");
    ASSERT_TRUE(reader.next());
    EXPECT_THAT([&] { reader.varint(); },
                ThrowsKind<MLModelError>(MLModelError::Kind::malformedBundle,
                                         WhatIs(HasSubstr("field 2 is length-delimited, expected varint"))));
}

TEST(ProtobufReader, NestedReadersReportPositionsInTheWholeMessage) {
    const std::string wire = ProtobufWriter{}.varint(1, 5).bytes(2, std::string("\x08\x96", 2)).data();
    ProtobufReader reader(bytesOf(wire), "test");
    reader.next();
    reader.skip();
    reader.next();
    ProtobufReader nested = reader.message();
    nested.next();
    // The outer bytes are 08 05 12 02 08 96, so the nested message starts at byte 4 and its varint
    // breaks off at byte 6. A position counted from the nested start would be 2.
    EXPECT_THAT([&] { nested.varint(); }, ThrowsMessage<MLModelError>(HasSubstr("at byte 6")));
}

}  // namespace
