#pragma once
// Reads what the kernel and the distribution say about the host and the process: the
// distribution's name, the processor's model, the machine's model, installed memory and the
// process's own memory figures.
//
// File readers work below a root folder ("/" for the live system), so tests can hand in a
// tree of their own. Every reader returns nullopt when its file is missing, unreadable or
// does not hold the field in the expected form; none throws. Text is cut at the first NUL
// byte, control characters become spaces, invalid UTF-8 becomes U+FFFD, and the result is
// trimmed; an empty value counts as absent.
// Stateless apart from the root; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SystemProbe {
public:
    explicit SystemProbe(std::filesystem::path root = "/");

    const std::filesystem::path& root() const { return root_; }

    // PRETTY_NAME of etc/os-release, else of usr/lib/os-release, quotes and escapes removed.
    std::optional<std::string> osPrettyName() const;
    // proc/sys/kernel/osrelease, for instance 6.1.0-18-amd64.
    std::optional<std::string> kernelRelease() const;
    // The first "model name" of proc/cpuinfo.
    std::optional<std::string> cpuModelName() const;
    // The machine's model: sys/firmware/devicetree/base/model, else
    // sys/devices/virtual/dmi/id/product_name.
    std::optional<std::string> machineModel() const;
    // MemTotal of proc/meminfo, in bytes.
    std::optional<std::uint64_t> memoryTotalBytes() const;
    // A "kB" figure of proc/self/status (VmRSS, VmHWM, ...), in bytes.
    std::optional<std::uint64_t> processStatusBytes(std::string_view field) const;

    // The running kernel's machine architecture (uname), for instance x86_64 or aarch64;
    // the architecture this program was built for when uname fails.
    static std::string machineArchitecture();
    // Processors online and configured (sysconf); at least 1 each.
    static long onlineProcessorCount();
    static long configuredProcessorCount();
    // Physical memory from sysconf, in bytes.
    static std::optional<std::uint64_t> physicalMemoryBytes();

    // Valid UTF-8 of `bytes` up to its first NUL, with each invalid byte replaced by U+FFFD.
    static std::string repairedText(std::string_view bytes);

private:
    std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

    std::filesystem::path root_;
};

}  // namespace platform
