#pragma once
// A one-line description of the host, logged once per process by the model loaders, and the
// process's resident memory.
//
//   Debian GNU/Linux 12 (bookworm), arch=x86_64, chip=AMD Ryzen 7 5800X 8-Core Processor,
//   cores=8/8, mem=31.27 GB, rosetta=false
//
// Every figure has a fallback, so a missing or garbled /proc or /etc file never fails the
// description. Stateless; any thread. logOnce goes through SystemInfoReporter::shared().

#include <cstdint>
#include <optional>
#include <string>

#include "platform/SystemProbe.hpp"

namespace sonwright {

class AppLogger;

struct SystemInfo {
    SystemInfo() = delete;

    // No build of this library runs on a Mac.
    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;

    // "<os>, arch=<arch>, chip=<chip>, cores=<online>/<configured>, mem=<memory>, rosetta=false"
    //   os: PRETTY_NAME of os-release, else "Linux" and the kernel release, else "Linux";
    //   chip: the processor's model name, else the machine's model, else "UnknownChip";
    //   memory: MemTotal, else the physical memory sysconf reports, in formatByteCount's form.
    static std::string summary();
    static std::string summary(const platform::SystemProbe& probe);

    // VmRSS and VmHWM of /proc/self/status in bytes; nullopt when they cannot be read.
    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> currentResidentMemoryBytes(const platform::SystemProbe& probe);
    static std::optional<std::uint64_t> peakResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes(const platform::SystemProbe& probe);

    // Logs "Host environment: " and the summary at info level, at most once per process.
    static void logOnce(const AppLogger& logger);

    // A byte count in 1024-based units as a memory size is usually shown: "Zero KB",
    // "1 byte", "512 bytes", "2 KB", "1.5 MB", "16 GB", "15.56 GB" (whole kilobytes, one
    // decimal for megabytes, two from gigabytes up, trailing zeros dropped).
    static std::string formatByteCount(std::uint64_t bytes);
};

}  // namespace sonwright
