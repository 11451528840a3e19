// Queue and channel names read back: every name the library writes gives
// its creator's id again, also where the queue-name buffer cut it short.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/names.h"

namespace {

using eka::names::Ids;

struct IdCase {
    Ids ids;
    const char *why;
};

// Process ids up to the kernel's limit (2^22), parent ids alike, and
// numbers of every width: -1 gives the longest name, cut in the 31-byte
// buffer the library uses.
constexpr IdCase kIds[] = {
    {{1, 2, 0}, "smallest"},
    {{0x3fffff, 0x400000, 0}, "largest ids"},
    {{0x3fffff, 0x400000, 0xffffffff}, "number cut short by the buffer"},
    {{0x1f2, 0x2a0, 0x7fffffff}, "handle id in the number"},
};

TEST(Names, EveryQueueNameReadsBackToItsCreator)
{
    for (const IdCase &c : kIds)
        for (uint32_t slot = 0; slot < 4; ++slot) {
            char buf[31];
            ASSERT_TRUE(eka::names::format_queue(buf, sizeof buf, slot, c.ids));
            ASSERT_EQ(buf[0], '/');
            EXPECT_EQ(eka::names::queue_creator(buf + 1), static_cast<pid_t>(c.ids.pid))
                << c.why << ": " << buf;
        }
    char buf[31];
    EXPECT_FALSE(eka::names::format_queue(buf, sizeof buf, 4, kIds[0].ids));
    EXPECT_FALSE(eka::names::format_queue(buf, 1, 0, kIds[0].ids));
}

TEST(Names, EveryChannelNameReadsBackToItsCreator)
{
    // The channel's own name may look like the ids that follow it.
    const char *names[] = {"fw.bin", "a-b-1-2-1", "item-ff", "-"};
    for (const IdCase &c : kIds)
        for (const char *name : names) {
            char buf[128];
            eka::names::format_channel(buf, sizeof buf, "/var/eka/sock", name, c.ids);
            const char *entry = std::strrchr(buf, '/') + 1;
            EXPECT_EQ(eka::names::channel_creator(entry), static_cast<pid_t>(c.ids.pid))
                << c.why << ": " << buf;
        }
}

TEST(Names, AnythingElseIsNotOurs)
{
    const char *queues[] = {"voza_x_1_2_0", "voza_s_1_2", "voza_s__2_0", "voza_s_1_2_0g",
                            "voza_s_1_0_0", "voza_s_1_80000000_0", "voza_s_1_123456789_0",
                            "voza_S_1_2_0", "voza_s-1_2_0", "other_1_2_0", ""};
    for (const char *entry : queues)
        EXPECT_EQ(eka::names::queue_creator(entry), 0) << entry;
    const char *channels[] = {"item-2-0", "item-1-2-", "item-1-G-0", "1-2-0", "item-1-0-0",
                              "item-1-123456789-0", "item_1_2_0", ""};
    for (const char *entry : channels)
        EXPECT_EQ(eka::names::channel_creator(entry), 0) << entry;
}

} // namespace
