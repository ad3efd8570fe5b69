/*
 * Builds the one-line host description from optional probe readings with fallbacks, and renders
 * byte counts for it. The overloads without a probe construct a default one and pass it on, so the
 * probe-taking versions hold the logic. Architecture, core counts and the fallback memory size
 * come from static SystemProbe functions and do not depend on the probe passed in. logOnce
 * forwards to the shared reporter, which calls summary() back when it has to log.
 */
#include "sonwright/shared/SystemInfo.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "sonwright/shared/SystemInfoReporter.hpp"

namespace sonwright {

namespace {

std::string operatingSystem(const platform::SystemProbe& probe) {
    if (auto name = probe.osPrettyName()) return *name;
    if (auto release = probe.kernelRelease()) return "Linux " + *release;
    return "Linux";
}

std::string chip(const platform::SystemProbe& probe) {
    if (auto name = probe.cpuModelName()) return *name;
    if (auto model = probe.machineModel()) return *model;
    return "UnknownChip";
}

// Integer part with a thousands separator (only 1000 to 1023 ever need one here).
std::string grouped(std::string_view digits) {
    // A comma goes before a digit when the digits left, counting it, are a multiple of three:
    // "1023" gets one at i = 1 (4 - 1 = 3) and becomes "1,023". The i > 0 test keeps "512" from
    // starting with a comma. Pass digits only; a decimal point would be counted as one.
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

}  // namespace

std::string SystemInfo::summary() { return summary(platform::SystemProbe()); }

std::string SystemInfo::summary(const platform::SystemProbe& probe) {
    auto memory = probe.memoryTotalBytes();
    // If this gives no figure either, value_or(0) below makes the text "Zero KB".
    if (!memory) memory = platform::SystemProbe::physicalMemoryBytes();
    return operatingSystem(probe) + ", arch=" + platform::SystemProbe::machineArchitecture() +
           ", chip=" + chip(probe) + ", cores=" + std::to_string(platform::SystemProbe::onlineProcessorCount()) +
           "/" + std::to_string(platform::SystemProbe::configuredProcessorCount()) +
           ", mem=" + formatByteCount(memory.value_or(0)) +
           // A process translated from another architecture (qemu-user, box64) cannot tell.
           ", rosetta=false";
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
    return currentResidentMemoryBytes(platform::SystemProbe());
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes(const platform::SystemProbe& probe) {
    return probe.processStatusBytes("VmRSS");
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
    return peakResidentMemoryBytes(platform::SystemProbe());
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes(const platform::SystemProbe& probe) {
    // VmHWM is the kernel's high-water mark of VmRSS, so it does not fall when memory is freed.
    return probe.processStatusBytes("VmHWM");
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

std::string SystemInfo::formatByteCount(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return grouped(std::to_string(bytes)) + " bytes";
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    std::size_t unit = 0;
    double value = static_cast<double>(bytes) / 1024.0;
    // 1572864 bytes enter as 1536 KB and leave as 1.5 MB. The unit bound keeps the index inside
    // the table; the largest 64-bit count comes to about 16 EB.
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    const double scale = std::pow(10.0, decimals);
    // Rounded here, ahead of the formatting, so that a carry up to 1024 can be seen and moved to
    // the next unit.
    double rounded = std::round(value * scale) / scale;
    if (rounded >= 1024.0 && unit + 1 < units.size()) {  // 1023.996 GB shows as 1 TB
        // Starts again from the unrounded value: 1048575 bytes is 1023.999 KB, rounds to 1024 and
        // ends as "1 MB".
        rounded = std::round(value / 1024.0 * 100.0) / 100.0;
        ++unit;
        decimals = unit == 1 ? 1 : 2;
    }
    char buffer[64];
    // to_chars ignores the locale, so the separator is the '.' searched for below.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed, decimals).ptr;
    std::string text(buffer, end);
    // Zeros are stripped only behind a point, or "100" would shrink to "1". "1.50" becomes "1.5",
    // and "16.00" becomes "16." and then "16".
    if (const auto point = text.find('.'); point != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    // Searched again because the trimming may have removed the point.
    const auto point = text.find('.');
    return grouped(text.substr(0, point)) + (point == std::string::npos ? "" : text.substr(point)) + " " + units[unit];
}

}  // namespace sonwright
