// Microcode in a paravirtualised initial domain: the hypervisor updates
// every processor itself, so the update file is kept for CPU 0 only and
// handed over whole; the other CPUs keep empty records.
#include <x86/microcode.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <tovra/firmware.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>

namespace {

// The update a CPU's record owns: len bytes of the file.
struct xen_microcode {
    size_t len;
    char data[];
};

// Replaces the CPU's record with an empty one of len bytes; null when it
// cannot be had.
struct xen_microcode *new_blob(int cpu, size_t len)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    vfree(uci->mc);
    uci->mc = nullptr;
    if (len > SIZE_MAX - sizeof(struct xen_microcode))
        return nullptr;
    auto *uc = (struct xen_microcode *)vmalloc(sizeof(struct xen_microcode) + len);
    if (!uc)
        return nullptr;
    uc->len = len;
    uci->mc = uc;
    return uc;
}

} // namespace

extern "C" {

enum ucode_state xen_request_microcode_fw(int cpu, struct device *device, bool)
{
    char name[36];
    if (!microcode_fw_name(&cpu_data(cpu), name, sizeof(name)))
        return UCODE_NFOUND;
    const struct firmware *fw;
    if (request_firmware(&fw, name, device)) {
        pr_debug("microcode: data file %s load failed\n", name);
        return UCODE_NFOUND;
    }
    size_t size = cpu == 0 ? fw->size : 0;
    enum ucode_state ret = UCODE_ERROR;
    if (struct xen_microcode *uc = new_blob(cpu, size)) {
        memcpy(uc->data, fw->data, size);
        ret = UCODE_OK;
    }
    release_firmware(fw);
    return ret;
}

enum ucode_state xen_request_microcode_user(int cpu, user_ptr<const void> buf, size_t size)
{
    if (cpu != 0)
        size = 0;
    struct xen_microcode *uc = new_blob(cpu, size);
    if (!uc)
        return UCODE_ERROR;
    if (size_t left = copy_from_user(uc->data, buf, size); left) {
        pr_warn("failed to read %zd of %zd bytes at %p -> %p\n", (ssize_t)left, (ssize_t)size,
                (void *)buf.addr(), uc->data);
        vfree(uc);
        ucode_cpu_info[cpu].mc = nullptr;
        return UCODE_NFOUND;
    }
    return UCODE_OK;
}

void xen_microcode_fini_cpu(int cpu)
{
    vfree(ucode_cpu_info[cpu].mc);
    ucode_cpu_info[cpu].mc = nullptr;
}

int xen_microcode_update(int cpu)
{
    auto *uc = (struct xen_microcode *)ucode_cpu_info[cpu].mc;
    if (!uc || !uc->len)
        return 0;
    struct xen_platform_op op = {};
    op.cmd = XENPF_microcode_update;
    op.u.microcode.data = uc->data;
    op.u.microcode.length = (u32)uc->len;
    int ret = HYPERVISOR_dom0_op(&op);
    if (ret)
        pr_warn("microcode_xen: microcode update failed: %d\n", ret);
    return ret;
}

int xen_collect_cpu_info(int, struct cpu_signature *csig)
{
    memset(csig, 0, sizeof(*csig));
    return 0;
}

struct microcode_ops microcode_xen_ops = {
    .request_microcode_user = xen_request_microcode_user,
    .request_microcode_fw = xen_request_microcode_fw,
    .microcode_fini_cpu = xen_microcode_fini_cpu,
    .apply_microcode = xen_microcode_update,
    .collect_cpu_info = xen_collect_cpu_info,
};

struct microcode_ops *init_xen_microcode(void)
{
    return xen_initial_domain() ? &microcode_xen_ops : nullptr;
}

} // extern "C"
