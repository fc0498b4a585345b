// User pointers as a type: what must not compile, how they step, and the
// host doubles' user copies judging ranges as the kernel does.
#include <gtest/gtest.h>
#include <string.h>
#include "host_doubles.h"
#include <tovra/uaccess.h>
#include <tovra/string.h>

namespace {

template <typename P> concept dereferenceable = requires(P p) { *p; };
template <typename P> concept indexable = requires(P p) { p[0]; };
template <typename P> concept has_arrow = requires(P p) { p.operator->(); };
template <typename From, typename To>
concept implicitly_converts = requires(From from, void (*take)(To)) { take(from); };
template <typename From, typename To>
concept casts = requires(From from) { user_ptr_cast<To>(from); };

struct pair { int a, b; };

// User memory is reached only through the copy routines.
static_assert(!dereferenceable<user_ptr<int>>);
static_assert(!dereferenceable<user_ptr<const char>>);
static_assert(!indexable<user_ptr<char>>);
static_assert(!has_arrow<user_ptr<pair>>);
// Neither side turns into the other without saying so.
static_assert(!implicitly_converts<user_ptr<char>, char *>);
static_assert(!implicitly_converts<user_ptr<void>, void *>);
static_assert(!implicitly_converts<user_ptr<void>, unsigned long>);
static_assert(!implicitly_converts<char *, user_ptr<char>>);
static_assert(!implicitly_converts<unsigned long, user_ptr<char>>);
// Conversions follow those of pointers: const and void may be added, not dropped.
static_assert(implicitly_converts<user_ptr<char>, user_ptr<const char>>);
static_assert(implicitly_converts<user_ptr<pair>, user_ptr<const void>>);
static_assert(!implicitly_converts<user_ptr<const char>, user_ptr<char>>);
static_assert(!implicitly_converts<user_ptr<const void>, user_ptr<void>>);
static_assert(!implicitly_converts<user_ptr<char>, user_ptr<int>>);
static_assert(casts<user_ptr<const void>, const u32>);
static_assert(!casts<user_ptr<const void>, u32>);
// A const user pointer cannot be stored through.
template <typename P> concept storable = requires(P p) { put_user(0, p); };
static_assert(storable<user_ptr<u32>> && !storable<user_ptr<const u32>>);

TEST(user_ptr, arithmetic_steps_in_elements)
{
    user_ptr<u32> p(0x1000);
    EXPECT_EQ((p + 3).addr(), 0x100cUL);
    EXPECT_EQ((p - 1).addr(), 0xffcUL);
    EXPECT_EQ((p + 5) - p, 5);
    user_ptr<const void> v = p;
    EXPECT_EQ((v + 3).addr(), 0x1003UL);
    user_ptr<u32> q = p;
    EXPECT_EQ((q++).addr(), 0x1000UL);
    EXPECT_EQ(q.addr(), 0x1004UL);
    EXPECT_TRUE(p < q && p != q);
    EXPECT_FALSE(user_ptr<char>(nullptr));
}

// A destination of 64 bytes that a refused copy leaves alone.
struct host_user_ranges : ::testing::Test {
    u8 k[64];
    void SetUp() override { memset(k, 0xa5, sizeof(k)); }
    bool untouched() const
    {
        for (u8 v : k)
            if (v != 0xa5)
                return false;
        return true;
    }
};

TEST_F(host_user_ranges, refused_like_the_kernel)
{
    static const char secret[] = "kernel data";
    const struct { unsigned long addr, n; } bad[] = {
        { TASK_SIZE, 1 }, { TASK_SIZE - 4, 8 }, { TASK_SIZE - 1, 2 }, { 0xfffffff0UL, 0x20 },
        { ~0UL, 1 },
    };
    for (auto r : bad) {
        EXPECT_EQ(copy_to_user(user_ptr<void>(r.addr), secret, r.n), r.n) << std::hex << r.addr;
        EXPECT_EQ(copy_from_user(k, user_ptr<const void>(r.addr), r.n), r.n) << std::hex << r.addr;
        for (unsigned long i = 0; i < r.n; i++)
            ASSERT_EQ(k[i], 0) << std::hex << r.addr << " byte " << i;
        memset(k, 0xa5, sizeof(k));
    }
    // A length that reaches past the limit from a real test buffer.
    EXPECT_EQ(copy_to_user(as_user_ptr(k), secret, TASK_SIZE), TASK_SIZE);
    EXPECT_TRUE(untouched());
}

TEST_F(host_user_ranges, single_values_and_arrays)
{
    u32 src[4] = { 1, 2, 3, 4 }, v = 0;
    EXPECT_EQ(get_user(v, as_user_ptr(src) + 2), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(put_user(9, as_user_ptr(src) + 1), 0);
    EXPECT_EQ(src[1], 9u);
    v = 7;
    EXPECT_EQ(get_user(v, user_ptr<const u32>(TASK_SIZE - 3)), -EFAULT);
    EXPECT_EQ(v, 0u);
    host_user_fault_countdown = 2;
    v = 7;
    EXPECT_EQ(get_user(v, as_user_ptr(src)), -EFAULT);   // faults half-way
    host_user_fault_countdown = -1;
    EXPECT_EQ(v, 0u);

    // A user pointer stored in user memory, read back typed.
    user_ptr<const char> table[2] = { user_ptr<const char>(0x1234), nullptr }, got;
    EXPECT_EQ(get_user(got, as_user_ptr(table)), 0);
    EXPECT_EQ(got.addr(), 0x1234UL);

    u32 dst[4] = {};
    EXPECT_EQ(copy_array_from_user(dst, as_user_ptr(src), 4), 0);
    EXPECT_EQ(0, memcmp(dst, src, sizeof(src)));
    // 0x40000001 elements of 4 bytes wrap to 4 bytes when multiplied naively.
    EXPECT_EQ(copy_array_to_user(user_ptr<u32>(as_user_ptr(k).addr()), src, 0x40000001), -EFAULT);
    EXPECT_EQ(copy_array_from_user((u32 *)k, as_user_ptr(src), 0x40000001), -EFAULT);
    EXPECT_TRUE(untouched());
}

} // namespace
