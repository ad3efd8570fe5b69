#pragma once
// A model repository on the loopback server laid out like the published Lentavo one: the 14
// files of the table, made from tiny TDT packages that compile to working bundles, plus a
// release (commit and digests) made for the test.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/LoopbackHttpServer.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtBundles.hpp"
#include "tamberlo/core/LentavoModel.hpp"

namespace testsupport {

class LentavoRepository {
public:
    static constexpr const char* commit = "0123456789abcdef0123456789abcdef01234567";

    LentavoRepository() {
        TinyTdtBundles::writePackages(files_.path());
        for (const auto& file : tamberlo::LentavoModel::fileTable()) {
            const auto path = files_ / file.name;
            // Models without weights still have the published weight file; compiling ignores it.
            if (!std::filesystem::exists(path)) {
                files_.writeFile(file.name, file.name == "parakeet_vocab.json" ? TinyTdtBundles::vocabularyJson(8192)
                                                                               : "platshållare för " + file.name);
            }
            bodies_[file.name] = std::make_shared<const std::string>(readFile(path));
        }
        server_.setHandler([this](const LoopbackHttpServer::Request& request) {
            const std::string prefix = std::string("/tebbolin/lentavo-sv-coreml/resolve/") + commit + "/";
            const std::string path = request.path();
            if (path.rfind(prefix, 0) == 0) {
                const auto found = bodies_.find(path.substr(prefix.size()));
                if (found != bodies_.end()) {
                    LoopbackHttpServer::Reply reply;
                    reply.body = found->second;
                    return reply;
                }
            }
            return LoopbackHttpServer::Reply::withStatus(404, "Entry not found");
        });
    }

    LoopbackHttpServer& server() { return server_; }
    // The repository file a request asks for.
    static std::string fileName(const LoopbackHttpServer::Request& request) {
        const std::string path = request.path();
        const auto at = path.find(commit);
        return at == std::string::npos ? path : path.substr(at + std::string(commit).size() + 1);
    }
    const std::string& body(const std::string& name) const { return *bodies_.at(name); }
    void setBody(const std::string& name, std::string body) {
        bodies_[name] = std::make_shared<const std::string>(std::move(body));
    }

    // The release describing the files as served now.
    tamberlo::LentavoModel::Release release() const {
        tamberlo::LentavoModel::Release release{commit, tamberlo::LentavoModel::fileTable()};
        for (auto& file : release.files) {
            file.size = static_cast<std::int64_t>(bodies_.at(file.name)->size());
            file.sha256 = tamberlo::LentavoModel::sha256(files_ / file.name);
        }
        return release;
    }

    tamberlo::LentavoModel::InstallOptions options() { return {server_.baseURL(), std::chrono::seconds(10), {}}; }

private:
    TemporaryDirectory files_;
    std::map<std::string, std::shared_ptr<const std::string>> bodies_;
    LoopbackHttpServer server_;
};

}  // namespace testsupport
