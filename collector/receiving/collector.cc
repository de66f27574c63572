/*
 * Turns datagrams into stored, printed and acknowledged reports. Take decodes a datagram, sets
 * aside refused and repeated ones, and adds the rest to gathering_; Finish swaps that batch into
 * committing_ for the writer and collects the outcome. A committed batch passes through Count and
 * Deliver, which print before answering, while a failed one is put back in front of what gathered
 * since and waits for its retry time. Both batches share the limits on reports and datagrams, and
 * unnamed_ tracks the oldest datagram whose sender is still to be told it is held.
 */
#include "collector.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ascii.h"
#include "band.h"
#include "datagram_digest.h"
#include "seeded_hash.h"

namespace {

// Both fields are reset first because the same key is used for report after report: without that,
// a report lacking a frequency or mode would keep the one before's. If a name occurs twice, the
// last pair wins. The band is a view and BandName works in key.scratch, so the key has to be used
// before it is made again. Upper case makes "ft8" and "FT8" one mode.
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

// With a null store there is no writer at all, and writer_ stays null, which the other methods
// take to mean print and acknowledge without storing. The options are kept by reference, so they
// must outlive the collector.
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
    // The lengths are compared first, so memcmp looks at bytes that both addresses have.
    // lastFromLength_ starts at 0, which makes the first sender differ from the empty one.
    if (datagram.fromLength == lastFromLength_ && std::memcmp(&datagram.from, &lastFrom_, datagram.fromLength) == 0) {
        return;
    }
    lastSender_ = SenderText(datagram.from, datagram.fromLength);
    std::memcpy(&lastFrom_, &datagram.from, datagram.fromLength);
    lastFromLength_ = datagram.fromLength;
}

// Tells the sender by lastSender_, so NoteSender must have run for this datagram before.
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
    uint64_t digest = 0;
    // Version 1 has no session to check: it skips to the batch with a default key and a digest of
    // 0, and is not answered.
    if (decoded_.version >= 2) {
        key = KeyOf(decoded_.session, datagram.from);
        digest = DatagramDigest(datagram.bytes);
        switch (sessions_.Check(key, decoded_.sequence, digest)) {
            case SessionVerdict::Seen:
                // Sent again, its answer lost or late: stored before, so
                // acknowledged again whatever becomes of this batch.
                ++counts_.repeated;
                answers_.Again(AddressOf(datagram, key), decoded_.sequence, datagram.size, false);
                return;
            case SessionVerdict::FarAhead:
                Refuse(Fault::FarAhead, datagram,
                       "sequence number " + std::to_string(decoded_.sequence) + " is more than " +
                           std::to_string(SessionLog::kAhead) + " beyond its session's " +
                           std::to_string(sessions_.Highest(key)),
                       now);
                return;
            case SessionVerdict::New:
                // Sent again while its first is still in a batch: told held
                // (version 2: the first's acknowledgement answers both).
                if (gathering_.Holds(key, decoded_.sequence, digest) ||
                    committing_.Holds(key, decoded_.sequence, digest)) {
                    // Counted in the gathering batch even when the first is in the committing one;
                    // it reaches counts_.repeated when the gathering batch is itself counted.
                    ++gathering_.copies;
                    if (decoded_.version >= 3) {
                        answers_.Again(AddressOf(datagram, key), decoded_.sequence, datagram.size, true);
                    }
                    return;
                }
                break;
        }
    }
    AddToBatch(datagram, key, digest, now);
}

// Reads the version from decoded_, so it must be called while the datagram's own decoding is still
// there. The answer's source is the address the datagram was sent to, so that the sender hears
// back from where it wrote.
AnswerAddress Collector::AddressOf(const Datagram& datagram, const SessionKey& key) const {
    AnswerAddress address;
    address.key = key;
    address.version = decoded_.version;
    std::memcpy(&address.to, &datagram.from, datagram.fromLength);
    address.toLength = datagram.fromLength;
    address.from = datagram.to;
    return address;
}

// Gives the slot of the session's chain, or the empty slot where it would go. A slot holds no key;
// the key is read from the chain's first datagram in pending. The mask needs a power of two, and
// the search ends because Index keeps at least half of the slots empty.
size_t Collector::Gathered::SlotOf(const SessionKey& key) const {
    size_t mask = slots.size() - 1;
    for (size_t slot = SessionKeyHash()(key) & mask;; slot = (slot + 1) & mask) {
        if (slots[slot].first == kNone || pending[slots[slot].first].address.key == key) return slot;
    }
}

uint32_t Collector::Gathered::FirstOf(const SessionKey& key) const { return slots[SlotOf(key)].first; }

namespace {

size_t NumberHash(const SessionKey& key, uint64_t sequence) {
    return static_cast<size_t>(Mix(SessionKeyHash()(key) ^ sequence));
}

}  // namespace

// The digest must match too: another datagram under the same number is not a copy, and the search
// goes on past it. Datagrams cut short are not in this table, so one of those sent again is not
// found here.
bool Collector::Gathered::Holds(const SessionKey& key, uint64_t sequence, uint64_t digest) const {
    size_t mask = numbers.size() - 1;
    for (size_t slot = NumberHash(key, sequence) & mask; numbers[slot] != kNone; slot = (slot + 1) & mask) {
        const Pending& datagram = pending[numbers[slot]];
        if (datagram.sequence == sequence && datagram.digest == digest && datagram.address.key == key) return true;
    }
    return false;
}

// Neither looks for an equal entry nor makes room: Index grows the table beforehand, which leaves
// an empty slot for the search to end at.
void Collector::Gathered::Number(uint32_t datagram) {
    size_t mask = numbers.size() - 1, slot = NumberHash(pending[datagram].address.key, pending[datagram].sequence) & mask;
    while (numbers[slot] != kNone) slot = (slot + 1) & mask;
    numbers[slot] = datagram;
}

// The fourth value is true the first time a datagram is named and false afterwards, so calling
// this changes what the next call gives. Version 2 datagrams are in the chain but are skipped.
void Collector::Gathered::HeldOf(const SessionKey& key, std::vector<HeldNumber>& held) {
    for (uint32_t d = FirstOf(key); d != kNone; d = pending[d].next) {
        Pending& datagram = pending[d];
        if (!datagram.Holdable()) continue;
        held.push_back({datagram.sequence, datagram.bytes, datagram.came, !datagram.named});
        datagram.named = true;
    }
}

// Called once for each datagram, in the order of pending and after its address, version and whole
// are set, since these decide whether it is indexed and where. Those without numbers or cut short
// stay out of both tables.
void Collector::Gathered::Index(size_t datagram) {
    Pending& added = pending[datagram];
    added.next = kNone;
    if (!added.Numbered() || !added.whole) return;
    // Keeps the table at most half full. With 32 sessions in 64 slots, 2 * 33 is above 64, so the
    // next datagram indexed doubles it to 128, even if its session is already there.
    if (2 * (used.size() + 1) > slots.size()) {
        // Grown, every chain goes to its place in the larger table.
        std::vector<Chain> kept(slots.size() * 2, Chain{kNone, kNone});
        kept.swap(slots);
        std::vector<uint32_t> taken;
        taken.swap(used);
        for (uint32_t old : taken) {
            // After the swap kept is the old table and slots the new, empty one. A chain moves as
            // a pair of first and last; the next links in pending are indexes and stay as they
            // are.
            size_t slot = SlotOf(pending[kept[old].first].address.key);
            slots[slot] = kept[old];
            used.push_back(static_cast<uint32_t>(slot));
        }
    }
    uint32_t index = static_cast<uint32_t>(datagram);
    if (2 * (numbered + 1) > numbers.size()) {
        numbers.assign(numbers.size() * 2, kNone);
        // Stops before the datagram being added, which is entered just below; going one further
        // would enter it twice.
        for (uint32_t d = 0; d < index; ++d) {
            if (pending[d].Numbered() && pending[d].whole) Number(d);
        }
    }
    Number(index);
    ++numbered;
    size_t slot = SlotOf(added.address.key);
    if (slots[slot].first == kNone) {
        slots[slot] = {index, index};
        used.push_back(static_cast<uint32_t>(slot));
    } else {
        // Linked at the end, so a chain runs in the order the datagrams came.
        pending[slots[slot].last].next = index;
        slots[slot].last = index;
    }
}

// Every datagram is copied with its named flag, so one already told held is not announced as new
// again, while Index replaces its next, which meant a place in the other batch. Take searched both
// batches before adding, so no search for copies is needed here.
void Collector::Gathered::Append(const Gathered& later) {
    for (size_t d = 0; d < later.Datagrams(); ++d) {
        batch.AddDatagram(later.batch.Datagram(d));
        size_t first = later.batch.FirstReport(d);
        for (size_t r = first; r < first + later.batch.ReportsOf(d); ++r) batch.AddReport(later.batch.Report(r));
        pending.push_back(later.pending[d]);
        Index(pending.size() - 1);
    }
    size_t offset = lines.size();
    lines += later.lines;
    // Line ends count from the start of the joined text: with 120 bytes already here, an end at 50
    // becomes 170.
    for (size_t end : later.lineEnds) lineEnds.push_back(offset + end);
    reports += later.reports;
    copies += later.copies;
}

void Collector::Gathered::Clear() {
    batch.Clear();
    pending.clear();
    // Empties just the slots taken, so used must be cleared after this loop, not before. The
    // tables keep the size they have grown to.
    for (uint32_t slot : used) slots[slot] = {kNone, kNone};
    used.clear();
    std::fill(numbers.begin(), numbers.end(), kNone);
    numbered = 0;
    lines.clear();
    lineEnds.clear();
    reports = 0;
    copies = 0;
}

void Collector::AddToBatch(const Datagram& datagram, const SessionKey& key, uint64_t digest, int64_t now) {
    // Given up before anything is recorded or owed, so the sender gets no answer and the datagram
    // is new when it comes again.
    if (gathering_.Datagrams() + committing_.Datagrams() >= kMaxHeld) {
        outage_.GaveUp(static_cast<long long>(decoded_.reports.size()));
        return;
    }
    bool numbered = decoded_.version >= 2;
    // A negative count means no limit. With a count of 100, 90 reports counted and 7 in the
    // batches, 3 are left: a datagram of 5 is not whole, and the loop below takes its first 3.
    bool whole = options_.count < 0 || options_.count - counts_.reports - gathering_.reports - committing_.reports >=
                                           static_cast<long long>(decoded_.reports.size());
    // A datagram cut short goes to the store without its numbers: were they
    // kept, the datagram sent again would be taken for one stored whole.
    gathering_.batch.AddDatagram(
        {numbered && whole ? decoded_.session : 0, decoded_.sequence, lastSender_, datagram.received, digest});
    // The reference holds through Index, which changes the tables but does not add to pending.
    Pending& pending = gathering_.pending.emplace_back();
    pending.address = AddressOf(datagram, key);
    pending.sequence = decoded_.sequence;
    pending.digest = digest;
    pending.came = now;
    pending.bytes = static_cast<uint32_t>(datagram.size);
    pending.whole = whole;
    pending.named = false;
    gathering_.Index(gathering_.pending.size() - 1);
    if (pending.Holdable()) unnamed_ = std::min(unnamed_, now);
    std::string_view stationCallsign;
    station_.clear();
    AppendJsonObject(station_, decoded_.station);
    for (const TextPair& pair : decoded_.station) {
        if (pair.key == "callsign") stationCallsign = pair.value;
    }
    for (const ReceivedReport& report : decoded_.reports) {
        // Done counts gathering_.reports, raised at the end of each turn, so the loop can stop in
        // the middle of a datagram.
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
        // One end for each report, in step with the batch's report indexes; Count relies on this
        // to find a report's line.
        gathering_.lineEnds.push_back(gathering_.lines.size());
        ++gathering_.reports;
    }
}

// The batch is committed: its lines go to the output, its datagrams into
// the session log and the counts, and their answers are owed.
void Collector::Count(const Gathered& gathered) {
    const StoreBatch& batch = gathered.batch;
    long long stored = 0;
    for (size_t d = 0; d < gathered.Datagrams(); ++d) {
        const Pending& pending = gathered.pending[d];
        // A datagram the store reports as repeated prints nothing, but it still reaches the
        // acknowledgement below, so its sender can stop sending it.
        if (batch.Repeated(d)) {
            ++counts_.repeated;
        } else {
            ++counts_.datagrams;
            counts_.senders.Add(&pending.address.to, pending.address.toLength);
            size_t first = batch.FirstReport(d), count = batch.ReportsOf(d);
            for (size_t r = first; r < first + count; ++r) {
                if (writer_ != nullptr && batch.Duplicate(r)) {
                    ++counts_.duplicates;
                    continue;
                }
                // A line runs from the end before it to its own: with ends 40 and 95, report 1 is
                // the 55 bytes from 40, and report 0 starts at 0.
                size_t begin = r == 0 ? 0 : gathered.lineEnds[r - 1];
                output_.append(gathered.lines, begin, gathered.lineEnds[r] - begin);
                ++counts_.reports;
                ++stored;
                if (writer_ != nullptr) {
                    StoredReport report = batch.Report(r);
                    if (DatedAhead(report.time, report.received)) ++counts_.ahead;
                }
            }
        }
        // A datagram cut short has its taken reports printed and counted above but is neither
        // noted nor acknowledged.
        if (pending.Numbered() && pending.whole) {
            sessions_.Note(pending.address.key, pending.sequence, pending.digest);
            answers_.Committed(pending.address, pending.sequence, pending.bytes, pending.came);
        }
    }
    counts_.repeated += gathered.copies;
    if (writer_ != nullptr) counts_.stored += stored;
}

// What is printed was stored first: a line on the output is a report kept;
// and what is acknowledged was stored and printed.
bool Collector::Deliver(Gathered& batch, int64_t now) {
    // Count copies the lines to output_ and records the answers owed, so the batch can be cleared
    // before printing. Should printing fail, the answers just recorded are forgotten, because
    // nothing may be acknowledged that was not printed.
    Count(batch);
    batch.Clear();
    if (!output_.empty() && !console_.Print(output_)) {
        answers_.Forget();
        return false;
    }
    Answer(now);
    return true;
}

// The datagrams held that were not yet told so, once the first of them
// came kHeldAfter ago.
void Collector::OweHeld(int64_t now) {
    // Once the oldest is due, all that are unnamed become owed, later ones included, rather than
    // each waking the loop at its own time.
    if (unnamed_ == INT64_MAX || now < unnamed_ + kHeldAfter) return;
    for (const Gathered* batch : {&gathering_, &committing_}) {
        for (const Pending& pending : batch->pending) {
            if (pending.Holdable() && !pending.named) answers_.Due(pending.address);
        }
    }
}

// Looks through both batches anew, since an answer names whole sessions and may leave any other
// datagram as the oldest.
int64_t Collector::FirstUnnamed() const {
    int64_t first = INT64_MAX;
    for (const Gathered* batch : {&gathering_, &committing_}) {
        for (const Pending& pending : batch->pending) {
            if (pending.Holdable() && !pending.named) first = std::min(first, pending.came);
        }
    }
    return first;
}

// Sending calls HeldOf on both batches and marks datagrams as named, so the oldest unnamed one is
// worked out again afterwards. With nothing owed nothing is named, and unnamed_ stands.
void Collector::Answer(int64_t now) {
    if (!answers_.Owing()) return;
    answers_.Send(replies_, sessions_, now, [this](const SessionKey& key, std::vector<HeldNumber>& held) {
        gathering_.HeldOf(key, held);
        committing_.HeldOf(key, held);
    });
    unnamed_ = FirstUnnamed();
}

// The retry time counts only while the store is failing, something is gathered and the writer is
// free. INT64_MAX is tested before kHeldAfter is added, as the sum would overflow.
int64_t Collector::Due() const {
    bool held = outage_.Failing() && gathering_.Datagrams() > 0 && Idle();
    int64_t due = std::min(complaints_.Due(), held ? retryAt_ : INT64_MAX);
    return unnamed_ == INT64_MAX ? due : std::min(due, unnamed_ + kHeldAfter);
}

bool Collector::Full() const {
    // Leaves room for one more read of Receiver::kBatch datagrams, so that a read begun below the
    // limit does not go past kMaxHeld. With no commit under way this is false, however many are
    // held.
    return !Idle() && gathering_.Datagrams() + committing_.Datagrams() + Receiver::kBatch > kMaxHeld;
}

// The batch gathered goes to the writer, and the next gathers in the
// storage of the one before.
void Collector::Hand() {
    // Needs the writer idle and committing_ empty. Collect leaves it cleared on either outcome, so
    // gathering_ starts empty after the swap.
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
        // The waits after successive failures are 100, 200, 400, 800, 1600 and then 2000 ms; a
        // commit sets them back to 100.
        retryAt_ = now + retryAfter_;
        retryAfter_ = std::min(2 * retryAfter_, kLastRetry);
        // Append puts the newer datagrams after the older, and the swap makes the joined batch the
        // gathering one. What is then in committing_ is the old gathering batch, already copied,
        // and is cleared. True is returned because the output has not failed.
        committing_.Append(gathering_);
        std::swap(gathering_, committing_);
        committing_.Clear();
        return true;
    }
    counts_.commits.Observe(outcome.seconds);
    counts_.storeError.clear();
    outage_.Committed(now);
    retryAfter_ = kFirstRetry;
    return Deliver(committing_, now);
}

// Waits for the batch with the writer, if one is.
// The commit under way, waited for closeWait_ at most.
bool Collector::AwaitCommit() {
    // A commit already done is accepted even with a wait of 0. Otherwise it waits in steps of at
    // most 1000 and asks again after each, giving up when less than a whole millisecond is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeWait_);
    while (!writer_->Ready()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        writer_->Wait(static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    }
    return true;
}

bool Collector::Settle(int64_t now) {
    // Once a commit is abandoned, later calls return at once, so Close does not wait a second
    // time.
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

bool Collector::Finish(int64_t now) {
    if (writer_ == nullptr) return Deliver(gathering_, now);
    // Collecting comes before handing: it frees the writer, and after a failure it sets the retry
    // time that the next line tests.
    if (!Idle() && writer_->Ready() && !Collect(now)) return false;
    bool due = !outage_.Failing() || now >= retryAt_;
    if (Idle() && gathering_.Datagrams() > 0 && due) {
        Hand();
        // A writer that commits in the caller's thread is done by now, so its batch is delivered
        // in the same call; one with its own thread is usually collected by a later Finish.
        if (writer_->Ready() && !Collect(now)) return false;
    }
    // For datagrams that came again, and those held whose time came.
    OweHeld(now);
    Answer(now);
    return true;
}

// The first Settle ends the commit under way, setting retryAt_ to now lets Finish hand over a
// batch still waiting for its retry, and the second Settle waits for that one. After an output
// failure the later steps are skipped, but complaints and the outage are still told, with whatever
// remains in gathering_.
bool Collector::Close(int64_t now) {
    bool printed = Settle(now);
    retryAt_ = now;
    printed = printed && Finish(now) && Settle(now);
    complaints_.Flush();
    outage_.Close(static_cast<long long>(gathering_.Datagrams()), gathering_.reports);
    return printed;
}
