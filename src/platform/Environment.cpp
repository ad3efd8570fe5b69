/*
 * Looks up environment variables through an installed reader, or through getenv when none is
 * installed. The installed reader is shared by all threads and guarded by one mutex, which is held
 * only while the pointer is copied or swapped.
 */
#include "platform/Environment.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex readerMutex;
std::shared_ptr<const Environment::Reader> installedReader;  // null: the process environment

// Returns a shared copy so that the reader runs outside the lock and stays alive even if another
// thread replaces it during the call.
std::shared_ptr<const Environment::Reader> currentReader() {
    std::lock_guard lock(readerMutex);
    return installedReader;
}

}  // namespace

std::optional<std::string> Environment::readProcessEnvironment(std::string_view name) {
    // Names of ordinary length are terminated on the stack: a lookup of an absent variable,
    // which decoding loops make per frame, then allocates nothing.
    std::array<char, 128> buffer;
    std::string longKey;
    const char* key = buffer.data();
    // Strictly less leaves room for the terminator: 127 characters fit the buffer, 128 go to the
    // string.
    if (name.size() < buffer.size()) {
        if (!name.empty()) std::memcpy(buffer.data(), name.data(), name.size());
        buffer[name.size()] = '\0';
    } else {
        longKey.assign(name);
        key = longKey.c_str();
    }
    if (const char* value = std::getenv(key)) return std::string(value);
    return std::nullopt;
}

std::optional<std::string> Environment::get(std::string_view name) {
    if (auto reader = currentReader()) return (*reader)(name);
    return readProcessEnvironment(name);
}

std::optional<std::string> Environment::firstPresent(std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        if (auto value = get(name)) return value;
    }
    return std::nullopt;
}

Environment::Reader Environment::exchangeReader(Reader reader) {
    auto next = reader ? std::make_shared<const Reader>(std::move(reader)) : nullptr;
    std::lock_guard lock(readerMutex);
    auto previous = std::exchange(installedReader, std::move(next));
    // An empty result means that getenv was in use; passing it back here restores that state.
    return previous ? *previous : Reader{};
}

}  // namespace platform
