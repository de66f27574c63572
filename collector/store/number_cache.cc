#include "number_cache.h"

int64_t NumberCache::Find(std::string_view text) const {
    auto found = numbers_.find(text);
    return found == numbers_.end() ? -1 : found->second;
}

void NumberCache::Add(std::string_view text, int64_t number) {
    numbers_.emplace(std::string(text), number);
    uncommitted_.emplace_back(text);
}

void NumberCache::Commit() {
    uncommitted_.clear();
    if (numbers_.size() > kMaxKept) numbers_.clear();
}

void NumberCache::Rollback() {
    for (const std::string& text : uncommitted_) numbers_.erase(text);
    uncommitted_.clear();
}
