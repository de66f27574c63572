/*
 * Drives the guard with made-up addresses and times, so no socket is opened and no test waits. The
 * first test compares the keys that KeysOf gives for pairs of addresses. The other two take one
 * guard through openings, closings and answers, where each expectation rests on the counts or due
 * times left by the calls before it, so their order matters. Connection ids are addresses of local
 * variables whose values are never read.
 */
#include "connection_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

namespace {

sockaddr_storage Address(const char* text) {
    sockaddr_storage address{};
    if (std::string(text).find(':') == std::string::npos) {
        auto& ip = reinterpret_cast<sockaddr_in&>(address);
        ip.sin_family = AF_INET;
        inet_pton(AF_INET, text, &ip.sin_addr);
    } else {
        auto& ip = reinterpret_cast<sockaddr_in6&>(address);
        ip.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &ip.sin6_addr);
    }
    return address;
}

const sockaddr* At(const sockaddr_storage& address) { return reinterpret_cast<const sockaddr*>(&address); }

TEST(ConnectionGuard, CountsHostsByAddressAndIpv6ByPrefix) {
    struct Case {
        const char *a, *b;
        bool sameHost, sameSite;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1", true, true},
        {"192.0.2.1", "192.0.2.2", false, false},
        {"192.0.2.1", "::ffff:192.0.2.1", true, true},  // mapped: the same IPv4 host
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true, true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false, true},
        {"2001:db8:1:2::1", "2001:db8:2:2::1", false, false},
    };
    for (const Case& c : cases) {
        AddressKeys a = KeysOf(At(Address(c.a))), b = KeysOf(At(Address(c.b)));
        EXPECT_EQ(a.host == b.host, c.sameHost) << c.a << " " << c.b;
        EXPECT_EQ(a.site == b.site, c.sameSite) << c.a << " " << c.b;
    }
}

TEST(ConnectionGuard, AdmitsWithinTheLimitsOfAHostAndASite) {
    ConnectionGuard guard({2, 3, std::chrono::seconds(10)});
    auto now = ConnectionGuard::Clock::now();
    int ids[8];
    auto first = Address("2001:db8:1:2::1"), second = Address("2001:db8:1:2::2"), next = Address("2001:db8:1:3::1"),
         other = Address("2001:db8:9::1"), v4 = Address("192.0.2.1");
    EXPECT_TRUE(guard.Opened(&ids[0], At(first), 10, now));
    EXPECT_TRUE(guard.Admits(At(second)));
    EXPECT_TRUE(guard.Opened(&ids[1], At(second), 11, now));
    EXPECT_FALSE(guard.Admits(At(first)));  // its /64 holds two
    EXPECT_TRUE(guard.Admits(At(next)));
    // The /48 now holds three, two from the first /64 and this one, while this /64 holds only one.
    guard.Opened(&ids[2], At(next), 12, now);
    EXPECT_FALSE(guard.Admits(At(Address("2001:db8:1:4::1"))));  // its /48 holds three
    EXPECT_TRUE(guard.Admits(At(other)));
    EXPECT_TRUE(guard.Admits(At(v4)));
    // Let in at once beside another, one beyond the limit is told so.
    EXPECT_FALSE(guard.Opened(&ids[3], At(first), 13, now));
    // The connection refused above still counts, so its host and site stand at 3 and 4 until this
    // call brings them back to 2 and 3. The next one leaves 1 and 2, below both limits.
    guard.Closed(&ids[3]);
    guard.Closed(&ids[1]);
    EXPECT_TRUE(guard.Admits(At(first)));
    guard.Closed(&ids[1]);  // once closed, again is nothing
    EXPECT_EQ(guard.Open(), 2);
}

TEST(ConnectionGuard, EndsAConnectionWhoseHeadersAreLateOnce) {
    ConnectionGuard guard({16, 64, std::chrono::seconds(10)});
    auto start = ConnectionGuard::Clock::now();
    auto address = Address("192.0.2.1");
    int silent, answered, waiting;
    guard.Opened(&silent, At(address), 3, start);
    guard.Opened(&answered, At(address), 4, start);
    // Due at 15 s, where the two before it are due at 10 s.
    guard.Opened(&waiting, At(address), 5, start + std::chrono::seconds(5));
    guard.HeadersIn(&answered);
    std::vector<int> late;
    auto collect = [&](int socket) { late.push_back(socket); };
    guard.Late(start + std::chrono::seconds(9), collect);
    EXPECT_TRUE(late.empty());
    guard.Late(start + std::chrono::seconds(11), collect);
    EXPECT_EQ(late, std::vector<int>{3});
    // Answered, the next request's headers have their time from then.
    guard.Answered(&answered, start + std::chrono::seconds(11));
    // Socket 5 was due at 15 s and socket 4 is now due at 21 s, so only 5 is added; 3 was handed
    // over before and is not repeated, though still open.
    guard.Late(start + std::chrono::seconds(16), collect);
    EXPECT_EQ(late, (std::vector<int>{3, 5}));
    guard.Late(start + std::chrono::seconds(22), collect);
    EXPECT_EQ(late, (std::vector<int>{3, 5, 4}));
}

}  // namespace
