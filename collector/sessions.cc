#include "sessions.h"

bool SessionLog::Seen(uint64_t session, uint64_t sequence) {
    auto found = sessions_.find(session);
    if (found == sessions_.end()) return false;
    const Window& window = found->second;
    if (sequence < window.base) return true;
    return sequence - window.base < kWindow && window.taken[sequence - window.base];
}

void SessionLog::Note(uint64_t session, uint64_t sequence) {
    auto found = sessions_.find(session);
    if (found == sessions_.end()) {
        if (sessions_.size() == kMaxSessions) {
            sessions_.erase(ages_.back());
            ages_.pop_back();
        }
        ages_.push_front(session);
        found = sessions_.emplace(session, Window{}).first;
        found->second.base = sequence > kWindow / 2 ? sequence - kWindow / 2 : 0;
        found->second.age = ages_.begin();
    } else {
        ages_.splice(ages_.begin(), ages_, found->second.age);
    }
    Window& window = found->second;
    if (sequence < window.base) return;
    if (sequence - window.base >= kWindow) {
        // Forward: the numbers that fall out below count as taken.
        uint64_t shift = sequence - window.base - kWindow + 1;
        window.taken = shift >= kWindow ? std::bitset<kWindow>() : window.taken >> shift;
        window.base += shift;
    }
    window.taken[sequence - window.base] = true;
}
