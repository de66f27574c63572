#include "store_writer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "gated_store.h"

namespace {

bool Readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
}

TEST(StoreWriter, GivesABatchBackOnlyOnceItsCommitEndedAndWakesTheLoopOnceForIt) {
    GatedStore store;
    StoreWriter writer(store, true);
    // Released before the writer ends, whatever failed: it waits for the commit.
    struct Release {
        GatedStore& store;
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
