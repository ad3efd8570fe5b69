/*
 * Builds the hub addresses for models and datasets and works out the session's proxies. The model
 * builders join the base address, the repository path after its override and the caller's parts,
 * then have the text checked before returning it. The base address and both override tables live
 * in one process-wide object behind a single mutex. Readers copy what they need under the lock and
 * work on the copy, so a later change affects only later calls. The proxy functions use none of
 * that state and read the environment directly.
 */
#include "sonwright/download/ModelRegistry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/Url.hpp"

namespace sonwright {
namespace {

struct Settings {
    std::mutex mutex;
    std::optional<std::string> customBaseURL;
    ModelRegistry::Overrides repoOverrides;
    ModelRegistry::Overrides revisionOverrides;
};

// Constructed on first use, so it also works when called during the static initialization of
// another source file.
Settings& settings() {
    static Settings instance;
    return instance;
}

// Takes the text by value so that the same string can be handed on, either to the error or back to
// the caller.
std::string checked(std::string text) {
    if (!platform::Url::isWellFormed(text)) throw ModelRegistry::Error::invalidURL(std::move(text));
    return text;
}

// Keys longest first; a stable sort keeps the table order for equal lengths.
std::vector<std::pair<std::string, std::string>> byLength(const ModelRegistry::Overrides& table) {
    std::vector<std::pair<std::string, std::string>> entries(table.begin(), table.end());
    // The map yields "org" before "org/tts". Sorting by length puts "org/tts" first, so the more
    // specific override wins.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return entries;
}

// The key "org/tts" matches "org/tts" and "org/tts/sub" but not "org/tts2", because the next
// character must be a slash. The size test has to come before the index into path.
bool matchesKey(std::string_view path, std::string_view key) {
    return path == key || (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/');
}

}  // namespace

const AppLogger& ModelRegistry::logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(settings().mutex);
        // An empty string that was set still counts as set and keeps the environment from being
        // read.
        if (settings().customBaseURL) return *settings().customBaseURL;
    }
    if (auto value = platform::Environment::get("REGISTRY_URL")) return *value;
    if (auto value = platform::Environment::get("MODEL_REGISTRY_URL")) return *value;
    return std::string(hubOrigin);
}

void ModelRegistry::setBaseURL(std::string base) {
    std::lock_guard lock(settings().mutex);
    settings().customBaseURL = std::move(base);
}

ModelRegistry::Overrides ModelRegistry::repoOverrides() {
    std::lock_guard lock(settings().mutex);
    return settings().repoOverrides;
}

// Replaces the whole table; entries of the previous one are not merged in.
void ModelRegistry::setRepoOverrides(Overrides overrides) {
    std::lock_guard lock(settings().mutex);
    settings().repoOverrides = std::move(overrides);
}

ModelRegistry::Overrides ModelRegistry::revisionOverrides() {
    std::lock_guard lock(settings().mutex);
    return settings().revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(Overrides overrides) {
    std::lock_guard lock(settings().mutex);
    settings().revisionOverrides = std::move(overrides);
}

void ModelRegistry::resetForTesting() {
    std::lock_guard lock(settings().mutex);
    settings().customBaseURL.reset();
    settings().repoOverrides.clear();
    settings().revisionOverrides.clear();
}

std::string ModelRegistry::mapRepoPath(std::string_view repository) {
    const auto table = repoOverrides();
    for (const auto& [key, value] : byLength(table)) {
        if (repository == key) return value;
        // The remainder keeps its leading slash: key "org" with value "mirror" turns "org/tts"
        // into "mirror/tts". The result is not looked up again, so overrides do not chain.
        if (matchesKey(repository, key)) return value + std::string(repository.substr(key.size()));
    }
    return std::string(repository);
}

// Keys are compared with the repository exactly as passed in; this function does not apply the
// path overrides first.
std::string ModelRegistry::mapRevision(std::string_view repository, std::string_view defaultRevision) {
    const auto table = revisionOverrides();
    for (const auto& [key, value] : byLength(table)) {
        if (matchesKey(repository, key)) return value;
    }
    return std::string(defaultRevision);
}

// The revision goes into the address as given, so a caller that wants the revision overrides
// applied must call mapRevision() first.
std::string ModelRegistry::resolveModel(std::string_view repository, std::string_view filePath,
                                        std::string_view revision) {
    return checked(baseURL() + "/" + mapRepoPath(repository) + "/resolve/" + std::string(revision) + "/" +
                   std::string(filePath));
}

std::string ModelRegistry::apiModels(std::string_view repository, std::string_view suffix) {
    return checked(baseURL() + "/api/models/" + mapRepoPath(repository) + "/" + std::string(suffix));
}

// Dataset names skip mapRepoPath(), so the repository overrides apply to models only.
std::string ModelRegistry::apiDatasets(std::string_view dataset, std::string_view suffix) {
    return checked(baseURL() + "/api/datasets/" + std::string(dataset) + "/" + std::string(suffix));
}

std::string ModelRegistry::resolveDataset(std::string_view dataset, std::string_view filePath) {
    return checked(baseURL() + "/datasets/" + std::string(dataset) + "/resolve/main/" + std::string(filePath));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view dataset) {
    return baseURL() + "/datasets/" + std::string(dataset) + "/resolve/main";
}

std::optional<ModelRegistry::ProxySettings> ModelRegistry::configureProxySettings() {
    ProxySettings proxies;
    if (auto value = platform::Environment::get("https_proxy")) proxies.https = parseProxyURL(*value, "HTTPS");
    if (auto value = platform::Environment::get("http_proxy")) proxies.http = parseProxyURL(*value, "HTTP");
    // One usable proxy is enough; the other entry then stays empty.
    if (!proxies.https && !proxies.http) return std::nullopt;
    return proxies;
}

std::optional<ModelRegistry::ProxyEntry> ModelRegistry::parseProxyURL(std::string_view text, std::string_view type) {
    const auto url = platform::Url::parse(text);
    // The order matters: url is tested before it is dereferenced, and the port must be present for
    // the uses below.
    if (!url || url->host.empty() || !url->port) {
        // Proxy addresses may carry credentials; they never reach the log.
        logger().warning("Invalid " + std::string(type) + " proxy URL: " + platform::Url::removingUserInfo(text));
        return std::nullopt;
    }
    // The type is compared case-sensitively, and any other type gives nothing without a log line.
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    logger().info("Configured " + std::string(type) + " proxy: " + url->host + ":" + std::to_string(*url->port));
    return ProxyEntry{true, url->host, *url->port};
}

}  // namespace sonwright
