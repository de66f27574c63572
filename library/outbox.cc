#include "outbox.h"

#include <algorithm>
#include <new>

Outbox::Outbox(size_t spread) : queue_(spread + kMaxOut), spread_(spread) {}

void Outbox::UseStation(std::string json) {
    if (out_ == nullptr) out_ = std::make_unique<OutDatagram[]>(kMaxOut);
    // A station met before is the same station, whatever came between.
    if (auto found = numbers_.find(json); found != numbers_.end()) {
        current_ = found->second;
        ForgetStations();
        return;
    }
    if (!stations_.empty() && StationOf(current_).live == 0) {
        // The current station has no report: it gives its number to this one.
        Station& station = StationOf(current_);
        numbers_.erase(station.json);
        station.json = std::move(json);
        numbers_.emplace(station.json, station.number);
        return;
    }
    stations_.push_back({nextStation_, std::move(json)});  // numbered on only once it is there
    try {
        numbers_.emplace(stations_.back().json, nextStation_);
    } catch (...) {
        stations_.pop_back();
        throw;
    }
    current_ = nextStation_++;
    ForgetStations();
}

// Stations that no report is from are forgotten from the oldest on, but the current one.
void Outbox::ForgetStations() noexcept {
    while (stations_.size() > 1 && stations_.front().live == 0 && stations_.front().number != current_) {
        auto found = numbers_.find(stations_.front().json);
        if (found != numbers_.end() && found->second == stations_.front().number) numbers_.erase(found);
        stations_.pop_front();
    }
}

size_t Outbox::Room() const {
    size_t empty = EmptyDatagramBytes(CurrentStation());
    return empty < kMaxDatagramBytes ? kMaxDatagramBytes - empty : 0;
}

char* Outbox::Reserve(size_t length) { return queue_.Reserve(length); }

void Outbox::Take(size_t length, uint32_t time, bool test) noexcept {
    Station& station = StationOf(current_);
    uint64_t serial = queue_.Commit(length, time, station.number, test);
    if (station.tail != 0) {
        queue_[station.tail].next = serial;
    } else {
        station.head = serial;
    }
    station.tail = serial;
    ++station.waiting;
    station.waitingBytes += length;
    ++station.live;
    ++waiting_;
    (test ? counts_.takenTest : counts_.takenLive)++;
    UpdateFull(station);
}

size_t Outbox::StationBytes() const {
    size_t bytes = 0;
    for (const Station& station : stations_) bytes += station.json.capacity();
    return bytes;
}

int64_t Outbox::OldestWaitingTime() const {
    if (waiting_ == 0) return -1;
    oldest_ = std::max(oldest_, queue_.FrontSerial());
    while (queue_[oldest_].state != kWaiting) ++oldest_;
    return queue_[oldest_].time;
}

bool Outbox::IsFull(const Station& station) const {
    if (station.waiting == 0) return false;
    return EmptyDatagramBytes(station.json, sequenceDigits_) + station.waitingBytes + station.waiting - 1 >
           kMaxDatagramBytes;
}

void Outbox::UpdateFull(Station& station) noexcept {
    bool full = IsFull(station);
    if (full != station.full) fullStations_ += full ? 1 : -1;
    if (full) lastFull_ = station.number;
    station.full = full;
}

// The oldest waiting report's station; with FullDatagrams, while no report
// holds the queue too long, the first whose waiting reports fill a datagram.
Outbox::Station* Outbox::Choose(Flush how) {
    if (waiting_ == 0) return nullptr;
    if (how == Flush::Everything || Spread()) {
        OldestWaitingTime();
        return &StationOf(queue_[oldest_].station);
    }
    if (lastFull_ - stations_.front().number < stations_.size() && StationOf(lastFull_).full) {
        return &StationOf(lastFull_);
    }
    for (Station& station : stations_) {
        if (station.full) return &station;
    }
    return nullptr;
}

bool Outbox::Make(Flush how, uint32_t connection, std::string& bytes) {
    Station* station = Choose(how);
    if (station == nullptr) return false;
    OutDatagram& datagram = out_[Ring(outCount_)];
    datagram.sequence = nextSequence_;
    datagram.connection = connection;
    datagram.transmissions = 0;
    datagram.acknowledged = false;
    datagram.held = false;
    datagram.sentAt = 0;
    datagram.sending = 0;
    datagram.station = station->number;
    datagram.count = 0;
    size_t size = EmptyDatagramBytes(station->json, sequenceDigits_);
    for (uint64_t serial = station->head; serial != 0; serial = queue_[serial].next) {
        size_t more = queue_[serial].length + (datagram.count == 0 ? 0 : 1);
        if (size + more > kMaxDatagramBytes) break;
        size += more;
        datagram.reports[datagram.count++] = serial;
    }
    // Taking its reports out of waiting, and the datagram out, changes nothing
    // that can fail: the bytes are written first.
    Assemble(outCount_, bytes);
    for (size_t i = 0; i < datagram.count; ++i) {
        QueuedReport& report = queue_[datagram.reports[i]];
        report.state = kOut;
        --station->waiting;
        station->waitingBytes -= report.length;
        station->head = report.next;
    }
    if (station->head == 0) station->tail = 0;
    waiting_ -= datagram.count;
    outReports_ += datagram.count;
    ++outCount_;
    sequenceDigits_ = Digits(++nextSequence_);
    UpdateFull(*station);
    return true;
}

void Outbox::Count(const OutDatagram& datagram, int64_t& live, int64_t& test) const noexcept {
    live = test = 0;
    for (size_t i = 0; i < datagram.count; ++i) (queue_[datagram.reports[i]].test ? test : live)++;
}

void Outbox::Mark(size_t index, int64_t now, uint64_t sending) noexcept {
    OutDatagram& datagram = out_[Ring(index)];
    if (datagram.transmissions == 0) {
        int64_t live, test;
        Count(datagram, live, test);
        ++counts_.sentDatagrams;
        counts_.sentLive += live;
        counts_.sentTest += test;
        ++unacknowledged_;
    }
    if (datagram.transmissions < UINT16_MAX) ++datagram.transmissions;
    datagram.sentAt = now;
    datagram.sending = sending;
}

void Outbox::Assemble(size_t index, std::string& bytes) const {
    const OutDatagram& datagram = out_[Ring(index)];
    StartDatagram(bytes, session_, datagram.sequence, StationOf(datagram.station).json);
    for (size_t i = 0; i < datagram.count; ++i) {
        AddReport(bytes, queue_.Text(queue_[datagram.reports[i]]), i == 0);
    }
    FinishDatagram(bytes);
}

void Outbox::TakeBackNewest() noexcept {
    OutDatagram& datagram = out_[Ring(outCount_ - 1)];
    if (!datagram.acknowledged) {
        if (datagram.transmissions > 0) {
            int64_t live, test;
            Count(datagram, live, test);
            --counts_.sentDatagrams;
            counts_.sentLive -= live;
            counts_.sentTest -= test;
            --unacknowledged_;
        }
        // Its reports are its station's newest out, older than all it has waiting.
        Station& station = StationOf(datagram.station);
        uint64_t first = datagram.reports[0], last = datagram.reports[datagram.count - 1];
        queue_[last].next = station.head;
        if (station.head == 0) station.tail = last;
        station.head = first;
        for (size_t i = 0; i < datagram.count; ++i) {
            QueuedReport& report = queue_[datagram.reports[i]];
            report.state = kWaiting;
            if (i + 1 < datagram.count) report.next = datagram.reports[i + 1];
            ++station.waiting;
            station.waitingBytes += report.length;
        }
        waiting_ += datagram.count;
        outReports_ -= datagram.count;
        oldest_ = std::min(oldest_, first);
        UpdateFull(station);
    }
    --outCount_;
}

size_t Outbox::Find(uint64_t sequence) const noexcept {
    // In the order made, and so of their numbers.
    size_t low = 0, high = outCount_;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (out_[Ring(middle)].sequence < sequence) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low < outCount_ && out_[Ring(low)].sequence == sequence ? low : outCount_;
}

Acknowledged Outbox::AcknowledgeAt(size_t index) noexcept {
    OutDatagram& datagram = out_[Ring(index)];
    if (datagram.transmissions == 0) return {Acknowledged::NotOut, 0, 0};
    if (datagram.acknowledged) return {Acknowledged::Again, 0, 0};
    Acknowledged found{Acknowledged::Confirmed, datagram.transmissions, datagram.sentAt};
    int64_t live, test;
    Count(datagram, live, test);
    ++counts_.confirmedDatagrams;
    counts_.confirmedLive += live;
    counts_.confirmedTest += test;
    datagram.acknowledged = true;
    datagram.held = false;
    --unacknowledged_;
    outReports_ -= datagram.count;
    for (size_t i = 0; i < datagram.count; ++i) Done(datagram.reports[i]);
    while (outCount_ > 0 && out_[firstOut_].acknowledged) PopOut();
    return found;
}

Acknowledged Outbox::Acknowledge(uint64_t sequence) noexcept {
    size_t index = Find(sequence);
    return index < outCount_ ? AcknowledgeAt(index) : Acknowledged{Acknowledged::NotOut, 0, 0};
}

void Outbox::SetHeld(size_t index, bool held) noexcept { out_[Ring(index)].held = held; }

void Outbox::HandOverOldest() noexcept {
    OutDatagram& datagram = out_[firstOut_];
    if (!datagram.acknowledged) {
        if (datagram.transmissions > 0) {
            --unacknowledged_;
            KeepHandedOver(datagram);
        }
        outReports_ -= datagram.count;
        for (size_t i = 0; i < datagram.count; ++i) Done(datagram.reports[i]);
    }
    PopOut();
    while (outCount_ > 0 && out_[firstOut_].acknowledged) PopOut();
}

// Its number and counts, the oldest kept forgotten first. Without the room
// for them (an allocation failed), an acknowledgement that comes after all
// is not counted: nothing else depends on it.
void Outbox::KeepHandedOver(const OutDatagram& datagram) noexcept {
    if (handedOver_ == nullptr) {
        handedOver_.reset(new (std::nothrow) HandedOver[kHandedOverKept]);
        if (handedOver_ == nullptr) return;
    }
    int64_t live, test;
    Count(datagram, live, test);
    if (handedOverCount_ == kHandedOverKept) {
        if (!handedOver_[firstHandedOver_].confirmed) --handedOverUnconfirmed_;
        firstHandedOver_ = (firstHandedOver_ + 1) % kHandedOverKept;
        --handedOverCount_;
    }
    handedOver_[(firstHandedOver_ + handedOverCount_++) % kHandedOverKept] = {
        datagram.sequence, static_cast<uint32_t>(live), static_cast<uint32_t>(test), false};
    ++handedOverUnconfirmed_;
}

size_t Outbox::ConfirmHandedOver(const NumberRange* ranges, size_t count) noexcept {
    // Handed over oldest first, and so by their numbers, as the ranges are.
    size_t confirmed = 0, range = 0;
    for (size_t index = 0; index < handedOverCount_ && range < count; ++index) {
        HandedOver& kept = handedOver_[(firstHandedOver_ + index) % kHandedOverKept];
        while (range < count && ranges[range].last < kept.sequence) ++range;
        if (range == count || ranges[range].first > kept.sequence || kept.confirmed) continue;
        kept.confirmed = true;
        --handedOverUnconfirmed_;
        ++counts_.confirmedDatagrams;
        counts_.confirmedLive += kept.live;
        counts_.confirmedTest += kept.test;
        ++confirmed;
    }
    return confirmed;
}

void Outbox::Compact() noexcept {
    size_t kept = 0;
    for (size_t index = 0; index < outCount_; ++index) {
        if (out_[Ring(index)].acknowledged) continue;
        if (kept != index) out_[Ring(kept)] = out_[Ring(index)];
        ++kept;
    }
    outCount_ = kept;
}

void Outbox::DropOldestWaiting() noexcept {
    OldestWaitingTime();
    uint64_t serial = oldest_;
    QueuedReport& report = queue_[serial];
    Station& station = StationOf(report.station);  // the report is its station's first waiting
    station.head = report.next;
    if (station.head == 0) station.tail = 0;
    --station.waiting;
    station.waitingBytes -= report.length;
    --waiting_;
    ++counts_.dropped;
    UpdateFull(station);
    Done(serial);
}

void Outbox::PopOut() noexcept {
    firstOut_ = (firstOut_ + 1) % kMaxOut;
    --outCount_;
}

void Outbox::Done(uint64_t serial) noexcept {
    QueuedReport& report = queue_[serial];
    report.state = kDone;
    --StationOf(report.station).live;
    while (!queue_.empty() && queue_[queue_.FrontSerial()].state == kDone) queue_.PopFront();
    ForgetStations();
}
