// The extended machine-check error log: firmware that supports it keeps,
// per logical processor and bank, a pointer to a common platform error
// record describing the last machine check, which is printed in place of
// the bare bank registers.
#include <acpi/acpi.h>
#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/cper.h>
#include <tovra/edac.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/mce.h>
#include <x86/msr.h>
#include <x86/setup_percpu.h>
#include "apei_internal.h"

extern "C" {

// Extended error logging in the machine-check capability register.
constexpr u64 MCG_ELOG_P = 1ULL << 26;
constexpr u64 ELOG_ENTRY_VALID = 1ULL << 63;
constexpr u64 ELOG_ENTRY_ADDR_MASK = (1ULL << 52) - 1;
constexpr u32 FLAG_OS_OPTIN = 1u << 0;
constexpr size_t ELOG_ENTRY_LEN = 4096;
// Larger directories or logs than these are not firmware's to ask for.
constexpr u64 EXTLOG_L1_MAX = 16ULL << 20;
constexpr u64 EXTLOG_ELOG_MAX = 256ULL << 20;

static const char extlog_dsm_uuid[] = "663E35AF-CC10-41A4-88EA-5470AF055295";

static int old_edac_report_status;
static struct extlog_map extlog;
// One record buffer: two CPUs' machine checks do not share it at once.
static DEFINE_RAW_SPINLOCK(extlog_buf_lock);

static DEFINE_RATELIMIT_STATE(extlog_ratelimit_corrected, 5 * HZ, 2);
static DEFINE_RATELIMIT_STATE(extlog_ratelimit_uncorrected, 5 * HZ, 2);

static void extlog_print_record(const struct acpi_generic_status *estatus, int cpu)
{
    static atomic_t seqno;
    const u32 sev = estatus->error_severity;
    const bool corrected = sev == CPER_SEV_CORRECTED || sev == CPER_SEV_INFORMATIONAL;
    if (!__ratelimit(corrected ? &extlog_ratelimit_corrected : &extlog_ratelimit_uncorrected))
        return;
    char pfx_seq[64];
    snprintf(pfx_seq, sizeof(pfx_seq), "%s{%u}", corrected ? KERN_INFO : KERN_ERR,
             (unsigned int)atomic_inc_return(&seqno));
    printk("%sHardware error detected on CPU%d\n", pfx_seq, cpu);
    cper_estatus_print(pfx_seq, estatus);
}

// The record of the CPU and bank of a decoded machine check, printed and
// taken from the firmware; a handled one ends the decoding.
int extlog_print(struct notifier_block *nb, unsigned long val, void *data)
{
    const auto *m = static_cast<const struct mce *>(data);
    const struct extlog_map &x = extlog;
    if (!x.l1 || m->extcpu >= (unsigned int)nr_cpu_ids)
        return NOTIFY_DONE;
    const int cpu = (int)m->extcpu;
    // Index and pointer come from firmware tables: both stay inside them.
    const u64 idx = (u64)per_cpu(x86_cpu_to_apicid, cpu) * x.entries_per_cpu + m->bank;
    if (idx >= x.l1_entries)
        return NOTIFY_DONE;
    u64 entry;
    memcpy(&entry, x.l1 + sizeof(struct extlog_l1_head) + idx * sizeof(u64), sizeof(entry));
    if (!(entry & ELOG_ENTRY_VALID))
        return NOTIFY_DONE;
    const u64 pa = entry & ELOG_ENTRY_ADDR_MASK;
    if (pa < x.elog_base || pa - x.elog_base > x.elog_size - ELOG_ENTRY_LEN)
        return NOTIFY_DONE;
    auto *fw = reinterpret_cast<struct acpi_generic_status *>(x.elog + (pa - x.elog_base));
    if (!READ_ONCE(fw->block_status))
        return NOTIFY_DONE;
    unsigned long flags;
    if (!raw_spin_trylock_irqsave(&extlog_buf_lock, flags))
        return NOTIFY_DONE;
    memcpy(x.buf, fw, ELOG_ENTRY_LEN);
    WRITE_ONCE(fw->block_status, 0);
    auto *estatus = reinterpret_cast<const struct acpi_generic_status *>(x.buf);
    // A record that does not hold together is left to the other decoders.
    const bool valid = cper_estatus_len(estatus) <= ELOG_ENTRY_LEN && !cper_estatus_check(estatus);
    if (valid)
        extlog_print_record(estatus, cpu);
    raw_spin_unlock_irqrestore(&extlog_buf_lock, flags);
    return valid ? NOTIFY_STOP : NOTIFY_DONE;
}

static struct notifier_block extlog_mce_dec = {
    .notifier_call = extlog_print,
};

void extlog_start(const struct extlog_map *x)
{
    extlog = *x;
    old_edac_report_status = edac_report_status;
    edac_report_status = EDAC_REPORTING_DISABLED;
    mce_register_decode_chain(&extlog_mce_dec);
    reinterpret_cast<struct extlog_l1_head *>(extlog.l1)->flags |= FLAG_OS_OPTIN;
}

static bool extlog_request(u64 start, u64 size, const char *name)
{
    if (request_mem_region((resource_size_t)start, (resource_size_t)size, name))
        return true;
    pr_warn("[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n",
            start, start + size - 1);
    return false;
}

static void extlog_unmap(struct extlog_map *x)
{
    if (x->elog) {
        acpi_os_unmap_iomem(x->elog, x->elog_size);
        release_mem_region((resource_size_t)x->elog_base, (resource_size_t)x->elog_size);
    }
    if (x->l1) {
        acpi_os_unmap_iomem(x->l1, x->l1_size);
        release_mem_region((resource_size_t)x->l1_base, (resource_size_t)x->l1_size);
    }
    kfree(x->buf);
    *x = {};
}

bool extlog_head_valid(const struct extlog_l1_head *head, u64 l1_dirbase)
{
    return head->total_len >= sizeof(*head) + sizeof(u64) && head->total_len <= EXTLOG_L1_MAX &&
           head->entries && head->elog_len >= ELOG_ENTRY_LEN && head->elog_len <= EXTLOG_ELOG_MAX &&
           l1_dirbase <= (1ULL << 32) - head->total_len &&
           head->elog_base <= (1ULL << 32) - head->elog_len;
}

int extlog_setup(u64 l1_dirbase)
{
    struct extlog_map x = {};
    struct extlog_l1_head head;
    int rc = -EINVAL;
    if (!extlog_request(l1_dirbase, sizeof(head), "L1 DIR HDR"))
        goto err;
    {
        void *hdr = acpi_os_map_iomem((acpi_physical_address)l1_dirbase, sizeof(head));
        if (hdr) {
            memcpy(&head, hdr, sizeof(head));
            acpi_os_unmap_iomem(hdr, sizeof(head));
        }
        release_mem_region((resource_size_t)l1_dirbase, sizeof(head));
        if (!hdr) {
            rc = -ENOMEM;
            goto err;
        }
    }
    if (!extlog_head_valid(&head, l1_dirbase))
        goto err;
    x.l1_base = l1_dirbase;
    x.l1_size = head.total_len;
    x.l1_entries = (head.total_len - sizeof(head)) / sizeof(u64);
    x.entries_per_cpu = head.entries;
    if (!extlog_request(x.l1_base, x.l1_size, "L1 Table"))
        goto err;
    x.l1 = static_cast<u8 *>(acpi_os_map_iomem((acpi_physical_address)x.l1_base, x.l1_size));
    if (!x.l1) {
        release_mem_region((resource_size_t)x.l1_base, (resource_size_t)x.l1_size);
        rc = -ENOMEM;
        goto err;
    }
    if (!extlog_request(head.elog_base, head.elog_len, "Elog Table"))
        goto err_unmap;
    x.elog_base = head.elog_base;
    x.elog_size = head.elog_len;
    x.elog = static_cast<u8 *>(acpi_os_map_iomem((acpi_physical_address)x.elog_base, x.elog_size));
    if (!x.elog) {
        release_mem_region((resource_size_t)x.elog_base, (resource_size_t)x.elog_size);
        rc = -ENOMEM;
        goto err_unmap;
    }
    x.buf = static_cast<u8 *>(kmalloc(ELOG_ENTRY_LEN, GFP_KERNEL));
    if (!x.buf) {
        rc = -ENOMEM;
        goto err_unmap;
    }
    extlog_start(&x);
    return 0;

err_unmap:
    extlog_unmap(&x);
err:
    pr_warn("[Firmware Bug]: Extended error log disabled because of problems parsing f/w tables\n");
    return rc;
}

void extlog_stop(struct extlog_map *x)
{
    *x = {};
    if (!extlog.l1)
        return;
    mce_unregister_decode_chain(&extlog_mce_dec);
    edac_report_status = old_edac_report_status;
    reinterpret_cast<struct extlog_l1_head *>(extlog.l1)->flags &= ~FLAG_OS_OPTIN;
    *x = extlog;
    extlog = {};
}

void extlog_exit(void)
{
    struct extlog_map x;
    extlog_stop(&x);
    extlog_unmap(&x);
}

// The physical address of the L1 directory from \_SB's device-specific
// method, or false.
static bool extlog_get_l1addr(u64 *l1_dirbase)
{
    acpi_handle handle;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)))
        return false;
    u8 uuid[16];
    if (ACPI_FAILURE(acpi_str_to_uuid(extlog_dsm_uuid, uuid)))
        return false;
    if (!acpi_check_dsm(handle, uuid, 0, 1ULL << 1))
        return false;
    union acpi_object *obj = acpi_evaluate_dsm(handle, uuid, 0, 1, nullptr);
    if (!obj)
        return false;
    const bool integer = obj->type == ACPI_TYPE_INTEGER;
    const u64 addr = integer ? obj->integer.value : 0;
    kfree(obj);
    if (!integer)
        return false;
    if (addr & (PAGE_SIZE - 1)) {
        pr_warn("[Firmware Bug]: L1 Directory is invalid at physical %llx\n", addr);
        return false;
    }
    *l1_dirbase = addr;
    return true;
}

static int __init extlog_init(void)
{
    if (edac_report_status == EDAC_REPORTING_FORCE) {
        pr_warn("Not loading eMCA, error reporting force-enabled through EDAC.\n");
        return -EPERM;
    }
    u64 cap;
    if (rdmsrl_safe(MSR_IA32_MCG_CAP, &cap) || !(cap & MCG_ELOG_P))
        return -ENODEV;
    u64 l1_dirbase;
    if (!extlog_get_l1addr(&l1_dirbase))
        return -ENODEV;
    return extlog_setup(l1_dirbase);
}
device_initcall(extlog_init);

}  // extern "C"
