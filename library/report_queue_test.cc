// The queue against a plain model of it: texts come back as they went in,
// across chunk ends and the ring's wrapping, with reports taken out of the
// middle, and chunks no report is in go back.
#include "report_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace {

TEST(ReportQueue, GivesBackEveryTextInOrderThroughPushesPopsAndErasures) {
    ReportQueue queue(300);
    std::deque<std::pair<std::string, uint32_t>> model;
    std::mt19937 random(11);
    uint32_t serial = 0;
    for (int round = 0; round < 40000; ++round) {
        int action = static_cast<int>(random() % 10);
        if (action < 5 || model.empty()) {
            size_t length = 1 + random() % 1200;
            std::string text(length, static_cast<char>('a' + serial % 26));
            text += std::to_string(serial);
            char* room = queue.Reserve(1300);
            std::copy(text.begin(), text.end(), room);
            queue.Commit(text.size(), serial, serial, serial % 2 == 1);
            model.emplace_back(text, serial++);
        } else if (action < 9) {
            queue.PopFront();
            model.pop_front();
        } else {
            size_t index = random() % model.size();
            queue.Erase(index);
            model.erase(model.begin() + static_cast<ptrdiff_t>(index));
        }
        ASSERT_EQ(queue.size(), model.size());
        if (round % 97 == 0) {
            for (size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(queue.Text(queue[i]), model[i].first) << round << " " << i;
                ASSERT_EQ(queue[i].time, model[i].second);
                ASSERT_EQ(queue[i].test, model[i].second % 2);
            }
        }
    }
    while (!queue.empty()) queue.PopFront();
}

TEST(ReportQueue, AReservationNotTakenLeavesNothing) {
    ReportQueue queue(8);
    queue.Reserve(100);
    EXPECT_TRUE(queue.empty());
    char* room = queue.Reserve(100);
    std::copy_n("abc", 3, room);
    queue.Commit(3, 1, 0, false);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.Text(queue[0]), "abc");
}

}  // namespace
