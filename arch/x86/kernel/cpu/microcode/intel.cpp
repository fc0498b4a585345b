// Intel microcode, late: the best newer patch of an update file (from the
// firmware loader or /dev/cpu/microcode) chosen per CPU and applied on it;
// kernel copies of the patches for CPUs that start later.
#include <x86/microcode_intel.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/firmware.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>

#define MSR_IA32_PLATFORM_ID    0x00000017
#define MSR_IA32_UCODE_WRITE    0x00000079

extern "C" {

struct mc_saved_data mc_saved_data;
// mc_saved_data against a late load racing a CPU's start-up copy.
DEFINE_MUTEX(x86_cpu_microcode_mutex);

unsigned int intel_platform_flag(unsigned int sig)
{
    unsigned int model = get_x86_model(sig), family = get_x86_family(sig);
    if (model < 5 && family <= 6)
        return 0;
    u32 lo, hi;
    if (rdmsr_safe(MSR_IA32_PLATFORM_ID, &lo, &hi))
        hi = 0;
    return 1U << ((hi >> 18) & 7);
}

static int collect_cpu_info(int cpu_num, struct cpu_signature *csig)
{
    struct cpuinfo_x86 *c = &cpu_data(cpu_num);
    memset(csig, 0, sizeof(*csig));
    csig->sig = cpuid_eax(0x00000001);
    csig->pf = intel_platform_flag(csig->sig);
    csig->rev = c->microcode;
    printk(KERN_INFO "microcode: CPU%d sig=0x%x, pf=0x%x, revision=0x%x\n", cpu_num, csig->sig,
           csig->pf, csig->rev);
    return 0;
}

// Copies of count patches into kernel memory as the new kept set.
int save_microcode(struct mc_saved_data *mc_saved_data_p, struct microcode_intel **mc_saved_src,
                   unsigned int mc_saved_count)
{
    if (!mc_saved_count)
        return -EINVAL;
    auto **saved_ptr = (struct microcode_intel **)kcalloc(mc_saved_count, sizeof(void *), GFP_KERNEL);
    if (!saved_ptr)
        return -ENOMEM;
    for (unsigned int i = 0; i < mc_saved_count; i++) {
        unsigned int size = get_totalsize(&mc_saved_src[i]->hdr);
        saved_ptr[i] = (struct microcode_intel *)kmemdup(mc_saved_src[i], size, GFP_KERNEL);
        if (!saved_ptr[i]) {
            for (unsigned int j = 0; j < i; j++)
                kfree(saved_ptr[j]);
            kfree(saved_ptr);
            return -ENOMEM;
        }
    }
    mc_saved_data_p->mc_saved = saved_ptr;
    mc_saved_data_p->mc_saved_count = mc_saved_count;
    return 0;
}

// After a late load: CPUs that start later begin with the newest patch.
int save_mc_for_early(u8 *mc)
{
    struct microcode_intel *mc_saved_tmp[MAX_UCODE_COUNT];
    mutex_guard g(&x86_cpu_microcode_mutex);
    unsigned int count = mc_saved_data.mc_saved_count;
    struct microcode_intel **old = mc_saved_data.mc_saved;
    if (old)
        memcpy(mc_saved_tmp, old, count * sizeof(old[0]));
    else
        count = 0;
    unsigned int old_count = count;
    count = _save_mc(mc_saved_tmp, mc, count);
    int ret = save_microcode(&mc_saved_data, mc_saved_tmp, count);
    if (ret) {
        printk(KERN_ERR "Cannot save microcode patch.\n");
        return ret;
    }
    if (old) {
        for (unsigned int i = 0; i < old_count; i++)
            kfree(old[i]);
        kfree(old);
    }
    return 0;
}

static enum ucode_state generic_load_microcode(int cpu, const u8 *data, size_t size,
                                               int (*get_ucode_data)(void *, const u8 *, size_t),
                                               user_ptr<const void> ubuf)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    u8 *new_mc = nullptr, *mc = nullptr;
    size_t mc_buf_size = 0;
    unsigned int new_rev = uci->cpu_sig.rev;
    size_t leftover = size;
    enum ucode_state state = UCODE_OK;

    if (!size)
        return UCODE_NFOUND;
    while (leftover) {
        struct microcode_header_intel mc_header;
        size_t offset = size - leftover;
        if (leftover < MC_HEADER_SIZE ||
            (data ? get_ucode_data(&mc_header, data + offset, MC_HEADER_SIZE)
                  : (copy_from_user(&mc_header, ubuf + offset, MC_HEADER_SIZE) ? -EFAULT : 0))) {
            printk(KERN_ERR "microcode: error! Bad data in microcode data file\n");
            state = UCODE_ERROR;
            break;
        }
        unsigned int mc_size = get_totalsize(&mc_header);
        if (mc_size < MC_HEADER_SIZE || mc_size > leftover) {
            printk(KERN_ERR "microcode: error! Bad data in microcode data file\n");
            state = UCODE_ERROR;
            break;
        }
        // The scratch buffer is reused while it is large enough.
        if (!mc || mc_size > mc_buf_size) {
            vfree(mc);
            mc_buf_size = mc_size;
            mc = (u8 *)vmalloc(mc_size);
            if (!mc) {
                state = UCODE_ERROR;
                break;
            }
        }
        // The header is fetched once: a second thread may rewrite the
        // user's buffer, and a patch whose sizes differ from the ones the
        // buffer was sized by would be checked past its end.
        memcpy(mc, &mc_header, MC_HEADER_SIZE);
        const size_t rest = mc_size - MC_HEADER_SIZE;
        if ((data ? get_ucode_data(mc + MC_HEADER_SIZE, data + offset + MC_HEADER_SIZE, rest)
                  : (copy_from_user(mc + MC_HEADER_SIZE, ubuf + offset + MC_HEADER_SIZE, rest)
                         ? -EFAULT
                         : 0)) ||
            microcode_sanity_check(mc, 1) < 0) {
            state = UCODE_ERROR;
            break;
        }
        unsigned int csig = uci->cpu_sig.sig;
        int cpf = uci->cpu_sig.pf;
        if (get_matching_microcode(csig, cpf, mc, new_rev)) {
            vfree(new_mc);
            new_rev = mc_header.rev;
            new_mc = mc;
            mc = nullptr;
            mc_buf_size = 0;
        }
        leftover -= mc_size;
    }
    vfree(mc);
    if (state != UCODE_OK) {
        vfree(new_mc);
        return state;
    }
    if (!new_mc)
        return UCODE_NFOUND;
    vfree(uci->mc);
    uci->mc = new_mc;
    // CPUs that start later take it early.
    save_mc_for_early(new_mc);
    printk(KERN_DEBUG "microcode: CPU%d found a matching microcode update with version 0x%x (current=0x%x)\n",
           cpu, new_rev, uci->cpu_sig.rev);
    return UCODE_OK;
}

static int get_ucode_fw(void *to, const u8 *from, size_t n)
{
    memcpy(to, from, n);
    return 0;
}

static enum ucode_state request_microcode_fw(int cpu, struct device *device, bool refresh_fw)
{
    char name[36];
    struct cpuinfo_x86 *c = &cpu_data(cpu);
    const struct firmware *firmware;
    microcode_fw_name(c, name, sizeof(name));
    if (request_firmware_direct(&firmware, name, device)) {
        printk(KERN_DEBUG "microcode: data file %s load failed\n", name);
        return UCODE_NFOUND;
    }
    enum ucode_state ret = generic_load_microcode(cpu, firmware->data, firmware->size,
                                                  get_ucode_fw, user_ptr<const void>());
    release_firmware(firmware);
    return ret;
}

static enum ucode_state request_microcode_user(int cpu, user_ptr<const void> buf, size_t size)
{
    return generic_load_microcode(cpu, nullptr, size, nullptr, buf);
}

static int apply_microcode(int cpu)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    struct microcode_intel *mc_intel = (struct microcode_intel *)uci->mc;
    if (!mc_intel)
        return 0;
    // The running revision may have changed since the patch was chosen.
    struct cpu_signature cpu_sig;
    collect_cpu_info(cpu, &cpu_sig);
    if (!get_matching_microcode(cpu_sig.sig, cpu_sig.pf, mc_intel, cpu_sig.rev))
        return 0;
    wrmsr(MSR_IA32_UCODE_WRITE, (unsigned long)mc_intel->bits, 0);
    wrmsr(MSR_IA32_UCODE_REV, 0, 0);
    // The revision reads back only after CPUID 1.
    cpuid_eax(1);
    u32 val[2];
    rdmsr(MSR_IA32_UCODE_REV, val[0], val[1]);
    if (val[1] != mc_intel->hdr.rev) {
        printk(KERN_ERR "microcode: CPU%d update to revision 0x%x failed\n", cpu, mc_intel->hdr.rev);
        return -1;
    }
    printk(KERN_INFO "microcode: CPU%d updated to revision 0x%x, date = %04x-%02x-%02x\n", cpu,
           val[1], mc_intel->hdr.date & 0xffff, mc_intel->hdr.date >> 24,
           (mc_intel->hdr.date >> 16) & 0xff);
    uci->cpu_sig.rev = val[1];
    cpu_data(cpu).microcode = val[1];
    return 0;
}

static void microcode_fini_cpu(int cpu)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    vfree(uci->mc);
    uci->mc = nullptr;
}

struct microcode_ops microcode_intel_ops = {
    .request_microcode_user = request_microcode_user,
    .request_microcode_fw = request_microcode_fw,
    .microcode_fini_cpu = microcode_fini_cpu,
    .apply_microcode = apply_microcode,
    .collect_cpu_info = collect_cpu_info,
};

struct microcode_ops *init_intel_microcode(void)
{
    struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor != X86_VENDOR_INTEL || c->x86 < 6 || cpu_has(c, X86_FEATURE_IA64)) {
        printk(KERN_ERR "microcode: Intel CPU family 0x%x not supported\n", c->x86);
        return nullptr;
    }
    return &microcode_intel_ops;
}

}
