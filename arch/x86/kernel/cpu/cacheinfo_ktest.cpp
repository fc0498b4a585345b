// The cache directories under each CPU device, read through sysfs: which
// CPUs each leaf says share it, as CPUs go down and come back.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/string.h>
#include <x86/cacheinfo.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/topology.h>

namespace {

// The leaf's shared_cpu_list of cpu, without its newline.
bool read_shared_list(unsigned int cpu, int index, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktci_sys/devices/system/cpu/cpu%u/cache/index%d/shared_cpu_list",
             cpu, index);
    ssize_t n = ktest_fs::read_text(path, buf, len);
    if (n <= 0 || buf[n - 1] != '\n')
        return false;
    buf[n - 1] = '\0';
    return true;
}

} // namespace

// The other vendor's processor without topology extensions: its emulated
// leaves claim no sharing, yet its L3 is the last-level cache its cores
// share. A CPU taken down leaves the others' lists and is back in them when
// it returns.
KTEST(cacheinfo, amd_l3_is_shared_by_the_last_level_cache_siblings)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || cpu_has(&boot_cpu_data, X86_FEATURE_TOPOEXT))
        return;
    KASSERT(num_cache_leaves == 4, "leaves %u", num_cache_leaves);
    KASSERT(num_online_cpus() >= 2);
    unsigned int last = 0, cpu;
    for_each_online_cpu(cpu)
        last = cpu;
    KASSERT(cpumask_test_cpu(last, cpu_llc_shared_mask(0)), "cpu %u shares the boot CPU's L3", last);
    ktest_fs::mounted_fs sys("/ktci_sys", "sysfs");
    KASSERT(sys.ok());
    // Every online CPU's L3 directory names the online CPUs of its
    // last-level cache mask.
    auto expect_l3_shared_as_llc = [&](const char *when) {
        unsigned int c;
        for_each_online_cpu(c) {
            struct cpumask want;
            cpumask_and(&want, cpu_llc_shared_mask(c), cpu_online_mask);
            char want_text[64], text[64];
            cpulist_scnprintf(want_text, sizeof(want_text), &want);
            KEXPECT(read_shared_list(c, 3, text, sizeof(text)), "%s: cpu %u", when, c);
            KEXPECT(!strcmp(text, want_text), "%s: cpu %u index3 shared by %s, not %s", when, c,
                    text, want_text);
        }
    };
    expect_l3_shared_as_llc("at start");

    KASSERT(cpu_down(last) == 0);
    expect_l3_shared_as_llc("one CPU down");
    KASSERT(cpu_up(last) == 0);
    expect_l3_shared_as_llc("back up");
}
