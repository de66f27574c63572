/*
 * Copies a batch's texts into one string and keeps datagrams and reports with offsets into it,
 * which stay right when the string grows. Datagram and Report hand back views of it, good until
 * the next add or Clear.
 */
#include "store.h"

StoreBatch::Text StoreBatch::Keep(std::string_view text) {
    Text kept{text_.size(), text.size()};
    text_.append(text);
    return kept;
}

void StoreBatch::AddDatagram(const DatagramNumbers& numbers) {
    // Its reports are those added next, so they stand together from the present count on.
    datagrams_.push_back({numbers.session, numbers.sequence, Keep(numbers.sender), numbers.received, numbers.digest,
                          reports_.size(), 0, false});
}

void StoreBatch::AddReport(const StoredReport& report) {
    reports_.push_back({report.received, Keep(report.sender), Keep(report.stationCallsign), Keep(report.station),
                        Keep(report.callsign), report.flags, report.time, Keep(report.band), Keep(report.mode),
                        Keep(report.info), false});
    // Counted for the datagram added last, so one must have been added before.
    ++datagrams_.back().count;
}

void StoreBatch::Clear() {
    text_.clear();
    datagrams_.clear();
    reports_.clear();
}

void StoreBatch::ClearMarks() {
    for (KeptDatagram& datagram : datagrams_) datagram.repeated = false;
    for (KeptReport& report : reports_) report.duplicate = false;
}

DatagramNumbers StoreBatch::Datagram(size_t index) const {
    const KeptDatagram& numbers = datagrams_[index];
    return {numbers.session, numbers.sequence, View(numbers.sender), numbers.received, numbers.digest};
}

StoredReport StoreBatch::Report(size_t index) const {
    const auto& report = reports_[index];
    // The id is not kept and stays at its default, 0.
    return {report.received, View(report.sender), View(report.stationCallsign), View(report.station),
            View(report.callsign), report.flags, report.time, View(report.band), View(report.mode),
            View(report.info)};
}
