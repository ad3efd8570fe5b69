#include "sonwright/download/ModelRegistry.hpp"

#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::ModelRegistry;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace {

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::resetForTesting(); }
    void TearDown() override { ModelRegistry::resetForTesting(); }
};

}  // namespace

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
    {
        testsupport::ScopedEnvironment environment;
        EXPECT_EQ(ModelRegistry::resolveModel("Marrowfield/x", "a/b.json", "main"),
                  "https://huggingface.co/Marrowfield/x/resolve/main/a/b.json");
    }
    {
        testsupport::ScopedEnvironment environment({{"REGISTRY_URL", "http://one"}, {"MODEL_REGISTRY_URL", "http://two"}});
        EXPECT_EQ(ModelRegistry::baseURL(), "http://one");
    }
    {
        testsupport::ScopedEnvironment environment({{"MODEL_REGISTRY_URL", "http://two/"}});
        // A trailing "/" is kept and doubles.
        EXPECT_EQ(ModelRegistry::apiModels("o/n", "tree/main"), "http://two//api/models/o/n/tree/main");
    }
    {
        testsupport::ScopedEnvironment environment({{"REGISTRY_URL", ""}, {"MODEL_REGISTRY_URL", "http://two"}});
        EXPECT_EQ(ModelRegistry::baseURL(), "");
    }
    testsupport::ScopedEnvironment environment({{"REGISTRY_URL", "http://one"}});
    ModelRegistry::setBaseURL("http://set");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://set");
}

TEST_F(ModelRegistryTest, AddressShapes) {
    testsupport::ScopedEnvironment environment({{"REGISTRY_URL", "http://hub"}});
    EXPECT_EQ(ModelRegistry::apiDatasets("d/s", "tree/main"), "http://hub/api/datasets/d/s/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("d/s", "f.txt"), "http://hub/datasets/d/s/resolve/main/f.txt");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d/s"), "http://hub/datasets/d/s/resolve/main");
    EXPECT_THAT(
        [&] { ModelRegistry::resolveModel("o/n", "a b.bin", "main"); },
        ThrowsKind<ModelRegistry::Error>(ModelRegistry::Error::Kind::invalidURL,
                                         WhatIs("Invalid URL construction: http://hub/o/n/resolve/main/a b.bin")));
    EXPECT_NO_THROW(ModelRegistry::resolveDatasetBase("bad id"));
}

TEST_F(ModelRegistryTest, OverridesMatchWholePathComponentsLongestFirst) {
    ModelRegistry::setRepoOverrides({{"a/b", "x/y"}, {"a/b/c", "z/w"}});
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c/d", "z/w/d"}, {"a/b/cd", "x/y/cd"}, {"a/b/c", "z/w"}, {"a/bc", "a/bc"}, {"a/b", "x/y"}};
    for (const auto& [input, expected] : cases) EXPECT_EQ(ModelRegistry::mapRepoPath(input), expected) << input;

    ModelRegistry::setRevisionOverrides({{"owner/name", "v2"}});
    EXPECT_EQ(ModelRegistry::mapRevision("owner/name", "main"), "v2");
    EXPECT_EQ(ModelRegistry::mapRevision("owner/name/sub", "main"), "v2");
    EXPECT_EQ(ModelRegistry::mapRevision("owner/name2", "main"), "main");

    ModelRegistry::setRepoOverrides({{"Marrowfield/kokoro-82m-coreml", "mirror/kokoro"}});
    testsupport::ScopedEnvironment environment({{"REGISTRY_URL", "http://hub"}});
    EXPECT_EQ(ModelRegistry::resolveModel("Marrowfield/kokoro-82m-coreml/ANE", "v.bin", "main"),
              "http://hub/mirror/kokoro/ANE/resolve/main/v.bin");
    EXPECT_EQ(ModelRegistry::mapRepoPath("Marrowfield/kokoro-82m-coreml-legacy"), "Marrowfield/kokoro-82m-coreml-legacy");
}

TEST_F(ModelRegistryTest, ProxiesComeOnlyFromTheLowerCaseVariablesWithExplicitPorts) {
    testsupport::LogCapture log;
    {
        testsupport::ScopedEnvironment environment(
            {{"HTTPS_PROXY", "http://upper:1"}, {"HTTP_PROXY", "http://upper:2"}, {"ALL_PROXY", "http://all:3"}});
        EXPECT_FALSE(ModelRegistry::configureProxySettings().has_value());
    }
    {
        testsupport::ScopedEnvironment environment(
            {{"https_proxy", "http://user:secret@proxy.example"}, {"http_proxy", "http://10.0.0.1:3128"}});
        const auto proxies = ModelRegistry::configureProxySettings();
        ASSERT_TRUE(proxies.has_value());
        EXPECT_FALSE(proxies->https.has_value());
        EXPECT_EQ(proxies->http, (ModelRegistry::ProxyEntry{true, "10.0.0.1", 3128}));
        EXPECT_TRUE(log.contains("Invalid HTTPS proxy URL: http://proxy.example"));
        EXPECT_FALSE(log.contains("secret"));
        EXPECT_TRUE(log.contains("Configured HTTP proxy: 10.0.0.1:3128"));
    }
    {
        testsupport::ScopedEnvironment environment({{"https_proxy", "https://user:pw@secure:8443/path"}});
        const auto proxies = ModelRegistry::configureProxySettings();
        ASSERT_TRUE(proxies.has_value());
        EXPECT_EQ(proxies->https, (ModelRegistry::ProxyEntry{true, "secure", 8443}));
        EXPECT_FALSE(log.contains("pw"));
    }
    testsupport::ScopedEnvironment environment({{"https_proxy", "proxy:8080"}});
    EXPECT_FALSE(ModelRegistry::configureProxySettings().has_value());
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://h:1", "SOCKS").has_value());
}
