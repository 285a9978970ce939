/*
 * Tests HandleRegistry, which hands out integer handles for shared records. add returns a handle,
 * find returns the same shared_ptr for that handle, and remove returns it once and then nothing.
 * Zero, negative, unknown and released handles find nothing, and a released handle is not handed
 * out again. A shared_ptr obtained from find keeps its record alive after release, and a registry
 * with int64_t handles is exercised from several threads at once.
 */
#include "handle_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Record {
    int value = 0;
};

TEST(HandleRegistry, IssuesDistinctNonZeroHandlesThatFindTheirRecords)
{
    HandleRegistry<Record> reg;
    auto a = std::make_shared<Record>(Record{1});
    auto b = std::make_shared<Record>(Record{2});
    int32_t ha = reg.add(a);
    int32_t hb = reg.add(b);
    EXPECT_NE(ha, 0);
    EXPECT_NE(hb, 0);
    EXPECT_NE(ha, hb);
    EXPECT_EQ(reg.find(ha), a);
    EXPECT_EQ(reg.find(hb), b);
}

TEST(HandleRegistry, ZeroUnknownAndReleasedHandlesFindNothing)
{
    HandleRegistry<Record> reg;
    int32_t h = reg.add(std::make_shared<Record>());
    EXPECT_EQ(reg.find(0), nullptr);
    EXPECT_EQ(reg.find(h + 1000), nullptr);
    EXPECT_EQ(reg.find(-1), nullptr);
    EXPECT_NE(reg.remove(h), nullptr);
    EXPECT_EQ(reg.find(h), nullptr);
    EXPECT_EQ(reg.remove(h), nullptr) << "a second release finds nothing";
    // Adding a null record is refused with 0, the same handle that find treats as naming nothing.
    EXPECT_EQ(reg.add(nullptr), 0);
}

TEST(HandleRegistry, ReleasedHandleIsNotReissued)
{
    HandleRegistry<Record> reg;
    int32_t h = reg.add(std::make_shared<Record>());
    reg.remove(h);
    EXPECT_NE(reg.add(std::make_shared<Record>()), h);
}

TEST(HandleRegistry, HolderKeepsRecordAliveAfterRelease)
{
    HandleRegistry<Record> reg;
    std::weak_ptr<Record> watch;
    int32_t h;
    {
        auto r = std::make_shared<Record>(Record{7});
        watch = r;
        h = reg.add(std::move(r));
    }
    // Once the scope above ends, only the registry owns the record, so held becomes its sole owner
    // after remove.
    std::shared_ptr<Record> held = reg.find(h);
    reg.remove(h);
    ASSERT_FALSE(watch.expired()) << "a thread still using the record keeps it";
    EXPECT_EQ(held->value, 7);
    held.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(HandleRegistry, SixtyFourBitHandlesAndConcurrentUse)
{
    HandleRegistry<Record, int64_t> reg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&reg] {
            for (int i = 0; i < 1000; ++i) {
                int64_t h = reg.add(std::make_shared<Record>(Record{i}));
                ASSERT_EQ(reg.find(h)->value, i);
                ASSERT_NE(reg.remove(h), nullptr);
            }
        });
    for (auto& t : threads)
        t.join();
    // Each thread removes every handle it adds, so the registry ends empty; a failed ASSERT inside
    // the lambda ends only that thread's loop.
    EXPECT_EQ(reg.size(), 0u);
}

} // namespace
