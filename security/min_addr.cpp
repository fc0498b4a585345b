// The lowest address a user mapping may use. The administrator sets
// dac_mmap_min_addr; the memory code enforces mmap_min_addr, which follows it.
#include <tovra/security.h>
#include <tovra/init.h>

extern "C" {

unsigned long dac_mmap_min_addr = 65536;
unsigned long mmap_min_addr;

static void update_mmap_min_addr(void)
{
    mmap_min_addr = dac_mmap_min_addr;
}

// FIXME(#17): mmap_min_addr_handler, the handler of /proc/sys/vm/mmap_min_addr
// (a write needs CAP_SYS_RAWIO; the value follows after every call), comes
// with the sysctl files.

static int __init init_mmap_min_addr(void)
{
    update_mmap_min_addr();
    return 0;
}
pure_initcall(init_mmap_min_addr);

} // extern "C"
