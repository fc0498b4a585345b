// In-kernel tests of the user-copy routines: ranges the range rule refuses
// are never read or written, whatever lies behind them.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include "edge_page_ktest.h"

namespace {

// A kernel buffer that a refused copy must leave as it was.
struct canary_buf {
    u8 b[64];
    canary_buf() { memset(b, 0xa5, sizeof(b)); }
    bool untouched() const
    {
        for (u8 v : b)
            if (v != 0xa5)
                return false;
        return true;
    }
};

struct user_range {
    unsigned long addr, n;
};

// Refused ranges small enough to be copied into a 64-byte kernel buffer.
const user_range refused_small[] = {
    { TASK_SIZE, 1 },               // first kernel address
    { TASK_SIZE - 4, 8 },           // crosses the limit
    { TASK_SIZE - 1, 2 },
    { 0xfffffff0UL, 0x20 },         // wraps past the top
    { ~0UL, 1 },
};

// User pointers compare and step in the freestanding kernel as on the host.
static_assert(user_ptr<u32>(0x1000) + 1 > user_ptr<u32>(0x1000));
static_assert((user_ptr<u32>(0x1010) - user_ptr<u32>(0x1000)) == 4);

} // namespace

KTEST(usercopy, copy_to_user_never_writes_a_refused_range)
{
    // The user address is kernel memory: without the range check the copy
    // would land in it.
    canary_buf k;
    static const char secret[] = "kernel data";
    KEXPECT_EQ(copy_to_user(as_user_ptr(k.b), secret, sizeof(secret)), sizeof(secret));
    KEXPECT_EQ(copy_to_user(as_user_ptr(k.b + 8), secret, 1), 1UL);
    KEXPECT(k.untouched());

    for (const user_range &r : refused_small)
        KEXPECT_EQ(copy_to_user(user_ptr<void>(r.addr), secret, r.n), r.n,
                   "addr=%#lx n=%lu", r.addr, r.n);
    // Lengths that would wrap the address space or span the kernel's part.
    KEXPECT_EQ(copy_to_user(user_ptr<void>(0x1000), secret, ~0UL - 0xfff), ~0UL - 0xfff);
    KEXPECT_EQ(copy_to_user(user_ptr<void>(0x1000), secret, TASK_SIZE), TASK_SIZE);
}

KTEST(usercopy, copy_from_user_refuses_and_zeroes)
{
    static const char secret[] = "kernel data";
    for (const user_range &r : refused_small) {
        canary_buf dst;
        KEXPECT_EQ(copy_from_user(dst.b, user_ptr<const void>(r.addr), r.n), r.n,
                   "addr=%#lx n=%lu", r.addr, r.n);
        bool zeroed = true;
        for (unsigned long i = 0; i < r.n; i++)
            zeroed &= dst.b[i] == 0;
        KEXPECT(zeroed && dst.b[r.n] == 0xa5, "addr=%#lx n=%lu", r.addr, r.n);
    }
    // Kernel memory read through a user address: nothing of it is disclosed.
    char dst[sizeof(secret)];
    memset(dst, 'x', sizeof(dst));
    KEXPECT_EQ(copy_from_user(dst, as_user_ptr(secret), sizeof(secret)), sizeof(secret));
    KEXPECT(memchr_inv(dst, 0, sizeof(dst)) == nullptr);
}

KTEST(usercopy, single_values_at_refused_addresses)
{
    // Kernel variables are neither read nor written.
    static u64 kernel_word = 0x0123456789abcdefULL;
    u64 got = 1;
    KEXPECT_EQ(get_user(got, as_user_ptr(&kernel_word)), -EFAULT);
    KEXPECT_EQ(got, 0ULL);
    KEXPECT_EQ(put_user(0ULL, as_user_ptr(&kernel_word)), -EFAULT);
    KEXPECT_EQ(kernel_word, 0x0123456789abcdefULL);

    // A value that would reach the limit by one byte is refused.
    const unsigned long addrs[] = { TASK_SIZE - 3, TASK_SIZE - 1, TASK_SIZE, ~0UL - 2 };
    for (unsigned long a : addrs) {
        u32 v = 0x12345678;
        KEXPECT_EQ(get_user(v, user_ptr<const u32>(a)), -EFAULT, "addr=%#lx", a);
        KEXPECT_EQ(v, 0u, "addr=%#lx", a);
        KEXPECT_EQ(put_user(v, user_ptr<u32>(a)), -EFAULT, "addr=%#lx", a);
    }
    KEXPECT_EQ(put_user(1ULL, user_ptr<u64>(TASK_SIZE - 7)), -EFAULT);
}

KTEST(usercopy, strings_at_refused_addresses)
{
    static const char text[] = "abc";
    KEXPECT_EQ(strnlen_user(as_user_ptr(text), 16), 0L);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(TASK_SIZE), 16), 0L);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(~0UL), 16), 0L);
}

namespace {

// Chooses the bulk-copy strategy for the scope of a case; both are correct
// for any mask, so other CPUs copying meanwhile are unaffected.
struct movsl_mask_set {
    int old;
    explicit movsl_mask_set(int m) : old(movsl_mask.mask) { movsl_mask.mask = m; }
    ~movsl_mask_set() { movsl_mask.mask = old; }
};

u8 pattern(unsigned long i) { return (u8)(i * 7 + 1); }

// Kernel-side buffers, 64-byte aligned so that the offsets of a case decide
// the alignment the copy sees.
alignas(64) u8 kbuf[640];

enum class dir : u8 { from_user, to_user };

struct edge_case {
    dir d;
    unsigned long n, mapped, koff;
    int mask;
    unsigned long left;
};

} // namespace

KTEST(usercopy, faults_at_a_page_end_report_the_exact_count)
{
    // left: bytes from the first unit that could not be completed (a byte,
    // the word that straddles the page end, or a 64-byte block of the
    // unrolled copy, whose cache-warming reads fault too).
    const edge_case cases[] = {
        { dir::from_user, 200, 100, 0, 0, 100 },    // words up to the page end
        { dir::from_user, 200, 101, 0, 0, 100 },    // the straddling word is not copied
        { dir::from_user, 7, 3, 0, 0, 7 },          // short copies start with words
        { dir::from_user, 3, 2, 0, 0, 1 },
        { dir::from_user, 9, 5, 0, 0, 5 },
        { dir::from_user, 9, 5, 1, 0, 4 },          // fault in the aligning bytes
        { dir::from_user, 200, 101, 0, 7, 136 },    // unrolled: warming read at +64 faults
        { dir::from_user, 200, 150, 0, 7, 72 },
        { dir::from_user, 100, 99, 0, 7, 4 },       // unrolled: fault in the remainder words
        { dir::from_user, 64, 60, 0, 7, 64 },       // unrolled: fault inside the block
        { dir::to_user, 200, 100, 0, 0, 100 },
        { dir::to_user, 200, 101, 0, 0, 99 },
        { dir::to_user, 5, 2, 0, 0, 5 },
        { dir::to_user, 200, 101, 0, 7, 136 },      // unrolled: a store in block 1 faults
    };
    edge_page e;
    KASSERT(e.page);
    for (const edge_case &c : cases) {
        movsl_mask_set m(c.mask);
        unsigned long left;
        if (c.d == dir::from_user) {
            memset(e.page, 0x5a, PAGE_SIZE);
            left = __copy_from_user_ll(kbuf + c.koff, user_ptr<const void>(e.at(c.mapped)), c.n);
        } else {
            left = __copy_to_user_ll(user_ptr<void>(e.at(c.mapped)), kbuf + c.koff, c.n);
        }
        KEXPECT_EQ(left, c.left, "to_user=%d n=%lu mapped=%lu koff=%lu mask=%d", (int)c.d, c.n,
                   c.mapped, c.koff, c.mask);
    }
}

KTEST(usercopy, partial_copies_move_exactly_what_they_report)
{
    // Every length and cut near the block sizes, both strategies, both
    // directions: the bytes reported copied are the source's, a copy from
    // user space zeroes the rest, a string-move copy to user space leaves
    // the mapped rest untouched, and no count claims an unmapped byte.
    const unsigned long lengths[] = { 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 31, 63, 64, 65, 67, 68,
                                      69, 100, 127, 128, 129, 200, 256, 300 };
    const unsigned long cuts[] = { 0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 35, 36, 63, 64,
                                   65, 67, 68, 96, 99, 100, 101, 128, 131, 132, 199, 255 };
    edge_page e;
    KASSERT(e.page);
    const int masks[] = { 0, 7 };
    const unsigned long koffs[] = { 0, 1, 4 };
    for (int mask : masks) {
        movsl_mask_set m(mask);
        for (unsigned long n : lengths) {
            for (unsigned long mapped : cuts) {
                if (mapped >= n)
                    continue;
                for (unsigned long koff : koffs) {
                    unsigned long ua = e.at(mapped);
                    bool unrolled = n >= 64 && ((ua ^ ((unsigned long)kbuf + koff)) & mask);
                    unsigned long unit = unrolled ? 68 : 4;
                    // From user space.
                    for (unsigned long i = 0; i < mapped; i++)
                        e.ptr(mapped)[i] = pattern(i);
                    memset(kbuf, 0xa5, sizeof(kbuf));
                    unsigned long left = __copy_from_user_ll(kbuf + koff, user_ptr<const void>(ua), n);
                    unsigned long done = n - left;
                    bool ok = left >= n - mapped && left - (n - mapped) < unit;
                    for (unsigned long i = 0; i < done; i++)
                        ok &= kbuf[koff + i] == pattern(i);
                    for (unsigned long i = done; i < n; i++)
                        ok &= kbuf[koff + i] == 0;
                    ok &= kbuf[koff + n] == 0xa5 && (koff == 0 || kbuf[koff - 1] == 0xa5);
                    KEXPECT(ok, "from_user n=%lu mapped=%lu koff=%lu mask=%d left=%lu", n, mapped,
                            koff, mask, left);
                    // To user space.
                    for (unsigned long i = 0; i < n; i++)
                        kbuf[koff + i] = pattern(i + 3);
                    memset(e.ptr(mapped), 0x3c, mapped);
                    left = __copy_to_user_ll(user_ptr<void>(ua), kbuf + koff, n);
                    done = n - left;
                    ok = left >= n - mapped && left - (n - mapped) < unit;
                    for (unsigned long i = 0; i < done && i < mapped; i++)
                        ok &= e.ptr(mapped)[i] == pattern(i + 3);
                    for (unsigned long i = done; !unrolled && i < mapped; i++)
                        ok &= e.ptr(mapped)[i] == 0x3c;
                    KEXPECT(ok, "to_user n=%lu mapped=%lu koff=%lu mask=%d left=%lu", n, mapped,
                            koff, mask, left);
                }
            }
        }
    }
}

KTEST(usercopy, nocache_copies_count_and_zero_like_the_others)
{
    edge_page e;
    KASSERT(e.page);
    memset(e.page, 0x77, PAGE_SIZE);
    // Above 64 bytes with SSE2 the blocks are stored non-temporally and a
    // warming read at +64 ends the second block; otherwise string moves stop
    // at the straddling word.
    bool sse2 = cpu_has(&boot_cpu_data, X86_FEATURE_XMM2);
    memset(kbuf, 0xa5, sizeof(kbuf));
    unsigned long left = __copy_from_user_ll_nocache(kbuf, user_ptr<const void>(e.at(101)), 200);
    KEXPECT_EQ(left, sse2 ? 136UL : 100UL);
    KEXPECT(memchr_inv(kbuf, 0x77, 200 - left) == nullptr);
    KEXPECT(memchr_inv(kbuf + 200 - left, 0, left) == nullptr);
    memset(kbuf, 0xa5, sizeof(kbuf));
    left = __copy_from_user_ll_nocache_nozero(kbuf, user_ptr<const void>(e.at(101)), 200);
    KEXPECT(memchr_inv(kbuf + 200 - left, 0xa5, left) == nullptr, "the nozero form left %lu", left);
    // 64 bytes exactly is not above 64: string moves, full copy.
    KEXPECT_EQ(__copy_from_user_ll_nocache(kbuf, user_ptr<const void>(e.at(64)), 64), 0UL);
}

KTEST(usercopy, clear_user_counts_words_then_bytes)
{
    struct {
        unsigned long n, mapped, left;
    } const cases[] = {
        { 7, 7, 0 },    // one word and three bytes
        { 7, 5, 2 },    // a trailing byte faults
        { 7, 3, 7 },    // the word faults: it and the bytes are not cleared
        { 12, 9, 4 },
        { 0, 0, 0 },
    };
    edge_page e;
    KASSERT(e.page);
    for (const auto &c : cases) {
        memset(e.page, 0xee, PAGE_SIZE);
        unsigned long left = clear_user(user_ptr<void>(e.at(c.mapped)), c.n);
        KEXPECT_EQ(left, c.left, "n=%lu mapped=%lu", c.n, c.mapped);
        unsigned long done = c.n - left;
        KEXPECT(memchr_inv(e.ptr(c.mapped), 0, done) == nullptr, "n=%lu mapped=%lu", c.n, c.mapped);
        KEXPECT(memchr_inv(e.ptr(c.mapped) + done, 0xee, c.mapped - (done < c.mapped ? done : c.mapped)) ==
                    nullptr,
                "n=%lu mapped=%lu", c.n, c.mapped);
    }
    // Refused ranges clear nothing.
    KEXPECT_EQ(clear_user(user_ptr<void>(0xfffffff0UL), 0x20), 0x20UL);
}

KTEST(usercopy, single_values_at_a_page_end)
{
    edge_page e;
    KASSERT(e.page);
    memset(e.page, 0x11, PAGE_SIZE);
    u32 v32 = 1;
    u64 v64 = 1;
    u16 v16 = 1;
    u8 v8 = 0;
    KEXPECT_EQ(get_user(v32, user_ptr<const u32>(e.at(4))), 0);
    KEXPECT_EQ(v32, 0x11111111u);
    KEXPECT_EQ(get_user(v32, user_ptr<const u32>(e.at(3))), -EFAULT);
    KEXPECT_EQ(v32, 0u);
    KEXPECT_EQ(get_user(v64, user_ptr<const u64>(e.at(8))), 0);
    KEXPECT_EQ(v64, 0x1111111111111111ULL);
    KEXPECT_EQ(get_user(v64, user_ptr<const u64>(e.at(4))), -EFAULT);
    KEXPECT_EQ(v64, 0ULL, "both halves are cleared");
    KEXPECT_EQ(get_user(v16, user_ptr<const u16>(e.at(1))), -EFAULT);
    KEXPECT_EQ(v16, 0u);
    KEXPECT_EQ(get_user(v8, user_ptr<const u8>(e.at(1))), 0);
    KEXPECT_EQ(v8, 0x11u);
    // The unchecked forms fault through their own fix-ups.
    v32 = 1;
    KEXPECT_EQ(__get_user(v32, user_ptr<const u32>(e.at(2))), -EFAULT);
    KEXPECT_EQ(v32, 0u);
    v64 = 1;
    KEXPECT_EQ(__get_user(v64, user_ptr<const u64>(e.at(4))), -EFAULT);
    KEXPECT_EQ(v64, 0ULL);
    KEXPECT_EQ(__put_user((u16)0x2233, user_ptr<u16>(e.at(1))), -EFAULT);
    KEXPECT_EQ(put_user((u32)0x44556677, user_ptr<u32>(e.at(3))), -EFAULT);
    KEXPECT_EQ(e.ptr(3)[0], 0x11u, "the faulting store wrote nothing");
    KEXPECT_EQ(put_user((u64)0x8899aabbccddeeffULL, user_ptr<u64>(e.at(8))), 0);
    KEXPECT_EQ(__put_user((u32)0x01020304, user_ptr<u32>(e.at(12))), 0);
    u64 back;
    memcpy(&back, e.ptr(8), 8);
    KEXPECT_EQ(back, 0x8899aabbccddeeffULL);
    KEXPECT_EQ(e.ptr(12)[0], 0x04u);
}

KTEST(usercopy, the_thread_limit_judges_every_range)
{
    // A limit inside a kernel buffer: accesses that end at it pass, one byte
    // beyond is refused before any memory is touched.
    static u8 buf[32];
    memset(buf, 0x42, sizeof(buf));
    unsigned long limit = (unsigned long)buf + 16;
    mm_segment_t old = get_fs();
    set_fs(MAKE_MM_SEG(limit));
    u32 v = 1;
    KEXPECT_EQ(get_user(v, user_ptr<const u32>(limit - 4)), 0);
    KEXPECT_EQ(v, 0x42424242u);
    KEXPECT_EQ(get_user(v, user_ptr<const u32>(limit - 3)), -EFAULT);
    KEXPECT_EQ(v, 0u);
    u64 w = 1;
    KEXPECT_EQ(get_user(w, user_ptr<const u64>(limit - 8)), 0);
    KEXPECT_EQ(get_user(w, user_ptr<const u64>(limit - 7)), -EFAULT);
    KEXPECT_EQ(put_user(0ULL, user_ptr<u64>(limit - 7)), -EFAULT);
    KEXPECT_EQ(put_user((u8)0, user_ptr<u8>(limit)), -EFAULT);
    KEXPECT_EQ(put_user((u16)0, user_ptr<u16>(limit - 1)), -EFAULT);
    KEXPECT(memchr_inv(buf, 0x42, sizeof(buf)) == nullptr, "refused stores wrote nothing");
    KEXPECT_EQ(put_user((u8)7, user_ptr<u8>(limit - 1)), 0);
    u8 dst[8];
    memset(dst, 0xa5, sizeof(dst));
    KEXPECT_EQ(copy_from_user(dst, user_ptr<const void>(limit - 4), 8), 8UL);
    KEXPECT(memchr_inv(dst, 0, 8) == nullptr, "a refused range leaves zeros");
    KEXPECT_EQ(copy_to_user(user_ptr<void>(limit - 4), dst, 5), 5UL);
    KEXPECT_EQ(clear_user(user_ptr<void>(limit - 4), 5), 5UL);
    KEXPECT_EQ(copy_from_user(dst, user_ptr<const void>(limit - 8), 8), 0UL);
    set_fs(old);
    KEXPECT_EQ(buf[15], 7u);
}

KTEST(usercopy, copy_from_user_nmi_reads_only_user_space)
{
    static const char text[] = "kernel";
    char dst[8];
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    // A kernel source is refused whatever the limit.
    memset(dst, 'x', sizeof(dst));
    KEXPECT_EQ(copy_from_user_nmi(dst, as_user_ptr(text), sizeof(text)), sizeof(text));
    KEXPECT_EQ(copy_from_user_nmi(dst, user_ptr<const void>(TASK_SIZE - 4), 8), 8UL);
    KEXPECT_EQ(dst[0], 'x');
    // Unmapped user memory: the fault is not served, nothing is copied.
    KEXPECT_EQ(copy_from_user_nmi(dst, user_ptr<const void>(0x1000), 8), 8UL);
    set_fs(old);
}

KTEST(usercopy, user_strings_at_page_ends_and_limits)
{
    edge_page e;
    KASSERT(e.page);
    char dst[16];
    memset(e.page, 0, PAGE_SIZE);
    // "abc" and its NUL fill the last word.
    memcpy(e.ptr(4), "abc", 4);
    memset(dst, 'x', sizeof(dst));
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>(e.at(4)), 10), 3L);
    KEXPECT(memcmp(dst, "abc", 4) == 0);
    memset(dst, 'x', sizeof(dst));
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>(e.at(4)), 3), 3L);
    KEXPECT_EQ(dst[3], 'x', "not terminated");
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(e.at(4)), 10), 4L);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(e.at(4)), 4), 4L);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(e.at(4)), 2), 3L, "count + 1");
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(e.at(4)), 0), 0L);
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>(e.at(4)), 0), 0L);
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>(e.at(4)), -1), 0L);
    // "ab" and its NUL in the last three bytes: the word read faults and the
    // bytes are read one by one.
    memcpy(e.ptr(3), "ab", 3);
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>(e.at(3)), 10), 2L);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(e.at(3)), 10), 3L);
    // No NUL before the page ends: a fault, unless the bound comes first.
    memcpy(e.ptr(3), "xyz", 3);
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>(e.at(3)), 10), (long)-EFAULT);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(e.at(3)), 10), 0L);
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>(e.at(3)), 3), 3L);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>(e.at(3)), 3), 4L);
    KEXPECT_EQ(strlen_user(user_ptr<const char>(e.at(3))), 0L);

    // Every start offset within a word: the bytes before the string are NULs
    // and must not be taken as its end.
    for (unsigned long off = 0; off < 8; off++) {
        memset(e.page, 0, 64);
        memcpy(e.page + 16 + off, "hello, world", 13);
        user_ptr<const char> s((unsigned long)e.page + 16 + off);
        KEXPECT_EQ(strnlen_user(s, 100), 13L, "off=%lu", off);
        KEXPECT_EQ(strlen_user(s), 13L, "off=%lu", off);
        KEXPECT_EQ(strnlen_user(s, 5), 6L, "off=%lu", off);
        memset(dst, 'x', sizeof(dst));
        KEXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), 12L, "off=%lu", off);
        KEXPECT(memcmp(dst, "hello, world", 13) == 0, "off=%lu", off);
    }

    // A string that ends exactly at the address limit without a NUL: the NUL
    // behind the limit is never reached.
    memset(e.page, 0, 128);
    memcpy(e.page + 60, "abcd", 4);
    set_fs(MAKE_MM_SEG((unsigned long)e.page + 64));
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>((unsigned long)e.page + 60), 10),
               (long)-EFAULT);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>((unsigned long)e.page + 60), 10), 0L);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>((unsigned long)e.page + 62), 10), 0L);
    KEXPECT_EQ(strncpy_from_user(dst, user_ptr<const char>((unsigned long)e.page + 64), 10),
               (long)-EFAULT);
    KEXPECT_EQ(strnlen_user(user_ptr<const char>((unsigned long)e.page + 61), 3), 4L,
               "the bound before the limit");
}
