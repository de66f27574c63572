// simdjson's DOM parser rather than its on-demand one: the on-demand code is
// compiled into this program for the oldest x86-64 unless built for a
// newer machine, and the packaged 3.0.1 has no check that nothing follows
// the document, while the DOM parser picks the machine's fastest kernel as
// it runs and checks the whole document as JSON, so that a datagram with
// anything after its document is refused as every malformed one is.
#include "decoder.h"

#include <simdjson.h>

#include <cstring>

#include "escape.h"
#include "session_number.h"

namespace dom = simdjson::dom;

// The parser, and the datagram copied in front of room for it to read past
// the end, as it needs.
struct DecoderState {
    dom::parser parser;
    char padded[kMaxDatagramBytes + simdjson::SIMDJSON_PADDING];
};

namespace {

// An object whose values are all texts, into pairs from the place from on;
// a key given again keeps its first place and takes its last value.
bool ReadTexts(dom::element element, TextPairs& pairs, size_t from) {
    dom::object object;
    if (element.get_object().get(object)) return false;
    for (dom::key_value_pair member : object) {
        std::string_view text;
        if (member.value.get_string().get(text)) return false;
        bool known = false;
        for (size_t i = from; i < pairs.size() && !known; ++i) {
            if (pairs[i].key == member.key) {
                pairs[i].value = text;
                known = true;
            }
        }
        if (!known) pairs.push_back({member.key, text});
    }
    return true;
}

std::string ReportOf(std::string_view callsign) {
    std::string text = "report of ";
    AppendShown(text, callsign);
    return text;
}

// The last member of the name: a key given twice counts as its last value.
bool Find(dom::object object, std::string_view name, dom::element& found) {
    bool any = false;
    for (dom::key_value_pair member : object) {
        if (member.key == name) {
            found = member.value;
            any = true;
        }
    }
    return any;
}

std::string ReadReport(dom::element item, ReceivedDatagram& out) {
    dom::object object;
    if (item.get_object().get(object)) return "a report is not an object";
    // One pass over the members; a key given twice counts as its last value.
    dom::element callsign, flags, time, info;
    bool hasCallsign = false, hasFlags = false, hasTime = false, hasInfo = false;
    for (dom::key_value_pair member : object) {
        std::string_view key = member.key;
        if (key == "callsign") {
            callsign = member.value;
            hasCallsign = true;
        } else if (key == "flags") {
            flags = member.value;
            hasFlags = true;
        } else if (key == "time") {
            time = member.value;
            hasTime = true;
        } else if (key == "info") {
            info = member.value;
            hasInfo = true;
        }
    }
    ReceivedReport report;
    if (!hasCallsign || callsign.get_string().get(report.callsign) || report.callsign.empty()) {
        return "a report has no callsign";
    }
    // Whole numbers only, the flags not negative (as JSON readers take them:
    // a non-negative integer is unsigned) and within 32 bits.
    uint64_t flagsValue = 0;
    bool validFlags = hasFlags &&
                      (flags.type() == dom::element_type::INT64 || flags.type() == dom::element_type::UINT64) &&
                      !flags.get_uint64().get(flagsValue) && flagsValue <= UINT32_MAX;
    if (!validFlags) return ReportOf(report.callsign) + " has no valid flags";
    report.flags = static_cast<uint32_t>(flagsValue);
    if (!hasTime || time.type() != dom::element_type::INT64 || time.get_int64().get(report.time)) {
        return ReportOf(report.callsign) + " has no time";
    }
    report.infoBegin = out.info.size();
    if (hasInfo && !ReadTexts(info, out.info, report.infoBegin)) {
        return ReportOf(report.callsign) + " has info that is not texts";
    }
    report.infoEnd = out.info.size();
    out.reports.push_back(report);
    return {};
}

}  // namespace

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::None: return "none";
        case Fault::TooLarge: return "too large";
        case Fault::NotJson: return "not JSON";
        case Fault::Version: return "of no known version";
        case Fault::Numbers: return "without valid numbers";
        case Fault::Station: return "without a valid station";
        case Fault::Reports: return "without valid reports";
        case Fault::FarAhead: return "numbered far ahead of its session";
    }
    return "?";
}

const char* FaultLabel(Fault fault) {
    switch (fault) {
        case Fault::None: return "none";
        case Fault::TooLarge: return "too_large";
        case Fault::NotJson: return "not_json";
        case Fault::Version: return "version";
        case Fault::Numbers: return "numbers";
        case Fault::Station: return "station";
        case Fault::Reports: return "reports";
        case Fault::FarAhead: return "far_ahead";
    }
    return "unknown";
}

DatagramDecoder::DatagramDecoder() : state_(std::make_unique<DecoderState>()) {}

DatagramDecoder::~DatagramDecoder() = default;

namespace {

Fault Refuse(Fault fault, std::string& why, std::string text) {
    why = std::move(text);
    return fault;
}

}  // namespace

Fault DatagramDecoder::Decode(std::string_view bytes, ReceivedDatagram& out, std::string& why) {
    out.station.clear();
    out.info.clear();
    out.reports.clear();
    out.version = 1;
    out.session = out.sequence = 0;
    why.clear();
    if (bytes.size() > kMaxDatagramBytes) {
        return Refuse(Fault::TooLarge, why, "larger than " + std::to_string(kMaxDatagramBytes) + " bytes");
    }
    std::memcpy(state_->padded, bytes.data(), bytes.size());
    dom::element root;
    if (state_->parser.parse(state_->padded, bytes.size(), false).get(root)) {
        return Refuse(Fault::NotJson, why, "not a JSON document");
    }
    dom::object document;
    if (root.get_object().get(document)) return Refuse(Fault::NotJson, why, "not a JSON object");
    dom::element version, station, reports, session, sequence;
    double number = 0;
    if (!Find(document, "v", version) || version.get_double().get(number) ||
        (number != 1 && number != 2 && number != kProtocolVersion)) {
        return Refuse(Fault::Version, why, "not version 1, 2 or 3");
    }
    out.version = static_cast<int>(number);
    if (out.version != 1) {
        std::string_view digits;
        if (!Find(document, "session", session) || session.get_string().get(digits) ||
            !ReadSessionNumber(digits, out.session)) {
            return Refuse(Fault::Numbers, why, "no valid session");
        }
        if (!Find(document, "seq", sequence) ||
            (sequence.type() != dom::element_type::INT64 && sequence.type() != dom::element_type::UINT64) ||
            sequence.get_uint64().get(out.sequence) || out.sequence == 0) {
            return Refuse(Fault::Numbers, why, "no valid sequence number");
        }
    }
    if (!Find(document, "station", station) || !ReadTexts(station, out.station, 0)) {
        return Refuse(Fault::Station, why, "no valid station");
    }
    dom::array array;
    if (!Find(document, "reports", reports) || reports.get_array().get(array) || array.size() == 0) {
        return Refuse(Fault::Reports, why, "no reports");
    }
    for (dom::element item : array) {
        std::string error = ReadReport(item, out);
        if (!error.empty()) return Refuse(Fault::Reports, why, std::move(error));
    }
    return Fault::None;
}
