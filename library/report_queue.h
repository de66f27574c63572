// The reports that wait to be sent, oldest first: their JSON text, written
// in place, in large chunks, and a small record for each. A full queue of
// 10,000 reports takes about what their text takes, and taking or sending
// one allocates nothing once the chunks are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct QueuedReport {
    uint32_t time;     // seconds since the epoch, when it was taken
    uint32_t station;  // whose report it is
    uint16_t chunk;    // where its text is: the chunk's number (counting on, modulo 2^16)
    uint16_t offset;   // and where in that chunk
    uint16_t length : 15;
    uint16_t test : 1;  // it has FLAG_TEST
};

class ReportQueue {
public:
    static constexpr size_t kChunkBytes = 64 * 1024;

    // The ring of records grows to hold expected, and beyond only if need be.
    explicit ReportQueue(size_t expected) : expected_(expected) {}

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const QueuedReport& operator[](size_t index) const { return records_[Wrap(first_ + index)]; }
    std::string_view Text(const QueuedReport& report) const;

    // Room at the back for a text of up to limit bytes (at most kChunkBytes),
    // which Commit then takes as the next report, or nothing does.
    char* Reserve(size_t limit);
    void Commit(size_t length, uint32_t time, uint32_t station, bool test);

    void PopFront();
    // Takes out the report at index, those before it keeping their order.
    void Erase(size_t index);
    void Clear();

private:
    size_t Wrap(size_t index) const { return index >= records_.size() ? index - records_.size() : index; }
    void Grow();
    void ReleaseChunks();

    std::vector<QueuedReport> records_;  // a ring
    size_t first_ = 0, count_ = 0;
    size_t expected_;
    // chunks_[0] is number firstChunk_. A vector, not a deque, whose blocks
    // would come and go as chunks pass through; there are few chunks at once.
    std::vector<std::unique_ptr<char[]>> chunks_;
    uint16_t firstChunk_ = 0;
    size_t used_ = kChunkBytes;  // of the last chunk; kChunkBytes while there is none
    std::unique_ptr<char[]> spare_;  // a chunk kept back, so that a steady flow allocates nothing
};
