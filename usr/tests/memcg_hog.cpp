// The memory controller script's hog (not a test of its own): touches the
// given number of MiB of anonymous memory, one page at a time, printing each
// MiB reached; with a second word "hold" it then waits for a signal.
#include <tovra_user.h>
#include <uapi/tovra/mman.h>

int main(int argc, char **argv, char **)
{
    if (argc < 2)
        return 2;
    long mib = 0;
    for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
        mib = mib * 10 + (*p - '0');
    auto *mem = (volatile char *)u_mmap(nullptr, (size_t)mib << 20, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)mem < 0 && (long)mem > -4096)
        return 3;
    for (long i = 0; i < mib << 20; i += 4096) {
        mem[i] = 1;
        if (!((i + 4096) & ((1 << 20) - 1))) {
            u_puts("memcg_hog: ");
            u_putnum((i + 4096) >> 20);
            u_puts(" MiB\n");
        }
    }
    if (argc > 2)
        u_sys(__NR_pause);
    return 0;
}
