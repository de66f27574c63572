#include "collector.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "band.h"

namespace {

void MakeKey(const ReportView& report, ReportKey& key) {
    key.band = {};
    key.mode.clear();
    for (const TextPair& pair : report.info) {
        if (pair.key == "frequency") key.band = BandName(pair.value, key.scratch);
        if (pair.key == "mode") key.mode.assign(pair.value);
    }
    for (char& c : key.mode) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

}  // namespace

Collector::Collector(const CollectorOptions& options, ReportStore* store, ReplySink& replies, Console& console)
    : options_(options), store_(store), replies_(replies), console_(console), complaints_(console), outage_(console) {}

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
                if (InBatch(key, decoded_.sequence)) {
                    ++copies_;
                    return;
                }
                break;
        }
    }
    AddToBatch(datagram, key);
}

bool Collector::InBatch(const SessionKey& key, uint64_t sequence) const {
    for (size_t d = 0; d < pendingDatagrams_.size(); ++d) {
        if (pendingDatagrams_[d].numbered && batch_.Datagram(d).sequence == sequence && pendingDatagrams_[d].key == key) {
            return true;
        }
    }
    return false;
}

void Collector::AddToBatch(const Datagram& datagram, const SessionKey& key) {
    if (batch_.Datagrams() >= kMaxHeld) {
        outage_.GaveUp(static_cast<long long>(decoded_.reports.size()));
        return;
    }
    bool numbered = decoded_.version == 2;
    bool whole = options_.count < 0 ||
                 options_.count - counts_.reports - pending_ >= static_cast<long long>(decoded_.reports.size());
    // A datagram cut short goes to the store without its numbers: were they
    // kept, the datagram sent again would be taken for one stored whole.
    batch_.AddDatagram({numbered && whole ? decoded_.session : 0, decoded_.sequence, lastSender_, datagram.received});
    Pending& pending = pendingDatagrams_.emplace_back();
    std::memcpy(&pending.from, &datagram.from, datagram.fromLength);
    pending.fromLength = datagram.fromLength;
    pending.to = datagram.to;
    pending.key = key;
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
        batch_.AddReport({view.received, view.sender, stationCallsign, station_, view.callsign, view.flags,
                          view.time, key_.band, key_.mode, info_});
        if (options_.json) {
            AppendJsonLine(lines_, view, times_);
        } else {
            AppendTextLine(lines_, view, times_);
        }
        lineEnds_.push_back(lines_.size());
        ++pending_;
    }
}

// The batch is committed: its lines go to the output, its datagrams into
// the session log and the counts, and their acknowledgements are owed.
void Collector::Count() {
    long long stored = 0;
    for (size_t d = 0; d < batch_.Datagrams(); ++d) {
        const Pending& pending = pendingDatagrams_[d];
        if (batch_.Repeated(d)) {
            ++counts_.repeated;
        } else {
            ++counts_.datagrams;
            counts_.senders.Add(&pending.from, pending.fromLength);
            size_t first = batch_.FirstReport(d), count = batch_.ReportsOf(d);
            for (size_t r = first; r < first + count; ++r) {
                if (store_ != nullptr && batch_.Duplicate(r)) {
                    ++counts_.duplicates;
                    continue;
                }
                size_t begin = r == 0 ? 0 : lineEnds_[r - 1];
                output_.append(lines_, begin, lineEnds_[r] - begin);
                ++counts_.reports;
                ++stored;
            }
        }
        if (pending.numbered && pending.whole) {
            DatagramNumbers numbers = batch_.Datagram(d);
            sessions_.Note(pending.key, numbers.sequence);
            owed_.Owe(pending.from, pending.fromLength, pending.to, numbers.session, numbers.sequence);
        }
    }
    counts_.repeated += copies_;
    if (store_ != nullptr) counts_.stored += stored;
}

// The batch is done with: stored, printed and acknowledged.
void Collector::Clear() {
    batch_.Clear();
    pendingDatagrams_.clear();
    lines_.clear();
    lineEnds_.clear();
    pending_ = 0;
    copies_ = 0;
}

int64_t Collector::Due() const {
    bool held = outage_.Failing() && batch_.Datagrams() > 0;
    return std::min(complaints_.Due(), held ? retryAt_ : INT64_MAX);
}

bool Collector::Finish(int64_t now) {
    if (store_ != nullptr && batch_.Datagrams() > 0) {
        if (outage_.Failing() && now < retryAt_) {
            owed_.Send(replies_);  // for datagrams stored before, which this batch does not touch
            return true;
        }
        std::string error;
        auto start = std::chrono::steady_clock::now();
        StoreResult result = store_->Store(batch_, error);
        if (result != StoreResult::Committed) {
            counts_.storeError = error;
            outage_.Failed(result, error, now);
            retryAt_ = now + retryAfter_;
            retryAfter_ = std::min(2 * retryAfter_, kLastRetry);
            owed_.Send(replies_);
            return true;
        }
        counts_.commits.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        counts_.storeError.clear();
        outage_.Committed(now);
        retryAfter_ = kFirstRetry;
    }
    // What is printed was stored first: a line on the output is a report
    // kept; and what is acknowledged was stored and printed.
    Count();
    Clear();
    if (!output_.empty() && !console_.Print(output_)) {
        owed_.Forget();
        return false;
    }
    owed_.Send(replies_);
    return true;
}

bool Collector::Close(int64_t now) {
    retryAt_ = now;
    bool printed = Finish(now);
    complaints_.Flush();
    outage_.Close(static_cast<long long>(batch_.Datagrams()), pending_);
    return printed;
}
