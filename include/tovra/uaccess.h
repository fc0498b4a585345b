#pragma once
// Copies between kernel memory and user addresses. The bulk routines return
// the number of bytes NOT copied (0 on full success); callers usually turn a
// non-zero result into -EFAULT.
#include <tovra/types.h>

#define TASK_SIZE 0xC0000000UL

#define VERIFY_READ  0
#define VERIFY_WRITE 1

// A user range is acceptable when it does not wrap and ends at or below the
// start of the kernel's part of the address space. It says nothing about
// whether the memory is mapped.
static inline bool __access_ok(unsigned long addr, unsigned long size)
{
    return size <= TASK_SIZE && addr <= TASK_SIZE - size;
}
#define access_ok(type, addr, size) __access_ok((unsigned long)(addr), (unsigned long)(size))

extern "C" {
// Fills the whole destination with zeros when the source range is refused.
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
// Length of a user string including its NUL, at most n + 1 when no NUL lies
// within n bytes; 0 on a fault.
long strnlen_user(const char __user *str, long n);
}

static inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return _copy_from_user(to, from, n);
}
static inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return _copy_to_user(to, from, n);
}
