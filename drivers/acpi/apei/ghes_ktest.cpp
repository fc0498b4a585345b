// Generic hardware error sources against simulated firmware: a page of
// kernel memory holds the error status address register and the status
// block, as firmware memory would. Sources are probed directly (QEMU has no
// error-source table): SCI sources through the hardware error device's
// chain, NMI sources through the NMI handler and its IRQ work.
#include <tovra/ktest.h>
#include <acpi/apei.h>
#include <acpi/cper.h>
#include <tovra/gfp.h>
#include <tovra/irq_work.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/mce.h>
#include <x86/nmi.h>
#include "ghes_internal.h"
#include "../../../arch/x86/kernel/cpu/mcheck/mce_ktest.h"

namespace {

// The simulated firmware page: the address register at 0, the block at 64.
struct fw_page {
    unsigned long page = 0;
    struct acpi_hest_generic generic = {};
    struct ghes *ghes = nullptr;

    fw_page(u8 notify, u32 block_length = 4096, u16 id = 7)
    {
        page = get_zeroed_page(GFP_KERNEL);
        generic.header.type = ACPI_HEST_TYPE_GENERIC_ERROR;
        generic.header.source_id = id;
        generic.enabled = 1;
        generic.error_block_length = block_length;
        generic.notify.type = notify;
        generic.error_status_address.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
        generic.error_status_address.bit_width = 64;
        generic.error_status_address.access_width = 4;
        u64 reg = __pa(page);
        memcpy(&generic.error_status_address.address, &reg, sizeof(reg));
        point_at_block();
    }
    ~fw_page()
    {
        if (ghes)
            ghes_remove_source(ghes);
        free_page(page);
    }
    void point_at_block() { *(u64 *)page = __pa(page) + 64; }
    struct acpi_generic_status *block() { return (struct acpi_generic_status *)(page + 64); }

    // A block of one section of the given type, length and severities.
    struct acpi_generic_data *write(const uuid_le &type, u32 len, u32 sev, u32 sec_sev)
    {
        memset(block(), 0, PAGE_SIZE - 64);
        struct acpi_generic_status *st = block();
        st->block_status = 1 << 4;
        st->error_severity = sev;
        st->data_length = sizeof(struct acpi_generic_data) + len;
        auto *g = (struct acpi_generic_data *)(st + 1);
        memcpy(g->section_type, type.b, 16);
        g->error_severity = sec_sev;
        g->error_data_length = len;
        return g;
    }
};

struct cper_sec_mem_err *mem_section(struct acpi_generic_data *g) { return (struct cper_sec_mem_err *)(g + 1); }

} // namespace

KTEST(ghes, sci_source_prints_acts_on_and_acknowledges_a_block)
{
    KASSERT(ghes_prepare() == 0);
    fw_page fw(ACPI_HEST_NOTIFY_SCI);
    KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
    saved_log keep;

    // A corrected single-bit error at addr.
    auto write_mem_error = [&fw](u64 addr) {
        auto *mem = mem_section(fw.write(CPER_SEC_PLATFORM_MEM, sizeof(struct cper_sec_mem_err),
                                         CPER_SEV_CORRECTED, CPER_SEV_CORRECTED));
        mem->validation_bits = CPER_MEM_VALID_PA | CPER_MEM_VALID_ERROR_TYPE;
        mem->physical_addr = addr;
        mem->error_type = 2;
    };
    write_mem_error(0x123000);
    {
        ktest_console_capture cap;
        acpi_hed_notify(nullptr, 0);
        KEXPECT(cap.contains("[Hardware Error]: Hardware error from APEI Generic Hardware Error "
                             "Source: 7\n"));
        KEXPECT(cap.contains("[Hardware Error]: It has been corrected by h/w and requires no "
                             "further action\n"));
        KEXPECT(cap.contains("[Hardware Error]:  Error 0, type: corrected\n"));
        KEXPECT(cap.contains("[Hardware Error]:   error_type: 2, single-bit ECC\n"));
    }
    KEXPECT_EQ(fw.block()->block_status, 0u, "acknowledged in firmware memory");
    KEXPECT_EQ(mcelog.next, 1u, "the memory error is a machine-check record");
    KEXPECT_EQ(mcelog.entry[0].addr, 0x123000ull);

    // The same block again: a repeat, acted on but not printed.
    write_mem_error(0x123000);
    {
        ktest_console_capture cap;
        acpi_hed_notify(nullptr, 0);
        KEXPECT(!cap.contains("Hardware error from APEI"), "a cached repeat is not printed");
    }
    KEXPECT_EQ(fw.block()->block_status, 0u);
    KEXPECT_EQ(mcelog.next, 2u);

    // Two more corrected blocks at once: the rate limit (2 per 5 s) lets
    // the first through only.
    int printed = 0;
    const u64 addrs[] = {0x200000ull, 0x300000ull};
    for (u64 addr : addrs) {
        write_mem_error(addr);
        ktest_console_capture cap;
        acpi_hed_notify(nullptr, 0);
        printed += cap.contains("Hardware error from APEI");
        KEXPECT_EQ(fw.block()->block_status, 0u);
    }
    KEXPECT_EQ(printed, 1);
}

KTEST(ghes, bad_blocks_are_refused_and_acknowledged)
{
    KASSERT(ghes_prepare() == 0);
    fw_page fw(ACPI_HEST_NOTIFY_SCI, 256);
    KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
    struct Case {
        const char *what;
        int rc;
    };
    const Case cases[] = {
        {"longer than the source's block", -EIO},
        {"entries that do not tile the data", -EIO},
        {"raw data inside the entries", -EIO},
        {"an empty block", -ENOENT},
        {"no block address", -ENOENT},
    };
    for (int i = 0; i < 5; i++) {
        fw.point_at_block();
        auto *g = fw.write(CPER_SEC_PROC_GENERIC, 192, CPER_SEV_RECOVERABLE, CPER_SEV_RECOVERABLE);
        switch (i) {
        case 0: g->error_data_length = 1000; fw.block()->data_length = 1064; break;
        case 1: fw.block()->data_length += 8; break;
        case 2: fw.block()->raw_data_length = 8; fw.block()->raw_data_offset = 40; break;
        case 3: fw.block()->block_status = 0; break;
        case 4: *(u64 *)fw.page = 0; break;
        }
        ktest_console_capture cap;
        KEXPECT_EQ(ghes_read_estatus(fw.ghes, 0), cases[i].rc, "%s", cases[i].what);
        if (cases[i].rc == -EIO) {
            KEXPECT(cap.contains("[Firmware Warn]: GHES: Failed to read error status block!\n"),
                    "%s", cases[i].what);
            KEXPECT(fw.ghes->flags & GHES_TO_CLEAR, "%s", cases[i].what);
        }
        ghes_clear_estatus(fw.ghes);
        if (i < 3)
            KEXPECT_EQ(fw.block()->block_status, 0u, "%s: acknowledged", cases[i].what);
    }
}

KTEST(ghes, probe_refuses_bad_sources)
{
    KASSERT(ghes_prepare() == 0);
    struct Case {
        u8 notify;
        u32 block_length;
        u8 enabled;
        int rc;
        const char *message;
    };
    const Case cases[] = {
        {ACPI_HEST_NOTIFY_LOCAL, 4096, 1, -EINVAL,
         "GHES: Generic hardware error source: 7 notified via local interrupt is not supported!\n"},
        {9, 4096, 1, -EINVAL,
         "[Firmware Warn]: GHES: Unknown notification type: 9 for generic hardware error source: 7\n"},
        {ACPI_HEST_NOTIFY_SCI, 19, 1, -EIO,
         "[Firmware Bug]: GHES: Invalid error block length: 19 for generic hardware error source: 7\n"},
        {ACPI_HEST_NOTIFY_SCI, 4096, 0, -ENODEV, nullptr},
        {ACPI_HEST_NOTIFY_SCI, 1 << 20, 1, 0,
         "[Firmware Warn]: GHES: Error status block length is too long: 1048576 for generic "
         "hardware error source: 7.\n"},
    };
    for (const Case &c : cases) {
        fw_page fw(c.notify, c.block_length);
        fw.generic.enabled = c.enabled;
        ktest_console_capture cap;
        KEXPECT_EQ(ghes_probe_source(&fw.generic, &fw.ghes), c.rc, "notify %u length %u", c.notify,
                   c.block_length);
        if (c.message)
            KEXPECT(cap.contains(c.message), "%s", c.message);
        if (c.rc)
            fw.ghes = nullptr;
        else
            KEXPECT_EQ(fw.ghes->estatus_size, 65536u);
    }
    // A polled source with interval 0 is there but never polls.
    fw_page fw(ACPI_HEST_NOTIFY_POLLED);
    ktest_console_capture cap;
    KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
    KEXPECT(cap.contains("[Firmware Warn]: GHES: Poll interval is 0 for generic hardware error "
                         "source: 7, disabled.\n"));
    KEXPECT(!timer_pending(&fw.ghes->timer));
}

// A polled source's timer is rounded to a whole second (each CPU skews its
// seconds by 3 jiffies), about its interval from now; the timer's own slack
// may add up to 1/256 of the delay.
KTEST(ghes, a_polled_source_polls_on_whole_seconds)
{
    KASSERT(ghes_prepare() == 0);
    const u32 intervals[] = {1000, 1200, 2500};
    for (u32 ms : intervals) {
        fw_page fw(ACPI_HEST_NOTIFY_POLLED);
        fw.generic.notify.poll_interval = ms;
        const unsigned long before = jiffies;
        KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
        const unsigned long after = jiffies;
        KEXPECT(timer_pending(&fw.ghes->timer), "%u ms", ms);
        const unsigned long expires = fw.ghes->timer.expires;
        const unsigned long slack = (expires - before) / 256;
        bool on_a_second = false;
        for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++)
            on_a_second |= (expires + 3 * (unsigned long)cpu) % HZ <= slack;
        KEXPECT(on_a_second, "%u ms: expires %lu", ms, expires);
        const unsigned long j = msecs_to_jiffies(ms);
        KEXPECT(time_after(expires, before + j - HZ / 4 - 3 * (unsigned long)nr_cpu_ids) &&
                    time_before_eq(expires, after + j + HZ + slack),
                "%u ms: expires %lu, armed between %lu and %lu", ms, expires, before, after);
    }
}

KTEST(ghes, nmi_queues_blocks_for_its_irq_work)
{
    KASSERT(ghes_prepare() == 0);
    fw_page fw(ACPI_HEST_NOTIFY_NMI, 4096, 11);
    KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
    fw.block()->block_status = 0;
    KEXPECT_EQ(ghes_notify_nmi(NMI_LOCAL, nullptr), NMI_DONE, "no block: someone else's NMI");

    auto *g = fw.write(CPER_SEC_PROC_GENERIC, 192, CPER_SEV_RECOVERABLE, CPER_SEV_RECOVERABLE);
    auto *proc = (struct cper_sec_proc_generic *)(g + 1);
    proc->validation_bits = 0x1000;
    proc->ip = 0xc0ffee;
    ktest_console_capture cap;
    unsigned long flags;
    local_irq_save(flags);
    int ret = ghes_notify_nmi(NMI_LOCAL, nullptr);
    local_irq_restore(flags);
    KEXPECT_EQ(ret, NMI_HANDLED);
    KEXPECT_EQ(fw.block()->block_status, 0u, "acknowledged at once");
    // The IRQ work prints it once interrupts are on.
    for (int i = 0; i < 1000 && !cap.contains("IP: 0x0000000000c0ffee"); i++)
        msleep(1);
    KEXPECT(cap.contains("[Hardware Error]: Hardware error from APEI Generic Hardware Error "
                         "Source: 11\n"));
    KEXPECT(cap.contains("[Hardware Error]:   IP: 0x0000000000c0ffee\n"));
}

KTEST(ghes, a_memory_error_beyond_the_last_frame_is_not_queued)
{
    KASSERT(ghes_prepare() == 0);
    fw_page fw(ACPI_HEST_NOTIFY_SCI, 4096, 12);
    KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
    saved_log keep;
    auto *g = fw.write(CPER_SEC_PLATFORM_MEM, sizeof(struct cper_sec_mem_err), CPER_SEV_RECOVERABLE,
                       CPER_SEV_RECOVERABLE);
    mem_section(g)->validation_bits = CPER_MEM_VALID_PA;
    mem_section(g)->physical_addr = 0xfff000000000ULL;
    ktest_console_capture cap;
    ghes_proc(fw.ghes);
    KEXPECT(cap.contains("[Firmware Warn]: GHES: Invalid address in generic error data: "
                         "0xfff000000000\n"));
    KEXPECT_EQ(mcelog.next, 1u, "logged");
    KEXPECT_EQ(mcelog.entry[0].status & MCI_STATUS_UC, MCI_STATUS_UC, "recoverable: uncorrected");
}

// A PCIe section goes to AER recovery only when block and section are
// recoverable, it names the function and carries the AER registers, and
// it is long enough to hold them. Each case names a function of its own;
// the queue runs in order, so the last (queued) case's report comes after
// any earlier one's.
KTEST(ghes, recoverable_pcie_errors_go_to_aer_recovery)
{
    KASSERT(ghes_prepare() == 0);
    fw_page fw(ACPI_HEST_NOTIFY_SCI, 4096, 13);
    KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
    struct {
        u32 len, sev, sec_sev;
        u64 valid;
        u8 bus;
    } cases[] = {
        {208, CPER_SEV_RECOVERABLE, CPER_SEV_RECOVERABLE, CPER_PCIE_VALID_DEVICE_ID, 0x21},
        {208, CPER_SEV_RECOVERABLE, CPER_SEV_CORRECTED,
         CPER_PCIE_VALID_DEVICE_ID | CPER_PCIE_VALID_AER_INFO, 0x22},
        {200, CPER_SEV_RECOVERABLE, CPER_SEV_RECOVERABLE,
         CPER_PCIE_VALID_DEVICE_ID | CPER_PCIE_VALID_AER_INFO, 0x23},
        {208, CPER_SEV_RECOVERABLE, CPER_SEV_RECOVERABLE,
         CPER_PCIE_VALID_DEVICE_ID | CPER_PCIE_VALID_AER_INFO, 0x24},
    };
    ktest_console_capture cap;
    for (const auto &c : cases) {
        auto *g = fw.write(CPER_SEC_PCIE, c.len, c.sev, c.sec_sev);
        auto *pcie = (struct cper_sec_pcie *)(g + 1);
        pcie->validation_bits = c.valid;
        pcie->device_id.segment = 3;
        pcie->device_id.bus = c.bus;
        pcie->device_id.device = 5;
        pcie->device_id.function = 6;
        // Known as a repeat, the block is not printed: the print rate
        // limit stays for the other cases.
        ghes_estatus_cache_add(&fw.generic, fw.block());
        ghes_proc(fw.ghes);
    }
    for (int i = 0; i < 6000 && !cap.contains("Can not find pci_dev for 0003:24:05:6"); i++)
        msleep(10);
    KEXPECT(cap.contains("AER recover: Can not find pci_dev for 0003:24:05:6\n"));
    for (const auto &c : cases) {
        char other[64];
        snprintf(other, sizeof(other), "Can not find pci_dev for 0003:%02x:05:6", c.bus);
        KEXPECT_EQ(cap.contains(other), c.bus == 0x24, "%s", other);
    }
    KEXPECT(!cap.contains("Hardware error from APEI Generic Hardware Error Source: 13"));
}

// QEMU's \_SB has no _OSC: the handshake fails and says so.
KTEST(ghes, whea_osc_handshake_needs_an_sb_osc)
{
    KEXPECT_EQ(apei_osc_setup(), -EIO);
}

KTEST(ghes, severity_classes)
{
    const int want[] = {GHES_SEV_RECOVERABLE, GHES_SEV_PANIC, GHES_SEV_CORRECTED, GHES_SEV_NO,
                        GHES_SEV_PANIC};
    for (int sev = 0; sev < 5; sev++)
        KEXPECT_EQ(ghes_severity(sev), want[sev], "severity %d", sev);
}

// A fatal block seen by the NMI handler panics, after printing the blocks
// still queued for the IRQ work (interrupts stay off, so one is).
KTEST(fatal_ghes_nmi, a_fatal_block_panics_after_the_queued_ones)
{
    KASSERT(ghes_prepare() == 0);
    fw_page fw(ACPI_HEST_NOTIFY_NMI, 4096, 21);
    KASSERT(ghes_probe_source(&fw.generic, &fw.ghes) == 0);
    unsigned long flags;
    local_irq_save(flags);
    fw.write(CPER_SEC_PROC_GENERIC, 192, CPER_SEV_RECOVERABLE, CPER_SEV_RECOVERABLE);
    KEXPECT_EQ(ghes_notify_nmi(NMI_LOCAL, nullptr), NMI_HANDLED);
    fw.write(CPER_SEC_PROC_GENERIC, 192, CPER_SEV_FATAL, CPER_SEV_FATAL);
    ghes_notify_nmi(NMI_LOCAL, nullptr);
    local_irq_restore(flags);
    KEXPECT(false, "no panic");
}
