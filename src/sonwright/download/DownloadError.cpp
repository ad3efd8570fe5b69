/*
 * Composes the messages and fields of the download errors, and holds the DomainError constructors
 * as well. The DownloadError factories build the readable text from their arguments first and only
 * then move those arguments into the error, because a moved-from string no longer has dependable
 * content. A nested exception is turned into text by describe, and long names are cut by shortened
 * for display only.
 */
#include "sonwright/download/DownloadError.hpp"

#include <cmath>

#include "sonwright/download/DomainError.hpp"

namespace sonwright {
namespace {

// Names from a listing or an address can be as long as the file system's limit and more; a
// message shows their beginning, cut at a character boundary. The error keeps them whole.
std::string shortened(const std::string& text) {
    // Counted in bytes, not characters; a text of exactly 120 bytes is shown whole.
    constexpr std::size_t shown = 120;
    if (text.size() <= shown) return text;
    // text[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back to that character's lead byte. With a three-byte
    // character at bytes 119 to 121, cut goes from 120 to 119 and the whole character is dropped.
    std::size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

}  // namespace

// The base class is initialised before the members, so the message reads domain before it is moved
// into domain_. Domain "HTTP" with code 404 ends in "(HTTP error 404.)".
DomainError::DomainError(std::string domain, long code, std::exception_ptr underlying)
    : Error("The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)"),
      domain_(std::move(domain)),
      code_(code),
      underlying_(std::move(underlying)) {}

// The given description becomes the message unchanged, without domain or code, and underlying_
// stays null.
DomainError::DomainError(std::string domain, long code, std::string description, std::string filePath)
    : Error(std::move(description)), domain_(std::move(domain)), code_(code), filePath_(std::move(filePath)) {}

// An exception_ptr can only be inspected by rethrowing it. A null pointer and an exception not
// derived from std::exception both give the general sentence, so callers need no check of their
// own.
std::string DownloadError::describe(const std::exception_ptr& error) {
    if (!error) return "The operation couldn\u2019t be completed.";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation couldn\u2019t be completed.";
    }
}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError error(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.text_ = std::move(message);
    return error;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    // describe reads underlying here, before it is moved into the error below.
    DownloadError error(Kind::downloadFailed, "Failed to download " + path + ": " + describe(underlying));
    error.text_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError error(Kind::modelNotFound, "Model file not found: " + path);
    error.text_ = std::move(path);
    return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    // Built in its own statement because the order in which function arguments are evaluated is
    // not fixed: inside the call below, path could be moved away before the text reads it. The
    // other factories with a separate description depend on the same order.
    std::string description =
        "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet;
    return DownloadError(Kind::htmlErrorResponse, std::move(description), std::move(path), std::move(snippet));
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    std::string description = "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.";
    return DownloadError(Kind::invalidArtifact, std::move(description), std::move(path), std::move(reason));
}

// A window of 120.9 is shown as "120s". Infinity and NaN are shown as "0s", since converting them
// to an integer is undefined; window_ keeps the value as given.
DownloadError DownloadError::stalled(std::string path, double window) {
    // Whole seconds, fraction dropped.
    const auto seconds = std::isfinite(window) ? static_cast<long long>(std::trunc(window)) : 0LL;
    DownloadError error(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                           std::to_string(seconds) + "s); cancelled for retry.");
    error.text_ = std::move(path);
    error.window_ = window;
    return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError error(Kind::networkDisabled, "Sonwright offline mode: " + operation + " blocked");
    error.text_ = std::move(operation);
    return error;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing, std::filesystem::path folder) {
    std::string joined;
    // The separator goes before every entry but the first: "a" and "b" give "a, b", and an empty
    // list gives empty text.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += missing[i];
    }
    // Where the files were looked for: the caller's folder, or the default one, is not obvious.
    const std::string where = folder.empty() ? std::string() : " (looked in " + folder.string() + ")";
    // folder may be moved in this call because where already holds its text; repo and missing are
    // moved only after the message is complete.
    DownloadError error(Kind::modelMissing,
                        "Sonwright offline mode: required models missing for " + repo + ": " + joined + where, {}, {},
                        std::move(folder));
    error.text_ = std::move(repo);
    error.missing_ = std::move(missing);
    return error;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadError DownloadError::listingRefused(std::string path, std::string reason) {
    std::string description = "Refusing the HuggingFace listing of " + path + ": " + reason;
    return DownloadError(Kind::listingRefused, std::move(description), std::move(path), std::move(reason));
}

DownloadError DownloadError::invalidPath(std::string path, std::string reason) {
    std::string description = "Refusing path \"" + shortened(path) + "\": " + reason;
    return DownloadError(Kind::invalidPath, std::move(description), std::move(path), std::move(reason));
}

DownloadError DownloadError::bodyTooLarge(std::string url, std::int64_t limit) {
    DownloadError error(Kind::bodyTooLarge, "Refusing the answer from " + shortened(url) +
                                                ": its body is larger than the in-memory limit of " +
                                                std::to_string(limit) + " bytes");
    error.text_ = std::move(url);
    error.limit_ = limit;
    return error;
}

DownloadError DownloadError::cannotStore(std::string path, std::string reason) {
    std::string description = "Cannot store \"" + shortened(path) + "\" in the model cache: " + reason;
    return DownloadError(Kind::cannotStore, std::move(description), std::move(path), std::move(reason));
}

// Has no kind of its own: callers see Kind::invalidArtifact, and the two sizes survive only as
// text. Expected 1000 and got 900 give the reason "size mismatch (expected 1000 bytes, got 900)".
DownloadError DownloadError::sizeMismatch(std::string path, std::int64_t expected, std::int64_t got) {
    return invalidArtifact(std::move(path), "size mismatch (expected " + std::to_string(expected) + " bytes, got " +
                                                std::to_string(got) + ")");
}

}  // namespace sonwright
