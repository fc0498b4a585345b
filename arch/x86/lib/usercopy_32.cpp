// The bulk user copies and clears. Every instruction that touches a user
// address has an exception-table entry whose fix-up ends the copy with the
// count of bytes not transferred; the user-access window is open from the
// first user access to the return.
#include <tovra/kernel.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>

extern "C" {
struct movsl_mask movsl_mask;
}

namespace {

// rep movsb of n bytes; the bytes left when a fault stopped it (the string
// instruction faults at the exact byte), else 0.
__always_inline unsigned long movsb(unsigned long &to, unsigned long &from, unsigned long n)
{
    asm volatile("1:\trep movsb\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "+c"(n), "+D"(to), "+S"(from)
                 :
                 : "memory");
    return n;
}

// rep movsl of n words; the words left after a fault, else 0.
__always_inline unsigned long movsl(unsigned long &to, unsigned long &from, unsigned long n)
{
    asm volatile("1:\trep movsl\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "+c"(n), "+D"(to), "+S"(from)
                 :
                 : "memory");
    return n;
}

// Words, then the last n mod 4 bytes. A fault in the words counts four
// times the words left plus the trailing bytes.
__always_inline unsigned long copy_words_then_bytes(unsigned long &to, unsigned long &from,
                                                    unsigned long n)
{
    unsigned long tail = n & 3;
    if (unsigned long left = movsl(to, from, n / 4))
        return left * 4 + tail;
    return movsb(to, from, tail);
}

// The string-move copy: above 7 bytes the destination is first brought to a
// multiple of 8 byte by byte.
unsigned long string_copy(unsigned long to, unsigned long from, unsigned long n)
{
    if (n > 7) {
        unsigned long head = -to & 7;
        if (unsigned long left = movsb(to, from, head))
            return left + (n - head);
        n -= head;
    }
    return copy_words_then_bytes(to, from, n);
}

// Reads the source word at from + off to warm the cache; false if it faults.
__always_inline bool touch(unsigned long from, unsigned long off)
{
    int ok = 1;
    unsigned long scratch;
    asm volatile("1:\tmovl (%2,%3), %1\n"
                 "2:\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\txorl %0, %0\n"
                 "\tjmp 2b\n"
                 ".previous\n" _ASM_EXTABLE(1b, 3b)
                 : "+r"(ok), "=&r"(scratch)
                 : "r"(from), "r"(off)
                 : "memory");
    return ok;
}

// One 64-byte block as eight pairs of four-byte loads and stores (STORE is
// movl or movnti). false if any access faulted; the block is then counted as
// not copied.
#define COPY_BLOCK64(STORE)                                                      \
    asm volatile(".irp off,0,8,16,24,32,40,48,56\n"                             \
                 "10:\tmovl \\off(%[s]), %[a]\n"                                \
                 "11:\tmovl \\off+4(%[s]), %[b]\n"                              \
                 "12:\t" STORE " %[a], \\off(%[d])\n"                           \
                 "13:\t" STORE " %[b], \\off+4(%[d])\n"                         \
                 _ASM_EXTABLE(10b, 99f) _ASM_EXTABLE(11b, 99f)                  \
                 _ASM_EXTABLE(12b, 99f) _ASM_EXTABLE(13b, 99f)                  \
                 ".endr\n"                                                      \
                 "98:\n"                                                        \
                 ".section .fixup,\"ax\"\n"                                     \
                 "99:\txorl %[ok], %[ok]\n"                                     \
                 "\tjmp 98b\n"                                                  \
                 ".previous\n"                                                  \
                 : [ok] "+r"(ok), [a] "=&r"(a), [b] "=&r"(b)                    \
                 : [s] "r"(from), [d] "r"(to)                                   \
                 : "memory")

enum class block_store : u8 { cached, non_temporal };

// The unrolled copy: 64-byte blocks while more than 63 bytes remain, then
// words and bytes. A fault in a block reports everything from its start.
template <block_store store>
unsigned long unrolled_copy(unsigned long to, unsigned long from, unsigned long n)
{
    unsigned long left = 0;
    while (n > 63) {
        if (!touch(from, 32) || (n > 67 && !touch(from, 64))) {
            left = n;
            break;
        }
        int ok = 1;
        unsigned long a, b;
        if constexpr (store == block_store::cached)
            COPY_BLOCK64("movl");
        else
            COPY_BLOCK64("movnti");
        if (!ok) {
            left = n;
            break;
        }
        to += 64;
        from += 64;
        n -= 64;
    }
    if constexpr (store == block_store::non_temporal)
        asm volatile("sfence" ::: "memory");
    if (left)
        return left;
    return copy_words_then_bytes(to, from, n);
}

// String moves are right for short copies and for buffers that agree in the
// bits of movsl_mask.
__always_inline bool movsl_is_ok(unsigned long a, unsigned long b, unsigned long n)
{
    return n < 64 || ((a ^ b) & (unsigned long)movsl_mask.mask) == 0;
}

// Below 8 bytes the string-move copy is its words and bytes, inline: a few
// bytes of a pipe or a socket are not worth a call. Below 4 there is no word.
__always_inline unsigned long short_copy(unsigned long to, unsigned long from, unsigned long n)
{
    if (n < 4)
        return movsb(to, from, n);
    return copy_words_then_bytes(to, from, n);
}

__always_inline unsigned long copy_user(unsigned long to, unsigned long from, unsigned long n)
{
    stac();
    unsigned long left = n < 8                     ? short_copy(to, from, n)
                         : movsl_is_ok(to, from, n) ? string_copy(to, from, n)
                                                    : unrolled_copy<block_store::cached>(to, from, n);
    clac();
    return left;
}

__always_inline unsigned long copy_user_nocache(unsigned long to, unsigned long from,
                                                unsigned long n)
{
    stac();
    unsigned long left = n > 64 && cpu_has(&boot_cpu_data, X86_FEATURE_XMM2)
                             ? unrolled_copy<block_store::non_temporal>(to, from, n)
                             : string_copy(to, from, n);
    clac();
    return left;
}

// The destination from the fault on is cleared, so it never holds stale
// kernel data.
__always_inline unsigned long zero_rest(void *to, unsigned long n, unsigned long left)
{
    if (unlikely(left))
        memset((char *)to + (n - left), 0, left);
    return left;
}

} // namespace

extern "C" {

unsigned long __copy_to_user_ll(user_ptr<void> to, const void *from, unsigned long n)
{
    return copy_user(to.addr(), (unsigned long)from, n);
}
EXPORT_SYMBOL(__copy_to_user_ll);

unsigned long __copy_from_user_ll(void *to, user_ptr<const void> from, unsigned long n)
{
    return zero_rest(to, n, copy_user((unsigned long)to, from.addr(), n));
}
EXPORT_SYMBOL(__copy_from_user_ll);

unsigned long __copy_from_user_ll_nozero(void *to, user_ptr<const void> from, unsigned long n)
{
    return copy_user((unsigned long)to, from.addr(), n);
}
EXPORT_SYMBOL(__copy_from_user_ll_nozero);

unsigned long __copy_from_user_ll_nocache(void *to, user_ptr<const void> from, unsigned long n)
{
    return zero_rest(to, n, copy_user_nocache((unsigned long)to, from.addr(), n));
}
EXPORT_SYMBOL(__copy_from_user_ll_nocache);

unsigned long __copy_from_user_ll_nocache_nozero(void *to, user_ptr<const void> from,
                                                 unsigned long n)
{
    return copy_user_nocache((unsigned long)to, from.addr(), n);
}
EXPORT_SYMBOL(__copy_from_user_ll_nocache_nozero);

unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n)
{
    if (likely(access_ok(VERIFY_READ, from, n)))
        return __copy_from_user_ll(to, from, n);
    memset(to, 0, n);
    return n;
}
EXPORT_SYMBOL(_copy_from_user);

unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n)
{
    if (likely(access_ok(VERIFY_WRITE, to, n)))
        return __copy_to_user_ll(to, from, n);
    return n;
}
EXPORT_SYMBOL(_copy_to_user);

// Zero words, then the last n mod 4 bytes.
unsigned long __clear_user(user_ptr<void> to, unsigned long n)
{
    unsigned long addr = to.addr(), words = n / 4, tail = n & 3;
    stac();
    asm volatile("1:\trep stosl\n"
                 "2:\n" _ASM_EXTABLE(1b, 2b)
                 : "+c"(words), "+D"(addr)
                 : "a"(0)
                 : "memory");
    unsigned long left = words * 4 + tail;
    if (!words) {
        asm volatile("3:\trep stosb\n"
                     "4:\n" _ASM_EXTABLE(3b, 4b)
                     : "+c"(tail), "+D"(addr)
                     : "a"(0)
                     : "memory");
        left = tail;
    }
    clac();
    return left;
}
EXPORT_SYMBOL(__clear_user);

unsigned long clear_user(user_ptr<void> to, unsigned long n)
{
    if (likely(access_ok(VERIFY_WRITE, to, n)))
        return __clear_user(to, n);
    return n;
}
EXPORT_SYMBOL(clear_user);

unsigned long copy_from_user_nmi(void *to, user_ptr<const void> from, unsigned long n)
{
    if (__range_not_ok(from.addr(), n, TASK_SIZE))
        return n;
    pagefault_disable();
    unsigned long left = __copy_from_user_ll_nozero(to, from, n);
    pagefault_enable();
    return left;
}
EXPORT_SYMBOL_GPL(copy_from_user_nmi);


}
