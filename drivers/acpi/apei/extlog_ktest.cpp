// The extended error log against a simulated directory: kernel pages hold
// the L1 directory and the error-log area, as firmware memory would (QEMU
// has no such firmware, and RAM cannot be reserved as firmware regions, so
// the decoder is started over the pages directly).
#include <tovra/ktest.h>
#include <acpi/cper.h>
#include <tovra/edac.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/notifier.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/mce.h>
#include <x86/setup_percpu.h>
#include "apei_internal.h"
#include "../../../arch/x86/kernel/cpu/mcheck/mce_ktest.h"

namespace {

constexpr u32 PER_CPU = 4;

// CPU 0's banks fill the directory's last PER_CPU entries; the page goes
// on past them.
struct elog_fixture {
    unsigned long l1_page = get_zeroed_page(GFP_KERNEL);
    unsigned long elog_pages = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 1);
    u32 apicid = per_cpu(x86_cpu_to_apicid, 0);
    struct extlog_map map = {};

    elog_fixture()
    {
        auto *head = reinterpret_cast<struct extlog_l1_head *>(l1_page);
        head->total_len = sizeof(*head) + sizeof(u64) * PER_CPU * (apicid + 1);
        head->entries = PER_CPU;
        head->elog_base = __pa(elog_pages);
        head->elog_len = 2 * PAGE_SIZE;
        map.l1_base = __pa(l1_page);
        map.l1_size = head->total_len;
        map.l1_entries = PER_CPU * (apicid + 1);
        map.entries_per_cpu = PER_CPU;
        map.l1 = reinterpret_cast<u8 *>(l1_page);
        map.elog_base = head->elog_base;
        map.elog_size = head->elog_len;
        map.elog = reinterpret_cast<u8 *>(elog_pages);
        map.buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    }
    ~elog_fixture()
    {
        struct extlog_map x;
        extlog_stop(&x);
        kfree(map.buf);
        free_pages(elog_pages, 1);
        free_page(l1_page);
    }
    u32 head_flags() { return reinterpret_cast<struct extlog_l1_head *>(l1_page)->flags; }
    // CPU 0's entry for a bank (past the directory for bank >= PER_CPU).
    u64 *entry(u32 bank)
    {
        return reinterpret_cast<u64 *>(l1_page + sizeof(struct extlog_l1_head)) +
               apicid * PER_CPU + bank;
    }
    struct acpi_generic_status *block(u32 off)
    {
        return reinterpret_cast<struct acpi_generic_status *>(elog_pages + off);
    }
    // A record of one memory section at off, data_length as given (0:
    // the section's true length).
    void write(u32 off, u32 sev, u32 data_length = 0)
    {
        struct acpi_generic_status *st = block(off);
        memset(st, 0, sizeof(*st) + sizeof(struct acpi_generic_data) +
                          sizeof(struct cper_sec_mem_err));
        st->block_status = 1 << 4;
        st->error_severity = sev;
        st->data_length = data_length ?: sizeof(struct acpi_generic_data) +
                                             sizeof(struct cper_sec_mem_err);
        auto *g = reinterpret_cast<struct acpi_generic_data *>(st + 1);
        memcpy(g->section_type, CPER_SEC_PLATFORM_MEM.b, 16);
        g->error_severity = sev;
        g->error_data_length = sizeof(struct cper_sec_mem_err);
        auto *mem = reinterpret_cast<struct cper_sec_mem_err *>(g + 1);
        mem->validation_bits = CPER_MEM_VALID_ERROR_TYPE;
        mem->error_type = 2;
    }
};

} // namespace

KTEST(extlog, the_record_of_a_cpu_and_bank_is_printed_and_taken)
{
    elog_fixture fx;
    KASSERT(fx.l1_page && fx.elog_pages && fx.map.buf);
    KASSERT(fx.apicid < 100);
    const int edac_before = edac_report_status;
    extlog_start(&fx.map);
    KEXPECT_EQ(edac_report_status, EDAC_REPORTING_DISABLED);
    KEXPECT(fx.head_flags() & 1, "the firmware is told through the opt-in flag");

    struct Case {
        const char *what;
        u32 bank;
        u64 entry;          // offset into the log with the valid bit, or as given
        u32 off;            // where the record is written
        u32 block_status;   // written over the record's (~0: keep)
        u32 data_length;
        int rc;
        bool printed, cleared;
    };
    const u64 V = 1ULL << 63;
    const Case cases[] = {
        {"a record", 1, V | 0, 0, ~0u, 0, NOTIFY_STOP, true, true},
        {"no valid bit", 1, 0, 0, ~0u, 0, NOTIFY_DONE, false, false},
        {"an empty block", 2, V | 512, 512, 0, 0, NOTIFY_DONE, false, false},
        {"a record running past the log", 3, V | (PAGE_SIZE + 8), PAGE_SIZE + 8, ~0u, 0,
         NOTIFY_DONE, false, false},
        {"a bank past the directory", PER_CPU, V | 1024, 1024, ~0u, 0, NOTIFY_DONE, false, false},
        {"a record longer than its copy", 0, V | 2048, 2048, ~0u, 8000, NOTIFY_DONE, false, true},
    };
    for (const Case &c : cases) {
        memset(reinterpret_cast<void *>(fx.l1_page + sizeof(struct extlog_l1_head)), 0,
               PAGE_SIZE - sizeof(struct extlog_l1_head));
        fx.write(c.off, CPER_SEV_CORRECTED, c.data_length);
        if (c.block_status != ~0u)
            fx.block(c.off)->block_status = c.block_status;
        const u32 status_before = fx.block(c.off)->block_status;
        u64 e = c.entry;
        if (e & V)
            e = V | (fx.map.elog_base + (e & ~V));
        *fx.entry(c.bank) = e;
        struct mce m = {};
        m.extcpu = 0;
        m.bank = (unsigned char)c.bank;
        ktest_console_capture cap;
        KEXPECT_EQ(extlog_print(nullptr, 0, &m), c.rc, "%s", c.what);
        KEXPECT_EQ(cap.contains("Hardware error detected on CPU0\n"), c.printed, "%s", c.what);
        if (c.printed)
            KEXPECT(cap.contains("}event severity: corrected\n"), "%s", c.what);
        KEXPECT_EQ(fx.block(c.off)->block_status, c.cleared ? 0u : status_before, "%s", c.what);
    }

    // Through the machine-check log: a record found ends the decoding, so
    // the bare registers are not logged; without one they are.
    {
        saved_log keep;
        fx.write(0, CPER_SEV_RECOVERABLE);
        *fx.entry(0) = V | fx.map.elog_base;
        struct mce m = {};
        m.extcpu = 0;
        m.bank = 0;
        mce_log(&m);
        KEXPECT_EQ(mcelog.next, 0u);
        KEXPECT_EQ(fx.block(0)->block_status, 0u);
        mce_log(&m);
        KEXPECT_EQ(mcelog.next, 1u);
    }

    struct extlog_map back;
    extlog_stop(&back);
    KEXPECT_EQ(back.l1, fx.map.l1);
    KEXPECT_EQ(edac_report_status, edac_before);
    KEXPECT(!(fx.head_flags() & 1));
}

// Directory and log are firmware regions: memory the kernel owns is
// refused, and the log stays off.
KTEST(extlog, a_directory_in_ram_is_refused)
{
    elog_fixture fx;
    KASSERT(fx.l1_page);
    saved_log keep;
    ktest_console_capture cap;
    KEXPECT_EQ(extlog_setup(fx.map.l1_base), -EINVAL);
    char want[128];
    snprintf(want, sizeof(want),
             "[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n",
             fx.map.l1_base, fx.map.l1_base + sizeof(struct extlog_l1_head) - 1);
    KEXPECT(cap.contains(want), "%s", want);
    KEXPECT(cap.contains("[Firmware Bug]: Extended error log disabled because of problems parsing "
                         "f/w tables\n"));
    struct mce m = {};
    mce_log(&m);
    KEXPECT_EQ(mcelog.next, 1u, "no decoder took the record");
}

KTEST(extlog, directory_headers_out_of_reach_are_refused)
{
    struct Case {
        const char *what;
        u64 l1, total_len, elog_base, elog_len;
        u32 entries;
        bool valid;
    };
    const Case cases[] = {
        {"a sound one", 0x7f000000, 4096, 0x7f100000, 0x10000, 8, true},
        {"ending at 4 GiB", 0xfffff000, 4096, 0xffff0000, 0x10000, 8, true},
        {"a directory past 4 GiB", 0xfffff000, 8192, 0x7f100000, 0x10000, 8, false},
        {"a log past 4 GiB", 0x7f000000, 4096, 0xffff8000, 0x10000, 8, false},
        {"a log whose end wraps", 0x7f000000, 4096, 0xfffffffffffff000ULL, 0x2000, 8, false},
        {"a directory whose end wraps", 0xfffffffffffff000ULL, 0x2000, 0x7f100000, 0x10000, 8,
         false},
        {"no entries per processor", 0x7f000000, 4096, 0x7f100000, 0x10000, 0, false},
        {"a directory of its header only", 0x7f000000, 64, 0x7f100000, 0x10000, 8, false},
        {"a log smaller than a record", 0x7f000000, 4096, 0x7f100000, 4095, 8, false},
    };
    for (const Case &c : cases) {
        struct extlog_l1_head head = {};
        head.total_len = c.total_len;
        head.elog_base = c.elog_base;
        head.elog_len = c.elog_len;
        head.entries = c.entries;
        KEXPECT_EQ(extlog_head_valid(&head, c.l1), c.valid, "%s", c.what);
    }
}
