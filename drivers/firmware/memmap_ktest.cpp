// /sys/firmware/memmap against the map the firmware gave (e820_saved):
// one directory per range in map order, inclusive ends; a range added and
// removed through the hot-plug calls comes and goes.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/firmware-map.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <x86/e820.h>

namespace {

constexpr const char *MNT = "/ktmemmapsys";

ssize_t read_file(int n, const char *name, char *buf, size_t len)
{
    char path[80];
    snprintf(path, sizeof(path), "%s/firmware/memmap/%d/%s", MNT, n, name);
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, len - 1);
    if (r >= 0)
        buf[r] = '\0';
    return r;
}

u64 read_u64(int n, const char *name)
{
    char buf[32];
    unsigned long long v = ~0ull;
    if (read_file(n, name, buf, sizeof(buf)) <= 0 || kstrtoull(buf, 0, &v))
        return ~0ull;
    return v;
}

int count_entries()
{
    int n = 0;
    struct firmware_map_entry *e;
    list_for_each_entry(e, &map_entries, list)
        n++;
    return n;
}

} // namespace

KTEST(firmware_memmap, files_show_the_firmware_map)
{
    ktest_fs::mounted_fs mnt{ MNT, "sysfs" };
    KASSERT(mnt.err == 0);
    KASSERT(e820_saved.nr_map >= 3, "%u ranges", e820_saved.nr_map);
    KEXPECT_EQ(count_entries(), (int)e820_saved.nr_map);
    char buf[64];
    for (u32 i = 0; i < e820_saved.nr_map; i++) {
        const struct e820entry *e = &e820_saved.map[i];
        KEXPECT_EQ(read_u64(i, "start"), e->addr, "entry %u", i);
        KEXPECT_EQ(read_u64(i, "end"), e->addr + e->size - 1, "entry %u", i);
        KEXPECT(read_file(i, "type", buf, sizeof(buf)) > 0);
        const char *want = e->type == E820_RAM ? "System RAM\n" : "reserved\n";
        if (e->type == E820_RAM || e->type == E820_RESERVED)
            KEXPECT(!strcmp(buf, want), "entry %u: %s", i, buf);
    }
    KEXPECT_EQ(read_file(e820_saved.nr_map, "start", buf, sizeof(buf)), (ssize_t)-ENOENT);
}

KTEST(firmware_memmap, hotplug_ranges_come_and_go)
{
    ktest_fs::mounted_fs mnt{ MNT, "sysfs" };
    KASSERT(mnt.err == 0);
    const u64 start = 0x1'2000'0000ull, end = 0x1'3000'0000ull;
    int n = count_entries();
    KEXPECT_EQ(firmware_map_remove(start, end, "System RAM"), -EINVAL);
    KASSERT(firmware_map_add_hotplug(start, end, "System RAM") == 0);
    KEXPECT_EQ(count_entries(), n + 1);
    // The directory takes the next free number.
    int dir = -1;
    for (int i = 0; i < 64 && dir < 0; i++) {
        if (read_u64(i, "start") == start)
            dir = i;
    }
    KASSERT(dir >= 0);
    KEXPECT_EQ(read_u64(dir, "end"), end - 1);
    KEXPECT_EQ(firmware_map_remove(start, end, "reserved"), -EINVAL);
    KEXPECT_EQ(firmware_map_remove(start, end, "System RAM"), 0);
    KEXPECT_EQ(count_entries(), n);
    char buf[32];
    KEXPECT_EQ(read_file(dir, "start", buf, sizeof(buf)), (ssize_t)-ENOENT);
    KEXPECT_EQ(firmware_map_remove(start, end, "System RAM"), -EINVAL);
}
