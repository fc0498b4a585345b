/*
 * Checks flexible arrays in both storage layouts, elements held in the base structure and elements
 * held in separately allocated parts. The tests look into fa->parts directly, to tell a part that
 * was never allocated from one that is only poisoned. Allocation failures are forced through the
 * shared host_alloc_fail_countdown, which a test must set back to -1 before it goes on to
 * allocate. The numbers in the parts tests rest on 1024 elements per part.
 */
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/flex_array.h>
#include <tovra/errno.h>
#include <tovra/string.h>

namespace {

bool is_poison(const void *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (((const unsigned char *)p)[i] != FLEX_ARRAY_FREE)
            return false;
    return true;
}

TEST(flex_array, sizes_and_limits)
{
    // Pairs sit on either side of the limit of 1019 parts: 4096 / 3 leaves 1365 three-byte
    // elements per part, so 1019 * 1365 just fits. An oversized element passes only with a total
    // of 0.
    struct { int esize; unsigned int total; bool ok; } cases[] = {
        { 4, 1000, true }, { 4, 1020, true }, { 4, 1019 * 1024, true }, { 4, 1019 * 1024 + 1, false },
        { 8192, 1, false }, { 8192, 0, true }, { 4096, 1019, true }, { 4096, 1020, false },
        { 3, 1019 * 1365, true }, { 0, 100, true }, { -1, 1, false },
    };
    for (auto &c : cases) {
        struct flex_array *fa = flex_array_alloc(c.esize, c.total, GFP_KERNEL);
        EXPECT_EQ(fa != nullptr, c.ok) << c.esize << " x " << c.total;
        if (fa)
            flex_array_free(fa);
    }
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(flex_array_alloc(4, 10, GFP_KERNEL), nullptr);
    host_alloc_fail_countdown = -1;
}

TEST(flex_array, elements_in_the_base)
{
    struct flex_array *fa = flex_array_alloc(4, 1000, GFP_KERNEL);
    ASSERT_NE(fa, nullptr);
    EXPECT_TRUE(is_poison(fa->parts, FLEX_ARRAY_BASE_BYTES_LEFT));
    u32 v = 0xdeadbeef;
    EXPECT_EQ(flex_array_put(fa, 999, &v, GFP_KERNEL), 0);
    EXPECT_EQ(flex_array_put(fa, 1000, &v, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(*(u32 *)flex_array_get(fa, 999), v);
    // 999 * 4 = 3996: the element lies in the pointer table itself.
    EXPECT_EQ((char *)flex_array_get(fa, 999), (char *)fa->parts + 3996);
    EXPECT_TRUE(is_poison(flex_array_get(fa, 0), 4));
    EXPECT_EQ(flex_array_get(fa, 1000), nullptr);
    EXPECT_EQ(flex_array_clear(fa, 999), 0);
    EXPECT_TRUE(is_poison(flex_array_get(fa, 999), 4));
    // With the base layout there is nothing to allocate or free, so both calls succeed and do no
    // work.
    EXPECT_EQ(flex_array_prealloc(fa, 0, 1000, GFP_KERNEL), 0);
    EXPECT_EQ(flex_array_shrink(fa), 0);
    flex_array_free(fa);

    fa = flex_array_alloc(4, 1000, GFP_KERNEL | __GFP_ZERO);
    EXPECT_EQ(*(u32 *)flex_array_get(fa, 5), 0u);
    flex_array_free(fa);
}

TEST(flex_array, elements_in_parts)
{
    // 20000 bytes do not fit in the base, so elements 0 to 4999 spread over parts 0 to 4.
    struct flex_array *fa = flex_array_alloc(4, 5000, GFP_KERNEL);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->elems_per_part, 1024);
    EXPECT_EQ(flex_array_get(fa, 1500), nullptr);        // part never allocated
    EXPECT_EQ(flex_array_clear(fa, 1500), -EINVAL);
    EXPECT_EQ(flex_array_clear(fa, 5000), -ENOSPC);

    // Every element lands in its own slot: part n / 1024, index n % 1024.
    for (u32 n = 0; n < 5000; n += 7)
        ASSERT_EQ(flex_array_put(fa, n, &n, GFP_KERNEL), 0);
    // Read back only after all the writes, so that two elements sharing a slot would show up.
    for (u32 n = 0; n < 5000; n += 7) {
        ASSERT_EQ(*(u32 *)flex_array_get(fa, n), n);
        ASSERT_EQ((char *)flex_array_get(fa, n), fa->parts[n / 1024]->elements + (n % 1024) * 4);
    }
    flex_array_free(fa);

    fa = flex_array_alloc(4, 5000, GFP_KERNEL);
    // Only the last row allocates; the others return before any part is touched, which the checks
    // on parts[] below depend on. The two rows with huge values would pass a plain start + nr
    // comparison, as their sums wrap to 1 and 2.
    struct { unsigned int start, nr; int ret; } pre[] = {
        { 0, 0, 0 }, { 5000, 0, -ENOSPC }, { 4999, 0, 0 }, { 4000, 1001, -ENOSPC },
        { 0xffffffff, 2, -ENOSPC }, { 10, 0xfffffff8, -ENOSPC }, { 1020, 10, 0 },
    };
    for (auto &c : pre)
        EXPECT_EQ(flex_array_prealloc(fa, c.start, c.nr, GFP_KERNEL), c.ret) << c.start << "+" << c.nr;
    EXPECT_NE(fa->parts[0], nullptr);   // 1020..1029 span parts 0 and 1
    EXPECT_NE(fa->parts[1], nullptr);
    EXPECT_EQ(fa->parts[2], nullptr);
    EXPECT_TRUE(is_poison(flex_array_get(fa, 1020), 4));

    // Elements 4500 and 2048 belong to parts 4 and 2, both still absent, so each call has to
    // allocate and meets the failure.
    host_alloc_fail_countdown = 0;
    u32 v = 1;
    EXPECT_EQ(flex_array_put(fa, 4500, &v, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(flex_array_prealloc(fa, 2048, 10, GFP_KERNEL), -ENOMEM);
    host_alloc_fail_countdown = -1;
    flex_array_free(fa);
}

TEST(flex_array, shrink_frees_only_poisoned_parts)
{
    struct flex_array *fa = flex_array_alloc(sizeof(void *), 3000, GFP_KERNEL);
    ASSERT_NE(fa, nullptr);
    void *a = (void *)0x1234, *b = (void *)0x5678;
    EXPECT_EQ(flex_array_put_ptr(fa, 10, a, GFP_KERNEL), 0);       // part 0
    EXPECT_EQ(flex_array_put_ptr(fa, 1100, b, GFP_KERNEL), 0);     // part 1
    // Part 2 does not exist yet, so the result is null rather than poison read as a pointer.
    EXPECT_EQ(flex_array_get_ptr(fa, 2100), nullptr);
    EXPECT_EQ(flex_array_prealloc(fa, 2048, 1, GFP_KERNEL), 0);    // part 2, untouched
    EXPECT_EQ(flex_array_get_ptr(fa, 10), a);
    EXPECT_EQ(flex_array_get_ptr(fa, 1100), b);
    EXPECT_EQ(flex_array_clear(fa, 1100), 0);

    // Part 1 is all poison again after the clear and part 2 was never written; part 0 still holds
    // a.
    EXPECT_EQ(flex_array_shrink(fa), 2);
    EXPECT_NE(fa->parts[0], nullptr);
    EXPECT_EQ(fa->parts[1], nullptr);
    EXPECT_EQ(fa->parts[2], nullptr);
    EXPECT_EQ(flex_array_get_ptr(fa, 10), a);
    EXPECT_EQ(flex_array_shrink(fa), 0);
    // Frees the parts but not fa, so the lookup that follows finds a null slot and fa still needs
    // its own free.
    flex_array_free_parts(fa);
    EXPECT_EQ(flex_array_get(fa, 10), nullptr);
    flex_array_free(fa);

    // Zero-sized elements: accepted, nothing stored.
    fa = flex_array_alloc(0, 10, GFP_KERNEL);
    EXPECT_EQ(flex_array_put(fa, 3, a, GFP_KERNEL), 0);
    EXPECT_EQ(flex_array_get(fa, 3), nullptr);
    // The range check comes before the zero-size shortcut, so a bad index is still refused.
    EXPECT_EQ(flex_array_put(fa, 10, a, GFP_KERNEL), -ENOSPC);
    flex_array_free(fa);
}

} // namespace
