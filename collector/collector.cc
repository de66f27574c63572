#include "collector.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ascii.h"
#include "band.h"

namespace {

void MakeKey(const ReportView& report, ReportKey& key) {
    key.band = {};
    key.mode.clear();
    for (const TextPair& pair : report.info) {
        if (pair.key == "frequency") key.band = BandName(pair.value, key.scratch);
        if (pair.key == "mode") key.mode.assign(pair.value);
    }
    AsciiUpperInPlace(key.mode);
}

}  // namespace

Collector::Collector(const CollectorOptions& options, ReportStore* store, ReplySink& replies, Console& console)
    : options_(options),
      ownWriter_(store != nullptr ? std::make_unique<StoreWriter>(*store, false) : nullptr),
      writer_(ownWriter_.get()),
      replies_(replies),
      console_(console),
      complaints_(console),
      outage_(console) {}

Collector::Collector(const CollectorOptions& options, StoreWriter& writer, ReplySink& replies, Console& console)
    : options_(options), writer_(&writer), replies_(replies), console_(console), complaints_(console),
      outage_(console) {}

// Datagrams come in runs from one sender: its address is written as text once a run.
void Collector::NoteSender(const Datagram& datagram) {
    if (datagram.fromLength == lastFromLength_ && std::memcmp(&datagram.from, &lastFrom_, datagram.fromLength) == 0) {
        return;
    }
    lastSender_ = SenderText(datagram.from, datagram.fromLength);
    std::memcpy(&lastFrom_, &datagram.from, datagram.fromLength);
    lastFromLength_ = datagram.fromLength;
}

void Collector::Refuse(Fault fault, const Datagram& datagram, const std::string& why, int64_t now) {
    ++counts_.malformed;
    complaints_.Add(fault, now, datagram.size, lastSender_, why);
}

void Collector::Take(const Datagram& datagram, int64_t now) {
    NoteSender(datagram);
    // A datagram larger than what was read of it is larger than any valid
    // one too, and is refused for that.
    Fault fault = decoder_.Decode(datagram.bytes, decoded_, why_);
    if (fault != Fault::None) {
        Refuse(fault, datagram, why_, now);
        return;
    }
    SessionKey key;
    if (decoded_.version == 2) {
        key = KeyOf(decoded_.session, datagram.from);
        switch (sessions_.Check(key, decoded_.sequence)) {
            case SessionVerdict::Seen:
                // Sent again, its acknowledgement lost or late: stored
                // before, so acknowledged again whatever becomes of this batch.
                ++counts_.repeated;
                owed_.Owe(datagram.from, datagram.fromLength, datagram.to, decoded_.session, decoded_.sequence);
                return;
            case SessionVerdict::FarAhead:
                Refuse(Fault::FarAhead, datagram,
                       "sequence number " + std::to_string(decoded_.sequence) + " is more than " +
                           std::to_string(SessionLog::kAhead) + " beyond its session's " +
                           std::to_string(sessions_.Highest(key)),
                       now);
                return;
            case SessionVerdict::New:
                // Sent again while its first is still in the batch: the
                // first's acknowledgement answers both.
                if (gathering_.Holds(key, decoded_.sequence) || committing_.Holds(key, decoded_.sequence)) {
                    ++gathering_.copies;
                    return;
                }
                break;
        }
    }
    AddToBatch(datagram, key);
}

bool Collector::Gathered::Holds(const SessionKey& key, uint64_t sequence) const {
    for (const Pending& datagram : pending) {
        if (datagram.numbered && datagram.sequence == sequence && datagram.key == key) return true;
    }
    return false;
}

void Collector::Gathered::Append(const Gathered& later) {
    for (size_t d = 0; d < later.Datagrams(); ++d) {
        batch.AddDatagram(later.batch.Datagram(d));
        size_t first = later.batch.FirstReport(d);
        for (size_t r = first; r < first + later.batch.ReportsOf(d); ++r) batch.AddReport(later.batch.Report(r));
    }
    pending.insert(pending.end(), later.pending.begin(), later.pending.end());
    size_t offset = lines.size();
    lines += later.lines;
    for (size_t end : later.lineEnds) lineEnds.push_back(offset + end);
    reports += later.reports;
    copies += later.copies;
}

void Collector::Gathered::Clear() {
    batch.Clear();
    pending.clear();
    lines.clear();
    lineEnds.clear();
    reports = 0;
    copies = 0;
}

void Collector::AddToBatch(const Datagram& datagram, const SessionKey& key) {
    if (gathering_.Datagrams() + committing_.Datagrams() >= kMaxHeld) {
        outage_.GaveUp(static_cast<long long>(decoded_.reports.size()));
        return;
    }
    bool numbered = decoded_.version == 2;
    bool whole = options_.count < 0 || options_.count - counts_.reports - gathering_.reports - committing_.reports >=
                                           static_cast<long long>(decoded_.reports.size());
    // A datagram cut short goes to the store without its numbers: were they
    // kept, the datagram sent again would be taken for one stored whole.
    gathering_.batch.AddDatagram(
        {numbered && whole ? decoded_.session : 0, decoded_.sequence, lastSender_, datagram.received});
    Pending& pending = gathering_.pending.emplace_back();
    std::memcpy(&pending.from, &datagram.from, datagram.fromLength);
    pending.fromLength = datagram.fromLength;
    pending.to = datagram.to;
    pending.key = key;
    pending.sequence = decoded_.sequence;
    pending.numbered = numbered;
    pending.whole = whole;
    std::string_view stationCallsign;
    station_.clear();
    AppendJsonObject(station_, decoded_.station);
    for (const TextPair& pair : decoded_.station) {
        if (pair.key == "callsign") stationCallsign = pair.value;
    }
    for (const ReceivedReport& report : decoded_.reports) {
        if (Done()) break;
        ReportView view = ViewOf(decoded_, report, lastSender_, datagram.received);
        info_.clear();
        AppendJsonObject(info_, view.info);
        MakeKey(view, key_);
        gathering_.batch.AddReport({view.received, view.sender, stationCallsign, station_, view.callsign, view.flags,
                          view.time, key_.band, key_.mode, info_});
        if (options_.json) {
            AppendJsonLine(gathering_.lines, view, times_);
        } else {
            AppendTextLine(gathering_.lines, view, times_);
        }
        gathering_.lineEnds.push_back(gathering_.lines.size());
        ++gathering_.reports;
    }
}

// The batch is committed: its lines go to the output, its datagrams into
// the session log and the counts, and their acknowledgements are owed.
void Collector::Count(const Gathered& gathered) {
    const StoreBatch& batch = gathered.batch;
    long long stored = 0;
    for (size_t d = 0; d < gathered.Datagrams(); ++d) {
        const Pending& pending = gathered.pending[d];
        if (batch.Repeated(d)) {
            ++counts_.repeated;
        } else {
            ++counts_.datagrams;
            counts_.senders.Add(&pending.from, pending.fromLength);
            size_t first = batch.FirstReport(d), count = batch.ReportsOf(d);
            for (size_t r = first; r < first + count; ++r) {
                if (writer_ != nullptr && batch.Duplicate(r)) {
                    ++counts_.duplicates;
                    continue;
                }
                size_t begin = r == 0 ? 0 : gathered.lineEnds[r - 1];
                output_.append(gathered.lines, begin, gathered.lineEnds[r] - begin);
                ++counts_.reports;
                ++stored;
            }
        }
        if (pending.numbered && pending.whole) {
            sessions_.Note(pending.key, pending.sequence);
            owed_.Owe(pending.from, pending.fromLength, pending.to, batch.Datagram(d).session, pending.sequence);
        }
    }
    counts_.repeated += gathered.copies;
    if (writer_ != nullptr) counts_.stored += stored;
}

// What is printed was stored first: a line on the output is a report kept;
// and what is acknowledged was stored and printed.
bool Collector::Deliver(Gathered& batch) {
    Count(batch);
    batch.Clear();
    if (!output_.empty() && !console_.Print(output_)) {
        owed_.Forget();
        return false;
    }
    owed_.Send(replies_);
    return true;
}

int64_t Collector::Due() const {
    bool held = outage_.Failing() && gathering_.Datagrams() > 0 && Idle();
    return std::min(complaints_.Due(), held ? retryAt_ : INT64_MAX);
}

bool Collector::Full() const {
    return !Idle() && gathering_.Datagrams() + committing_.Datagrams() + Receiver::kBatch > kMaxHeld;
}

// The batch gathered goes to the writer, and the next gathers in the
// storage of the one before.
void Collector::Hand() {
    std::swap(gathering_, committing_);
    writer_->Hand(committing_.batch);
}

// The batch with the writer comes back: committed, it is delivered; not,
// it is held, before what gathered meanwhile, to be handed again later.
bool Collector::Collect(int64_t now) {
    StoreWriter::Outcome outcome = writer_->Collect(committing_.batch);
    if (outcome.result != StoreResult::Committed) {
        counts_.storeError = outcome.error;
        outage_.Failed(outcome.result, outcome.error, now);
        retryAt_ = now + retryAfter_;
        retryAfter_ = std::min(2 * retryAfter_, kLastRetry);
        committing_.Append(gathering_);
        std::swap(gathering_, committing_);
        committing_.Clear();
        return true;
    }
    counts_.commits.Observe(outcome.seconds);
    counts_.storeError.clear();
    outage_.Committed(now);
    retryAfter_ = kFirstRetry;
    return Deliver(committing_);
}

// Waits for the batch with the writer, if one is.
// The commit under way, waited for closeWait_ at most.
bool Collector::AwaitCommit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeWait_);
    while (!writer_->Ready()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        writer_->Wait(static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    }
    return true;
}

bool Collector::Settle(int64_t now) {
    if (Idle() || abandoned_) return true;
    if (AwaitCommit()) return Collect(now);
    // Ending matters more than a commit that may never end: nothing of it,
    // nor of what gathered since, was acknowledged, so it all comes again.
    abandoned_ = true;
    console_.Notice("the commit under way did not end in " + std::to_string(closeWait_ / 1000) + " s; " +
                    std::to_string(committing_.reports + gathering_.reports) + " reports in " +
                    std::to_string(committing_.Datagrams() + gathering_.Datagrams()) +
                    " datagrams were not acknowledged, and come again from their senders");
    return true;
}

bool Collector::Finish(int64_t now, bool hand) {
    if (writer_ == nullptr) return Deliver(gathering_);
    if (!Idle() && writer_->Ready() && !Collect(now)) return false;
    bool due = !outage_.Failing() || now >= retryAt_;
    if (hand && Idle() && gathering_.Datagrams() > 0 && due) {
        Hand();
        if (writer_->Ready() && !Collect(now)) return false;
    }
    owed_.Send(replies_);  // for datagrams stored before, which no batch here touches
    return true;
}

bool Collector::Close(int64_t now) {
    bool printed = Settle(now);
    retryAt_ = now;
    printed = printed && Finish(now) && Settle(now);
    complaints_.Flush();
    outage_.Close(static_cast<long long>(gathering_.Datagrams()), gathering_.reports);
    return printed;
}
