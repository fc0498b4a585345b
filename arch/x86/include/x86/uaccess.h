#pragma once
// The processor side of user-memory access: the thread's address limit, the
// range rule, the user-access window of processors that prevent supervisor
// access to user pages, and the single-value loads and stores. Every
// instruction here that touches a user address has an exception-table entry:
// a fault the page-fault handler cannot resolve resumes at its fix-up.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>
#include <x86/thread_info.h>
#include <x86/extable.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>

// The user-access window: stac and clac where the boot CPU reports SMAP,
// three-byte no-ops elsewhere (both instructions fault on older processors).
#define __ASM_NOP3 ".byte 0x0f,0x1f,0x00"
#define ASM_STAC ALTERNATIVE(__ASM_NOP3, ".byte 0x0f,0x01,0xcb", X86_FEATURE_SMAP)
#define ASM_CLAC ALTERNATIVE(__ASM_NOP3, ".byte 0x0f,0x01,0xca", X86_FEATURE_SMAP)

static __always_inline void stac(void) { asm volatile(ASM_STAC ::: "memory"); }
static __always_inline void clac(void) { asm volatile(ASM_CLAC ::: "memory"); }

#define MAKE_MM_SEG(s) ((mm_segment_t){ (s) })

static inline mm_segment_t get_fs(void) { return current_thread_info()->addr_limit; }
// Code that hands kernel buffers to the user routines raises the limit to
// KERNEL_DS and restores what get_fs returned before it returns.
static inline void set_fs(mm_segment_t fs) { current_thread_info()->addr_limit = fs; }
static inline bool segment_eq(mm_segment_t a, mm_segment_t b) { return a.seg == b.seg; }
static inline unsigned long user_addr_max(void) { return current_thread_info()->addr_limit.seg; }

// The range rule: [addr, addr + size) is refused when it wraps past the top
// of the address space or ends above limit. Mapping is not checked.
static __always_inline bool __range_not_ok(unsigned long addr, unsigned long size,
                                           unsigned long limit)
{
    return size > limit || addr > limit - size;
}

// The alignment mask of the bulk copies: source and destination that differ
// in one of its bits take the unrolled loop (0 unless the processor set-up
// says string moves are slow on such buffers).
struct movsl_mask {
    int mask;
};

extern "C" {
extern struct movsl_mask movsl_mask;

// Single-value helpers with a private register contract, called only from the
// inline code below (not C functions):
//   __get_user_N: %eax = address in; %eax = 0 or -EFAULT, %edx = value out
//                 (zero-extended; __get_user_8 returns the high half in %ecx).
//                 Nothing else changes. On failure the value is 0.
//   __put_user_N: %eax = address, %edx = value (%ecx = high half for 8) in;
//                 %eax = 0 or -EFAULT out; %ecx is clobbered for N < 8.
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
}

#ifndef TOVRA_HOST
namespace x86_uaccess {

template <unsigned N> struct uint_of;
template <> struct uint_of<1> { using type = u8; };
template <> struct uint_of<2> { using type = u16; };
template <> struct uint_of<4> { using type = u32; };
template <> struct uint_of<8> { using type = u64; };

// Checked load through the helper of the size; 0 or -EFAULT, *val 0 on failure.
template <unsigned N>
static __always_inline int get_user_sized(typename uint_of<N>::type *val, unsigned long addr)
{
    int err;
    if constexpr (N == 8) {
        u32 lo, hi;
        asm volatile("call __get_user_8" : "=a"(err), "=d"(lo), "=c"(hi) : "0"(addr) : "memory");
        *val = (u64)hi << 32 | lo;
    } else {
        u32 v;
        if constexpr (N == 1)
            asm volatile("call __get_user_1" : "=a"(err), "=d"(v) : "0"(addr) : "memory");
        else if constexpr (N == 2)
            asm volatile("call __get_user_2" : "=a"(err), "=d"(v) : "0"(addr) : "memory");
        else
            asm volatile("call __get_user_4" : "=a"(err), "=d"(v) : "0"(addr) : "memory");
        *val = (typename uint_of<N>::type)v;
    }
    return err;
}

// Checked store through the helper of the size; 0 or -EFAULT.
template <unsigned N>
static __always_inline int put_user_sized(typename uint_of<N>::type val, unsigned long addr)
{
    int err;
    if constexpr (N == 8) {
        asm volatile("call __put_user_8"
                     : "=a"(err)
                     : "0"(addr), "d"((u32)val), "c"((u32)(val >> 32))
                     : "memory");
    } else {
        u32 scratch;
        if constexpr (N == 1)
            asm volatile("call __put_user_1" : "=a"(err), "=c"(scratch) : "0"(addr), "d"((u32)val) : "memory");
        else if constexpr (N == 2)
            asm volatile("call __put_user_2" : "=a"(err), "=c"(scratch) : "0"(addr), "d"((u32)val) : "memory");
        else
            asm volatile("call __put_user_4" : "=a"(err), "=c"(scratch) : "0"(addr), "d"((u32)val) : "memory");
        (void)scratch;
    }
    return err;
}

// Unchecked load: the caller applied the range rule. 0 or -EFAULT (value 0).
template <unsigned N>
static __always_inline int get_user_unchecked(typename uint_of<N>::type *val, unsigned long addr)
{
    int err = 0;
    if constexpr (N == 8) {
        u32 lo, hi;
        asm volatile(ASM_STAC "\n"
                     "1:\tmovl (%3), %1\n"
                     "2:\tmovl 4(%3), %2\n"
                     "3:\t" ASM_CLAC "\n"
                     ".section .fixup,\"ax\"\n"
                     "4:\tmovl %4, %0\n"
                     "\txorl %1, %1\n"
                     "\txorl %2, %2\n"
                     "\tjmp 3b\n"
                     ".previous\n" _ASM_EXTABLE(1b, 4b) _ASM_EXTABLE(2b, 4b)
                     : "+r"(err), "=&r"(lo), "=&r"(hi)
                     : "r"(addr), "i"(-EFAULT)
                     : "memory");
        *val = (u64)hi << 32 | lo;
    } else {
        u32 v;
        if constexpr (N == 1)
            asm volatile(ASM_STAC "\n1:\tmovzbl (%2), %1\n"
                         "2:\t" ASM_CLAC "\n"
                         ".section .fixup,\"ax\"\n3:\tmovl %3, %0\n\txorl %1, %1\n\tjmp 2b\n"
                         ".previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err), "=r"(v) : "r"(addr), "i"(-EFAULT) : "memory");
        else if constexpr (N == 2)
            asm volatile(ASM_STAC "\n1:\tmovzwl (%2), %1\n"
                         "2:\t" ASM_CLAC "\n"
                         ".section .fixup,\"ax\"\n3:\tmovl %3, %0\n\txorl %1, %1\n\tjmp 2b\n"
                         ".previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err), "=r"(v) : "r"(addr), "i"(-EFAULT) : "memory");
        else
            asm volatile(ASM_STAC "\n1:\tmovl (%2), %1\n"
                         "2:\t" ASM_CLAC "\n"
                         ".section .fixup,\"ax\"\n3:\tmovl %3, %0\n\txorl %1, %1\n\tjmp 2b\n"
                         ".previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err), "=r"(v) : "r"(addr), "i"(-EFAULT) : "memory");
        *val = (typename uint_of<N>::type)v;
    }
    return err;
}

// Unchecked store: the caller applied the range rule. 0 or -EFAULT.
template <unsigned N>
static __always_inline int put_user_unchecked(typename uint_of<N>::type val, unsigned long addr)
{
    int err = 0;
    if constexpr (N == 8) {
        asm volatile(ASM_STAC "\n"
                     "1:\tmovl %1, (%3)\n"
                     "2:\tmovl %2, 4(%3)\n"
                     "3:\t" ASM_CLAC "\n"
                     ".section .fixup,\"ax\"\n"
                     "4:\tmovl %4, %0\n"
                     "\tjmp 3b\n"
                     ".previous\n" _ASM_EXTABLE(1b, 4b) _ASM_EXTABLE(2b, 4b)
                     : "+r"(err)
                     : "r"((u32)val), "r"((u32)(val >> 32)), "r"(addr), "i"(-EFAULT)
                     : "memory");
    } else {
        if constexpr (N == 1)
            asm volatile(ASM_STAC "\n1:\tmovb %b1, (%2)\n"
                         "2:\t" ASM_CLAC "\n"
                         ".section .fixup,\"ax\"\n3:\tmovl %3, %0\n\tjmp 2b\n"
                         ".previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err) : "q"((u32)val), "r"(addr), "i"(-EFAULT) : "memory");
        else if constexpr (N == 2)
            asm volatile(ASM_STAC "\n1:\tmovw %w1, (%2)\n"
                         "2:\t" ASM_CLAC "\n"
                         ".section .fixup,\"ax\"\n3:\tmovl %3, %0\n\tjmp 2b\n"
                         ".previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err) : "r"((u32)val), "r"(addr), "i"(-EFAULT) : "memory");
        else
            asm volatile(ASM_STAC "\n1:\tmovl %1, (%2)\n"
                         "2:\t" ASM_CLAC "\n"
                         ".section .fixup,\"ax\"\n3:\tmovl %3, %0\n\tjmp 2b\n"
                         ".previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err) : "r"((u32)val), "r"(addr), "i"(-EFAULT) : "memory");
    }
    return err;
}

} // namespace x86_uaccess
#endif

#include <x86/uaccess_32.h>
