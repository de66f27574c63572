// What the collector does with the datagrams it receives: decodes them
// into a batch, hands the batch to the store's writer to be committed in
// one transaction while the next gathers, and once it is committed prints
// it, and only then acknowledges it. A batch the store did not commit is
// printed, counted and acknowledged in no part: it is held, what comes
// meanwhile joins it up to a bound, and it is tried again, a little later
// each time, until the store takes it; so receiving goes on, senders that
// send again are answered once it is stored, and those that never send
// again lose nothing held. A datagram of version 3 not committed within
// kAnswerMilliseconds of its coming is answered as held meanwhile.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "complaints.h"
#include "console.h"
#include "decoder.h"
#include "metrics.h"
#include "options.h"
#include "outage.h"
#include "receiver.h"
#include "report_line.h"
#include "senders.h"
#include "sessions.h"
#include "store.h"
#include "store_writer.h"

struct CollectorCounts {
    long long reports = 0, datagrams = 0, malformed = 0, repeated = 0, stored = 0, duplicates = 0;
    long long ahead = 0;  // of those stored, reports dated ahead of their receiving (DatedAhead)
    SenderCount senders;
    LatencyHistogram commits;  // how long each batch the store committed took
    std::string storeError;    // why the last batch tried was not stored; empty when it was
};

// The band and mode a store tells reports apart by, as the library does.
struct ReportKey {
    std::string_view band;
    std::string mode;
    char scratch[24];
};

class Collector {
public:
    // Without a store, a batch is printed and acknowledged. Every now is in
    // milliseconds of a steady clock. With a store, each batch is committed
    // as it is finished, in the caller's thread.
    Collector(const CollectorOptions& options, ReportStore* store, ReplySink& replies, Console& console);
    // Each batch goes to the writer, which may commit it on a thread of its
    // own while the next gathers.
    Collector(const CollectorOptions& options, StoreWriter& writer, ReplySink& replies, Console& console);

    // Into the batch under way, or refused, or, taken before, owed its
    // answer again.
    void Take(const Datagram& datagram, int64_t now);
    // Prints and acknowledges the batch the writer committed, if it is
    // done, and hands it the batch gathered, if it is free; a batch held
    // since the store failed is handed again only once its time came.
    // Without a store, prints and acknowledges the batch. Then answers what
    // is owed: datagrams that came again, and those held whose time to be
    // told so came. False when the output failed, which it
    // has said, and nothing of the batch is acknowledged.
    bool Finish(int64_t now);
    // Tells what is held back for telling by now.
    void Tick(int64_t now) { complaints_.Tick(now); }
    // When Tick has something to tell, a batch held is to be tried again,
    // or a datagram held is to be answered; INT64_MAX: never.
    int64_t Due() const;
    // At the end: tries a batch held once more, whenever it was due, then
    // tells everything held back, and a store that still fails. False as
    // Finish.
    bool Close(int64_t now);
    // Close left a commit that did not end within the close's wait (a
    // database server that stopped answering): the writer's thread is still
    // in it, so the process must end without waiting for that thread.
    bool Abandoned() const { return abandoned_; }
    // Milliseconds Close waits for a commit under way.
    void SetCloseWait(int64_t milliseconds) { closeWait_ = milliseconds; }
    // So many datagrams are held while a commit runs that receiving should
    // wait for it: what the system holds meanwhile is not given up.
    bool Full() const;
    // No batch is with the writer.
    bool Idle() const { return writer_ == nullptr || !writer_->Busy(); }

    // Datagrams held at most, committing and gathering together: while a
    // commit runs, receiving waits before this (Full); while the store
    // cannot take them, more are given up, unacknowledged, to come again.
    static constexpr size_t kMaxHeld = 4096;
    // Milliseconds before a batch the store did not take is tried again:
    // doubled each time, up to the last.
    static constexpr int64_t kFirstRetry = 100, kLastRetry = 2000;
    // Milliseconds after its coming that a datagram not yet committed is
    // answered as held: within kAnswerMilliseconds, with room for the
    // loop's wake and the answer's way.
    static constexpr int64_t kHeldAfter = kAnswerMilliseconds - 5;

    bool Done() const {
        return options_.count >= 0 && counts_.reports + gathering_.reports + committing_.reports >= options_.count;
    }
    const CollectorCounts& counts() const { return counts_; }
    // Datagrams refused for a fault, told or not yet.
    long long Refused(Fault fault) const { return complaints_.Count(fault); }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    // A datagram of the batch under way, beside its numbers in the batch:
    // what answering it and counting it take.
    struct Pending {
        AnswerAddress address;  // its version 1: never answered
        uint64_t sequence, digest;
        int64_t came;    // of the loop's clock
        uint32_t bytes;
        uint32_t next;   // of pending, the session's datagram after it in the batch, or kNone
        bool whole;      // every report taken: otherwise it is not answered, so that it comes again
        bool named;      // told held in an answer
        bool Numbered() const { return address.version >= 2; }
        // Told held when it waits: version 2 knows acknowledgements alone.
        bool Holdable() const { return address.version >= 3 && whole; }
    };

    // A batch with what printing and answering it take: one gathering, and
    // one with the writer or held after the store failed it.
    struct Gathered {
        StoreBatch batch;  // with the writer while committing
        std::vector<Pending> pending;  // one for each of batch's datagrams
        // Of each session, its datagrams of pending that are numbered and
        // whole, chained through next from the first: in slots, open
        // addressing by the session's key, a power of two at least twice
        // the sessions, each the first and the last of one or kNone; used
        // are the slots taken. Kept from batch to batch, so that a batch of
        // many senders costs no allocation a sender.
        struct Chain {
            uint32_t first, last;
        };
        std::vector<Chain> slots = std::vector<Chain>(64, Chain{kNone, kNone});
        std::vector<uint32_t> used;
        // The same datagrams by session and number: open addressing, a
        // power of two at least twice them, each slot one of pending or
        // kNone, so that a datagram that came twice into the batch is found
        // at once however many its session has there.
        std::vector<uint32_t> numbers = std::vector<uint32_t>(64, kNone);
        size_t numbered = 0;
        std::string lines;             // the batch's reports, printed
        std::vector<size_t> lineEnds;  // where each report's line ends in lines
        long long reports = 0;         // in the batch
        long long copies = 0;          // datagrams that came twice into the batch
        size_t Datagrams() const { return pending.size(); }
        // The first of the session's datagrams, or kNone.
        uint32_t FirstOf(const SessionKey& key) const;
        size_t SlotOf(const SessionKey& key) const;
        void Number(uint32_t datagram);
        bool Holds(const SessionKey& key, uint64_t sequence, uint64_t digest) const;
        // The session's datagrams held, as an answer names them, from now
        // on named.
        void HeldOf(const SessionKey& key, std::vector<HeldNumber>& held);
        void Index(size_t datagram);
        // Later's datagrams join this batch's, after them.
        void Append(const Gathered& later);
        void Clear();
    };

    void NoteSender(const Datagram& datagram);
    void Refuse(Fault fault, const Datagram& datagram, const std::string& why, int64_t now);
    AnswerAddress AddressOf(const Datagram& datagram, const SessionKey& key) const;
    void AddToBatch(const Datagram& datagram, const SessionKey& key, uint64_t digest, int64_t now);
    void Answer(int64_t now);
    void OweHeld(int64_t now);
    int64_t FirstUnnamed() const;
    void Hand();
    bool Collect(int64_t now);
    bool Settle(int64_t now);
    bool AwaitCommit();
    bool Deliver(Gathered& batch, int64_t now);
    void Count(const Gathered& batch);

    const CollectorOptions& options_;
    std::unique_ptr<StoreWriter> ownWriter_;
    StoreWriter* writer_;
    ReplySink& replies_;
    Console& console_;
    Complaints complaints_;
    Outage outage_;
    SessionLog sessions_;
    Answers answers_;
    int64_t unnamed_ = INT64_MAX;  // when the first datagram held and not yet told so came
    CollectorCounts counts_;
    Gathered gathering_;   // taking what comes
    Gathered committing_;  // handed to the writer, or empty
    int64_t closeWait_ = 10000;
    bool abandoned_ = false;
    int64_t retryAt_ = 0;                    // when a batch held is tried again
    int64_t retryAfter_ = kFirstRetry;
    DatagramDecoder decoder_;
    ReceivedDatagram decoded_;
    std::string output_, station_, info_, why_;
    UtcTimes times_;
    ReportKey key_;
    sockaddr_storage lastFrom_{};
    socklen_t lastFromLength_ = 0;
    std::string lastSender_;
};
