/*
 * Follows log messages to their two outputs, the platform sink and standard error, and checks
 * which levels reach each. The minimum level filters both outputs, while mirroring concerns
 * standard error alone and by default starts at warnings. Settings are static and shared by the
 * whole process, so each test that logs or changes them runs on the fixture. A StderrCapture has
 * to exist before the message it should catch.
 */
#include "sonwright/shared/AppLogger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/StderrCapture.hpp"

using sonwright::AppLogger;
using Level = AppLogger::Level;
using platform::LogType;

namespace {

// Routes the logger to a memory sink and restores the process-wide settings afterwards.
class AppLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousSink_ = platform::LogSink::exchange(sink_);
        saved_ = AppLogger::configuration();
        savedSubsystem_ = AppLogger::defaultSubsystem();
    }
    // GoogleTest runs this after a failed assertion too, so a test that stops early does not hand
    // its settings to the next one.
    void TearDown() override {
        platform::LogSink::exchange(previousSink_);
        AppLogger::setMinimumLevel(saved_.minimumLevel);
        AppLogger::setMirrorsToConsole(saved_.mirrorsToConsole);
        AppLogger::setDefaultSubsystem(savedSubsystem_);
    }

    // Created with the fixture object, so it is ready when SetUp installs it.
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::LogSink> previousSink_;
    AppLogger::Configuration saved_;
    std::string savedSubsystem_;
};

void logAt(const AppLogger& logger, Level level, std::string_view message) {
    switch (level) {
        case Level::debug: logger.debug(message); break;
        case Level::info: logger.info(message); break;
        case Level::notice: logger.notice(message); break;
        case Level::warning: logger.warning(message); break;
        case Level::error: logger.error(message); break;
        case Level::fault: logger.fault(message); break;
    }
}

}  // namespace

TEST_F(AppLoggerTest, DefaultConfigurationMirrorsOnlyWarningsAndWorse) {
    struct Case { Level level; LogType type; const char* label; bool mirrored; };
    // Warning and error share one platform type, so the console label is what tells them apart;
    // notice maps to the default type.
    const Case cases[] = {
        {Level::debug, LogType::debug, "DEBUG", false},    {Level::info, LogType::info, "INFO", false},
        {Level::notice, LogType::defaultType, "NOTICE", false}, {Level::warning, LogType::error, "WARN", true},
        {Level::error, LogType::error, "ERROR", true},     {Level::fault, LogType::fault, "FAULT", true},
    };
    AppLogger logger("DownloadUtils");
    for (const auto& c : cases) {
        // The sink gathers entries across rounds, and the size check below expects exactly one.
        sink_->clear();
        testsupport::StderrCapture capture;
        logAt(logger, c.level, "disk full");
        ASSERT_EQ(sink_->entries().size(), 1u) << c.label;
        EXPECT_EQ(sink_->entries()[0].type, c.type) << c.label;
        EXPECT_EQ(sink_->entries()[0].message, "disk full");
        EXPECT_EQ(AppLogger::consoleLabel(c.level), std::string(c.label));
        const std::string text = capture.text();
        if (c.mirrored) {
            const std::regex line(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[)" + std::string(c.label) +
                                  R"(\] \[Sonwright\.DownloadUtils\] disk full\n)");
            // regex_match has to cover the whole text, so a second line or a missing newline fails
            // as well.
            EXPECT_TRUE(std::regex_match(text, line)) << text;
        } else {
            EXPECT_EQ(text, "") << c.label;
        }
    }
}

TEST_F(AppLoggerTest, MessagesBelowTheMinimumLevelAreDroppedEverywhere) {
    AppLogger::setMinimumLevel(Level::error);
    AppLogger logger("X");
    testsupport::StderrCapture capture;
    logger.warning("dropped");
    EXPECT_TRUE(sink_->entries().empty());
    EXPECT_EQ(capture.text(), "");
    logger.error("kept");
    EXPECT_EQ(sink_->entries().size(), 1u);
    EXPECT_NE(capture.text().find("[ERROR] [Sonwright.X] kept\n"), std::string::npos);
}

TEST_F(AppLoggerTest, MirroringOffKeepsStandardErrorSilent) {
    AppLogger::setMirrorsToConsole(false);
    testsupport::StderrCapture capture;
    // Fault is the highest level, so if it stays silent, severity does not override the switch.
    // The sink still receives the message.
    AppLogger("X").fault("quiet");
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(sink_->entries().size(), 1u);
}

TEST_F(AppLoggerTest, DefaultSubsystemIsReadWhenTheLoggerIsMade) {
    // A logger keeps the subsystem it was made with, so a later change of the default reaches new
    // loggers only. A subsystem passed to the constructor wins over the default.
    AppLogger before("A");
    AppLogger::setDefaultSubsystem("org.example");
    AppLogger after("A");
    EXPECT_EQ(before.subsystem(), "com.marrowfield");
    EXPECT_EQ(after.subsystem(), "org.example");
    EXPECT_EQ(AppLogger("com.sonwright.tts", "G2P").subsystem(), "com.sonwright.tts");
}

TEST_F(AppLoggerTest, ConsoleLineHasTheExactShapeEvenForAnEmptyMessageOrAnotherSubsystem) {
    testsupport::StderrCapture capture;
    AppLogger("com.sonwright.tts", "Cat").warning("");
    const std::string text = capture.text();
    // The console prefix stays Sonwright whatever the subsystem, and an empty message still leaves
    // the space after the last bracket.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[WARN\] \[Sonwright\.Cat\] \n)")))
        << text;
}

TEST(AppLoggerLevel, RawValuesOrderAndRoundTrip) {
    // The six levels fill raw values 0 to 5 without a gap; -1 and 6, just outside, give no level.
    for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(sonwright::rawValue(*AppLogger::levelFromRawValue(raw)), raw);
    EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
    EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
    EXPECT_TRUE(Level::warning < Level::error);
    EXPECT_FALSE(Level::fault < Level::notice);
}
