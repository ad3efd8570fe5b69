#include "tamberlo/core/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "support/ChildProcess.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

namespace tamberlo {
namespace {

using testsupport::TemporaryDirectory;

TEST(SingleInstance, TheLockLivesInTheRuntimeFolderElseInTheCache) {
    TemporaryDirectory home;
    struct Case {
        std::map<std::string, std::string> environment;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", home.path().string()}}, "/run/user/1000"},
        {{{"XDG_RUNTIME_DIR", "relative"}, {"HOME", home.path().string()}}, home / ".cache" / "Tamberlo"},
        {{{"HOME", home.path().string()}, {"XDG_CACHE_HOME", "/var/cache/u"}}, "/var/cache/u/Tamberlo"},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnvironment environment(c.environment);
        EXPECT_EQ(SingleInstance::folder(), c.expected);
    }
}

TEST(SingleInstance, OnlyOneHoldsTheLockAndALaterStartReachesIt) {
    TemporaryDirectory folder;
    const auto runtime = folder / "run";  // made when missing
    EXPECT_FALSE(SingleInstance::requestSetup(runtime)) << "nobody runs yet";
    auto first = SingleInstance::acquire(runtime);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->holdsLock());
    EXPECT_EQ(std::filesystem::status(runtime).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    int setupRequests = 0;
    first->listen([&] { ++setupRequests; });
    EXPECT_EQ(SingleInstance::acquire(runtime), nullptr);
    EXPECT_TRUE(SingleInstance::requestSetup(runtime));
    EXPECT_TRUE(SingleInstance::requestSetup(runtime));
    first->processRequests();
    EXPECT_EQ(setupRequests, 2);

    first.reset();
    EXPECT_FALSE(SingleInstance::requestSetup(runtime));
    auto next = SingleInstance::acquire(runtime);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->holdsLock());
}

TEST(SingleInstance, TheLockEndsWithAProcessThatCrashes) {
    TemporaryDirectory folder;
    // Another process holds the lock on the same file, and is killed without a chance to clean up.
    const auto lockFile = (folder / SingleInstance::lockFileName).string();
    testsupport::ChildProcess holder(
        {.arguments = {"flock", "--exclusive", "--no-fork", lockFile, "sh", "-c", "echo locked; exec sleep 60"}});
    ASSERT_EQ(holder.readLine(std::chrono::milliseconds(5000)), "locked");
    EXPECT_EQ(SingleInstance::acquire(folder.path()), nullptr);
    ::kill(holder.pid(), SIGKILL);
    holder.wait(std::chrono::milliseconds(5000));
    auto instance = SingleInstance::acquire(folder.path());
    ASSERT_TRUE(instance);
    EXPECT_TRUE(instance->holdsLock());
}

TEST(SingleInstance, AFolderThatCannotHoldTheLockLetsTheProgramRunUnguarded) {
    TemporaryDirectory folder;
    folder.writeFile("file", "");
    auto instance = SingleInstance::acquire(folder / "file" / "below");
    ASSERT_TRUE(instance);
    EXPECT_FALSE(instance->holdsLock());
    instance->listen([] {});
    instance->processRequests();
}

}  // namespace
}  // namespace tamberlo
