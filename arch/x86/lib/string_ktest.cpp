// The processor's string routines and 64-bit atomics, in the running kernel.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/atomic.h>
#include <tovra/ktest.h>
#include <x86/misc.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/preempt.h>
#include <tovra/vmalloc.h>

namespace {

// Room for 1000-byte moves in either direction, placed so that the source
// and destination share their low 8 address bits when asked to.
u8 area[4096] __aligned(256);
// The reference image is filled by plain byte loops, so none of the routines under test helps to
// compute its own expected result.
u8 expect[4096] __aligned(256);

// A linear congruential generator; the byte comes from bits 16 to 23 because the low bits of such
// a generator repeat after very few steps. The same seed gives the same bytes, so a failing case
// can be repeated.
void fill_pattern(u8 *p, size_t n, u32 seed)
{
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        p[i] = (u8)(seed >> 16);
    }
}

// memmove(area + dst, area + src, n) must equal a byte-by-byte copy in the
// safe direction, and leave the bytes around the destination alone.
bool check_move(struct ktest *__kt, size_t dst, size_t src, size_t n)
{
    fill_pattern(area, sizeof(area), (u32)(dst * 7919 + src * 31 + n));
    for (size_t i = 0; i < sizeof(area); i++)
        expect[i] = area[i];
    // With dst <= src an ascending loop reads each source byte before overwriting it; otherwise
    // the loop must descend, or a shift of 1 would smear the first byte over the whole range. The
    // test i-- > 0 also ends correctly for n = 0, though i is unsigned.
    if (dst <= src)
        for (size_t i = 0; i < n; i++)
            expect[dst + i] = expect[src + i];
    else
        for (size_t i = n; i-- > 0;)
            expect[dst + i] = expect[src + i];

    void *r = memmove(area + dst, area + src, n);
    KEXPECT(r == area + dst, "dst=%zu src=%zu n=%zu", dst, src, n);
    // The whole array is compared, so a stray write far from the destination shows too. Only the
    // first differing byte is reported.
    for (size_t i = 0; i < sizeof(area); i++) {
        if (area[i] != expect[i]) {
            KEXPECT(false, "dst=%zu src=%zu n=%zu: byte %zu is %#x, expected %#x",
                    dst, src, n, i, area[i], expect[i]);
            return false;
        }
    }
    return true;
}

} // namespace

KTEST(string, memmove_overlap_table)
{
    const size_t lens[] = { 0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 100, 679, 680, 681, 683, 1000 };
    // Shifts of 256, 512 and 1024 give both addresses the same low 8 bits. The highest byte used
    // ends at 1027 + 1024 + 1000 = 3051, within the 4096 of area; larger entries must keep to that
    // bound.
    const size_t shifts[] = { 1, 2, 3, 4, 5, 15, 16, 17, 255, 256, 512, 1024 };
    for (size_t n : lens) {
        for (size_t sh : shifts) {
            // Both directions, from aligned and odd starts.
            static const size_t bases[] = { 1024, 1027 };
            for (size_t base : bases) {
                // The first call moves upwards and the second downwards; they overlap when n > sh.
                // The table ends at the first mismatch.
                if (!check_move(__kt, base + sh, base, n) || !check_move(__kt, base, base + sh, n))
                    return;
            }
        }
        // Disjoint and identical areas.
        if (!check_move(__kt, 3000, 8, n) || !check_move(__kt, 8, 3000, n) ||
            !check_move(__kt, 500, 500, n))
            return;
    }
}

KTEST(string, memcpy_memset_memscan)
{
    static const size_t lens[] = { 0, 1, 3, 4, 5, 8, 63, 1000 };
    for (size_t n : lens) {
        // One guard byte lies on each side of the moved range: dst[0] and dst[n + 1], which is
        // dst[1001] for the longest length. Being static, both arrays keep their contents between
        // turns and are refilled for each length.
        static u8 src[1000], dst[1004];     // off the stack
        fill_pattern(src, sizeof(src), (u32)n);
        memset(dst, 0xee, sizeof(dst));
        KEXPECT(memcpy(dst + 1, src, n) == dst + 1);
        KEXPECT(memcmp(dst + 1, src, n) == 0, "n=%zu", n);
        KEXPECT_EQ(dst[0], 0xee, "n=%zu", n);
        KEXPECT_EQ(dst[n + 1], 0xee, "n=%zu", n);
        // Only the low byte of the fill value may count: 0x1ff must store 0xff. Multiplied by
        // 0x01010101 without the cut to a byte, it would give the word 0x010100ff.
        KEXPECT(memset(dst + 1, 0x1ff, n) == dst + 1);
        KEXPECT(memchr_inv(dst + 1, 0xff, n) == nullptr, "n=%zu", n);
        KEXPECT_EQ(dst[n + 1], 0xee, "n=%zu", n);
    }

    char buf[] = "abcabc";
    // On a miss memscan returns the end of the range where memchr returns null, so a size of 0
    // yields the start even though the byte there matches.
    KEXPECT(memscan(buf, 'c', 6) == buf + 2);
    KEXPECT(memscan(buf, 'z', 6) == buf + 6);
    KEXPECT(memscan(buf, 'a', 0) == buf);
    KEXPECT(memchr(buf, 'c', 2) == nullptr);
    KEXPECT(memchr(buf, 'c', 3) == buf + 2);
    KEXPECT(memchr(buf, 'a', 0) == nullptr);
    KEXPECT(memchr(buf, 0x100 + 'b', 6) == buf + 1);
}

// clear_page zeroes exactly its page, through the SSE registers when the
// task may use them and through string stores when preemption is off.
KTEST(string, clear_page_paths)
{
    // Order 1 gives two adjoining pages: the first is cleared, the second must keep its 0xa5 and
    // so catches an overrun.
    struct page *pg = alloc_pages(GFP_KERNEL, 1);
    KASSERT(pg != nullptr);
    u8 *p = (u8 *)page_address(pg);
    for (int off = 0; off < 2; off++) {
        memset(p, 0xa5, 2 * PAGE_SIZE);
        if (off)
            preempt_disable();
        clear_page(p);
        if (off)
            preempt_enable();
        // The value 2 * PAGE_SIZE means no wrong byte was found; otherwise bad holds the index of
        // the first one and ends the loop.
        size_t bad = 2 * PAGE_SIZE;
        for (size_t i = 0; i < 2 * PAGE_SIZE && bad == 2 * PAGE_SIZE; i++)
            if (p[i] != (i < PAGE_SIZE ? 0 : 0xa5))
                bad = i;
        KEXPECT_EQ(bad, 2 * PAGE_SIZE);
    }
    __free_pages(pg, 1);
}

KTEST(string, bounded_copies)
{
    char d[8];

    memset(d, 'x', sizeof(d));
    // The padding runs up to the count, not to the end of the buffer: two characters, three NULs,
    // and the last three bytes stay.
    KEXPECT(strncpy(d, "ab", 5) == d);
    KEXPECT(memcmp(d, "ab\0\0\0xxx", 8) == 0);
    memset(d, 'x', sizeof(d));
    strncpy(d, "ab", 2);
    KEXPECT(memcmp(d, "abxxxxxx", 8) == 0, "no terminator when the source is not shorter");
    memset(d, 'x', sizeof(d));
    strncpy(d, "abcdef", 0);
    KEXPECT_EQ(d[0], 'x');

    char c[8] = "ab";
    // Filling from index 3 keeps the terminator at c[2], and the x bytes then show how far strncat
    // writes.
    memset(c + 3, 'x', 5);
    KEXPECT(strncat(c, "cd", 0) == c);
    KEXPECT(strcmp(c, "ab") == 0);
    // The count limits the characters taken, and the NUL comes on top: "cd" goes to c[2] and c[3],
    // the NUL to c[4].
    strncat(c, "cdef", 2);
    KEXPECT(memcmp(c, "abcd\0xxx", 8) == 0);
    strncat(c, "e", 10);
    KEXPECT(strcmp(c, "abcde") == 0);

    char s[16] = "";
    KEXPECT(strcpy(s, "hi") == s);
    KEXPECT(strcat(s, " there") == s);
    KEXPECT(strcmp(s, "hi there") == 0);
    KEXPECT_EQ(strlen(s), 8u);
    KEXPECT_EQ(strnlen(s, 3), 3u);
    KEXPECT_EQ(strnlen(s, 100), 8u);
    KEXPECT_EQ(strlen(""), 0u);
}

KTEST(string, strlen_at_every_alignment)
{
    // Bytes with the top bit set or equal to 1 around the end must not pass
    // for a zero in the word-at-a-time scan.
    const u8 fills[] = { 'a', 0x80, 0xff, 0x01 };
    static char buf[80] __aligned(8);
    for (u8 fill : fills) {
        // The highest index is 7 + 39 = 46, so the terminator is followed by fill bytes. With fill
        // 0x01 the borrow from the zero byte falsely marks the byte above it, which is why strlen
        // must take the lowest mark.
        for (size_t start = 0; start < 8; start++) {
            for (size_t len = 0; len < 40; len++) {
                memset(buf, fill, sizeof(buf));
                buf[start + len] = 0;
                KEXPECT_EQ(strlen(buf + start), len, "fill %#x start %zu", fill, start);
            }
        }
    }
    // A string that ends on the last byte of a page before an unmapped one.
    char *page = (char *)vmalloc(PAGE_SIZE);
    KASSERT(page);
    memset(page, 'x', PAGE_SIZE);
    page[PAGE_SIZE - 1] = 0;
    // The string starts back bytes before the page end, so its length is back - 1, and 0 when it
    // is just the NUL.
    for (size_t back = 1; back < 10; back++)
        KEXPECT_EQ(strlen(page + PAGE_SIZE - back), back - 1);
    vfree(page);
}

KTEST(string, compare_and_search)
{
    struct { const char *a, *b; size_t n; int cmp, ncmp; } cases[] = {
        { "", "", 5, 0, 0 },
        { "a", "", 5, 1, 1 },
        { "abc", "abd", 2, -1, 0 },
        { "abc", "abd", 3, -1, -1 },
        { "\x7f", "\x80", 1, -1, -1 },      // bytes compare unsigned
        { "\x80", "\x7f", 1, 1, 1 },
        { "abc", "abc", 10, 0, 0 },
        { "ab", "abc", 0, -1, 0 },
    };
    for (auto &c : cases) {
        // The results are compared exactly, not by sign, so these routines must return -1, 0 or 1.
        KEXPECT_EQ(strcmp(c.a, c.b), c.cmp, "'%s' '%s'", c.a, c.b);
        KEXPECT_EQ(strncmp(c.a, c.b, c.n), c.ncmp, "'%s' '%s' %zu", c.a, c.b, c.n);
    }

    const char *s = "hello world";
    KEXPECT(strchr(s, 'o') == s + 4);
    // The terminator counts as part of the string: strchr compares before it tests for the end.
    KEXPECT(strchr(s, '\0') == s + 11);
    KEXPECT(strchr(s, 'z') == nullptr);
    KEXPECT(strstr(s, "") == s);
    KEXPECT(strstr(s, "world") == s + 6);
    KEXPECT(strstr(s, "worlds") == nullptr);
    KEXPECT(strstr(s, "o w") == s + 4);
    KEXPECT(strstr("", "a") == nullptr);
}

KTEST(string, num_digits_table)
{
    // The minus sign counts as a digit, so INT_MIN needs 10 + 1 = 11. Its negation does not fit in
    // an int.
    struct { int v, d; } cases[] = {
        { 0, 1 }, { -5, 2 }, { 9, 1 }, { 10, 2 }, { 100, 3 }, { -100, 4 },
        { 999999999, 9 }, { 1000000000, 10 }, { INT_MAX, 10 }, { INT_MIN, 11 },
    };
    for (auto &c : cases)
        KEXPECT_EQ(num_digits(c.v), c.d, "val=%d", c.v);
}

KTEST(atomic64, edge_cases)
{
    static atomic64_t v = ATOMIC64_INIT(0);

    KEXPECT_EQ((uintptr_t)&v % 8, 0u);
    // The return value is the old value less one even when nothing is stored: 0 gives -1 and stays
    // 0.
    KEXPECT_EQ(atomic64_dec_if_positive(&v), -1);
    KEXPECT_EQ(atomic64_read(&v), 0);
    atomic64_set(&v, 1);
    KEXPECT_EQ(atomic64_dec_if_positive(&v), 0);
    KEXPECT_EQ(atomic64_read(&v), 0);
    atomic64_set(&v, S64_MIN);
    KEXPECT_EQ(atomic64_dec_if_positive(&v), S64_MAX, "wraps to positive: stored");

    // These values force a carry into the high word and a borrow back out of it.
    atomic64_set(&v, 0xffffffffLL);
    KEXPECT_EQ(atomic64_inc_return(&v), 0x100000000LL);
    KEXPECT_EQ(atomic64_dec_return(&v), 0xffffffffLL);
    KEXPECT_EQ(atomic64_add_return(0x100000001LL, &v), 0x200000000LL);
    KEXPECT_EQ(atomic64_sub_return(0x200000001LL, &v), -1);
    KEXPECT_EQ(atomic64_sub_return(-1, &v), 0);
    KEXPECT_EQ(atomic64_sub_return(0, &v), 0);
    KEXPECT_EQ(atomic64_add_return(S64_MIN, &v), S64_MIN);
    KEXPECT_EQ(atomic64_sub_return(S64_MIN, &v), 0);

    KEXPECT_EQ(atomic64_xchg(&v, 0x123456789abcdefLL), 0);
    KEXPECT_EQ(atomic64_read(&v), 0x123456789abcdefLL);

    // The excluded value is compared as a whole: equal low words differ.
    atomic64_set(&v, 0x500000007LL);
    KEXPECT_EQ(atomic64_add_unless(&v, 1, 0x500000007LL), 0);
    KEXPECT_EQ(atomic64_read(&v), 0x500000007LL);
    // Here only the low words match, so the addition must happen: the value becomes 0x500000008,
    // and the next call brings it to 0.
    KEXPECT_EQ(atomic64_add_unless(&v, 1, 0x7LL), 1);
    KEXPECT_EQ(atomic64_add_unless(&v, -0x500000008LL, 0x600000008LL), 1);
    KEXPECT_EQ(atomic64_read(&v), 0);

    KEXPECT_EQ(atomic64_inc_not_zero(&v), 0);
    KEXPECT_EQ(atomic64_read(&v), 0);
    // The low word is zero but the value is not, so a test of one half alone would wrongly refuse
    // the increment.
    atomic64_set(&v, 0x100000000LL);
    KEXPECT_EQ(atomic64_inc_not_zero(&v), 1);
    KEXPECT_EQ(atomic64_read(&v), 0x100000001LL);

    atomic64_set(&v, 0);
    atomic64_dec(&v);
    KEXPECT_EQ(atomic64_read(&v), -1);
    atomic64_add(0x100000001LL, &v);
    atomic64_inc(&v);
    atomic64_sub(1, &v);
    KEXPECT_EQ(atomic64_read(&v), 0x100000000LL);
    KEXPECT_EQ(atomic64_cmpxchg(&v, 1, 2), 0x100000000LL);
    // Success and failure both return the old value; here it equals the expected one, and the read
    // below confirms the store.
    KEXPECT_EQ(atomic64_cmpxchg(&v, 0x100000000LL, 2), 0x100000000LL);
    KEXPECT_EQ(atomic64_read(&v), 2);
}

// The wrappers tell the compiler which registers the routines change: values
// kept in registers across the calls must survive.
KTEST(atomic64, register_contract_keeps_caller_values)
{
    static atomic64_t v = ATOMIC64_INIT(5);
    // Reading the seed through a volatile keeps the compiler from computing the four values ahead
    // of time.
    volatile u32 seed = 0x9e3779b9;
    u32 a = seed, b = seed * 3, c = seed * 5, d = seed * 7;
    long long sum = 0;

    for (int i = 0; i < 1000; i++) {
        sum += atomic64_add_return(i, &v);
        sum -= atomic64_sub_return(i, &v);
        sum += atomic64_inc_return(&v) - atomic64_dec_return(&v);
        sum += atomic64_add_unless(&v, 0, -1) + atomic64_inc_not_zero(&v);
        // The value goes back from 6 to 5 here, the next statement leaves 4, and the set restores
        // 5, so each turn starts alike.
        atomic64_dec(&v);
        sum += atomic64_dec_if_positive(&v) + 1 - atomic64_xchg(&v, atomic64_read(&v));
        atomic64_set(&v, atomic64_read(&v) + 1);
        // Each value feeds another in a ring, so a register spoilt by a call spreads into the
        // other three.
        a = a * 17 + b;
        b = b ^ (c >> 3);
        c = c + d;
        d = d * 31 + a;
    }
    // The same recurrence without atomic calls; its steps and their order must match the loop
    // above exactly.
    u32 ea = seed, eb = seed * 3, ec = seed * 5, ed = seed * 7;
    for (int i = 0; i < 1000; i++) {
        ea = ea * 17 + eb;
        eb = eb ^ (ec >> 3);
        ec = ec + ed;
        ed = ed * 31 + ea;
    }
    KEXPECT_EQ(a, ea);
    KEXPECT_EQ(b, eb);
    KEXPECT_EQ(c, ec);
    KEXPECT_EQ(d, ed);
    KEXPECT_EQ(atomic64_read(&v), 5);
    // Per turn: (5 + i) - 5, then 6 - 5, 1 + 1, and 4 + 1 - 4.
    KEXPECT_EQ(sum, 499500 + 4 * 1000);
}
