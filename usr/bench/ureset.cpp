// The first program of a benchmark boot ("rdinit=/bin/ureset" under icount,
// where the time-stamp counter counts the instructions executed since the
// machine's reset): prints "user_reset_to_first_instruction N", read at the
// start of main (the start-up code before it runs a few hundred
// instructions), then ends the machine through QEMU's exit device.
#include <tovra_user.h>
#include <uapi/tovra/ioctls.h>

int main(int, char **, char **)
{
    unsigned lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    unsigned long long t = (unsigned long long)hi << 32 | lo;
    u_puts("user_reset_to_first_instruction ");
    // u_putnum prints a long: the figure fits in 31 bits by far.
    u_putnum(t > 0x7fffffffULL ? 0x7fffffffL : (long)t);
    u_puts("\n");
    // The line reaches the wire before the machine ends.
    u_sys(__NR_ioctl, 1, TCSBRK, 1);
    if (u_ioperm(0xf4, 4, 1) == 0)
        asm volatile("outl %0, %w1" : : "a"(0), "Nd"(0xf4));
    for (;;)
        u_sys(__NR_pause);
}
