// The UDP transport on real sockets of loopback: datagrams handed over
// together arrive whole and in order, and a failure or a refusal among them
// is told, never lost with the call that sent several; what comes back is
// read many at a time and given one a call, as it came.
#include "transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lookup.h"
#include "loopback_receiver.h"

namespace {

std::unique_ptr<Transport> Open(const std::string& port) {
    LookupResult found;
    EXPECT_TRUE(ReadNumericHost("127.0.0.1", port, found));
    std::string error;
    std::unique_ptr<Transport> transport = OpenUdpTransport(found.addresses.at(0), error);
    EXPECT_NE(transport, nullptr) << error;
    return transport;
}

// A port of loopback where nothing listens: the system refuses what goes there.
std::string ClosedPort() {
    LoopbackReceiver closed;
    return closed.PortText();
}

// count datagrams of about a datagram's size, each telling which it is.
std::vector<std::string> Numbered(size_t count) {
    std::vector<std::string> datagrams;
    for (size_t n = 0; n < count; ++n) datagrams.push_back("datagram " + std::to_string(n) + std::string(1180, '.'));
    return datagrams;
}

TEST(UdpTransport, SendsSeveralAtOnceWholeAndInOrder) {
    LoopbackReceiver receiver;
    std::unique_ptr<Transport> transport = Open(receiver.PortText());
    std::vector<std::string> datagrams = Numbered(40);  // more than go in one call to the system
    SendResult result = SendResult::Failed;
    std::string error;
    ASSERT_EQ(transport->Send(datagrams.data(), datagrams.size(), result, error), datagrams.size()) << error;
    EXPECT_EQ(result, SendResult::Sent);
    EXPECT_EQ(receiver.Receive(100), datagrams);
}

// One too large for UDP among them: the system sends those before it and
// says nothing of it; sent again alone, it fails and says why.
TEST(UdpTransport, StopsAtADatagramThatCannotGoAndSaysWhy) {
    LoopbackReceiver receiver;
    std::unique_ptr<Transport> transport = Open(receiver.PortText());
    std::vector<std::string> datagrams = Numbered(16);
    datagrams[5].assign(70000, 'x');
    SendResult result = SendResult::Sent;
    std::string error;
    EXPECT_EQ(transport->Send(datagrams.data(), datagrams.size(), result, error), 5u);
    EXPECT_EQ(result, SendResult::Failed);
    EXPECT_EQ(error, "Message too long");
    EXPECT_EQ(receiver.Receive(100), std::vector<std::string>(datagrams.begin(), datagrams.begin() + 5));
}

// Each datagram to a closed port is refused while the next goes. The
// system loses the refusal that stops a datagram within one call; sent
// again, it goes, and the refusal of the last is told after.
TEST(UdpTransport, ToldOfAClosedPortWhateverWentAtOnce) {
    std::unique_ptr<Transport> transport = Open(ClosedPort());
    std::vector<std::string> datagrams = Numbered(16);
    SendResult result = SendResult::Failed;
    std::string error;
    size_t went = transport->Send(datagrams.data(), datagrams.size(), result, error);
    if (went == datagrams.size()) {
        EXPECT_EQ(result, SendResult::Sent);
        transport->Wait(1000);  // an error pending ends the wait
        result = transport->Check(error);
    }
    EXPECT_EQ(result, SendResult::Refused) << went << " went: " << error;
    EXPECT_EQ(error, "Connection refused");
}

// More answers than one read of the system takes, one larger than the
// buffer given among them: each is given in its turn, that one cut to the buffer.
TEST(UdpTransport, GivesWhatCameOneACallInOrder) {
    LoopbackReceiver server;
    std::unique_ptr<Transport> transport = Open(server.PortText());
    SendResult result = SendResult::Failed;
    std::string error, hello = "hello";
    ASSERT_EQ(transport->Send(&hello, 1, result, error), 1u) << error;
    std::vector<LoopbackReceiver::From> from = server.ReceiveFrom(100);
    ASSERT_EQ(from.size(), 1u);
    std::vector<std::string> answers = Numbered(40);
    answers[20].assign(5000, 'x');
    for (const std::string& answer : answers) server.SendTo(from[0], answer);
    transport->Wait(1000);
    char buffer[1201];
    for (size_t n = 0; n < answers.size(); ++n) {
        ptrdiff_t got = transport->Receive(buffer, sizeof buffer, result, error);
        ASSERT_GT(got, 0) << n << ": " << error;
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), answers[n].substr(0, sizeof buffer)) << n;
    }
    EXPECT_EQ(transport->Receive(buffer, sizeof buffer, result, error), 0) << "no more came";
}

TEST(UdpTransport, ToldOfAClosedPortByAReceive) {
    std::unique_ptr<Transport> transport = Open(ClosedPort());
    SendResult result = SendResult::Failed;
    std::string error, hello = "hello";
    ASSERT_EQ(transport->Send(&hello, 1, result, error), 1u) << error;
    transport->Wait(1000);
    char buffer[1201];
    EXPECT_EQ(transport->Receive(buffer, sizeof buffer, result, error), -1);
    EXPECT_EQ(result, SendResult::Refused);
    EXPECT_EQ(error, "Connection refused");
}

// What is queued goes from the transport's own thread, whole and in order,
// however much the caller queues at once; the caller waits for none of it.
TEST(UdpTransport, SendsWhatIsQueuedFromItsOwnThreadInOrder) {
    LoopbackReceiver receiver;
    std::unique_ptr<Transport> transport = Open(receiver.PortText());
    ASSERT_TRUE(transport->SendsInBackground());
    std::vector<std::string> datagrams = Numbered(70);  // more than one call to the system takes, within the receiver's buffer
    size_t queued = 0;
    for (size_t at = 0; at < datagrams.size(); at += 7) {
        queued += transport->Queue(datagrams.data() + at, std::min<size_t>(7, datagrams.size() - at));
    }
    ASSERT_EQ(queued, datagrams.size());
    std::vector<std::string> received = receiver.Receive(500);
    ASSERT_EQ(received.size(), datagrams.size());
    EXPECT_TRUE(received == datagrams) << "whole and in order";
}

// The thread meets the closed port: the next read tells it.
TEST(UdpTransport, ToldOfAClosedPortTheThreadMet) {
    std::unique_ptr<Transport> transport = Open(ClosedPort());
    std::vector<std::string> datagrams = Numbered(4);
    SendResult result = SendResult::Failed;
    std::string error;
    char buffer[1201];
    ptrdiff_t got = 0;
    for (int tries = 0; tries < 100 && got == 0; ++tries) {
        ASSERT_EQ(transport->Queue(datagrams.data(), datagrams.size()), datagrams.size());
        transport->Wait(10);
        got = transport->Receive(buffer, sizeof buffer, result, error);
    }
    EXPECT_EQ(got, -1);
    EXPECT_EQ(result, SendResult::Refused);
    EXPECT_EQ(error, "Connection refused");
}

}  // namespace
