/*
 * Checks when steps fall due and what they ask, first against a scripted store that records each
 * call, then against a real SQLite file. The tests pass their own now to Step, so a minute goes by
 * without waiting. Notices are read back from the recording console.
 */
#include "pruner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>

#include "null_store.h"
#include "recording_console.h"

namespace {

using Events = std::vector<std::string>;

// Answers Prune as told, writing down what it was asked.
class PruneRecord : public NullStore {
public:
    std::deque<std::pair<size_t, bool>> answers;  // rows removed, and whether it worked
    std::vector<std::pair<int64_t, size_t>> asked;

    bool Prune(int64_t before, size_t most, size_t& removed, std::string& error) override {
        asked.emplace_back(before, most);
        // Each call uses up one answer, and front() of an empty deque is undefined, so a test must
        // queue an answer for every Prune it expects.
        auto [rows, worked] = answers.front();
        answers.pop_front();
        removed = rows;
        if (!worked) error = "database is locked";
        return worked;
    }
};

TEST(Pruner, StepsOneAfterAnotherWhileThereIsMoreThenLooksEveryMinute) {
    PruneRecord store;
    RecordingConsole record;
    Pruner pruner(store, 2, record);
    const int64_t now = 1'800'000'000, before = now - 2 * 86400;
    store.answers = {{Pruner::kStep, true}, {Pruner::kStep, true}, {3, true}};
    EXPECT_LE(pruner.Due(), now) << "due at once";
    // The first two steps remove kStep rows and leave the pruner due at the same now, so the next
    // second's step runs; the third removes 3 and puts it off to now + 2 + 60.
    for (int64_t t = now; t < now + 3; ++t) pruner.Step(t);
    EXPECT_EQ(store.asked, (std::vector<std::pair<int64_t, size_t>>{
                               {before, Pruner::kStep}, {before + 1, Pruner::kStep}, {before + 2, Pruner::kStep}}));
    EXPECT_EQ(pruner.Due(), now + 2 + Pruner::kEvery);
    pruner.Step(now + 3);
    EXPECT_EQ(store.asked.size(), 3u) << "nothing old is left: nothing asked until a minute later";

    store.answers = {{0, false}, {0, false}, {0, true}};
    // These steps come at now + 62, now + 122 and now + 182, each exactly when due. Two fail and
    // the third works, yet only two notices follow: one at the first failure, one at the recovery.
    for (int n = 1; n <= 3; ++n) pruner.Step(now + 2 + n * Pruner::kEvery);
    EXPECT_EQ(store.asked.size(), 6u);
    EXPECT_EQ(record.Take(), (Events{"notice cannot forget old reports: database is locked; tried again every minute",
                                     "notice old reports are forgotten again"}));
}

TEST(Pruner, KeepsEverythingWhenToldToKeepNoDays) {
    PruneRecord store;
    RecordingConsole record;
    Pruner pruner(store, 0, record);
    EXPECT_EQ(pruner.Due(), INT64_MAX);
    pruner.Step(INT64_MAX - 1);
    EXPECT_TRUE(store.asked.empty());
}

// With the SQLite store: reports older than the days kept go, in steps,
// and the rest stay.
TEST(Pruner, ForgetsOnlyWhatIsOlderThanTheDaysKept) {
    auto path = std::filesystem::temp_directory_path() / ("vextal-pruner-" + std::to_string(getpid()) + ".sqlite");
    std::string error;
    auto store = OpenSqliteStore(path.string(), StoreAccess::Writing, error);
    ASSERT_NE(store, nullptr) << error;
    const int64_t now = 1'800'000'000;
    StoreBatch batch;
    for (int64_t n = 0; n < 2500; ++n) {
        // The old ones were received three days ago or earlier, before the two-day cut; the last
        // of the others, n = 2499, at now - 86400 + 2499.
        int64_t received = n < 2400 ? now - 3 * 86400 - n : now - 86400 + n;  // 2400 old, 100 within a day
        batch.AddDatagram({static_cast<uint64_t>(n + 1), 1, "127.0.0.1:9", received});
        std::string callsign = "K" + std::to_string(n);
        batch.AddReport({received, "127.0.0.1:9", "W1AW", R"({"callsign":"W1AW"})", callsign, 1, received, "20m", "FT8",
                         "{}"});
    }
    ASSERT_EQ(store->Store(batch, error), StoreResult::Committed) << error;
    RecordingConsole record;
    Pruner pruner(*store, 2, record);
    int steps = 0;
    // A full step stays due at the same now, so the loop ends at the first step that removes fewer
    // than kStep; 100 only bounds it should that never come. 2400 old reports at 1000 a step take
    // at least three.
    for (; pruner.Due() <= now && steps < 100; ++steps) pruner.Step(now);
    EXPECT_GE(steps, 3) << "in steps of at most " << Pruner::kStep;
    long long left = 0, old = 0;
    ReportQuery all;
    all.limit = 1'000'000;
    ASSERT_TRUE(store->Query(all, [&](const StoredReport& report) {
        ++left;
        old += report.received < now - 2 * 86400;
        return true;
    }, error)) << error;
    EXPECT_EQ(left, 100);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(record.Take(), Events{});
    // The store is let go before its file and the log files beside it are removed.
    store.reset();
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + end);
}

}  // namespace
