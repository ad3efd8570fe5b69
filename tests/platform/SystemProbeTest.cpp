/*
 * Points SystemProbe at a made-up root folder holding chosen files under etc, proc and sys, and
 * checks what it reads from them. Values that are missing, malformed or unreadable must come back
 * as nullopt, not as an error or a guess. One test asks the running system instead, and the last
 * covers the text repair on its own.
 */
#include "platform/SystemProbe.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TemporaryDirectory.hpp"

using platform::SystemProbe;
using namespace std::string_literals;

namespace {

// A host tree with one file, for the reader under test.
class SystemProbeTest : public ::testing::Test {
protected:
    // Replaces root_, which drops the tree of any earlier probe; a probe is useful only until the
    // next call.
    SystemProbe probeWith(const std::string& file, const std::string& contents) {
        root_ = std::make_unique<testsupport::TemporaryDirectory>();
        root_->writeFile(file, contents);
        return SystemProbe(root_->path());
    }
    // The file's place is taken by a folder: it exists but cannot be read as a file.
    SystemProbe probeWithFolderAt(const std::string& file) {
        root_ = std::make_unique<testsupport::TemporaryDirectory>();
        std::filesystem::create_directories(root_->path() / file);
        return SystemProbe(root_->path());
    }

    // Owns the folder the current probe reads, and lets a test add further files to it after the
    // probe is made.
    std::unique_ptr<testsupport::TemporaryDirectory> root_;
};

}  // namespace

TEST_F(SystemProbeTest, OsPrettyNameUnquotesTheValue) {
    // Either kind of quote is removed, and \" and \$ lose their backslash. An empty value counts
    // as absent, while a quote that is never closed stays part of the text.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
        {"PRETTY_NAME=Arch\n", "Arch"},
        {"PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n", "A \"quoted\" $name"},
        {"PRETTY_NAME=\"\"\n", std::nullopt},
        {"PRETTY_NAME=\"unterminated\n", "\"unterminated"},
        {"NAME=Only\n", std::nullopt},
        {"\x01\xff\xfe garbage without lines", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [contents, expected] : cases) {
        EXPECT_EQ(probeWith("etc/os-release", contents).osPrettyName(), expected) << contents;
    }
}

TEST_F(SystemProbeTest, OsPrettyNameFallsBackToTheVendorFile) {
    // The first file is present but unreadable, which must lead to the fallback just as a missing
    // one would.
    auto probe = probeWithFolderAt("etc/os-release");
    root_->writeFile("usr/lib/os-release", "PRETTY_NAME=\"Vendor 1\"\n");
    EXPECT_EQ(probe.osPrettyName(), "Vendor 1");
}

TEST_F(SystemProbeTest, CpuModelNameIsTheFirstNonEmptyOne) {
    // The first non-empty value wins, so later processors are ignored and an empty entry is
    // skipped. Surrounding blanks go. In the bad-byte case \xC3 lacks its continuation byte and is
    // replaced, while the \x28 after it survives as "(". The s suffix keeps the text behind the
    // NUL in the test string, so the cut is the probe's doing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
         "processor\t: 1\nmodel name\t: Other\n",
         "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {"model name\t:\nmodel name\t:   Second  \n", "Second"},
        {"processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n", std::nullopt},
        {"model name\t: Bad \xC3\x28 byte\n", "Bad \uFFFD( byte"},
        {"model name\t: Cut\0here\n"s, "Cut"},
        {"model name", std::nullopt},
    };
    for (const auto& [contents, expected] : cases) {
        EXPECT_EQ(probeWith("proc/cpuinfo", contents).cpuModelName(), expected) << contents;
    }
}

TEST_F(SystemProbeTest, MachineModelPrefersTheDeviceTree) {
    // The value ends in a NUL, kept by the s suffix, and it must not appear in the result.
    auto probe = probeWith("sys/firmware/devicetree/base/model", "Raspberry Pi 4 Model B Rev 1.4\0"s);
    // Both sources now exist, so the answer shows which one goes first.
    root_->writeFile("sys/devices/virtual/dmi/id/product_name", "Standard PC\n");
    EXPECT_EQ(probe.machineModel(), "Raspberry Pi 4 Model B Rev 1.4");

    EXPECT_EQ(probeWith("sys/devices/virtual/dmi/id/product_name", "Standard PC (Q35)\n").machineModel(),
              "Standard PC (Q35)");
    // Nothing is left before the NUL, and an empty model counts as absent.
    EXPECT_EQ(probeWith("sys/firmware/devicetree/base/model", "\0"s).machineModel(), std::nullopt);
    // Each control character turns into one space, so \r\n gives two; the newline at the end is
    // trimmed.
    EXPECT_EQ(probeWith("sys/firmware/devicetree/base/model", "Board\r\nRev\t2\n").machineModel(), "Board  Rev 2");
}

TEST_F(SystemProbeTest, KilobyteFieldsBecomeBytesAndAnythingOddIsAbsent) {
    // 16318480 kB becomes 16710123520 bytes. Zero is a real value, not an absent one. Another
    // unit, no unit, a sign or a word gives nothing. 18014398509481984 is 2^54, and times 1024
    // that is 2^64, one more than 64 bits can hold.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"MemTotal:       16318480 kB\nMemFree:  1 kB\n", 16318480ull * 1024},
        {"MemFree:  1 kB\nMemTotal:\t0 kB\n", 0},
        {"MemTotal: 123 MB\n", std::nullopt},
        {"MemTotal: lots kB\n", std::nullopt},
        {"MemTotal: -5 kB\n", std::nullopt},
        {"MemTotal: 18014398509481984 kB\n", std::nullopt},  // bytes would overflow 64 bits
        {"MemTotal: 99999999999999999999999 kB\n", std::nullopt},
        {"MemTotal: 12", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [contents, expected] : cases) {
        EXPECT_EQ(probeWith("proc/meminfo", contents).memoryTotalBytes(), expected) << contents;
    }
    auto probe = probeWith("proc/self/status", "Name:\ttest\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n");
    EXPECT_EQ(probe.processStatusBytes("VmRSS"), 1024u * 1024);
    EXPECT_EQ(probe.processStatusBytes("VmHWM"), 2048u * 1024);
    EXPECT_EQ(probe.processStatusBytes("VmSwap"), std::nullopt);
}

TEST_F(SystemProbeTest, UnreadableOrMissingFilesGiveNothing) {
    // In each pass one path is a folder and the others do not exist, so the getters meet both
    // kinds of failure.
    for (const char* file : {"proc/meminfo", "proc/cpuinfo", "etc/os-release", "proc/self/status",
                             "proc/sys/kernel/osrelease", "sys/firmware/devicetree/base/model"}) {
        auto probe = probeWithFolderAt(file);
        EXPECT_EQ(probe.memoryTotalBytes(), std::nullopt) << file;
        EXPECT_EQ(probe.cpuModelName(), std::nullopt) << file;
        EXPECT_EQ(probe.osPrettyName(), std::nullopt) << file;
        EXPECT_EQ(probe.processStatusBytes("VmRSS"), std::nullopt) << file;
        EXPECT_EQ(probe.kernelRelease(), std::nullopt) << file;
        EXPECT_EQ(probe.machineModel(), std::nullopt) << file;
    }
    EXPECT_EQ(SystemProbe("/nonexistent/root").memoryTotalBytes(), std::nullopt);
}

// Reads the real /proc of the host, so only loose bounds can be checked.
TEST_F(SystemProbeTest, TheLiveSystemAnswers) {
    const SystemProbe live;
    const auto current = live.processStatusBytes("VmRSS");
    const auto peak = live.processStatusBytes("VmHWM");
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 0u);
    EXPECT_GT(*peak, 0u);
    EXPECT_GT(live.memoryTotalBytes().value_or(0), 0u);
    EXPECT_FALSE(SystemProbe::machineArchitecture().empty());
    // Processors that are online are a subset of those configured.
    EXPECT_GE(SystemProbe::configuredProcessorCount(), SystemProbe::onlineProcessorCount());
    EXPECT_GT(SystemProbe::physicalMemoryBytes().value_or(0), 0u);
}

TEST(SystemProbe, RepairedTextReplacesInvalidBytesAndStopsAtNul) {
    // Each invalid byte gets its own U+FFFD, so the surrogate gives three and the value above the
    // range four. The literal "a\xFF" "b" is split because b would otherwise be read as another
    // hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x87\xB8\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xB8\xF0\x9F\x87\xAA"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},       // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x96", "\uFFFD\uFFFD"},       // cut short
        {"ab\0cd"s, "ab"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(SystemProbe::repairedText(bytes), expected);
    }
}
