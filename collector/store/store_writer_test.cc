/*
 * Plays the receiving loop against a StoreWriter with its own thread, over a store whose commits
 * stay open until the test answers them. That lets a test look at the writer between handing a
 * batch over and collecting it: what is busy, what is ready, whether the wake descriptor is
 * readable. The recording store adds the order in which the writer's thread reached it, kept under
 * a lock because the test reads it from another thread.
 */
#include "store_writer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gated_store.h"

namespace {

// A timeout of 0 makes poll only look, so a wake that has not come yet counts as none.
bool Readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
}

// The commit is answered with Busy because a refused batch must come back too: the writer marks
// the batch Done whatever the result, and Collect swaps it back.
TEST(StoreWriter, GivesABatchBackOnlyOnceItsCommitEndedAndWakesTheLoopOnceForIt) {
    GatedStore store;
    StoreWriter writer(store, true);
    // Released before the writer ends, whatever failed: it waits for the commit.
    struct Release {
        GatedStore& store;
        // Locals end in reverse order of declaration, so this runs before the writer's destructor,
        // which joins the thread.
        ~Release() { store.Release(); }
    } release{store};
    StoreBatch batch;
    batch.AddDatagram({7, 1, "127.0.0.1:40001", 1800000001});
    batch.AddReport({1800000001, "127.0.0.1:40001", "W1AW", "{}", "K1", 1, 1800000000, "20m", "FT8", "{}"});
    writer.Hand(batch);
    EXPECT_EQ(batch.Datagrams(), 0u) << "the batch is the writer's now";
    EXPECT_EQ(store.Begun(1), std::vector<std::string>{"store K1"});
    EXPECT_TRUE(writer.Busy());
    EXPECT_FALSE(writer.Ready());
    EXPECT_FALSE(Readable(writer.WakeFd())) << "no wake while the commit runs";
    store.Answer(StoreResult::Busy, "database is locked");
    ASSERT_TRUE(writer.Wait(10000));
    // Done is set and the wake written under one lock, so once Wait has seen Done the descriptor
    // is readable.
    EXPECT_TRUE(Readable(writer.WakeFd()));
    StoreWriter::Outcome outcome = writer.Collect(batch);
    EXPECT_EQ(outcome.result, StoreResult::Busy);
    EXPECT_EQ(outcome.error, "database is locked");
    ASSERT_EQ(batch.Reports(), 1u);
    EXPECT_EQ(batch.Report(0).callsign, "K1") << "given back whole, to be held and handed again";
    EXPECT_FALSE(writer.Busy());
    EXPECT_FALSE(Readable(writer.WakeFd())) << "the wake is taken with the batch, so that the loop does not spin";
}

}  // namespace

namespace {

// A gated store that writes down its steps of pruning and health checks
// beside its commits, and says it is not healthy while told so.
class RecordingStore : public GatedStore {
public:
    bool Prune(int64_t before, size_t most, size_t& removed, std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("prune " + std::to_string(before) + " " + std::to_string(most));
        // A number to find again in what CollectPruned gives back.
        removed = 7;
        return true;
    }
    bool Healthy(std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sick_.empty()) error = sick_;
        return sick_.empty();
    }
    StoreResult Store(StoreBatch& batch, std::string& error) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Reads the first report, so a batch stored here must hold at least one.
            events_.push_back("store " + std::string(batch.Report(0).callsign));
        }
        // The lock is let go before this call, which may last until the test answers; Events()
        // takes the same lock meanwhile.
        return GatedStore::Store(batch, error);
    }
    void MakeSick(std::string why) {
        std::lock_guard<std::mutex> lock(mutex_);
        sick_ = std::move(why);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::string sick_;
};

StoreBatch OneReport(const char* callsign) {
    StoreBatch batch;
    batch.AddDatagram({7, 1, "127.0.0.1:40001", 1800000001});
    batch.AddReport({1800000001, "127.0.0.1:40001", "W1AW", "{}", callsign, 1, 1800000000, "20m", "FT8", "{}"});
    return batch;
}

}  // namespace

// The writer's jobs: a step of pruning handed over while a batch commits
// goes after it and before the next batch; while nothing comes for a
// second, the health check runs, and what it finds holds until a batch
// commits.
TEST(StoreWriter, TakesAStepOfPruningBetweenCommitsAndChecksHealthWhileIdle) {
    RecordingStore store;
    StoreWriter writer(store, true);
    struct Release {
        GatedStore& store;
        ~Release() { store.Release(); }
    } release{store};
    StoreBatch first = OneReport("K1");
    writer.Hand(first);
    ASSERT_EQ(store.Begun(1).size(), 1u);
    writer.Prune(1700000000, 1000);
    EXPECT_TRUE(writer.Pruning());
    EXPECT_FALSE(writer.PruneReady()) << "the step waits for the commit under way";
    store.Answer(StoreResult::Committed);
    ASSERT_TRUE(writer.Wait(10000));
    EXPECT_EQ(writer.Collect(first).result, StoreResult::Committed);
    StoreBatch second = OneReport("K2");
    // Whether the thread has already taken the step or finds both jobs waiting, pruning comes
    // first, since Run looks at it before the batch.
    writer.Hand(second);
    store.Begun(2);
    EXPECT_EQ(store.Events(), (std::vector<std::string>{"store K1", "prune 1700000000 1000", "store K2"}));
    // Needs no wait: the thread that began K2 had already marked the step Done.
    ASSERT_TRUE(writer.PruneReady());
    StoreWriter::Pruned pruned = writer.CollectPruned();
    EXPECT_TRUE(pruned.fine);
    EXPECT_EQ(pruned.removed, 7u);
    EXPECT_FALSE(writer.Pruning());
    store.Answer(StoreResult::Committed);
    ASSERT_TRUE(writer.Wait(10000));
    writer.Collect(second);
    // Two commits and one step added three to the wake's count, and three collects took one each,
    // leaving 0.
    EXPECT_FALSE(Readable(writer.WakeFd())) << "each job done woke the loop once, and was taken";

    store.MakeSick("the database file was deleted");
    // A check needs a second without jobs, so the result is looked for every 50 ms, for up to 10
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writer.Health().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(writer.Health(), "the database file was deleted");
    // Made well before the commit, or a later idle check could set the reason again.
    store.MakeSick("");
    StoreBatch third = OneReport("K3");
    writer.Hand(third);
    store.Answer(StoreResult::Committed);
    ASSERT_TRUE(writer.Wait(10000));
    writer.Collect(third);
    EXPECT_EQ(writer.Health(), "") << "a batch committed says the database answers";
}
