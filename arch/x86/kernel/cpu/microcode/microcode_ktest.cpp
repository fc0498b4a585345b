// The late loader on the machine: every CPU's signature collected at
// start-up, update files read through the firmware loader on "reload" and
// images written to /dev/cpu/microcode, the newest matching patch chosen
// per CPU, malformed files refused with nothing changed; and what each
// vendor's early loader found in the archive. The emulator ignores the
// update write, so each apply reports that the revision did not change.
#include <x86/microcode_intel.h>
#include <x86/microcode_amd.h>
#include <x86/bootparam.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/cpumask.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/initrd.h>
#include <tovra/ktest_threads.h>

extern "C" struct microcode_ops *microcode_ops;

namespace {

using ktest_fs::kernel_ds;

// An Intel patch with correct checksums (or a broken header checksum).
size_t make_patch(u8 *buf, u32 sig, u32 pf, u32 rev, bool bad = false)
{
    constexpr u32 data = 64;
    memset(buf, 0, 48 + data);
    u32 *w = (u32 *)buf;
    w[0] = 1;
    w[1] = rev;
    w[2] = 0x12172026;
    w[3] = sig;
    w[5] = 1;
    w[6] = pf;
    w[7] = data;
    w[8] = 48 + data;
    for (u32 i = 0; i < data / 4; i++)
        w[12 + i] = 0x5a5a0000 + i;
    u32 sum = 0;
    for (u32 i = 0; i < (48 + data) / 4; i++)
        sum += w[i];
    w[4] = -sum + (bad ? 1 : 0);
    return 48 + data;
}

struct file_image {
    u8 bytes[1024];
    size_t len = 0;
    void add(u32 sig, u32 pf, u32 rev, bool bad = false) { len += make_patch(bytes + len, sig, pf, rev, bad); }
};

// Patches for this machine's processor: older and newer ones, one for
// another platform and one for another processor.
void good_file(file_image *f, u32 sig, u32 pf, u32 rev)
{
    f->add(sig, pf, rev + 1);
    f->add(sig, pf, rev + 7);
    f->add(sig ^ 0x10, pf, rev + 9);
    f->add(sig, pf << 1 ? pf << 1 : 2, rev + 11);
    f->add(sig, pf, rev + 3);
}

ssize_t write_path(const char *path, const void *buf, size_t len, int flags = O_WRONLY)
{
    struct file *f = filp_open(path, flags, 0644);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t r;
    {
        kernel_ds ds;
        r = vfs_write(f, as_user_ptr((const char *)buf), len, &pos);
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    return r;
}

char fw_path[64];

void install_firmware(const file_image *f)
{
    const struct cpuinfo_x86 &c = cpu_data(0);
    ktest_fs::ensure_dir("/lib");
    ktest_fs::ensure_dir("/lib/firmware");
    ktest_fs::ensure_dir("/lib/firmware/intel-ucode");
    snprintf(fw_path, sizeof(fw_path), "/lib/firmware/intel-ucode/%02x-%02x-%02x", c.x86,
             c.x86_model, c.x86_mask);
    kernel_ds ds;
    sys_unlink(as_user_ptr((const char *)fw_path));
    if (f)
        write_path(fw_path, f->bytes, f->len, O_WRONLY | O_CREAT | O_TRUNC);
}

bool intel_loader() { return microcode_ops && boot_cpu_data.x86_vendor == X86_VENDOR_INTEL; }

u32 chosen_rev(int cpu)
{
    auto *mc = (struct microcode_intel *)ucode_cpu_info[cpu].mc;
    return mc ? mc->hdr.rev : 0;
}

} // namespace

KTEST(microcode, every_cpu_has_its_signature_and_version_file)
{
    if (!microcode_ops)
        return;
    ktest_fs::mounted_fs sys("/ktmc_sys", "sysfs");
    KASSERT(sys.ok());
    int cpu;
    for_each_online_cpu(cpu) {
        const struct ucode_cpu_info &uci = ucode_cpu_info[cpu];
        KEXPECT(uci.valid, "cpu %d", cpu);
        KEXPECT_EQ(uci.cpu_sig.sig, cpuid_eax(1), "cpu %d", cpu);
        KEXPECT_EQ(uci.cpu_sig.rev, cpu_data(cpu).microcode, "cpu %d", cpu);
        char path[80], text[32], want[32];
        snprintf(path, sizeof(path), "/ktmc_sys/devices/system/cpu/cpu%d/microcode/version", cpu);
        ssize_t n = ktest_fs::path_io(path, O_RDONLY, text, sizeof(text) - 1);
        KASSERT(n > 0, "%s: %d", path, (int)n);
        text[n] = 0;
        snprintf(want, sizeof(want), "0x%x\n", uci.cpu_sig.rev);
        KEXPECT(!strcmp(text, want), "%s: %s", path, text);
        snprintf(path, sizeof(path), "/ktmc_sys/devices/system/cpu/cpu%d/microcode/processor_flags", cpu);
        n = ktest_fs::path_io(path, O_RDONLY, text, sizeof(text) - 1);
        KASSERT(n > 0);
        text[n] = 0;
        snprintf(want, sizeof(want), "0x%x\n", uci.cpu_sig.pf);
        KEXPECT(!strcmp(text, want), "%s", text);
    }
}

KTEST(microcode, reload_reads_the_update_file_and_chooses_the_newest_patch)
{
    if (!intel_loader())
        return;
    ktest_fs::mounted_fs sys("/ktmc_sys", "sysfs");
    KASSERT(sys.ok());
    const char *reload = "/ktmc_sys/devices/system/cpu/microcode/reload";
    const struct cpu_signature &sig = ucode_cpu_info[0].cpu_sig;
    static file_image f;
    f = {};
    good_file(&f, sig.sig, sig.pf, sig.rev);
    install_firmware(&f);

    {
        ktest_console_capture cap;
        KEXPECT_EQ(write_path(reload, "1", 1), 1);
        // The emulator keeps its revision: the apply reports it.
        char line[80];
        snprintf(line, sizeof(line), "microcode: CPU0 update to revision 0x%x failed\n", sig.rev + 7);
        KEXPECT(cap.contains(line), "%s", line);
    }
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(chosen_rev(cpu), sig.rev + 7, "cpu %d: the newest for its signature and flags", cpu);

    // Values other than 1 do nothing; no file is no error.
    static file_image newer;
    newer = {};
    newer.add(sig.sig, sig.pf, sig.rev + 20);
    install_firmware(&newer);
    KEXPECT_EQ(write_path(reload, "0", 1), 1);
    KEXPECT_EQ(write_path(reload, "2\n", 2), 2);
    KEXPECT_EQ(chosen_rev(0), sig.rev + 7);
    KEXPECT_EQ(write_path(reload, "x", 1), -EINVAL);
    install_firmware(nullptr);
    KEXPECT_EQ(write_path(reload, "1", 1), 1, "no file: nothing found, not an error");
    KEXPECT_EQ(chosen_rev(0), sig.rev + 7);

    // A malformed patch anywhere in the file: refused, the kept one stays.
    static file_image bad;
    bad = {};
    bad.add(sig.sig, sig.pf, sig.rev + 30);
    bad.add(sig.sig, sig.pf, sig.rev + 31, true);
    install_firmware(&bad);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(write_path(reload, "1", 1), -EINVAL);
        KEXPECT(cap.contains("aborting, bad checksum\n"));
        KEXPECT(cap.contains("microcode: Error reloading microcode on CPU 0\n"));
    }
    for_each_online_cpu(cpu)
        KEXPECT_EQ(chosen_rev(cpu), sig.rev + 7, "cpu %d", cpu);
    install_firmware(nullptr);
}

KTEST(microcode, device_write_takes_an_update_image)
{
    if (!intel_loader())
        return;
    ktest_fs::mounted_fs dev("/ktmc_dev", "devtmpfs");
    KASSERT(dev.ok());
    const char *node = "/ktmc_dev/cpu/microcode";
    const struct cpu_signature &sig = ucode_cpu_info[0].cpu_sig;
    static file_image f;
    f = {};
    f.add(sig.sig, sig.pf, sig.rev + 40);
    f.add(sig.sig, sig.pf, sig.rev + 42);
    KEXPECT_EQ(write_path(node, f.bytes, f.len), (ssize_t)f.len);
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(chosen_rev(cpu), sig.rev + 42, "cpu %d", cpu);

    // Refusals: a cut image, a bad checksum, more than the RAM.
    KEXPECT_EQ(write_path(node, f.bytes, f.len - 10), -EINVAL);
    KEXPECT_EQ(write_path(node, f.bytes, 40), -EINVAL);
    static file_image bad;
    bad = {};
    bad.add(sig.sig, sig.pf, sig.rev + 50, true);
    KEXPECT_EQ(write_path(node, bad.bytes, bad.len), -EINVAL);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(write_path(node, f.bytes, ((size_t)totalram_pages + 1) << PAGE_SHIFT), -EINVAL);
        char line[64];
        snprintf(line, sizeof(line), "microcode: too much data (max %ld pages)\n", totalram_pages);
        KEXPECT(cap.contains(line), "%s", line);
    }
    for_each_online_cpu(cpu)
        KEXPECT_EQ(chosen_rev(cpu), sig.rev + 42, "cpu %d: unchanged", cpu);
    KEXPECT_EQ(write_path(node, f.bytes, 0), 0);
}

namespace {

// Flips a written image's header between its own sizes and ones that
// claim a 1 GiB patch, until told to stop.
struct header_flipper {
    u32 *words;
    atomic_t stop;
    atomic_t flips;
};

int flip_header(void *arg)
{
    auto *f = (header_flipper *)arg;
    const u32 small_data = f->words[7], small_total = f->words[8];
    while (!atomic_read(&f->stop)) {
        WRITE_ONCE(f->words[7], 0x40000000u - 48);
        WRITE_ONCE(f->words[8], 0x40000000u);
        cpu_relax();
        WRITE_ONCE(f->words[7], small_data);
        WRITE_ONCE(f->words[8], small_total);
        atomic_inc(&f->flips);
        cpu_relax();
    }
    return wait_for_stop();
}

} // namespace

// A second thread rewriting the image while it is taken: each patch is
// judged by the header its buffer was sized by, never read past it.
KTEST(microcode, device_write_racing_a_header_rewrite)
{
    if (!intel_loader() || num_online_cpus() < 2)
        return;
    ktest_fs::mounted_fs dev("/ktmc_dev", "devtmpfs");
    KASSERT(dev.ok());
    const struct cpu_signature &sig = ucode_cpu_info[0].cpu_sig;
    static file_image f;
    f = {};
    // Another processor's patch: checked in full, applied nowhere.
    f.add(sig.sig ^ 0x10, sig.pf, sig.rev + 60);
    static header_flipper fl;
    fl.words = (u32 *)f.bytes;
    atomic_set(&fl.stop, 0);
    atomic_set(&fl.flips, 0);
    int other = cpumask_next(raw_smp_processor_id(), cpu_online_mask);
    if (other >= (int)nr_cpu_ids)
        other = cpumask_first(cpu_online_mask);
    struct task_struct *t = kthread_create(flip_header, &fl, "ktmc_flip");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)other);
    wake_up_process(t);
    KEXPECT(spin_until([] { return atomic_read(&fl.flips) > 0; }, 30));
    int bad = 0;
    {
        ktest_console_capture cap;
        for (int i = 0; i < 300; i++) {
            ssize_t r = write_path("/ktmc_dev/cpu/microcode", f.bytes, f.len);
            bad += r != (ssize_t)f.len && r != -EINVAL;
        }
    }
    atomic_set(&fl.stop, 1);
    kthread_stop(t);
    KEXPECT_EQ(bad, 0, "only the image or a refusal");
}

// The boot head found the archive's update file (tools/mkucode.py) and
// kept, for the emulator's pentium3, the newest patch for its signature and
// the one for another stepping of its model; the copies made before the
// disk's memory went are the ones secondary CPUs use.
KTEST(microcode, early_loader_kept_the_archive_patches_of_its_model)
{
    if (!intel_loader() || ucode_cpu_info[0].cpu_sig.sig != 0x673)
        return;
    extern unsigned long mc_saved_in_initrd[MAX_UCODE_COUNT];
    KASSERT(mc_saved_data.mc_saved_count >= 2);
    KASSERT(mc_saved_data.mc_saved);
    u32 revs[2] = {}, sigs[2] = {};
    if (initrd_start) {
        for (int i = 0; i < 2; i++) {
            auto *mc = (struct microcode_intel *)(initrd_start + mc_saved_in_initrd[i]);
            revs[i] = mc->hdr.rev;
            sigs[i] = mc->hdr.sig;
        }
        KEXPECT_EQ(sigs[0], 0x673U);
        KEXPECT_EQ(revs[0], 9U, "the newer of the two for this processor");
        KEXPECT_EQ(sigs[1], 0x672U, "another stepping of the model");
    }
    // Kernel copies: for this processor the newest so far (a late load may
    // have replaced the archive's), and the other stepping's as it was.
    bool other = false;
    for (unsigned int i = 0; i < mc_saved_data.mc_saved_count; i++) {
        const struct microcode_header_intel &h = mc_saved_data.mc_saved[i]->hdr;
        if (h.sig == 0x673)
            KEXPECT(h.rev >= 9, "rev %u", h.rev);
        other |= h.sig == 0x672 && h.rev == 5;
        KEXPECT(h.sig != 0x681, "another model kept");
    }
    KEXPECT(other);
}

// The boot head found the archive's AMD file (tools/mkucode.py), passed
// over its first container, which lists only another family, and took the
// second, which lists the emulator's phenom; the emulator ignores the
// update write, so nothing was applied early. Before the disk's memory went
// that container filled the late loader's cache: the newest patch per
// equivalence id, the phenom's also kept for the CPUs that start later.
KTEST(microcode, early_amd_loader_took_the_container_that_lists_this_processor)
{
    constexpr u32 PHENOM = 0x100f23, OTHER_FAMILY = 0x600f12;
    if (!microcode_ops || boot_cpu_data.x86_vendor != X86_VENDOR_AMD ||
        ucode_cpu_info[0].cpu_sig.sig != PHENOM)
        return;
    KEXPECT(!container && !container_size, "handed to the cache");
    KEXPECT_EQ(ucode_new_rev, 0U);
    KEXPECT_EQ(find_equiv_id(equiv_cpu_table, PHENOM), 0x1023);
    KEXPECT_EQ(find_equiv_id(equiv_cpu_table, 0x100f42), 0x1041);
    KEXPECT_EQ(find_equiv_id(equiv_cpu_table, OTHER_FAMILY), 0, "the first container's table");
    u32 ids[4] = {};
    u16 eqs[4] = {};
    unsigned int n = 0;
    struct ucode_patch *p;
    list_for_each_entry(p, &pcache, plist) {
        if (n < 4) {
            ids[n] = p->patch_id;
            eqs[n] = p->equiv_cpu;
        }
        n++;
    }
    KEXPECT_EQ(n, 2U);
    KEXPECT(eqs[0] == 0x1023 && ids[0] == 0x01000070, "%#x %#x", eqs[0], ids[0]);
    KEXPECT(eqs[1] == 0x1041 && ids[1] == 0x010000d9, "%#x %#x", eqs[1], ids[1]);
    int cpu;
    for_each_online_cpu(cpu) {
        struct ucode_patch *mine = find_patch(cpu);
        KEXPECT(mine && mine->patch_id == 0x01000070, "cpu %d", cpu);
    }
    const auto *kept = (const struct microcode_header_amd *)amd_ucode_patch;
    KEXPECT_EQ(kept->patch_id, 0x01000070U);
    KEXPECT_EQ(kept->processor_rev_id, 0x1023);
}

// A container the cache refuses (its first section is no patch) is still
// forgotten when the RAM disk is saved: the disk's memory goes next, and a
// CPU started later would walk it. Not on the other vendor's machine, whose
// real cache the refusal would drop.
KTEST(microcode, refused_early_container_is_forgotten_with_the_disk)
{
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
        return;
    constexpr size_t len = 12 + 16 + 8 + 64;
    u8 *buf = (u8 *)kzalloc(len, GFP_KERNEL);
    KASSERT(buf);
    u32 *w = (u32 *)buf;
    w[0] = UCODE_MAGIC;
    w[1] = UCODE_EQUIV_CPU_TABLE_TYPE;
    w[2] = 16;
    w[3] = cpuid_eax(1);
    w[6] = 0x1000;              // equivalence id
    w[7] = 2;                   // a section of another type
    w[8] = 64;
    const u8 *saved = container;
    const size_t saved_size = container_size;
    // Where the early loader would have recorded it: the disk as loaded.
    const unsigned long pa = __pa(buf);
    container = relocated_ramdisk
                    ? (const u8 *)(boot_params.hdr.ramdisk_image + (pa - (unsigned long)relocated_ramdisk))
                    : (const u8 *)pa;
    container_size = len;
    {
        ktest_console_capture cap;
        KEXPECT_EQ(save_microcode_in_initrd_amd(), -EINVAL);
        KEXPECT(cap.contains("microcode: invalid type field in container file section header\n"),
                "the container was the one parsed");
    }
    KEXPECT(!container && !container_size, "%p %u", container, (unsigned int)container_size);
    KEXPECT(!equiv_cpu_table && list_empty(&pcache));
    container = saved;
    container_size = saved_size;
    kfree(buf);
}
