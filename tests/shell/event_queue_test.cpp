// The window's event queue towards the page and the bound of one answer, as the dev host's
// page connection has them.
#include "shell/event_queue.h"

#include <gtest/gtest.h>

namespace vantrel::shell {
namespace {

// One batch at a time is with the page; events that come meanwhile wait for the next, which is
// due once the page has run the first.
TEST(EventQueue, OneBatchAtATimeIsWithThePage) {
    EventQueue q;
    EXPECT_TRUE(q.push("zozi", "1"));   // schedules the drain
    EXPECT_FALSE(q.push("zozi", "2"));  // the drain is due already
    auto batch = q.take_batch();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1], (PageEvent{"zozi", "2"}));
    EXPECT_FALSE(q.push("log", "3"));  // the batch is with the page
    EXPECT_TRUE(q.take_batch().empty());
    EXPECT_TRUE(q.taken());  // the next is due
    EXPECT_EQ(q.take_batch(), (std::vector<PageEvent>{{"log", "3"}}));
    EXPECT_FALSE(q.taken());
    EXPECT_TRUE(q.push("log", "4"));
}

// A batch holds up to 1 MiB, and at least one event however large.
TEST(EventQueue, BatchesHoldAMebibyte) {
    EventQueue q;
    const std::string half(kMaxEventBatchBytes / 2 - 1, 'x');  // with its name, exactly half
    for (int i = 0; i < 3; ++i) q.push("e", half);
    q.push("e", std::string(kMaxEventBatchBytes * 2, 'y'));
    EXPECT_EQ(q.take_batch().size(), 2u);
    EXPECT_TRUE(q.taken());
    EXPECT_EQ(q.take_batch().size(), 1u);  // the third half; the large one passes the bound
    EXPECT_TRUE(q.taken());
    EXPECT_EQ(q.take_batch().size(), 1u);  // alone, as it must go some time
    EXPECT_FALSE(q.taken());
}

// A page that takes nothing while 32 MiB wait is cut off: what waits is dropped, and so is every
// event until it has run what it holds; then events flow again.
TEST(EventQueue, AHungPageIsCutOffAt32MiB) {
    EventQueue q;
    const std::string mib(std::size_t{1} << 20, 'x');
    q.push("e", mib);
    ASSERT_EQ(q.take_batch().size(), 1u);  // with the page, which hangs
    int queued = 0;
    while (!q.cut_off() && queued < 100) {
        q.push("e", mib);
        ++queued;
    }
    EXPECT_TRUE(q.cut_off());
    EXPECT_EQ(queued, 31);  // 1 MiB with the page, 30 waiting: the 31st passes 32 MiB
    EXPECT_EQ(q.waiting(), 0u);
    EXPECT_FALSE(q.push("e", "small"));
    EXPECT_EQ(q.waiting(), 0u);
    EXPECT_FALSE(q.taken());  // the page ran it: nothing waits
    EXPECT_FALSE(q.cut_off());
    EXPECT_TRUE(q.push("e", "again"));
    EXPECT_EQ(q.take_batch(), (std::vector<PageEvent>{{"e", "again"}}));
}

TEST(EventQueue, AnAnswerOver16MiBIsAnError) {
    EXPECT_TRUE(check_answer_length(kMaxAnswerBytes).ok());
    const auto over = check_answer_length(kMaxAnswerBytes + 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.message(), "The JSON text is too long (16777217 bytes, at most 16777216).");
}

}  // namespace
}  // namespace vantrel::shell
