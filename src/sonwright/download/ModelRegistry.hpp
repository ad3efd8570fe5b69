#pragma once
// The one place model hub addresses are formed: the hub base address (settable, else
// REGISTRY_URL, else MODEL_REGISTRY_URL, else the public hub), the repository and revision
// override tables that point catalogue entries at mirrors or pins, the address builders, and
// the proxies of the shared hub session (from the lower-case https_proxy and http_proxy
// only).
//
// The base address and the tables are process-wide configuration: set them before hub
// traffic starts. They are guarded by a lock, so reads from transfer threads are safe.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

struct ModelRegistry {
    enum class ErrorKind { invalidURL };

    class Error : public KindedError<ErrorKind> {
    public:
        static Error invalidURL(std::string text) { return Error(std::move(text)); }
        // The complete address text that was rejected.
        const std::string& text() const noexcept { return detail(); }

    private:
        explicit Error(const std::string& text) : KindedError(Kind::invalidURL, "Invalid URL construction: " + text, text) {}
    };

    // One proxy of the session, as the connection proxy dictionary holds it.
    struct ProxyEntry {
        bool enable = true;
        std::string host;
        int port = 0;
        bool operator==(const ProxyEntry&) const = default;
    };
    struct ProxySettings {
        std::optional<ProxyEntry> https;  // from "https_proxy"
        std::optional<ProxyEntry> http;   // from "http_proxy"
        bool operator==(const ProxySettings&) const = default;
    };

    static constexpr std::string_view hubOrigin = "https://huggingface.co";

    // Read anew on every call, used exactly as found (nothing trimmed or repaired).
    static std::string baseURL();
    // Wins over the environment for the rest of the process.
    static void setBaseURL(std::string base);

    using Overrides = std::map<std::string, std::string>;
    static Overrides repoOverrides();
    static void setRepoOverrides(Overrides overrides);
    static Overrides revisionOverrides();
    static void setRevisionOverrides(Overrides overrides);

    // Applies repoOverrides; a key matches the whole path or a prefix ending at a "/",
    // longest key first.
    static std::string mapRepoPath(std::string_view repository);
    // The first matching key's revision, else `defaultRevision`.
    static std::string mapRevision(std::string_view repository, std::string_view defaultRevision);

    // Address builders; each throws Error::invalidURL when the joined text is not a URL.
    static std::string resolveModel(std::string_view repository, std::string_view filePath, std::string_view revision);
    static std::string apiModels(std::string_view repository, std::string_view suffix);
    static std::string apiDatasets(std::string_view dataset, std::string_view suffix);
    static std::string resolveDataset(std::string_view dataset, std::string_view filePath);
    static std::string resolveDatasetBase(std::string_view dataset);

    // Reads "https_proxy" and "http_proxy" now; nothing when neither gives a usable proxy.
    static std::optional<ProxySettings> configureProxySettings();
    // One proxy address of the type "HTTPS" or "HTTP"; an address without host or explicit
    // port is refused with a warning (credentials removed from the logged text).
    static std::optional<ProxyEntry> parseProxyURL(std::string_view text, std::string_view type);

    // Forgets the set base address and empties both tables. For tests only.
    static void resetForTesting();

    static const AppLogger& logger();
};

}  // namespace sonwright
