// kexec's crash side: the "crashkernel=" syntax, and with a reservation
// (ktest-kexec-crashkernel boots with "crashkernel=64M") loading a crash
// image into it, the entry check, and shrinking it back to System RAM.
#include <tovra/ktest.h>
#include <tovra/kexec.h>
#include <tovra/highmem.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/nodemask.h>
#include <tovra/utsname.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/slab.h>
#include "printk/internal.h"
#include "../mm/slab.h"

namespace {

constexpr unsigned long long MIB = 1ull << 20;
constexpr unsigned long long GIB = 1ull << 30;

enum which { PLAIN, HIGH, LOW };

int parse(which w, const char *cmdline, unsigned long long ram, unsigned long long *size,
          unsigned long long *base)
{
    char buf[128];
    strlcpy(buf, cmdline, sizeof buf);
    return w == PLAIN  ? parse_crashkernel(buf, ram, size, base)
           : w == HIGH ? parse_crashkernel_high(buf, ram, size, base)
                       : parse_crashkernel_low(buf, ram, size, base);
}

// The resource below `parent` (at any depth) that starts at `start`.
struct resource *find_resource(struct resource *parent, resource_size_t start, const char *name)
{
    for (struct resource *r = parent->child; r; r = r->sibling) {
        if (r->start == start && !strcmp(r->name, name))
            return r;
        if (struct resource *found = find_resource(r, start, name))
            return found;
    }
    return nullptr;
}

long load(unsigned long entry, unsigned long nr, const struct kexec_segment *segs,
          unsigned long flags)
{
    kernel_ds_guard ds;
    return sys_kexec_load(entry, nr, as_user_ptr((struct kexec_segment *)segs), flags);
}

} // namespace

KTEST(kexec, crashkernel_syntax)
{
    const struct {
        which w;
        const char *cmdline;
        unsigned long long ram;
        int ret;
        unsigned long long size, base;
    } rows[] = {
        { PLAIN, "crashkernel=64M", GIB, 0, 64 * MIB, 0 },
        { PLAIN, "quiet crashkernel=64M@16M ro", GIB, 0, 64 * MIB, 16 * MIB },
        { PLAIN, "crashkernel=512M-2G:64M,2G-:128M", GIB, 0, 64 * MIB, 0 },
        { PLAIN, "crashkernel=512M-2G:64M,2G-:128M", 4 * GIB, 0, 128 * MIB, 0 },
        { PLAIN, "crashkernel=512M-2G:64M,2G-:128M", 256 * MIB, 0, 0, 0 },
        { PLAIN, "crashkernel=512M-2G:64M,2G-:128M@32M", GIB, 0, 64 * MIB, 32 * MIB },
        { PLAIN, "crashkernel=2G-1G:64M", 4 * GIB, -EINVAL, 0, 0 },
        { PLAIN, "crashkernel=512M:64M", GIB, -EINVAL, 0, 0 },
        { PLAIN, "crashkernel=512M-:x", GIB, -EINVAL, 0, 0 },
        { PLAIN, "crashkernel=0-:2G", GIB, -EINVAL, 0, 0 },
        { PLAIN, "crashkernel=x", GIB, -EINVAL, 0, 0 },
        { PLAIN, "crashkernel=64Mx", GIB, -EINVAL, 0, 0 },
        { PLAIN, "crashkernel=32M crashkernel=64M", GIB, 0, 64 * MIB, 0 },
        { PLAIN, "xcrashkernel=64M", GIB, -EINVAL, 0, 0 },
        { PLAIN, "crashkernel=64M crashkernel=128M,high", GIB, 0, 64 * MIB, 0 },
        { HIGH, "crashkernel=64M crashkernel=128M,high", GIB, 0, 128 * MIB, 0 },
        { LOW, "crashkernel=64M crashkernel=128M,high", GIB, -EINVAL, 0, 0 },
        { LOW, "crashkernel=16M,low", GIB, 0, 16 * MIB, 0 },
        { PLAIN, "crashkernel=16M,low", GIB, -EINVAL, 0, 0 },
    };
    for (const auto &r : rows) {
        unsigned long long size = ~0ull, base = ~0ull;
        KEXPECT_EQ(parse(r.w, r.cmdline, r.ram, &size, &base), r.ret, "%s", r.cmdline);
        if (r.ret == 0) {
            KEXPECT_EQ(size, r.size, "%s", r.cmdline);
            KEXPECT_EQ(base, r.base, "%s", r.cmdline);
        }
    }
}

KTEST(kexec, crash_image_in_the_reservation)
{
    static char data[PAGE_SIZE];
    for (unsigned i = 0; i < sizeof data; i++)
        data[i] = (char)(i * 7 + 1);
    if (crashk_res.end <= crashk_res.start) {
        // Without "crashkernel=": nothing to load into, nothing to shrink.
        KEXPECT_EQ(crash_get_memory_size(), 0u);
        struct kexec_segment seg = { as_user_ptr((const void *)data), 16, 16 * MIB, PAGE_SIZE };
        KEXPECT_EQ(load(16 * MIB, 1, &seg, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
        KEXPECT_EQ(crash_shrink_memory(0), 0);
        KEXPECT_EQ(crash_shrink_memory(PAGE_SIZE), -EINVAL);
        return;
    }
    const unsigned long start = (unsigned long)crashk_res.start;
    const unsigned long size = (unsigned long)resource_size(&crashk_res);
    KEXPECT_EQ(size, 64 * MIB);
    KEXPECT_EQ(start % (16 * MIB), 0u);
    KEXPECT(find_resource(&iomem_resource, start, "Crash kernel") == &crashk_res);

    // Some data and a zero-filled page after it, straight into the region.
    memset(__va(start + PAGE_SIZE), 0x5a, PAGE_SIZE);
    struct kexec_segment seg = { as_user_ptr((const void *)data), PAGE_SIZE - 8, start,
                                 2 * PAGE_SIZE };
    KEXPECT_EQ(load(start, 1, &seg, KEXEC_ON_CRASH | KEXEC_ARCH_386), 0);
    KEXPECT(kexec_crash_image != nullptr);
    const char *copy = (const char *)__va(start);
    KEXPECT(!memcmp(copy, data, PAGE_SIZE - 8));
    bool zeroed = true;
    for (unsigned long i = PAGE_SIZE - 8; i < 2 * PAGE_SIZE; i++)
        zeroed &= copy[i] == 0;
    KEXPECT(zeroed, "the rest of the segment keeps old bytes");
    KEXPECT_EQ(crash_shrink_memory(32 * MIB), -ENOENT);

    // A segment outside the region, then an entry outside it: refused, and
    // the old image is gone either way.
    struct kexec_segment outside = { as_user_ptr((const void *)data), 16,
                                     (unsigned long)crashk_res.end + 1, PAGE_SIZE };
    KEXPECT_EQ(load(start, 1, &outside, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
    KEXPECT_EQ(load(start, 1, &seg, KEXEC_ON_CRASH), 0);
    KEXPECT_EQ(load(start + size, 1, &seg, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
    KEXPECT(kexec_crash_image == nullptr);

    // Shrinking gives the tail back as System RAM.
    const unsigned long ram = totalram_pages;
    KEXPECT_EQ(crash_shrink_memory(64 * MIB + PAGE_SIZE), -EINVAL);
    KEXPECT_EQ(crash_shrink_memory(32 * MIB), 0);
    KEXPECT_EQ(crash_get_memory_size(), 32 * MIB);
    KEXPECT_EQ(totalram_pages - ram, (unsigned long)(32 * MIB / PAGE_SIZE));
    struct resource *freed = find_resource(&iomem_resource, start + 32 * MIB, "System RAM");
    KEXPECT(freed != nullptr && freed->end == start + size - 1);
    KEXPECT_EQ(crash_shrink_memory(32 * MIB), 0);

    // Sizes inside the last page leave no whole page to give back: nothing
    // changes, and nothing is left allocated (a record per write would be).
    struct kmem_cache *records = kmalloc_slab(sizeof(struct resource), GFP_KERNEL);
    const unsigned long in_use = slab_objects_in_use(records);
    constexpr unsigned int writes = 1000;
    for (unsigned int i = 0; i < writes; i++)
        KEXPECT_EQ(crash_shrink_memory(32 * MIB - 1 - i % (PAGE_SIZE - 1)), 0);
    KEXPECT_EQ(crash_get_memory_size(), 32 * MIB);
    KEXPECT(slab_objects_in_use(records) < in_use + writes / 2, "%lu -> %lu records",
            in_use, slab_objects_in_use(records));
}

// The log ring's lines in the vmcoreinfo text: where its pointer, length
// and indices live, and the record layout a dump tool walks.
KTEST(kexec, vmcoreinfo_describes_the_log_ring)
{
    char want[8][64];
    snprintf(want[0], sizeof want[0], "\nSYMBOL(log_buf)=%lx\n", (unsigned long)&log_buf);
    snprintf(want[1], sizeof want[1], "\nSYMBOL(log_buf_len)=%lx\n", (unsigned long)&log_buf_len);
    snprintf(want[2], sizeof want[2], "\nSYMBOL(log_first_idx)=%lx\n",
             (unsigned long)&log_first_idx);
    snprintf(want[3], sizeof want[3], "\nSYMBOL(log_next_idx)=%lx\n", (unsigned long)&log_next_idx);
    strcpy(want[4], "\nSIZE(printk_log)=16\n");
    strcpy(want[5], "\nOFFSET(printk_log.ts_nsec)=0\n");
    strcpy(want[6], "\nOFFSET(printk_log.len)=8\n");
    strcpy(want[7], "\nOFFSET(printk_log.text_len)=10\nOFFSET(printk_log.dict_len)=12\n");
    for (const auto &w : want)
        KEXPECT(strnstr((const char *)vmcoreinfo_data, w, vmcoreinfo_size), "%s", w + 1);
}

extern "C" char _stext[];

// The symbols a dump tool starts its walk of the dead kernel's memory from,
// each with its address in this kernel.
KTEST(kexec, vmcoreinfo_names_the_memory_symbols)
{
    const struct {
        const char *name;
        const void *addr;
    } symbols[] = {
        {"init_uts_ns", &init_uts_ns},
        {"node_online_map", &node_states[N_ONLINE]},
        {"_stext", _stext},
        {"vmap_area_list", &vmap_area_list},
        {"mem_map", &mem_map},
        {"contig_page_data", &contig_page_data},
    };
    for (const auto &sym : symbols) {
        char want[64];
        snprintf(want, sizeof want, "\nSYMBOL(%s)=%lx\n", sym.name, (unsigned long)sym.addr);
        KEXPECT(strnstr((const char *)vmcoreinfo_data, want, vmcoreinfo_size), "%s", want + 1);
    }
}
