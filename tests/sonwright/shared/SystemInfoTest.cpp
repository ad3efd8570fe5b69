/*
 * Tests the one-line host summary and the figures behind it. A probe rooted at a temporary
 * directory reads made-up system files there, so names, memory sizes and fallbacks can be set by
 * each test, while architecture and core counts still come from the running machine. Other tests
 * check the live summary against a pattern, the process memory figures, and the formatting of byte
 * counts.
 */
#include "sonwright/shared/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/TemporaryDirectory.hpp"

using platform::SystemProbe;
using sonwright::SystemInfo;

namespace {

// The figures that always come from the running system.
std::string liveMiddle() {
    return ", arch=" + SystemProbe::machineArchitecture();
}
std::string liveCores() {
    // The counts are taken from the live machine, so the single processor listed in the fake
    // cpuinfo does not affect them.
    return ", cores=" + std::to_string(SystemProbe::onlineProcessorCount()) + "/" +
           std::to_string(SystemProbe::configuredProcessorCount());
}

}  // namespace

TEST(SystemInfo, SummaryReadsTheHostFiles) {
    testsupport::TemporaryDirectory root;
    // The system name is taken from PRETTY_NAME without its quotes; the shorter NAME is ignored.
    root.writeFile("etc/os-release", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    root.writeFile("proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n");
    // 16777216 kB is 16 * 1024 * 1024 kB, hence 16 GB in the summary.
    root.writeFile("proc/meminfo", "MemTotal:       16777216 kB\n");
    EXPECT_EQ(SystemInfo::summary(SystemProbe(root.path())),
              "Debian GNU/Linux 12 (bookworm)" + liveMiddle() + ", chip=AMD Ryzen 7 5800X 8-Core Processor" +
                  liveCores() + ", mem=16 GB, rosetta=false");
}

TEST(SystemInfo, UnreadableOrGarbledFilesGiveTheFallbacks) {
    // When meminfo gives no usable figure the summary falls back to the machine's real memory, so
    // the expected text has to be worked out at run time.
    const std::string physical = SystemInfo::formatByteCount(SystemProbe::physicalMemoryBytes().value_or(0));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // contents "/" makes a folder
        std::string expected;
    };
    // Each part falls back on its own. An empty PRETTY_NAME gives "Linux" plus the kernel release
    // if that can be read, and a missing processor name gives the machine model. The explicit
    // length 15 keeps the NUL after the 14 letters of the model name, and the summary must drop
    // it. 8245760 kB / 1048576 is about 7.864, printed as 7.86 GB.
    const std::vector<Case> cases = {
        {"nothing there", {}, "Linux" + liveMiddle() + ", chip=UnknownChip" + liveCores() + ", mem=" + physical},
        {"folders in place of files",
         {{"etc/os-release", "/"}, {"usr/lib/os-release", "/"}, {"proc/cpuinfo", "/"}, {"proc/meminfo", "/"},
          {"sys/firmware/devicetree/base/model", "/"}, {"sys/devices/virtual/dmi/id/product_name", "/"}},
         "Linux" + liveMiddle() + ", chip=UnknownChip" + liveCores() + ", mem=" + physical},
        {"garbled contents",
         {{"etc/os-release", "PRETTY_NAME=\n\xff\xfe"}, {"proc/cpuinfo", "model name\t:\n\x01\x02"},
          {"proc/meminfo", "MemTotal: many kB\n"}, {"proc/sys/kernel/osrelease", "6.1.0-18-amd64\n"}},
         "Linux 6.1.0-18-amd64" + liveMiddle() + ", chip=UnknownChip" + liveCores() + ", mem=" + physical},
        {"no processor name but a machine model",
         {{"proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\n"},
          {"sys/firmware/devicetree/base/model", std::string("Raspberry Pi 5\0", 15)},
          {"proc/meminfo", "MemTotal:        8245760 kB\n"}},
         "Linux" + liveMiddle() + ", chip=Raspberry Pi 5" + liveCores() + ", mem=7.86 GB"},
    };
    for (const auto& c : cases) {
        testsupport::TemporaryDirectory root;
        for (const auto& [file, contents] : c.files) {
            // A folder makes the path exist while reading it as a file fails, a different route to
            // the fallback than a missing path.
            if (contents == "/") {
                std::filesystem::create_directories(root / file);
            } else {
                root.writeFile(file, contents);
            }
        }
        EXPECT_EQ(SystemInfo::summary(SystemProbe(root.path())), c.expected + ", rosetta=false") << c.name;
    }
}

TEST(SystemInfo, LiveSummaryHasTheFixedShape) {
    // The chip name may contain commas, so it is matched loosely, while the architecture may not.
    // The memory figure allows both decimal points and thousands separators.
    const std::regex shape(R"(.+, arch=[^,]+, chip=.+, cores=\d+/\d+, mem=[0-9.,]+ [KMGTPE]B, rosetta=false)");
    const std::string summary = SystemInfo::summary();
    EXPECT_TRUE(std::regex_match(summary, shape)) << summary;
    EXPECT_FALSE(SystemInfo::isAppleSilicon);
}

TEST(SystemInfo, ResidentMemoryComesFromTheStatusFile) {
    testsupport::TemporaryDirectory root;
    const SystemProbe probe(root.path());
    // Without a status file the answer is an empty optional, which callers can tell apart from a
    // real zero.
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(probe), std::nullopt);
    EXPECT_EQ(SystemInfo::peakResidentMemoryBytes(probe), std::nullopt);
    root.writeFile("proc/self/status", "VmHWM:\t   81920 kB\nVmRSS:\t   40960 kB\n");
    // The file counts in units of 1024 bytes, so the figure is multiplied out. VmRSS gives the
    // current size and VmHWM the peak.
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(probe), 40960u * 1024);
    EXPECT_EQ(SystemInfo::peakResidentMemoryBytes(probe), 81920u * 1024);
    // A label without a number is treated like a missing file, not as zero.
    root.writeFile("proc/self/status", "VmHWM:\t garbage\nVmRSS:\n");
    EXPECT_EQ(SystemInfo::currentResidentMemoryBytes(probe), std::nullopt);
    EXPECT_EQ(SystemInfo::peakResidentMemoryBytes(probe), std::nullopt);

    EXPECT_GT(SystemInfo::currentResidentMemoryBytes().value_or(0), 0u);
    EXPECT_GT(SystemInfo::peakResidentMemoryBytes().value_or(0), 0u);
}

TEST(SystemInfo, ByteCountsUseBinaryUnits) {
    // Units step by 1024. Kilobytes are rounded to whole numbers, so 1536 bytes read 2 KB, while
    // 1.5 MB keeps a decimal and gigabytes show up to two. Rounding can carry into the next unit:
    // one byte short of 1 MB would round to 1,024 KB and is shown as 1 MB. The largest 64-bit
    // value rounds to 16 EB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {512, "512 bytes"},
        {1023, "1,023 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1023 * 1024, "1,023 KB"},
        {1024 * 1024 - 1, "1 MB"},
        {1536 * 1024, "1.5 MB"},
        {17179869184ull, "16 GB"},
        {16318480ull * 1024, "15.56 GB"},
        {16ull << 40, "16 TB"},
        {~0ull, "16 EB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(SystemInfo::formatByteCount(bytes), text) << bytes;
    }
}
