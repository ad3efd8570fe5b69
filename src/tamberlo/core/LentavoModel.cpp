/*
 * Fetches a pinned set of model files over HTTP, proves them by digest and turns them into an
 * installed model folder. A release is built from the fixed file table plus the commit and digests
 * parsed out of JSON text compiled into the program. Installing passes each file through download
 * and hash, then compiles the packages, gathers the remaining files, writes the marker and renames
 * the finished folder into place. That order matters: nothing is compiled before its digest
 * matches, and the marker exists before the folder becomes visible under its final name. Failures
 * travel as exceptions, and the staging folder is cleared as they unwind.
 */
#include "tamberlo/core/LentavoModel.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "coreml/MLModel.hpp"
#include "platform/HttpTransfer.hpp"
#include "platform/ScopeExit.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "sonwright/shared/Error.hpp"
#include "tamberlo/core/SupportFolders.hpp"
#include "tamberlo/core/TamberloError.hpp"
#include "tamberlo/core/Uuid.hpp"

namespace tamberlo {

// The release data file's text, built into the program (LentavoReleaseData.cpp).
extern const char* const lentavoReleaseData;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t hashBlock = 8 * 1024 * 1024;

// Upper-case digits are refused because install() compares digests as plain strings with the
// lower-case output of sha256(). The length test comes first, so an empty or shortened value fails
// at once.
bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Built anew for every download. A proxy that is not configured leaves its field untouched, so the
// configuration's own default holds for that scheme.
platform::HttpSessionConfiguration sessionConfiguration() {
    platform::HttpSessionConfiguration configuration;
    if (auto proxies = sonwright::ModelRegistry::configureProxySettings()) {
        if (proxies->https) configuration.httpsProxy = platform::ProxyServer{proxies->https->host, proxies->https->port};
        if (proxies->http) configuration.httpProxy = platform::ProxyServer{proxies->http->host, proxies->http->port};
    }
    return configuration;
}

// Downloads one file to `destination`. The body of a 2xx answer is written as it arrives and
// never held in memory; a body that grows past the file's published size cannot be the file,
// so the transfer stops there instead of filling the disk.
void download(const LentavoModel::RemoteFile& file, const std::string& url, const fs::path& destination,
              const std::function<void(std::int64_t)>& progress, const LentavoModel::InstallOptions& options) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw fs::filesystem_error("cannot create the downloaded file", destination,
                                   std::make_error_code(std::errc::io_error));
    }
    // The handlers below capture these four locals by reference; they outlive the transfer, which
    // is declared after them. The two flags record why a handler stopped the transfer, so that the
    // catch block can name the real cause.
    std::optional<int> status;
    std::int64_t written = 0;
    bool tooLarge = false;
    bool writeFailed = false;

    platform::HttpRequest request;
    request.url = url;
    request.timeoutInterval = options.idleTimeout;
    platform::HttpTransfer::Handlers handlers;
    // Accepts error statuses too: the transfer then runs to its normal end and the status is
    // turned into an exception after it.
    handlers.onResponse = [&](const platform::HttpResponse& response) {
        status = response.statusCode;
        return true;
    };
    handlers.onData = [&](const char* data, std::size_t size) {
        // An error page is not kept: only the status matters then.
        if (!status || *status < 200 || *status > 299) return true;
        // Tested before writing, so the file on disk never exceeds its published size. For a
        // 617-byte manifest with 600 bytes written, a chunk of 17 is accepted and one of 18 ends
        // the transfer. A body that is too short passes here and is caught by the digest in
        // install().
        if (written + static_cast<std::int64_t>(size) > file.size) {
            tooLarge = true;
            return false;
        }
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) {
            writeFailed = true;
            return false;
        }
        written += static_cast<std::int64_t>(size);
        progress(written);
        return true;
    };
    platform::HttpTransfer transfer(std::move(request), sessionConfiguration(), std::move(handlers));
    // Runs cancel() on the thread that requests the stop, or right here if the stop came earlier.
    // Declared after the transfer, so it is unregistered before the transfer is destroyed.
    std::stop_callback cancelOnStop(options.stop, [&] { transfer.cancel(); });
    try {
        transfer.perform();
    } catch (const platform::URLError&) {
        // A cancelled transfer and one halted by onData both arrive here as a URLError. The stop
        // request is looked at first, so a cancelled install is reported as cancelled whatever
        // else happened; an error with none of these causes is the transport's own and passes on
        // unchanged.
        if (options.stop.stop_requested()) throw sonwright::CancellationError();
        if (tooLarge) throw TamberloError::checksum(file.name);
        if (writeFailed) {
            throw fs::filesystem_error("cannot write the downloaded file", destination,
                                       std::make_error_code(std::errc::io_error));
        }
        throw;
    }
    // Closing flushes the stream's buffer, so a full disk may show only now. It must also happen
    // before install() reads the file back for its digest.
    out.close();
    if (!out) {
        throw fs::filesystem_error("cannot write the downloaded file", destination,
                                   std::make_error_code(std::errc::io_error));
    }
    if (status && (*status < 200 || *status > 299)) throw TamberloError::http(file.name, *status);
}

// Puts `ready` in place of `model`. An existing model is first moved aside into the staging
// folder and deleted only after the new one is in place; if that move fails, it goes back.
void swapIntoPlace(const fs::path& ready, const fs::path& model, const fs::path& aside) {
    // The old folder has to move away first, since a directory cannot be renamed onto one that has
    // contents. Both renames stay inside the support folder, so no data is copied.
    const bool hadModel = fs::exists(model);
    if (hadModel) fs::rename(model, aside);
    try {
        fs::rename(ready, model);
    } catch (...) {
        std::error_code error;
        // The error_code form does not throw, so the caller gets the exception from the failed
        // swap and not one from the way back.
        if (hadModel) fs::rename(aside, model, error);
        throw;
    }
}

}  // namespace

// Each name serves three times: as key in the release data, as end of the download address and as
// path below the staging folder. The sizes add up to 688,256,069 bytes, of which the encoder's
// weights are about 94 percent.
const std::vector<LentavoModel::RemoteFile>& LentavoModel::fileTable() {
    static const std::vector<RemoteFile> table = {
        {"Decoder.mlpackage/Data/com.apple.CoreML/model.mlmodel", 11811, {}},
        {"Decoder.mlpackage/Data/com.apple.CoreML/weights/weight.bin", 23604992, {}},
        {"Decoder.mlpackage/Manifest.json", 617, {}},
        {"Encoder.mlpackage/Data/com.apple.CoreML/model.mlmodel", 677050, {}},
        {"Encoder.mlpackage/Data/com.apple.CoreML/weights/weight.bin", 649181632, {}},
        {"Encoder.mlpackage/Manifest.json", 617, {}},
        {"JointDecisionv3.mlpackage/Data/com.apple.CoreML/model.mlmodel", 10827, {}},
        {"JointDecisionv3.mlpackage/Data/com.apple.CoreML/weights/weight.bin", 12642764, {}},
        {"JointDecisionv3.mlpackage/Manifest.json", 617, {}},
        {"Preprocessor.mlpackage/Data/com.apple.CoreML/model.mlmodel", 17913, {}},
        {"Preprocessor.mlpackage/Data/com.apple.CoreML/weights/weight.bin", 1953088, {}},
        {"Preprocessor.mlpackage/Manifest.json", 617, {}},
        {"parakeet_vocab.json", 151122, {}},
        {"LICENSE-and-attribution.txt", 2402, {}},
    };
    return table;
}

// Each name plus ".mlpackage" must be a top-level folder in fileTable(), as install() builds the
// package path that way.
const std::vector<std::string>& LentavoModel::toCompile() {
    static const std::vector<std::string> names = {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"};
    return names;
}

std::optional<LentavoModel::Release> LentavoModel::parseRelease(const std::string& json) {
    // With exceptions switched off, malformed text yields a discarded value instead of a throw.
    const auto document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto commit = document.find("commit");
    const auto files = document.find("files");
    if (commit == document.end() || !commit->is_string() || files == document.end() || !files->is_object()) {
        return std::nullopt;
    }
    // Names, sizes and order come from the program's own table; the JSON supplies only commit and
    // digests. Extra names in the JSON are therefore ignored, while a missing one rejects the
    // whole release.
    Release release{commit->get<std::string>(), fileTable()};
    if (!isLowerHex(release.commit, 40)) return std::nullopt;
    for (auto& file : release.files) {
        const auto digest = files->find(file.name);
        if (digest == files->end() || !digest->is_string()) return std::nullopt;
        file.sha256 = digest->get<std::string>();
        if (!isLowerHex(file.sha256, 64)) return std::nullopt;
    }
    return release;
}

std::optional<LentavoModel::Release> LentavoModel::publishedRelease() { return parseRelease(lentavoReleaseData); }

fs::path LentavoModel::appSupport() { return SupportFolders::appSupport(); }

fs::path LentavoModel::modelFolder(const fs::path& support) { return support / modelFolderName; }

bool LentavoModel::isInstalled(const fs::path& support) {
    std::error_code error;
    // With the error_code form, a folder that cannot be examined counts as not installed.
    return fs::exists(modelFolder(support) / markerName, error);
}

// The parts are joined as they are, without escaping, so the host must come without a trailing
// slash.
std::string LentavoModel::address(const std::string& host, const std::string& commit, const std::string& name) {
    return host + "/" + account + "/" + repository + "/resolve/" + commit + "/" + name;
}

void LentavoModel::install(const Progress& progress, const InstallOptions& options) {
    const auto release = publishedRelease();
    if (!release) throw sonwright::Error(unpinnedReleaseText);
    install(*release, progress, options);
}

void LentavoModel::install(const Release& release, const Progress& progress, const InstallOptions& options,
                           const fs::path& support) {
    fs::create_directories(support);
    // The random part keeps simultaneous installs apart. Lying in the support folder, staging can
    // be renamed into place.
    const fs::path staging = support / (".hamtning-" + Uuid::random());
    // The staging folder (and any old model moved aside into it) goes on every way out; best
    // effort: a leftover is harmless and ignored later.
    const platform::ScopeExit removeStaging([&staging] {
        std::error_code error;
        fs::remove_all(staging, error);
    });
    const fs::path raw = staging / "raw";
    const fs::path ready = staging / "ready";
    fs::create_directories(ready);

    const std::string host = options.host.empty() ? sonwright::ModelRegistry::baseURL() : options.host;
    double total = 0;
    for (const auto& file : release.files) total += static_cast<double>(file.size);
    std::int64_t verified = 0;

    for (const auto& file : release.files) {
        if (options.stop.stop_requested()) throw sonwright::CancellationError();
        const fs::path target = raw / file.name;
        fs::create_directories(target.parent_path());
        // Sum of the files already verified, the base for this file's progress. Downloads fill 0
        // to 0.9 by bytes: the encoder's weights start at 24,294,470 bytes, about 0.03, and end
        // near 0.88.
        const std::int64_t before = verified;
        download(file, address(host, release.commit, file.name), target,
                 [&](std::int64_t bytes) {
                     if (progress) progress(static_cast<double>(before + bytes) * 0.9 / total);
                 },
                 options);
        if (sha256(target) != file.sha256) throw TamberloError::checksum(file.name);
        verified += file.size;
    }

    const auto& names = toCompile();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (options.stop.stop_requested()) throw sonwright::CancellationError();
        const fs::path package = raw / (names[i] + ".mlpackage");
        // Compiled straight into ready: beside its final place, so no copy between disks.
        coreml::MLModel::compileModel(package, ready);
        std::error_code error;
        fs::remove_all(package, error);  // a leftover package is moved along with the rest below
        // Compiling fills the last tenth in four equal steps: 0.925, 0.95, 0.975 and 1.0. The
        // model is in place only when install() returns.
        if (progress) progress(static_cast<double>(i + 1) * 0.1 * 0.25 + 0.9);
    }

    // With the packages gone, this moves the files that need no compiling, the vocabulary and the
    // licence text.
    for (const auto& entry : fs::directory_iterator(raw)) {
        fs::rename(entry.path(), ready / entry.path().filename());
    }
    {
        // Only the marker's existence counts, so it stays empty. It is made last, and the inner
        // scope closes it before the folder is renamed.
        std::ofstream marker(ready / markerName, std::ios::binary);
        if (!marker) {
            throw fs::filesystem_error("cannot write the marker", ready / markerName,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    // Last point where a stop is heeded; it catches one that came during the final compilation.
    if (options.stop.stop_requested()) throw sonwright::CancellationError();
    swapIntoPlace(ready, modelFolder(support), staging / "old");
    if (progress) progress(1.0);
}

std::string LentavoModel::sha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::no_such_file_or_directory));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw fs::filesystem_error("cannot hash", file, std::make_error_code(std::errc::not_enough_memory));
    }
    std::vector<char> block(hashBlock);
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto count = in.gcount();
        // Hashed before the end is tested, because the last, shorter block sets eof along with its
        // data. A file of 23,604,992 bytes takes two full blocks and one of 6,827,776. An empty
        // file skips this and gets the digest of no data.
        if (count > 0) EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count));
        if (in.bad()) throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
        if (count == 0 || in.eof()) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa3 becomes "a3", and the 32 bytes give 64 digits.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace tamberlo
