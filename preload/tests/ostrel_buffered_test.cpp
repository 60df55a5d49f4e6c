// The preload library's table of buffered sends and its choice of the collectives that the
// synchronous-send mode synchronises, without MPI.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "buffered_sends.h"
#include "collectives.h"
#include "support/param_names.h"

namespace ostrel {
namespace {

std::vector<std::size_t> offsets(const BufferedSends& sends) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sends.pending(); ++i) {
        out.push_back(sends.at(i).offset);
    }
    return out;
}

TEST(OstrelBufferedSends, MessagesTakeTheFirstAlignedGapThatHoldsThem) {
    std::array<char, 1000> buffer{};
    BufferedSends sends;
    EXPECT_FALSE(sends.place(8).has_value());  // no buffer attached
    sends.attach(buffer.data(), buffer.size());
    ASSERT_TRUE(sends.attached());
    EXPECT_EQ(sends.place(100), 0U);
    EXPECT_EQ(sends.place(200), 1U);
    EXPECT_EQ(sends.place(300), 2U);
    EXPECT_EQ(offsets(sends), (std::vector<std::size_t>{0, 112, 320}));
    // 624 + 400 passes the end of the buffer.
    EXPECT_FALSE(sends.place(400).has_value());
    EXPECT_EQ(sends.pending(), 3U);

    // The second message was received: its gap takes a message that fits in it, and the
    // entries after it move down.
    sends.release(1);
    EXPECT_EQ(offsets(sends), (std::vector<std::size_t>{0, 320}));
    EXPECT_EQ(sends.place(150), 2U);
    EXPECT_EQ(sends.at(2).offset, 112U);
    // One that does not fit there goes after the last one, if the buffer holds it.
    EXPECT_EQ(sends.place(300), 3U);
    EXPECT_EQ(sends.at(3).offset, 624U);
    // A small one takes the rest of the gap behind the 150 bytes at 112.
    EXPECT_EQ(sends.place(40), 4U);
    EXPECT_EQ(sends.at(4).offset, 272U);
    EXPECT_FALSE(sends.place(80).has_value());

    // Everything received: the whole buffer is free again.
    for (std::size_t i = sends.pending(); i-- > 0;) {
        sends.release(i);
    }
    EXPECT_EQ(sends.place(1000), 0U);
    EXPECT_EQ(sends.at(0).offset, 0U);
    EXPECT_FALSE(sends.place(1).has_value());
}

TEST(OstrelBufferedSends, TheTableHoldsAtMostItsCapacityOfPendingMessages) {
    std::vector<char> buffer(BufferedSends::CAPACITY * BufferedSends::ALIGNMENT * 2);
    BufferedSends sends;
    sends.attach(buffer.data(), buffer.size());
    for (std::size_t i = 0; i < BufferedSends::CAPACITY; ++i) {
        ASSERT_EQ(sends.place(BufferedSends::ALIGNMENT), i);
    }
    // Room in the buffer, none in the table: the caller reports the buffer as full.
    EXPECT_FALSE(sends.place(1).has_value());
    sends.release(0);
    EXPECT_EQ(sends.place(1), BufferedSends::CAPACITY - 1);
    EXPECT_EQ(sends.at(BufferedSends::CAPACITY - 1).offset, 0U);
}

TEST(OstrelBufferedSends, WithoutABufferTheLatestSendsAreKeptInOrder) {
    BufferedSends sends;
    for (int i = 0; i < static_cast<int>(BufferedSends::CAPACITY) + 3; ++i) {
        sends.note(0x44, i, i % 2 == 0 ? "MPI_Bsend" : "MPI_Ibsend");
    }
    // The three oldest made room and are counted.
    EXPECT_EQ(sends.pending(), BufferedSends::CAPACITY);
    EXPECT_EQ(sends.overflow(), 3U);
    EXPECT_EQ(sends.at(0).peer, 3);
    EXPECT_STREQ(sends.at(0).call, "MPI_Ibsend");
    EXPECT_EQ(sends.at(0).comm, 0x44U);
    EXPECT_EQ(sends.at(BufferedSends::CAPACITY - 1).peer,
              static_cast<int>(BufferedSends::CAPACITY) + 2);
    // A message received in the middle: the later ones move down, across the ring's wrap.
    sends.release(1);
    EXPECT_EQ(sends.pending(), BufferedSends::CAPACITY - 1);
    EXPECT_EQ(sends.at(0).peer, 3);
    EXPECT_EQ(sends.at(1).peer, 5);
    EXPECT_EQ(sends.at(BufferedSends::CAPACITY - 2).peer,
              static_cast<int>(BufferedSends::CAPACITY) + 2);
    sends.note(0x45, 99, "MPI_Bsend");
    EXPECT_EQ(sends.at(BufferedSends::CAPACITY - 1).peer, 99);
    EXPECT_EQ(sends.overflow(), 3U);
    sends.clear();
    EXPECT_EQ(sends.pending(), 0U);
}

TEST(OstrelBufferedSends, ADetachReturnsTheBufferAndForgetsItsMessages) {
    std::array<char, 256> buffer{};
    BufferedSends sends;
    sends.attach(buffer.data(), buffer.size());
    ASSERT_TRUE(sends.place(64).has_value());
    sends.at(0).peer = 3;
    EXPECT_EQ(sends.size(), 256U);
    EXPECT_EQ(sends.detach(), buffer.data());
    EXPECT_FALSE(sends.attached());
    EXPECT_EQ(sends.pending(), 0U);
    EXPECT_EQ(sends.size(), 0U);
    EXPECT_FALSE(sends.place(1).has_value());
}

struct EarlyCase {
    const char* what;
    Collective call;
    std::int64_t bytes;
    bool inter;
    bool may_leave;
};

const EarlyCase EARLY_CASES[] = {
    {"a barrier", Collective::barrier, NO_BYTES, false, false},
    {"a barrier on an intercommunicator", Collective::barrier, NO_BYTES, true, false},
    {"an allreduce with data", Collective::allreduce, 4, false, false},
    {"an allreduce of nothing", Collective::allreduce, 0, false, true},
    {"an allreduce on an intercommunicator", Collective::allreduce, 4, true, true},
    {"an allgather with data", Collective::allgather, 8, false, false},
    {"an alltoall with data", Collective::alltoall, 8, false, false},
    {"a reduce scatter block with data", Collective::reduce_scatter_block, 8, false, false},
    {"an allgatherv", Collective::allgatherv, NO_BYTES, false, true},
    {"an alltoallv", Collective::alltoallv, NO_BYTES, false, true},
    {"a reduce scatter", Collective::reduce_scatter, NO_BYTES, false, true},
    {"a broadcast", Collective::bcast, 4, false, true},
    {"a reduction to a root", Collective::reduce, 4, false, true},
    {"a gather", Collective::gather, 4, false, true},
    {"a scatter", Collective::scatter, 4, false, true},
    {"a scan", Collective::scan, 4, false, true},
    {"an exclusive scan", Collective::exscan, 4, false, true},
};

class MayLeaveEarly : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(MayLeaveEarly, OnlyCollectivesThatNeedEveryMembersDataHoldEveryMember) {
    const EarlyCase& c = GetParam();
    EXPECT_EQ(may_leave_early(c.call, c.bytes, c.inter), c.may_leave);
}

INSTANTIATE_TEST_SUITE_P(Collectives, MayLeaveEarly, ::testing::ValuesIn(EARLY_CASES),
                         name_of<EarlyCase>);

}  // namespace
}  // namespace ostrel
