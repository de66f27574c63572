#include "answers.h"

#include <algorithm>
#include <cstring>

namespace {

// The bytes of a list's name and brackets, as WriteAnswer writes them:
// ,"acks":[ and ].
constexpr size_t ListBytes(size_t nameBytes) { return nameBytes + 6; }

// Ascending, and apart: ranges that touch or overlap become one.
void Merge(std::vector<NumberRange>& ranges) {
    size_t kept = 0;
    for (const NumberRange& range : ranges) {
        if (kept > 0 && ranges[kept - 1].last != UINT64_MAX && range.first <= ranges[kept - 1].last + 1) {
            ranges[kept - 1].last = std::max(ranges[kept - 1].last, range.last);
        } else {
            ranges[kept++] = range;
        }
    }
    ranges.resize(kept);
}

// One list: every must range, and as many candidates (apart, ascending or
// not) as fit within room, the newest first; a candidate that overlaps
// must ranges names them, with the numbers between, where that fits. bytes
// is the answer's so far, the must ranges counted.
void Fill(const std::vector<NumberRange>& must, const std::vector<NumberRange>& candidates, bool ascending,
          size_t nameBytes, size_t room, size_t& bytes, std::vector<NumberRange>& out) {
    out.clear();
    size_t count = must.size(), m = must.size();  // must[0, m) are yet to be placed
    bool more = true;  // the candidates so far fitted: the next may join
    for (size_t c = 0; c < candidates.size(); ++c) {
        const NumberRange& candidate = candidates[ascending ? candidates.size() - 1 - c : c];
        while (m > 0 && must[m - 1].first > candidate.last) out.push_back(must[--m]);
        size_t top = m, pieceBytes = 0;
        NumberRange hull = candidate;
        while (m > 0 && must[m - 1].last >= candidate.first) {
            --m;
            pieceBytes += RangeBytes(must[m]);
            hull = {std::min(hull.first, must[m].first), std::max(hull.last, must[m].last)};
        }
        size_t pieces = top - m;
        if (pieces > 0) {
            size_t before = pieceBytes + pieces - 1, after = RangeBytes(hull);
            if (bytes - before + after <= room) {
                out.push_back(hull);
                bytes = bytes - before + after;
                count -= pieces - 1;
            } else {
                for (size_t i = top; i > m; --i) out.push_back(must[i - 1]);
            }
        } else if (more) {
            size_t add = RangeBytes(candidate) + (count == 0 ? ListBytes(nameBytes) : 1);
            more = count < kMostAnswerRanges && bytes + add <= room;
            if (more) {
                out.push_back(candidate);
                bytes += add;
                ++count;
            }
        }
    }
    while (m > 0) out.push_back(must[--m]);
    std::reverse(out.begin(), out.end());
    Merge(out);
}

}  // namespace

void RangesOf(std::vector<uint64_t>& numbers, std::vector<NumberRange>& ranges) {
    std::sort(numbers.begin(), numbers.end());
    ranges.clear();
    for (uint64_t n : numbers) {
        if (!ranges.empty() && ranges.back().last != UINT64_MAX && n <= ranges.back().last + 1) {
            ranges.back().last = std::max(ranges.back().last, n);
        } else {
            ranges.push_back({n, n});
        }
    }
}

void ChooseNumbers(const std::vector<NumberRange>& mustAcks, const std::vector<NumberRange>& mustHeld,
                   const std::vector<NumberRange>& held, const std::vector<NumberRange>& runs, int64_t delay,
                   size_t room, AnswerLists& out) {
    size_t bytes = AnswerBytes(mustAcks.data(), mustAcks.size(), mustHeld.data(), mustHeld.size(), delay);
    room = std::max(bytes, std::min(room, kMostAnswerBytes));
    Fill(mustHeld, held, true, 4, room, bytes, out.held);
    Fill(mustAcks, runs, false, 4, room, bytes, out.acks);
}

void Answers::Add(const AnswerAddress& address, Kind kind, uint64_t number, size_t bytes, int64_t came) {
    owed_.push_back({address, kind, number, bytes, came});
}

void Answers::Committed(const AnswerAddress& address, uint64_t number, size_t bytes, int64_t came) {
    Add(address, Kind::Committed, number, bytes, came);
}

void Answers::Again(const AnswerAddress& address, uint64_t number, size_t bytes, bool held) {
    Add(address, held ? Kind::AgainHeld : Kind::AgainCommitted, number, bytes, 0);
}

void Answers::Due(const AnswerAddress& address) { Add(address, Kind::Due, 0, 0, 0); }

std::string& Answers::Text() {
    if (written_ == texts_.size()) texts_.emplace_back();
    return texts_[written_++];
}

void Answers::Write(const AnswerAddress& address, uint64_t session, const AnswerLists& lists, int64_t delay) {
    std::string& text = Text();
    WriteAnswer(text, session, lists.acks.data(), lists.acks.size(), lists.held.data(), lists.held.size(), delay);
    replies_.push_back({&address.to, address.toLength, &address.from, {}});
}

// Its numbers one by one, as they were committed or came again.
void Answers::WriteVersion2(size_t first, size_t last) {
    acked_.clear();
    for (size_t i = first; i < last; ++i) {
        const Owed& owed = owed_[order_[i]];
        if (owed.kind == Kind::Committed || owed.kind == Kind::AgainCommitted) acked_.push_back(owed.number);
    }
    const AnswerAddress& address = owed_[order_[last - 1]].address;
    for (size_t from = 0; from < acked_.size(); from += kVersion2Numbers) {
        std::string& text = Text();
        WriteVersion2Acks(text, address.key.session, acked_.data() + from,
                          std::min(kVersion2Numbers, acked_.size() - from));
        replies_.push_back({&address.to, address.toLength, &address.from, {}});
    }
}

// The room: half the bytes of the datagrams named for the first time as
// committed or as held, and of those that came again.
void Answers::WriteVersion3(size_t first, size_t last, const SessionLog& sessions, int64_t now,
                            const HeldOf& held) {
    const AnswerAddress& address = owed_[order_[last - 1]].address;
    acked_.clear();
    heldNumbers_.clear();
    size_t bytes = 0;
    uint64_t newest = 0;
    int64_t newestCame = -1;
    auto named = [&](uint64_t number, int64_t came) {
        if (newestCame < 0 || number > newest) {
            newest = number;
            newestCame = came;
        }
    };
    for (size_t i = first; i < last; ++i) {
        const Owed& owed = owed_[order_[i]];
        if (owed.kind == Kind::Due) continue;
        bytes += owed.bytes;
        if (owed.kind == Kind::AgainHeld) {
            heldNumbers_.push_back(owed.number);
            continue;
        }
        acked_.push_back(owed.number);
        if (owed.kind == Kind::Committed) named(owed.number, owed.came);
    }
    held_.clear();
    held(address.key, held_);
    std::sort(acked_.begin(), acked_.end());
    auto committed = [&](uint64_t n) { return std::binary_search(acked_.begin(), acked_.end(), n); };
    // A number held that came again is named held; one committed since, acknowledged.
    heldNumbers_.erase(std::remove_if(heldNumbers_.begin(), heldNumbers_.end(),
                                      [&](uint64_t n) {
                                          return committed(n) ||
                                                 std::none_of(held_.begin(), held_.end(),
                                                              [&](const HeldNumber& h) { return h.number == n; });
                                      }),
                       heldNumbers_.end());
    RangesOf(acked_, mustAcks_);
    allHeld_.clear();
    for (const HeldNumber& h : held_) {
        if (committed(h.number)) continue;
        allHeld_.push_back(h.number);
        if (!h.first) continue;
        heldNumbers_.push_back(h.number);
        bytes += h.bytes;
        named(h.number, h.came);
    }
    RangesOf(heldNumbers_, mustHeld_);
    RangesOf(allHeld_, heldRanges_);
    if (mustAcks_.empty() && mustHeld_.empty()) return;
    runs_.clear();
    sessions.EachTakenRun(address.key, [&](uint64_t low, uint64_t high) {
        runs_.push_back({low, high});
        return runs_.size() < kMostAnswerRanges;
    });
    int64_t delay = newestCame < 0 ? -1 : std::max<int64_t>(0, now - newestCame);
    // A session whose numbers it must name are too many for one answer
    // (scattered by loss, or by a sender's will) gets several, of those alone.
    if (AnswerBytes(mustAcks_.data(), mustAcks_.size(), mustHeld_.data(), mustHeld_.size(), delay) >
            kMostAnswerBytes ||
        mustAcks_.size() > kMostAnswerRanges || mustHeld_.size() > kMostAnswerRanges) {
        AnswerLists part;
        for (const auto* list : {&mustAcks_, &mustHeld_}) {
            std::vector<NumberRange>& into = list == &mustAcks_ ? part.acks : part.held;
            for (size_t at = 0; at < list->size();) {
                part.acks.clear();
                part.held.clear();
                while (at < list->size() && into.size() < kMostAnswerRanges) {
                    into.push_back((*list)[at]);
                    if (into.size() > 1 && AnswerBytes(part.acks.data(), part.acks.size(), part.held.data(),
                                                       part.held.size(), delay) > kMostAnswerBytes) {
                        into.pop_back();
                        break;
                    }
                    ++at;
                }
                bool newestHere = std::any_of(into.begin(), into.end(), [&](const NumberRange& r) {
                    return newest >= r.first && newest <= r.last;
                });
                Write(address, address.key.session, part, newestHere ? delay : -1);
            }
        }
        return;
    }
    ChooseNumbers(mustAcks_, mustHeld_, heldRanges_, runs_, delay, bytes / 2, lists_);
    Write(address, address.key.session, lists_, delay);
}

void Answers::Send(ReplySink& replies, const SessionLog& sessions, int64_t now, const HeldOf& held) {
    order_.resize(owed_.size());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    auto before = [this](size_t a, size_t b) {
        const AnswerAddress &x = owed_[a].address, &y = owed_[b].address;
        if (x.version != y.version) return x.version < y.version;
        int key = std::memcmp(&x.key, &y.key, sizeof x.key);
        return key != 0 ? key < 0 : a < b;
    };
    std::sort(order_.begin(), order_.end(), before);
    written_ = 0;
    replies_.clear();
    for (size_t first = 0, last; first < order_.size(); first = last) {
        const AnswerAddress& address = owed_[order_[first]].address;
        for (last = first + 1; last < order_.size() && owed_[order_[last]].address.version == address.version &&
                               owed_[order_[last]].address.key == address.key;
             ++last) {
        }
        if (address.version == 2) {
            WriteVersion2(first, last);
        } else {
            WriteVersion3(first, last, sessions, now, held);
        }
    }
    for (size_t i = 0; i < replies_.size(); ++i) replies_[i].bytes = texts_[i];
    // A lost answer costs no report: the next says it again, or the
    // datagram comes again.
    replies.Send(replies_.data(), replies_.size());
    owed_.clear();
}
