#include "connection_guard.h"

#include <netinet/in.h>

#include <cstring>

namespace {

std::string Bytes(const void* at, size_t size) { return std::string(static_cast<const char*>(at), size); }

}  // namespace

AddressKeys KeysOf(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        std::string host = "4" + Bytes(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return {host, host};
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ip)) {
            std::string host = "4" + Bytes(ip.s6_addr + 12, 4);
            return {host, host};
        }
        return {"6" + Bytes(ip.s6_addr, 8), "6" + Bytes(ip.s6_addr, 6)};
    }
    return {"?", "?"};  // a unix socket: one host
}

bool ConnectionGuard::Admits(const sockaddr* address) const {
    AddressKeys keys = KeysOf(address);
    std::lock_guard<std::mutex> hold(mutex_);
    auto host = hosts_.find(keys.host);
    auto site = sites_.find(keys.site);
    return (host == hosts_.end() || host->second < limits_.perHost) &&
           (keys.site == keys.host || site == sites_.end() || site->second < limits_.perSite);
}

void ConnectionGuard::Count(const AddressKeys& keys, int by) {
    auto add = [by](std::map<std::string, int>& counts, const std::string& key) {
        int& count = counts[key];
        count += by;
        if (count <= 0) counts.erase(key);
    };
    add(hosts_, keys.host);
    if (keys.site != keys.host) add(sites_, keys.site);
}

bool ConnectionGuard::Opened(const void* id, const sockaddr* address, int socket, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    Entry entry{KeysOf(address), socket, now + limits_.headers};
    Count(entry.keys, 1);
    bool within = hosts_[entry.keys.host] <= limits_.perHost &&
                  (entry.keys.site == entry.keys.host || sites_[entry.keys.site] <= limits_.perSite);
    open_[id] = std::move(entry);
    return within;
}

void ConnectionGuard::Closed(const void* id) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto at = open_.find(id);
    if (at == open_.end()) return;
    Count(at->second.keys, -1);
    open_.erase(at);
}

void ConnectionGuard::HeadersIn(const void* id) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto at = open_.find(id);
    if (at != open_.end()) at->second.due = Clock::time_point::max();
}

void ConnectionGuard::Answered(const void* id, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto at = open_.find(id);
    if (at != open_.end()) at->second.due = now + limits_.headers;
}

void ConnectionGuard::Late(Clock::time_point now, const std::function<void(int socket)>& late) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [id, entry] : open_) {
        if (entry.due > now) continue;
        entry.due = Clock::time_point::max();
        late(entry.socket);
    }
}

int ConnectionGuard::Open() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(open_.size());
}
