/*
 * Gathers host and process facts from small text files under root_ and from uname and sysconf. A
 * file reader loads the file with readFile(), picks a line with forEachField() where the file has
 * fields, and passes the value through nonEmpty() for text or kilobytes() for sizes. Failure at
 * any of these steps becomes nullopt, which lets callers fall through to the next source. No
 * results are cached, so each call reads afresh.
 */
#include "platform/SystemProbe.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

namespace platform {

namespace {

// Kernel and sysfs files are small; this bounds what a broken or hostile file can cost.
constexpr std::size_t maxFileBytes = 1 << 20;
constexpr std::string_view whitespace = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

// Repair comes first, so the loop below sees valid UTF-8; bytes of multi-byte characters are 0x80
// or above and stay untouched. Control characters turn into spaces before trimming, so those at
// either end vanish: "6.1.0\n" becomes "6.1.0".
std::optional<std::string> nonEmpty(std::string_view raw) {
    std::string text = SystemProbe::repairedText(raw);
    // Values end up inside one-line descriptions.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    std::string_view kept = trimmed(text);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    // Read in small steps: procfs files report no size, and a memory reader should not
    // itself grow the figure it reads.
    std::string contents;
    char chunk[4096];
    // The limit is a multiple of the chunk size, so at most 256 chunks of 4096 bytes are kept. A
    // longer file is cut there, not rejected.
    while (contents.size() < maxFileBytes) {
        stream.read(chunk, sizeof chunk);
        // Appended before the stream is tested, because the last, short read sets the fail state
        // yet still delivers gcount() bytes.
        contents.append(chunk, static_cast<std::size_t>(stream.gcount()));
        if (!stream) break;
    }
    // Reaching the end of the file sets only eof and fail; bad means a real read error, and the
    // partial contents are discarded.
    if (stream.bad()) return std::nullopt;
    return contents;
}

// Calls `visit(key, value)` for each "key<separator>value" line until it returns true.
template <class Visit>
void forEachField(std::string_view contents, char separator, Visit visit) {
    while (!contents.empty()) {
        const auto end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        // Step past this line before looking at it, so that the continue below cannot loop for
        // ever. A last line without a newline is still visited.
        contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
        const auto split = line.find(separator);
        if (split == std::string_view::npos) continue;
        // Split at the first separator only, so later ones stay in the value. The key is trimmed,
        // the value is passed on raw.
        if (visit(trimmed(line.substr(0, split)), line.substr(split + 1))) return;
    }
}

// A value of os-release: unquoted, or in single or double quotes with backslash escapes.
std::string unquoted(std::string_view value) {
    value = trimmed(value);
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing quote.
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
        return std::string(value);
    }
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
    }
    return text;
}

std::optional<std::string> osReleaseName(const std::filesystem::path& file) {
    const auto contents = readFile(file);
    if (!contents) return std::nullopt;
    std::optional<std::string> name;
    forEachField(*contents, '=', [&](std::string_view key, std::string_view value) {
        if (key != "PRETTY_NAME") return false;
        name = nonEmpty(unquoted(value));
        // The first PRETTY_NAME ends the search even when its value is empty; the result is then
        // nullopt.
        return true;
    });
    return name;
}

// "<number> kB" to bytes; nullopt on anything else or on overflow.
std::optional<std::uint64_t> kilobytes(std::string_view value) {
    value = trimmed(value);
    std::uint64_t number = 0;
    // from_chars accepts neither leading spaces nor a sign for an unsigned type, hence the trim
    // above, and "-1 kB" fails. For "16 kB" it stops after 16, the rest trims to "kB", and the
    // result is 16384.
    const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || trimmed(std::string_view(rest, value.data() + value.size() - rest)) != "kB") {
        return std::nullopt;
    }
    if (number > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return number * 1024;
}

std::optional<std::uint64_t> kilobyteField(const std::filesystem::path& file, std::string_view field) {
    const auto contents = readFile(file);
    if (!contents) return std::nullopt;
    std::optional<std::uint64_t> bytes;
    forEachField(*contents, ':', [&](std::string_view key, std::string_view value) {
        if (key != field) return false;
        bytes = kilobytes(value);
        return true;
    });
    return bytes;
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t validSequenceLength(std::string_view text) {
    // Precondition: text is not empty, since the lead byte is read at once.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Bounds for the second byte only, which the special leads below narrow; later bytes use the
    // full continuation range. For example, ED A0 80 is refused because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They end in
    // the final else, as does a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;      // no overlong forms
        if (lead == 0xED) high = 0x9F;     // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;     // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps the reads below
    // in range.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

SystemProbe::SystemProbe(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::string> SystemProbe::osPrettyName() const {
    // Relative paths carry no leading slash: joining an absolute path would replace root_ and
    // escape a test tree. The second file is tried when the first is missing and also when it
    // yields no name.
    if (auto name = osReleaseName(path("etc/os-release"))) return name;
    return osReleaseName(path("usr/lib/os-release"));
}

std::optional<std::string> SystemProbe::kernelRelease() const {
    const auto contents = readFile(path("proc/sys/kernel/osrelease"));
    return contents ? nonEmpty(*contents) : std::nullopt;
}

std::optional<std::string> SystemProbe::cpuModelName() const {
    const auto contents = readFile(path("proc/cpuinfo"));
    if (!contents) return std::nullopt;
    std::optional<std::string> name;
    forEachField(*contents, ':', [&](std::string_view key, std::string_view value) {
        if (key != "model name") return false;
        name = nonEmpty(value);
        // Unlike the os-release search, an empty value does not stop this one; a later processor's
        // entry may still supply the name.
        return name.has_value();
    });
    return name;
}

std::optional<std::string> SystemProbe::machineModel() const {
    for (const char* file : {"sys/firmware/devicetree/base/model", "sys/devices/virtual/dmi/id/product_name"}) {
        if (const auto contents = readFile(path(file))) {
            // A file that exists but holds only blanks does not count, so the loop goes on to the
            // next one.
            if (auto model = nonEmpty(*contents)) return model;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SystemProbe::memoryTotalBytes() const {
    return kilobyteField(path("proc/meminfo"), "MemTotal");
}

std::optional<std::uint64_t> SystemProbe::processStatusBytes(std::string_view field) const {
    return kilobyteField(path("proc/self/status"), field);
}

std::string SystemProbe::machineArchitecture() {
    utsname names{};
    if (uname(&names) == 0) {
        // An empty machine string falls through to the compile-time choice, just as a failed uname
        // does.
        if (auto machine = nonEmpty(names.machine)) return *machine;
    }
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#else
    return "unknown";
#endif
}

long SystemProbe::onlineProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, so the fallback keeps the result usable as a divisor or
    // thread count.
    return count > 0 ? count : 1;
}

long SystemProbe::configuredProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? count : onlineProcessorCount();
}

std::optional<std::uint64_t> SystemProbe::physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::nullopt;
    const auto count = static_cast<std::uint64_t>(pages);
    const auto size = static_cast<std::uint64_t>(pageSize);
    // Dividing the limit tests for overflow without multiplying; size is above zero here, so the
    // division is valid.
    if (count > std::numeric_limits<std::uint64_t>::max() / size) return std::nullopt;
    return count * size;
}

std::string SystemProbe::repairedText(std::string_view bytes) {
    // With no NUL present, find() gives npos and substr() keeps the whole text.
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = validSequenceLength(bytes);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Drop one byte only, so that decoding resumes at the very next one and a valid
            // character there survives. E2 82 41 gives two replacement characters and then "A".
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

}  // namespace platform
