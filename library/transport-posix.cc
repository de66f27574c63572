#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "system_error.h"
#include "transport.h"

namespace {

SendResult Failure(int code, std::string& error) {
    error = SystemErrorText(code);
    return code == ECONNREFUSED ? SendResult::Refused : SendResult::Failed;
}

// Up to count datagrams in one call: how many went, and when not all, why
// the next did not (code). The system answers a call that sent some with
// their count alone and keeps no word of why the next failed: it is sent
// again, so that a lasting cause (a full buffer, a datagram too large)
// fails it alone and is told. A passing one, the network's refusal of a
// datagram before, was taken by that failure: the refusal of those sent
// after is told by a later call (see transport.h).
size_t SendSome(int socket, const std::string* datagrams, size_t count, int& code) {
    constexpr size_t kMost = 64;
    count = std::min(count, kMost);
    if (count == 1) {
        // One alone costs the system less this way.
        for (;;) {
            if (send(socket, datagrams[0].data(), datagrams[0].size(), MSG_NOSIGNAL) >= 0) return 1;
            if (errno != EINTR) break;
        }
        code = errno;
        return 0;
    }
    mmsghdr messages[kMost];
    iovec pieces[kMost];
    for (size_t i = 0; i < count; ++i) {
        pieces[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    size_t gone = 0;
    while (gone < count) {
        int went = sendmmsg(socket, messages + gone, static_cast<unsigned>(count - gone), MSG_NOSIGNAL);
        if (went < 0 && errno == EINTR) continue;
        if (went <= 0) {
            code = went < 0 ? errno : EAGAIN;
            break;
        }
        gone += static_cast<size_t>(went);
    }
    return gone;
}

// The thread that gives queued datagrams to the system, so that the
// caller's thread spends nothing on the system's sending. Its queue is a
// ring of slots that keep their storage: the caller writes only slots
// beyond those queued, the thread reads only those queued, and lock_
// guards the counts that say which are which.
class Sender {
public:
    static constexpr size_t kSlots = 512;
    static constexpr int64_t kLingerMicroseconds = 100;

    // A slot takes its storage when first used, and keeps it. The thread
    // starts with every signal blocked, so that an application's handlers
    // run on its own threads.
    explicit Sender(int socket) : socket_(socket), slots_(std::make_unique<std::string[]>(kSlots)) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~Sender() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    size_t Queue(const std::string* datagrams, size_t count) {
        size_t end;
        {
            std::lock_guard<std::mutex> hold(lock_);
            count = std::min(count, kSlots - count_);
            end = first_ + count_;
        }
        // Slots beyond those queued are the caller's alone.
        for (size_t i = 0; i < count; ++i) slots_[(end + i) % kSlots].assign(datagrams[i]);
        bool wake;
        {
            std::lock_guard<std::mutex> hold(lock_);
            count_ += count;
            wake = idle_;
        }
        if (wake) ready_.notify_one();
        return count;
    }

    // The failure the thread met latest and not yet told; 0 when none.
    int TakeFailure() { return failure_.exchange(0); }
    bool Failing() const { return failure_.load(std::memory_order_relaxed) != 0; }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(lock_);
        bool flowing = false;
        for (;;) {
            if (count_ == 0 && !stop_ && flowing) {
                // In a flow the next datagrams come within microseconds: the
                // thread looks again a moment later, taking what gathered
                // meanwhile, so that the caller need not wake it for each,
                // which would cost the caller a call to the system.
                ready_.wait_for(hold, std::chrono::microseconds(kLingerMicroseconds));
                flowing = count_ > 0;
            }
            while (count_ == 0 && !stop_) {
                idle_ = true;
                ready_.wait(hold);
                idle_ = false;
            }
            if (stop_) return;
            size_t first = first_, count = std::min(count_, kSlots - first_);
            hold.unlock();
            size_t gone = 0;
            while (gone < count) {
                int code = 0;
                size_t went = SendSome(socket_, &slots_[first + gone], count - gone, code);
                gone += went;
                if (gone == count || code == 0) continue;  // all of those it took went
                if (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) {
                    // The socket's buffer is full: it drains soon.
                    pollfd room{socket_, POLLOUT, 0};
                    poll(&room, 1, 10);
                    continue;
                }
                // Lost, as the network may lose it; the policy sends it again.
                failure_.store(code);
                ++gone;
            }
            hold.lock();
            first_ = (first_ + count) % kSlots;
            count_ -= count;
            flowing = true;
        }
    }

    int socket_;
    std::unique_ptr<std::string[]> slots_;
    std::mutex lock_;
    std::condition_variable ready_;
    size_t first_ = 0, count_ = 0;  // the queued slots, from first_ on
    bool stop_ = false, idle_ = false;
    std::atomic<int> failure_{0};
    std::thread thread_;
};

class UdpTransport : public Transport {
public:
    explicit UdpTransport(int socket) : socket_(socket) {}
    ~UdpTransport() override {
        sender_.reset();  // the thread ends before the socket does
        close(socket_);
    }

    size_t Send(const std::string* datagrams, size_t count, SendResult& result, std::string& error) override {
        for (size_t sent = 0; sent < count;) {
            size_t batch = std::min(count - sent, kAtOnce);
            int code = 0;
            size_t went = SendBatch(datagrams + sent, batch, code);
            sent += went;
            if (went < batch) {
                result = Failure(code, error);
                return sent;
            }
        }
        result = SendResult::Sent;
        return count;
    }

    size_t Queue(const std::string* datagrams, size_t count) override {
        if (sender_ == nullptr && !StartSender()) return 0;
        return sender_->Queue(datagrams, count);
    }

    bool SendsInBackground() const override { return !senderFailed_; }

    ptrdiff_t Receive(char* buffer, size_t size, SendResult& result, std::string& error) override {
        if (sender_ != nullptr && sender_->Failing()) {
            int code = sender_->TakeFailure();
            if (code == ECONNREFUSED) {
                result = Failure(code, error);
                return -1;
            }
            failure_ = code;  // told by Check
        }
        if (next_ == received_ && !Fill(result, error)) return -1;
        if (next_ == received_) return 0;
        size_t length = std::min<size_t>(lengths_[next_], size);
        std::memcpy(buffer, &slots_[next_ * kSlotBytes], length);
        ++next_;
        return static_cast<ptrdiff_t>(length);
    }

    SendResult Check(std::string& error) override {
        int code = failure_ != 0 ? failure_ : sender_ != nullptr ? sender_->TakeFailure() : 0;
        failure_ = 0;
        if (code != 0) return Failure(code, error);
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
        return pending == 0 ? SendResult::Sent : Failure(pending, error);
    }

    void Wait(int64_t milliseconds) override {
        if (next_ < received_) return;  // some came already
        pollfd wait{socket_, POLLIN, 0};
        poll(&wait, 1, static_cast<int>(milliseconds < 0 ? 0 : milliseconds > 60000 ? 60000 : milliseconds));
    }

private:
    size_t SendBatch(const std::string* datagrams, size_t count, int& code) {
        return SendSome(socket_, datagrams, count, code);
    }

    // A thread is a resource like any other: without one, datagrams go from
    // the caller's thread.
    bool StartSender() {
        if (senderFailed_) return false;
        try {
            sender_ = std::make_unique<Sender>(socket_);
            return true;
        } catch (...) {
            senderFailed_ = true;
            return false;
        }
    }

    // Reads what came, up to kAtOnce, into the slots: false on a failure
    // (result and error set). A datagram larger than a slot is cut to it, as
    // one larger than the buffer given is cut to that.
    bool Fill(SendResult& result, std::string& error) {
        next_ = received_ = 0;
        mmsghdr messages[kAtOnce];
        iovec pieces[kAtOnce];
        for (size_t i = 0; i < kAtOnce; ++i) {
            pieces[i] = {&slots_[i * kSlotBytes], kSlotBytes};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            // A failure after some came is kept by the system for the next call.
            int got = recvmmsg(socket_, messages, kAtOnce, MSG_DONTWAIT, nullptr);
            if (got >= 0) {
                for (int i = 0; i < got; ++i) lengths_[i] = messages[i].msg_len;
                received_ = static_cast<size_t>(got);
                return true;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            result = Failure(errno, error);
            return false;
        }
    }

    static constexpr size_t kAtOnce = 16;
    // Beyond the largest datagram the server sends, and beyond the buffers
    // given, so that one cut here is cut there alike.
    static constexpr size_t kSlotBytes = 2048;
    int socket_;
    std::unique_ptr<Sender> sender_;  // once datagrams were queued
    bool senderFailed_ = false;
    int failure_ = 0;  // the sender's, taken by Receive and not yet told
    // What one read took and the calls have not: slots next_ to received_.
    std::unique_ptr<char[]> slots_ = std::make_unique<char[]>(kAtOnce * kSlotBytes);
    unsigned lengths_[kAtOnce] = {};
    size_t next_ = 0, received_ = 0;
};

}  // namespace

std::unique_ptr<Transport> OpenUdpTransport(const ServerAddress& address, std::string& error) {
    int fd = socket(address.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = SystemErrorText(errno);
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(address.bytes), address.length) != 0) {
        error = SystemErrorText(errno);
        close(fd);
        return nullptr;
    }
    try {
        return std::make_unique<UdpTransport>(fd);
    } catch (...) {
        close(fd);
        throw;
    }
}
