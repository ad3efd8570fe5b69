#include <gtest/gtest.h>

#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"
#include "support/SafetensorsWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace sonwright {
namespace {

using testsupport::SafetensorsWriter;

// The Multilingual model's tables at their real size (about 47 MB) through the loader and
// the checks with the model constants.
TEST(ChatterboxFullTables, LoadAndPassTheModelChecks) {
    const testsupport::TemporaryDirectory dir;
    const auto tablesPath =
        dir.writeFile("tables/tables.safetensors", SafetensorsWriter().chatterboxFullTables().data());
    const auto voicePath =
        dir.writeFile("tables/voice-default.safetensors", SafetensorsWriter().chatterboxVoice(1024, 500).data());
    const auto tables = ChatterboxTables::load(tablesPath);
    const auto voice = ChatterboxTables::loadVoice(voicePath);
    EXPECT_NO_THROW(ChatterboxTables::validate(tables, voice));
    EXPECT_EQ(tables.speechEmb.rows, 8194);
    EXPECT_EQ(tables.speechEmb.row(8193)[1023], SafetensorsWriter::chatterboxTableValue(8193 * 1024 + 1023));
    EXPECT_EQ(voice.promptFeat.rows, 1000);
    EXPECT_EQ(voice.promptTokens.back(), 499);
}

}  // namespace
}  // namespace sonwright
