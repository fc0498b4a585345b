#pragma once
// The runtime of our own static test programs: system calls through
// int 0x80 with the i386 register convention, and a few helpers. No C
// library: everything a test program uses is here or in usr/lib.
#include <stddef.h>
#include <stdint.h>
#include <uapi/tovra/unistd.h>
#include <uapi/tovra/errno.h>

static inline long syscall0(long n)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n) : "memory");
    return r;
}
static inline long syscall1(long n, long a)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a) : "memory");
    return r;
}
static inline long syscall3(long n, long a, long b, long c)
{
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
    return r;
}

extern "C" {
size_t u_strlen(const char *s);
long u_write(int fd, const void *buf, size_t n);
// Writes a NUL-terminated text to standard output.
void u_puts(const char *s);
// Prints "name: PASS" or "name: FAIL (detail)" for the test harness.
void u_report(const char *name, bool ok, const char *detail);
[[noreturn]] void u_exit(int code);
int main(int argc, char **argv, char **envp);
}
