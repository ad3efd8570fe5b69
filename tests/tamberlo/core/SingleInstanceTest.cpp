/*
 * Checks how a lock file in a per-user, per-display folder keeps a second copy of the program from
 * running. Acquiring has three outcomes: null when another holder exists, an instance with the
 * lock, or an instance without it when the folder cannot serve, so that the program still runs. A
 * later start uses requestSetup to reach the holder, whose listen callback runs from
 * processRequests. The lock goes away when the instance is destroyed or its process dies.
 */
#include "tamberlo/core/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "support/ChildProcess.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

namespace tamberlo {
namespace {

using testsupport::TemporaryDirectory;

TEST(SingleInstance, TheLockHasOnePlacePerUserAndDisplayWhateverTheEnvironmentSays) {
    TemporaryDirectory run;
    const unsigned uid = ::getuid();
    const std::string tmp = "/tmp/tamberlo-" + std::to_string(uid) + "-";
    // No runtime folder of the login manager: a folder of the user's own in /tmp.
    EXPECT_EQ(SingleInstance::folder(uid, ":0", run.path()), tmp + "0");
    std::filesystem::create_directory(run / std::to_string(uid));
    // The screen number is dropped and a "unix" host counts as local, so these three names of one
    // display share one lock. A remote host stays in the name, as in localhost_10 below, with the
    // colon replaced.
    for (const char* display : {":0", ":0.0", "unix:0.1"})
        EXPECT_EQ(SingleInstance::folder(uid, display, run.path()), run / std::to_string(uid) / "tamberlo-0") << display;
    EXPECT_EQ(SingleInstance::folder(uid, "localhost:10.0", run.path()),
              run / std::to_string(uid) / "tamberlo-localhost_10");
    EXPECT_EQ(SingleInstance::folder(uid, ":1", run.path()), run / std::to_string(uid) / "tamberlo-1");
    // One of another user's is not taken for ours.
    std::filesystem::create_directory(run / std::to_string(uid + 1));
    // This process made that folder, so it belongs to the current user and not to uid + 1. The
    // owner does not match, and the path falls back to /tmp.
    EXPECT_EQ(SingleInstance::folder(uid + 1, ":0", run.path()), "/tmp/tamberlo-" + std::to_string(uid + 1) + "-0");

    testsupport::ScopedEnvironment session({{"DISPLAY", ":7"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, true);
    const auto expected = SingleInstance::folder(uid, ":7");
    EXPECT_EQ(SingleInstance::folder(), expected);
    // A relative, foreign or empty XDG_RUNTIME_DIR must not move the folder. Otherwise two starts
    // with different environments would hold different locks and both run.
    for (const char* runtime : {"relative", "/elsewhere", ""}) {
        testsupport::ScopedEnvironment environment({{"DISPLAY", ":7"}, {"XDG_RUNTIME_DIR", runtime}}, true);
        EXPECT_EQ(SingleInstance::folder(), expected) << runtime;
    }
    testsupport::ScopedEnvironment unset({{"DISPLAY", ":7.0"}}, false);
    EXPECT_EQ(SingleInstance::folder(), expected);
}

TEST(SingleInstance, AFolderOthersMayWriteToGuardsNothing) {
    TemporaryDirectory folder;
    const auto shared = folder / "delad";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    // Not null, since null would mean that another instance runs. The program may go on, but
    // without a lock and without leaving a file in the shared folder.
    auto instance = SingleInstance::acquire(shared);
    ASSERT_TRUE(instance);
    EXPECT_FALSE(instance->holdsLock());
    EXPECT_FALSE(std::filesystem::exists(shared / SingleInstance::lockFileName));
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
    // The lock also excludes a second attempt from within the same process, which lets the test
    // play both sides.
    EXPECT_EQ(SingleInstance::acquire(runtime), nullptr);
    EXPECT_TRUE(SingleInstance::requestSetup(runtime));
    EXPECT_TRUE(SingleInstance::requestSetup(runtime));
    // Requests wait until the holder processes them, and two requests give two calls; they are not
    // merged into one.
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
    // With --no-fork, flock replaces itself with the command, and exec does the same for sleep.
    // One process therefore holds the lock under the pid that is killed below, and no child
    // survives with the lock. The line "locked" is printed after the lock is taken, so reading it
    // tells when to go on.
    testsupport::ChildProcess holder(
        {.arguments = {"flock", "--exclusive", "--no-fork", lockFile, "sh", "-c", "echo locked; exec sleep 60"}});
    ASSERT_EQ(holder.readLine(std::chrono::milliseconds(5000)), "locked");
    EXPECT_EQ(SingleInstance::acquire(folder.path()), nullptr);
    ::kill(holder.pid(), SIGKILL);
    // The kernel releases the lock when the process ends, so the test waits for that before it
    // tries again.
    holder.wait(std::chrono::milliseconds(5000));
    auto instance = SingleInstance::acquire(folder.path());
    ASSERT_TRUE(instance);
    EXPECT_TRUE(instance->holdsLock());
}

TEST(SingleInstance, AFolderThatCannotHoldTheLockLetsTheProgramRunUnguarded) {
    TemporaryDirectory folder;
    folder.writeFile("file", "");
    // The path runs through a regular file, so the folder cannot be created.
    auto instance = SingleInstance::acquire(folder / "file" / "below");
    ASSERT_TRUE(instance);
    EXPECT_FALSE(instance->holdsLock());
    // Both calls must also be harmless on an instance without the lock, so that callers need no
    // special case.
    instance->listen([] {});
    instance->processRequests();
}

}  // namespace
}  // namespace tamberlo
