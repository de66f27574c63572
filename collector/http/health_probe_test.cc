#include "health_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace {

using std::chrono::milliseconds;

// A check that answers as told, or hangs until let go.
struct Database {
    std::mutex mutex;
    std::condition_variable changed;
    bool hanging = false, up = true;
    // Atomic because tests read it without the mutex while the probe's thread may be counting.
    std::atomic<int> checks{0};

    // Counted before it waits, so a hanging check shows in checks. The answer is the value of up
    // when it is let go, not when it began.
    bool Check(std::string& why) {
        ++checks;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !hanging; });
        if (!up) why = "connection refused";
        return up;
    }
    void Set(bool hang, bool answering) {
        std::lock_guard<std::mutex> lock(mutex);
        hanging = hang;
        up = answering;
        changed.notify_all();
    }
};

TEST(HealthProbe, TellsWithinItsPatienceWhetherTheDatabaseAnswers) {
    Database database;
    // With an interval of zero only Ask starts checks, which makes the counts below exact.
    HealthProbe probe([&](std::string& why) { return database.Check(why); }, milliseconds(0), milliseconds(300));
    EXPECT_TRUE(probe.Ask(milliseconds(0)).healthy);
    database.Set(false, false);
    HealthVerdict down = probe.Ask(milliseconds(0));
    EXPECT_FALSE(down.healthy);
    EXPECT_EQ(down.why, "connection refused");
    // A fresh enough verdict is given again without a check.
    int checks = database.checks;
    EXPECT_FALSE(probe.Ask(milliseconds(60'000)).healthy);
    EXPECT_EQ(database.checks, checks);
    // A check that hangs is the answer once its patience is spent, and
    // every asker is told so meanwhile, without a second check.
    database.Set(true, true);
    auto start = std::chrono::steady_clock::now();
    HealthVerdict hung = probe.Ask(milliseconds(0));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(hung.healthy);
    // Only the start is compared, as the tenths depend on when the waiting thread wakes: 300 ms
    // reads "0.3 s", a late wake more.
    EXPECT_EQ(hung.why.rfind("it has not answered for 0.", 0), 0u) << hung.why;
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_FALSE(probe.Now().healthy);
    // The one check added is the one Ask started; Now reads the state and starts none.
    EXPECT_EQ(database.checks, checks + 1);
    // Once it ends, its verdict stands.
    database.Set(false, true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!probe.Now().healthy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(probe.Now().healthy);
    EXPECT_TRUE(probe.Ask(milliseconds(0)).healthy);
}

TEST(HealthProbe, ChecksByItselfNowAndThen) {
    Database database;
    HealthProbe probe([&](std::string& why) { return database.Check(why); }, milliseconds(20), milliseconds(1000));
    database.Set(false, false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Now says healthy until a check has failed, and the first may have run before Set; the next
    // then comes 20 ms after it, with no one asking.
    while (probe.Now().healthy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(probe.Now().healthy);
    EXPECT_TRUE(probe.Stop(milliseconds(1000)));
}

// Checks an hour apart while it answers; once it failed, soon again, so
// that a database back is seen without waiting the hour.
TEST(HealthProbe, ChecksAgainSoonAfterACheckFailed) {
    Database database;
    // Set before the probe exists, so that its first check fails; had that one passed, the next
    // would be an hour away.
    database.Set(false, false);
    HealthProbe probe([&](std::string& why) { return database.Check(why); }, std::chrono::hours(1),
                      milliseconds(1000));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (probe.Now().healthy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_FALSE(probe.Now().healthy) << "the first check, at once, failed";
    database.Set(false, true);
    while (!probe.Now().healthy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(probe.Now().healthy) << "checked " << database.checks << " times";
    int checks = database.checks;
    // Twice the retry interval, so a probe still on its pace for failures would have checked again
    // by then.
    std::this_thread::sleep_for(HealthProbe::kAgainAfterFailure * 2);
    EXPECT_EQ(database.checks, checks) << "answering, it waits its hour";
}

TEST(HealthProbe, StopSaysWhenACheckWillNotEnd) {
    Database database;
    database.Set(true, true);
    HealthProbe probe([&](std::string& why) { return database.Check(why); }, milliseconds(0), milliseconds(50));
    // Ask gives up after 50 ms of patience, but the check goes on hanging in the probe's thread.
    EXPECT_FALSE(probe.Ask(milliseconds(0)).healthy);
    EXPECT_FALSE(probe.Stop(milliseconds(50)));
    database.Set(false, true);
    // The earlier Stop left its request standing, so the thread leaves its loop once the check
    // returns, and this call joins it.
    EXPECT_TRUE(probe.Stop(milliseconds(5000)));
}

}  // namespace
