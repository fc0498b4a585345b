// In-kernel tests of the user-copy routines: ranges the range rule refuses
// are never read or written, whatever lies behind them.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/uaccess.h>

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
