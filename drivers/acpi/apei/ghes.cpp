// Generic hardware error sources: one handler per source of the error-source
// table. The firmware writes a status block of error records into memory it
// owns and tells the system by polling, an interrupt, the hardware error
// device or an NMI; the block is read through a two-page window, checked,
// printed with a duplicate filter and rate limits, acted on (memory errors
// to the machine-check log and memory-failure queue) and acknowledged.
#define MODULE_PARAM_PREFIX "ghes."
#include <acpi/acpi_bus.h>
#include <acpi/apei.h>
#include <acpi/cper.h>
#include <tovra/aer.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/genalloc.h>
#include <tovra/hardirq.h>
#include <tovra/init.h>
#include <tovra/interrupt.h>
#include <tovra/irq_work.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/llist.h>
#include <tovra/mm.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/panic.h>
#include <tovra/pci.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/sched_clock.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/vmalloc.h>
#include <x86/acpi.h>
#include <x86/io.h>
#include <x86/kdebug.h>
#include <x86/mce.h>
#include <x86/nmi.h>
#include <x86/pgtable.h>
#include <x86/tlbflush.h>
#include "ghes_internal.h"

extern "C" {

module_param_named(disable, ghes_disable, bool, 0);

// Status blocks printed lately, to drop repeats; objects come from the pool
// since NMI context adds them.
struct ghes_estatus_cache {
    u32 estatus_len;
    atomic_t count;
    struct acpi_hest_generic *generic;
    unsigned long long time_in;
    struct rcu_head rcu;
};

struct ghes_estatus_cache *ghes_estatus_caches[GHES_ESTATUS_CACHES_SIZE];
atomic_t ghes_estatus_cache_alloced;

// The pool that NMI-context copies and cache objects come from.
struct gen_pool *ghes_estatus_pool;
static unsigned long ghes_estatus_pool_size_request;

// Two pages of address space: page 0 for NMI context, page 1 for the rest.
struct vm_struct *ghes_ioremap_area;
DEFINE_RAW_SPINLOCK(ghes_ioremap_lock_nmi);
DEFINE_SPINLOCK(ghes_ioremap_lock_irq);

// SCI and NMI sources; changed under ghes_list_mutex, walked under RCU.
LIST_HEAD(ghes_sci);
LIST_HEAD(ghes_nmi);
DEFINE_MUTEX(ghes_list_mutex);
// One NMI handler pass at a time.
DEFINE_RAW_SPINLOCK(ghes_nmi_lock);

static struct llist_head ghes_estatus_llist;
struct irq_work ghes_proc_irq_work;
int ghes_panic_timeout = 30;

static DEFINE_RATELIMIT_STATE(ghes_ratelimit_corrected, 5 * HZ, 2);
static DEFINE_RATELIMIT_STATE(ghes_ratelimit_uncorrected, 5 * HZ, 2);

// ---- Severity ----

int ghes_severity(int severity)
{
    switch (severity) {
    case CPER_SEV_INFORMATIONAL: return GHES_SEV_NO;
    case CPER_SEV_CORRECTED: return GHES_SEV_CORRECTED;
    case CPER_SEV_RECOVERABLE: return GHES_SEV_RECOVERABLE;
    case CPER_SEV_FATAL: return GHES_SEV_PANIC;
    default: return GHES_SEV_PANIC;
    }
}

// ---- The mapping window ----

static void *ghes_ioremap_pfn(unsigned long pfn, int page)
{
    unsigned long vaddr = (unsigned long)ghes_ioremap_area->addr + page * PAGE_SIZE;
    if (ioremap_page_range(vaddr, vaddr + PAGE_SIZE, (phys_addr_t)pfn << PAGE_SHIFT, PAGE_KERNEL))
        return nullptr;
    return (void *)vaddr;
}

static void ghes_iounmap(void *vaddr)
{
    unmap_kernel_range_noflush((unsigned long)vaddr & PAGE_MASK, PAGE_SIZE);
    __flush_tlb_one((unsigned long)vaddr & PAGE_MASK);
}

// Page by page through the window; false if a page could not be mapped.
static bool ghes_copy_tofrom_phys(void *buffer, u64 paddr, u32 len, bool from_phys)
{
    bool in_nmi_ctx = in_nmi();
    unsigned long flags = 0;
    bool ok = true;
    while (len > 0) {
        u32 offset = (u32)(paddr & ~PAGE_MASK);
        void *vaddr;
        if (in_nmi_ctx) {
            raw_spin_lock(&ghes_ioremap_lock_nmi);
            vaddr = ghes_ioremap_pfn((unsigned long)(paddr >> PAGE_SHIFT), 0);
        } else {
            spin_lock_irqsave(&ghes_ioremap_lock_irq, flags);
            vaddr = ghes_ioremap_pfn((unsigned long)(paddr >> PAGE_SHIFT), 1);
        }
        u32 trunk = PAGE_SIZE - offset;
        trunk = min(trunk, len);
        if (vaddr) {
            if (from_phys)
                memcpy(buffer, (char *)vaddr + offset, trunk);
            else
                memcpy((char *)vaddr + offset, buffer, trunk);
            ghes_iounmap(vaddr);
        } else {
            ok = false;
        }
        if (in_nmi_ctx)
            raw_spin_unlock(&ghes_ioremap_lock_nmi);
        else
            spin_unlock_irqrestore(&ghes_ioremap_lock_irq, flags);
        if (!ok)
            return false;
        len -= trunk;
        paddr += trunk;
        buffer = (char *)buffer + trunk;
    }
    return true;
}

// ---- Pool ----

static void ghes_estatus_pool_free_chunk_page(struct gen_pool *pool, struct gen_pool_chunk *chunk,
                                              void *data)
{
    free_page(chunk->start_addr);
}

static void ghes_estatus_pool_exit(void)
{
    gen_pool_for_each_chunk(ghes_estatus_pool, ghes_estatus_pool_free_chunk_page, nullptr);
    gen_pool_destroy(ghes_estatus_pool);
    ghes_estatus_pool = nullptr;
    ghes_estatus_pool_size_request = 0;
}

// Grows the pool to what its users asked for, by whole pages; pages already
// added stay when a user leaves.
static int ghes_estatus_pool_expand(unsigned long len)
{
    ghes_estatus_pool_size_request += PAGE_ALIGN(len);
    int rc = 0;
    while (!rc && gen_pool_size(ghes_estatus_pool) < ghes_estatus_pool_size_request) {
        unsigned long addr = __get_free_page(GFP_KERNEL);
        if (!addr) {
            rc = -ENOMEM;
        } else if ((rc = gen_pool_add(ghes_estatus_pool, addr, PAGE_SIZE, -1))) {
            free_page(addr);
        }
    }
    // A source that failed to come asks for nothing: later ones would
    // otherwise grow the pool for it.
    if (rc)
        ghes_estatus_pool_size_request -= PAGE_ALIGN(len);
    return rc;
}

static void ghes_estatus_pool_shrink(unsigned long len)
{
    ghes_estatus_pool_size_request -= PAGE_ALIGN(len);
}

// ---- Source objects ----

static struct ghes *ghes_new(struct acpi_hest_generic *generic)
{
    auto *ghes = (struct ghes *)kzalloc(sizeof(struct ghes), GFP_KERNEL);
    if (!ghes)
        return (struct ghes *)ERR_PTR(-ENOMEM);
    ghes->generic = generic;
    int rc = apei_map_generic_address(&generic->error_status_address);
    if (rc)
        goto err_free;
    {
        u32 error_block_length = generic->error_block_length;
        if (error_block_length > GHES_ESTATUS_MAX_SIZE) {
            pr_warn("[Firmware Warn]: GHES: Error status block length is too long: %u for "
                    "generic hardware error source: %d.\n",
                    error_block_length, generic->header.source_id);
            error_block_length = GHES_ESTATUS_MAX_SIZE;
        }
        ghes->estatus = (struct acpi_generic_status *)kmalloc(error_block_length, GFP_KERNEL);
        ghes->estatus_size = error_block_length;
        if (!ghes->estatus) {
            rc = -ENOMEM;
            goto err_unmap;
        }
    }
    return ghes;
err_unmap:
    apei_unmap_generic_address(&generic->error_status_address);
err_free:
    kfree(ghes);
    return (struct ghes *)ERR_PTR(rc);
}

static void ghes_fini(struct ghes *ghes)
{
    kfree(ghes->estatus);
    apei_unmap_generic_address(&ghes->generic->error_status_address);
}

// ---- Reading, acknowledging ----

static DEFINE_RATELIMIT_STATE(ghes_read_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int ghes_read_estatus(struct ghes *ghes, int silent)
{
    struct acpi_hest_generic *g = ghes->generic;
    u64 buf_paddr;
    int rc = apei_read(&buf_paddr, &g->error_status_address);
    if (rc) {
        if (!silent && __ratelimit(&ghes_read_rs))
            pr_warn("[Firmware Warn]: GHES: Failed to read error status block address for "
                    "hardware error source: %d.\n",
                    g->header.source_id);
        return -EIO;
    }
    if (!buf_paddr)
        return -ENOENT;
    if (!ghes_copy_tofrom_phys(ghes->estatus, buf_paddr, sizeof(*ghes->estatus), true))
        return -EIO;
    if (!ghes->estatus->block_status)
        return -ENOENT;
    ghes->buffer_paddr = buf_paddr;
    ghes->flags |= GHES_TO_CLEAR;

    rc = -EIO;
    u64 len = cper_estatus_len(ghes->estatus);
    if (len < sizeof(*ghes->estatus) || len > ghes->estatus_size || len > g->error_block_length)
        goto err_read_block;
    if (cper_estatus_check_header(ghes->estatus))
        goto err_read_block;
    if (!ghes_copy_tofrom_phys(ghes->estatus + 1, buf_paddr + sizeof(*ghes->estatus),
                               (u32)len - sizeof(*ghes->estatus), true))
        goto err_read_block;
    if (cper_estatus_check(ghes->estatus))
        goto err_read_block;
    rc = 0;
err_read_block:
    if (rc && !silent && __ratelimit(&ghes_read_rs))
        pr_warn("[Firmware Warn]: GHES: Failed to read error status block!\n");
    return rc;
}

void ghes_clear_estatus(struct ghes *ghes)
{
    ghes->estatus->block_status = 0;
    if (!(ghes->flags & GHES_TO_CLEAR))
        return;
    ghes_copy_tofrom_phys(ghes->estatus, ghes->buffer_paddr, sizeof(ghes->estatus->block_status),
                          false);
    ghes->flags &= ~GHES_TO_CLEAR;
}

// ---- Acting on a block ----

static DEFINE_RATELIMIT_STATE(ghes_addr_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

static void ghes_handle_memory_failure(struct acpi_generic_data *gdata, int sev)
{
    auto *mem_err = (struct cper_sec_mem_err *)(gdata + 1);
    if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
        return;
    unsigned long long pfn = mem_err->physical_addr >> PAGE_SHIFT;
    if (pfn > ~0UL || !pfn_valid((unsigned long)pfn)) {
        if (__ratelimit(&ghes_addr_rs))
            pr_warn("[Firmware Warn]: GHES: Invalid address in generic error data: %#llx\n",
                    mem_err->physical_addr);
        return;
    }
    int sec_sev = ghes_severity(gdata->error_severity);
    if (sec_sev == GHES_SEV_CORRECTED && (gdata->flags & CPER_SEC_ERROR_THRESHOLD_EXCEEDED))
        memory_failure_queue((unsigned long)pfn, 0, MF_SOFT_OFFLINE);
    else if (sev == GHES_SEV_RECOVERABLE && sec_sev == GHES_SEV_RECOVERABLE)
        memory_failure_queue((unsigned long)pfn, 0, 0);
}

// A recoverable PCIe error with the function's ID and its AER registers
// goes to AER recovery: fatal when the firmware reset the component.
static void ghes_handle_aer(const struct acpi_generic_data *gdata, int sev)
{
    if (gdata->error_data_length < sizeof(struct cper_sec_pcie))
        return;
    auto *pcie_err = (const struct cper_sec_pcie *)(gdata + 1);
    if (sev != GHES_SEV_RECOVERABLE || ghes_severity(gdata->error_severity) != GHES_SEV_RECOVERABLE ||
        !(pcie_err->validation_bits & CPER_PCIE_VALID_DEVICE_ID) ||
        !(pcie_err->validation_bits & CPER_PCIE_VALID_AER_INFO))
        return;
    const unsigned int devfn = PCI_DEVFN(pcie_err->device_id.device, pcie_err->device_id.function);
    const int aer_severity = (gdata->flags & CPER_SEC_RESET) ? AER_FATAL : AER_NONFATAL;
    struct aer_capability_regs regs;
    static_assert(sizeof(regs) <= sizeof(pcie_err->aer_info));
    memcpy(&regs, pcie_err->aer_info, sizeof(regs));
    aer_recover_queue(pcie_err->device_id.segment, pcie_err->device_id.bus, devfn, aer_severity,
                      &regs);
}

static void ghes_do_proc(struct ghes *ghes, const struct acpi_generic_status *estatus)
{
    int sev = ghes_severity(estatus->error_severity);
    u32 data_len = estatus->data_length;
    auto *gdata = (struct acpi_generic_data *)(estatus + 1);
    while (data_len >= sizeof(*gdata) && gdata->error_data_length <= data_len - sizeof(*gdata)) {
        if (cper_uuid_eq(gdata->section_type, CPER_SEC_PLATFORM_MEM)) {
            if (gdata->error_data_length >= sizeof(struct cper_sec_mem_err)) {
                apei_mce_report_mem_error(sev, (struct cper_sec_mem_err *)(gdata + 1));
                ghes_handle_memory_failure(gdata, sev);
            }
        }
        if (cper_uuid_eq(gdata->section_type, CPER_SEC_PCIE))
            ghes_handle_aer(gdata, sev);
        data_len -= gdata->error_data_length + sizeof(*gdata);
        gdata = (struct acpi_generic_data *)((char *)(gdata + 1) + gdata->error_data_length);
    }
}

// ---- Printing and the duplicate filter ----

static int __ghes_print_estatus(const char *pfx, const struct acpi_hest_generic *generic,
                                const struct acpi_generic_status *estatus)
{
    static atomic_t seqno;
    char pfx_seq[64];
    if (!pfx) {
        if (ghes_severity(estatus->error_severity) <= GHES_SEV_CORRECTED)
            pfx = KERN_WARNING;
        else
            pfx = KERN_ERR;
    }
    unsigned int curr_seqno = (unsigned int)atomic_inc_return(&seqno);
    snprintf(pfx_seq, sizeof(pfx_seq), "%s{%u}[Hardware Error]: ", pfx, curr_seqno);
    printk("%sHardware error from APEI Generic Hardware Error Source: %d\n", pfx_seq,
           generic->header.source_id);
    cper_estatus_print(pfx_seq, estatus);
    return 1;
}

static int ghes_print_estatus(const char *pfx, const struct acpi_hest_generic *generic,
                              const struct acpi_generic_status *estatus)
{
    struct ratelimit_state *rs = ghes_severity(estatus->error_severity) <= GHES_SEV_CORRECTED
                                     ? &ghes_ratelimit_corrected
                                     : &ghes_ratelimit_uncorrected;
    if (__ratelimit(rs))
        return __ghes_print_estatus(pfx, generic, estatus);
    return 0;
}

static void *ghes_estatus_from_cache(struct ghes_estatus_cache *cache)
{
    return cache + 1;
}

int ghes_estatus_cached(const struct acpi_generic_status *estatus)
{
    u32 len = (u32)cper_estatus_len(estatus);
    int cached = 0;
    rcu_read_lock();
    for (int i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
        struct ghes_estatus_cache *cache = rcu_dereference(ghes_estatus_caches[i]);
        if (!cache || len != cache->estatus_len)
            continue;
        if (memcmp(estatus, ghes_estatus_from_cache(cache), len))
            continue;
        atomic_inc(&cache->count);
        if (sched_clock() - cache->time_in < GHES_ESTATUS_IN_CACHE_MAX_NSEC)
            cached = 1;
        break;
    }
    rcu_read_unlock();
    return cached;
}

static struct ghes_estatus_cache *ghes_estatus_cache_alloc(struct acpi_hest_generic *generic,
                                                           const struct acpi_generic_status *estatus)
{
    if (atomic_add_return(1, &ghes_estatus_cache_alloced) > GHES_ESTATUS_CACHE_ALLOCED_MAX) {
        atomic_dec(&ghes_estatus_cache_alloced);
        return nullptr;
    }
    u32 len = (u32)cper_estatus_len(estatus);
    u32 cache_len = sizeof(struct ghes_estatus_cache) + len;
    auto *cache = (struct ghes_estatus_cache *)gen_pool_alloc(ghes_estatus_pool, cache_len);
    if (!cache) {
        atomic_dec(&ghes_estatus_cache_alloced);
        return nullptr;
    }
    memcpy(ghes_estatus_from_cache(cache), estatus, len);
    cache->estatus_len = len;
    atomic_set(&cache->count, 0);
    cache->generic = generic;
    cache->time_in = sched_clock();
    return cache;
}

static void ghes_estatus_cache_free(struct ghes_estatus_cache *cache)
{
    u32 len = sizeof(struct ghes_estatus_cache) + cache->estatus_len;
    gen_pool_free(ghes_estatus_pool, (unsigned long)cache, len);
    atomic_dec(&ghes_estatus_cache_alloced);
}

static void ghes_estatus_cache_rcu_free(struct rcu_head *head)
{
    ghes_estatus_cache_free(container_of(head, struct ghes_estatus_cache, rcu));
}

void ghes_estatus_cache_add(struct acpi_hest_generic *generic,
                            const struct acpi_generic_status *estatus)
{
    struct ghes_estatus_cache *new_cache = ghes_estatus_cache_alloc(generic, estatus);
    if (!new_cache)
        return;
    unsigned long long now = sched_clock(), max_period = 0;
    int slot = -1, count;
    rcu_read_lock();
    for (int i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
        struct ghes_estatus_cache *cache = rcu_dereference(ghes_estatus_caches[i]);
        if (!cache) {
            slot = i;
            break;
        }
        unsigned long long duration = now - cache->time_in;
        if (duration >= GHES_ESTATUS_IN_CACHE_MAX_NSEC) {
            slot = i;
            break;
        }
        count = atomic_read(&cache->count);
        unsigned long long period = duration / (count + 1);
        if (period > max_period) {
            max_period = period;
            slot = i;
        }
    }
    if (slot == -1)
        slot = 0;
    struct ghes_estatus_cache *slot_cache = rcu_dereference(ghes_estatus_caches[slot]);
    rcu_read_unlock();
    if (cmpxchg(&ghes_estatus_caches[slot], slot_cache, new_cache) == slot_cache) {
        if (slot_cache)
            call_rcu(&slot_cache->rcu, ghes_estatus_cache_rcu_free);
    } else {
        ghes_estatus_cache_free(new_cache);
    }
}

// Polling, interrupts and the SCI: read, print unless a repeat, act,
// acknowledge. Always 0.
int ghes_proc(struct ghes *ghes)
{
    int rc = ghes_read_estatus(ghes, 0);
    if (!rc) {
        if (!ghes_estatus_cached(ghes->estatus)) {
            if (ghes_print_estatus(nullptr, ghes->generic, ghes->estatus))
                ghes_estatus_cache_add(ghes->generic, ghes->estatus);
        }
        ghes_do_proc(ghes, ghes->estatus);
    }
    ghes_clear_estatus(ghes);
    return 0;
}

// ---- Polled sources ----

static void ghes_add_timer(struct ghes *ghes)
{
    struct acpi_hest_generic *g = ghes->generic;
    unsigned long expire;
    if (!g->notify.poll_interval) {
        pr_warn("[Firmware Warn]: GHES: Poll interval is 0 for generic hardware error source: "
                "%d, disabled.\n",
                g->header.source_id);
        return;
    }
    expire = jiffies + msecs_to_jiffies(g->notify.poll_interval);
    ghes->timer.expires = round_jiffies(expire);
    add_timer(&ghes->timer);
}

static void ghes_poll_func(unsigned long data)
{
    auto *ghes = (struct ghes *)data;
    ghes_proc(ghes);
    if (!(ghes->flags & GHES_EXITING))
        ghes_add_timer(ghes);
}

static irqreturn_t ghes_irq_func(int irq, void *data)
{
    ghes_proc((struct ghes *)data);
    return IRQ_HANDLED;
}

// ---- SCI sources through the hardware error device ----

static int ghes_notify_sci(struct notifier_block *nb, unsigned long event, void *data)
{
    struct ghes *ghes;
    int ret = NOTIFY_DONE;
    rcu_read_lock();
    list_for_each_entry_rcu(ghes, &ghes_sci, list) {
        ghes_proc(ghes);
        ret = NOTIFY_OK;
    }
    rcu_read_unlock();
    return ret;
}

static struct notifier_block ghes_notifier_sci = {
    .notifier_call = ghes_notify_sci,
};

// ---- NMI sources ----

static void ghes_proc_in_irq(struct irq_work *irq_work)
{
    struct llist_node *llnode = llist_del_all(&ghes_estatus_llist);
    // Oldest first.
    llnode = llist_reverse_order(llnode);
    while (llnode) {
        struct llist_node *next = llnode->next;
        auto *estatus_node = llist_entry(llnode, struct ghes_estatus_node, llnode);
        auto *estatus = GHES_ESTATUS_FROM_NODE(estatus_node);
        u32 len = (u32)cper_estatus_len(estatus);
        u32 node_len = GHES_ESTATUS_NODE_LEN(len);
        ghes_do_proc(estatus_node->ghes, estatus);
        if (!ghes_estatus_cached(estatus)) {
            if (ghes_print_estatus(nullptr, estatus_node->generic, estatus))
                ghes_estatus_cache_add(estatus_node->generic, estatus);
        }
        gen_pool_free(ghes_estatus_pool, (unsigned long)estatus_node, node_len);
        llnode = next;
    }
}

static void ghes_print_queued_estatus(void)
{
    struct llist_node *llnode = llist_del_all(&ghes_estatus_llist);
    llnode = llist_reverse_order(llnode);
    while (llnode) {
        auto *estatus_node = llist_entry(llnode, struct ghes_estatus_node, llnode);
        ghes_print_estatus(nullptr, estatus_node->generic, GHES_ESTATUS_FROM_NODE(estatus_node));
        llnode = llnode->next;
    }
}

static void __ghes_panic(struct ghes *ghes)
{
    oops_begin();
    ghes_print_queued_estatus();
    __ghes_print_estatus(KERN_EMERG, ghes->generic, ghes->estatus);
    // The firmware's report must reach the console; a restart follows.
    if (!panic_timeout)
        panic_timeout = ghes_panic_timeout;
    panic("Fatal hardware error!");
}

int ghes_notify_nmi(unsigned int cmd, struct pt_regs *regs)
{
    struct ghes *ghes, *ghes_global = nullptr;
    int sev, sev_global = -1;
    int ret = NMI_DONE;
    raw_spin_lock(&ghes_nmi_lock);
    list_for_each_entry_rcu(ghes, &ghes_nmi, list) {
        if (ghes_read_estatus(ghes, 1)) {
            ghes_clear_estatus(ghes);
            continue;
        }
        sev = ghes_severity(ghes->estatus->error_severity);
        if (sev > sev_global) {
            sev_global = sev;
            ghes_global = ghes;
        }
        ret = NMI_HANDLED;
    }
    if (ret == NMI_DONE)
        goto out;
    if (sev_global >= GHES_SEV_PANIC)
        __ghes_panic(ghes_global);
    list_for_each_entry_rcu(ghes, &ghes_nmi, list) {
        if (!(ghes->flags & GHES_TO_CLEAR))
            continue;
        if (!ghes_estatus_cached(ghes->estatus)) {
            u32 len = (u32)cper_estatus_len(ghes->estatus);
            u32 node_len = GHES_ESTATUS_NODE_LEN(len);
            auto *estatus_node =
                (struct ghes_estatus_node *)gen_pool_alloc(ghes_estatus_pool, node_len);
            if (estatus_node) {
                estatus_node->ghes = ghes;
                estatus_node->generic = ghes->generic;
                memcpy(GHES_ESTATUS_FROM_NODE(estatus_node), ghes->estatus, len);
                llist_add(&estatus_node->llnode, &ghes_estatus_llist);
            }
        }
        ghes_clear_estatus(ghes);
    }
    irq_work_queue(&ghes_proc_irq_work);
out:
    raw_spin_unlock(&ghes_nmi_lock);
    return ret;
}

static unsigned long ghes_nmi_pool_len(struct acpi_hest_generic *generic)
{
    unsigned long len = min_t(unsigned long, generic->error_block_length, GHES_ESTATUS_MAX_SIZE);
    len *= max_t(unsigned long, generic->records_to_preallocate, 1);
    return min_t(unsigned long, len, GHES_ESTATUS_MAX_SIZE);
}

// ---- Probe and remove ----

int ghes_probe_source(struct acpi_hest_generic *generic, struct ghes **out)
{
    if (!generic->enabled)
        return -ENODEV;
    switch (generic->notify.type) {
    case ACPI_HEST_NOTIFY_POLLED:
    case ACPI_HEST_NOTIFY_EXTERNAL:
    case ACPI_HEST_NOTIFY_SCI:
    case ACPI_HEST_NOTIFY_NMI:
        break;
    case ACPI_HEST_NOTIFY_LOCAL:
        pr_warn("GHES: Generic hardware error source: %d notified via local interrupt is not "
                "supported!\n",
                generic->header.source_id);
        return -EINVAL;
    default:
        pr_warn("[Firmware Warn]: GHES: Unknown notification type: %u for generic hardware "
                "error source: %d\n",
                generic->notify.type, generic->header.source_id);
        return -EINVAL;
    }
    if (generic->error_block_length < sizeof(struct acpi_generic_status)) {
        pr_warn("[Firmware Bug]: GHES: Invalid error block length: %u for generic hardware error "
                "source: %d\n",
                generic->error_block_length, generic->header.source_id);
        return -EIO;
    }
    struct ghes *ghes = ghes_new(generic);
    if (IS_ERR(ghes))
        return (int)PTR_ERR(ghes);
    int rc = 0;
    switch (generic->notify.type) {
    case ACPI_HEST_NOTIFY_POLLED:
        setup_deferrable_timer(&ghes->timer, ghes_poll_func, (unsigned long)ghes);
        ghes_add_timer(ghes);
        break;
    case ACPI_HEST_NOTIFY_EXTERNAL: {
        unsigned int irq;
        if (acpi_gsi_to_irq(generic->notify.vector, &irq)) {
            pr_err("GHES: Failed to map GSI to IRQ for generic hardware error source: %d\n",
                   generic->header.source_id);
            rc = -EINVAL;
            goto err;
        }
        ghes->irq = irq;
        if (request_irq(irq, ghes_irq_func, 0, "GHES IRQ", ghes)) {
            pr_err("GHES: Failed to register IRQ for generic hardware error source: %d\n",
                   generic->header.source_id);
            rc = -EINVAL;
            goto err;
        }
        break;
    }
    case ACPI_HEST_NOTIFY_SCI: {
        mutex_guard g(&ghes_list_mutex);
        if (list_empty(&ghes_sci))
            register_acpi_hed_notifier(&ghes_notifier_sci);
        list_add_rcu(&ghes->list, &ghes_sci);
        break;
    }
    case ACPI_HEST_NOTIFY_NMI: {
        if ((rc = ghes_estatus_pool_expand(ghes_nmi_pool_len(generic))))
            goto err;
        mutex_guard g(&ghes_list_mutex);
        if (list_empty(&ghes_nmi))
            register_nmi_handler(NMI_LOCAL, ghes_notify_nmi, 0, "ghes");
        list_add_rcu(&ghes->list, &ghes_nmi);
        break;
    }
    }
    *out = ghes;
    return 0;
err:
    ghes_fini(ghes);
    kfree(ghes);
    return rc;
}

void ghes_remove_source(struct ghes *ghes)
{
    struct acpi_hest_generic *generic = ghes->generic;
    ghes->flags |= GHES_EXITING;
    switch (generic->notify.type) {
    case ACPI_HEST_NOTIFY_POLLED:
        del_timer_sync(&ghes->timer);
        break;
    case ACPI_HEST_NOTIFY_EXTERNAL:
        free_irq(ghes->irq, ghes);
        break;
    case ACPI_HEST_NOTIFY_SCI: {
        {
            mutex_guard g(&ghes_list_mutex);
            list_del_rcu(&ghes->list);
            if (list_empty(&ghes_sci))
                unregister_acpi_hed_notifier(&ghes_notifier_sci);
        }
        synchronize_rcu();
        break;
    }
    case ACPI_HEST_NOTIFY_NMI: {
        {
            mutex_guard g(&ghes_list_mutex);
            list_del_rcu(&ghes->list);
            if (list_empty(&ghes_nmi))
                unregister_nmi_handler(NMI_LOCAL, "ghes");
        }
        // The handler may still walk the list on another CPU.
        synchronize_rcu();
        ghes_estatus_pool_shrink(ghes_nmi_pool_len(generic));
        break;
    }
    default:
        break;
    }
    ghes_fini(ghes);
    kfree(ghes);
}

static int ghes_probe(struct platform_device *ghes_dev)
{
    auto *generic = *(struct acpi_hest_generic **)ghes_dev->dev.platform_data;
    struct ghes *ghes;
    int rc = ghes_probe_source(generic, &ghes);
    if (rc)
        return rc;
    platform_set_drvdata(ghes_dev, ghes);
    return 0;
}

static int ghes_remove(struct platform_device *ghes_dev)
{
    auto *ghes = (struct ghes *)platform_get_drvdata(ghes_dev);
    ghes_remove_source(ghes);
    platform_set_drvdata(ghes_dev, nullptr);
    return 0;
}

static struct platform_driver ghes_platform_driver = {
    .probe = ghes_probe,
    .remove = ghes_remove,
    .driver = {
        .name = "GHES",
    },
};

// The window, the pool and the IRQ work: what every source needs. Once.
int ghes_prepare(void)
{
    if (ghes_estatus_pool)
        return 0;
    init_irq_work(&ghes_proc_irq_work, ghes_proc_in_irq);
    ghes_ioremap_area = get_vm_area(PAGE_SIZE * GHES_IOREMAP_PAGES, VM_IOREMAP);
    if (!ghes_ioremap_area) {
        pr_err("GHES: Failed to allocate virtual memory area for atomic ioremap.\n");
        return -ENOMEM;
    }
    ghes_estatus_pool = gen_pool_create(GHES_ESTATUS_POOL_MIN_ALLOC_ORDER, -1);
    if (!ghes_estatus_pool) {
        free_vm_area(ghes_ioremap_area);
        ghes_ioremap_area = nullptr;
        return -ENOMEM;
    }
    if (int rc = ghes_estatus_pool_expand(GHES_ESTATUS_CACHE_AVG_SIZE *
                                          GHES_ESTATUS_CACHE_ALLOCED_MAX);
        rc) {
        ghes_estatus_pool_exit();
        free_vm_area(ghes_ioremap_area);
        ghes_ioremap_area = nullptr;
        return rc;
    }
    return 0;
}

static int __init ghes_init(void)
{
    if (acpi_disabled)
        return -ENODEV;
    if (hest_disable) {
        pr_info("GHES: HEST is not enabled!\n");
        return -EINVAL;
    }
    if (ghes_disable) {
        pr_info("GHES: GHES is not enabled!\n");
        return -EINVAL;
    }
    if (int rc = ghes_prepare(); rc)
        return rc;
    if (int rc = platform_driver_register(&ghes_platform_driver); rc) {
        ghes_estatus_pool_exit();
        free_vm_area(ghes_ioremap_area);
        ghes_ioremap_area = nullptr;
        return rc;
    }
    const bool whea = !apei_osc_setup();
    if (whea && osc_sb_apei_support_acked)
        pr_info("GHES: APEI firmware first mode is enabled by APEI bit and WHEA _OSC.\n");
    else if (whea)
        pr_info("GHES: APEI firmware first mode is enabled by WHEA _OSC.\n");
    else if (osc_sb_apei_support_acked)
        pr_info("GHES: APEI firmware first mode is enabled by APEI bit.\n");
    else
        pr_info("GHES: Failed to enable APEI firmware first mode.\n");
    return 0;
}
device_initcall(ghes_init);

}  // extern "C"
