// AMD microcode, late: the container is read once by the boot CPU into the
// patch cache; every CPU applies the cached patch for its equivalence id.
#include <x86/microcode_amd.h>
#include <x86/cpufeature.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/device.h>
#include <tovra/firmware.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/string.h>


extern "C" {

static int collect_cpu_info_amd(int cpu, struct cpu_signature *csig)
{
    struct cpuinfo_x86 *c = &cpu_data(cpu);
    csig->sig = cpuid_eax(0x00000001);
    csig->rev = c->microcode;
    // Applied early: resume applies it again.
    struct ucode_patch *p = find_patch(cpu);
    if (p && p->patch_id == csig->rev)
        ucode_cpu_info[cpu].mc = p->data;
    printk(KERN_INFO "microcode: CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
    return 0;
}

static int apply_microcode_amd(int cpu)
{
    struct cpuinfo_x86 *c = &cpu_data(cpu);
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    struct ucode_patch *p = find_patch(cpu);
    if (!p)
        return 0;
    struct microcode_amd *mc_amd = (struct microcode_amd *)p->data;
    uci->mc = p->data;
    u32 rev = (u32)native_read_msr(MSR_IA32_UCODE_REV);
    if (rev >= mc_amd->hdr.patch_id) {
        c->microcode = rev;
        uci->cpu_sig.rev = rev;
        return 0;
    }
    if (__apply_microcode_amd(mc_amd)) {
        printk(KERN_ERR "microcode: CPU%d: update failed for patch_level=0x%08x\n", cpu,
               mc_amd->hdr.patch_id);
        return -1;
    }
    printk(KERN_INFO "microcode: CPU%d: new patch_level=0x%08x\n", cpu, mc_amd->hdr.patch_id);
    uci->cpu_sig.rev = mc_amd->hdr.patch_id;
    c->microcode = mc_amd->hdr.patch_id;
    return 0;
}

static enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw)
{
    struct cpuinfo_x86 *c = &cpu_data(cpu);
    // The boot CPU reads the container once; the others use the cache.
    if (!refresh_fw || c->cpu_index != boot_cpu_data.cpu_index)
        return UCODE_OK;
    char fw_name[36];
    microcode_fw_name(c, fw_name, sizeof(fw_name));
    const struct firmware *fw;
    if (request_firmware_direct(&fw, fw_name, device))
        return UCODE_NFOUND;
    enum ucode_state ret = UCODE_ERROR;
    u32 magic = 0;
    if (fw->size >= 4)
        memcpy(&magic, fw->data, 4);
    if (magic != UCODE_MAGIC)
        printk(KERN_ERR "microcode: invalid magic value (0x%08x)\n", magic);
    else
        ret = load_microcode_amd(c->x86, fw->data, fw->size);
    release_firmware(fw);
    return ret;
}

static enum ucode_state request_microcode_user(int cpu, user_ptr<const void> buf, size_t size)
{
    return UCODE_ERROR;
}

static void microcode_fini_cpu_amd(int cpu)
{
    ucode_cpu_info[cpu].mc = nullptr;
}

struct microcode_ops microcode_amd_ops = {
    .request_microcode_user = request_microcode_user,
    .request_microcode_fw = request_microcode_amd,
    .microcode_fini_cpu = microcode_fini_cpu_amd,
    .apply_microcode = apply_microcode_amd,
    .collect_cpu_info = collect_cpu_info_amd,
};

struct microcode_ops *init_amd_microcode(void)
{
    struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor != X86_VENDOR_AMD || c->x86 < 0x10) {
        printk(KERN_WARNING "microcode: AMD CPU family 0x%x not supported\n", c->x86);
        return nullptr;
    }
    return &microcode_amd_ops;
}

void exit_amd_microcode(void)
{
    cleanup();
}

}
