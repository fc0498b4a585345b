// Common platform error records: the structure checks of a generic error
// status block, its printing in a fixed human-readable form, and record IDs
// for records the kernel writes itself.
#include <acpi/cper.h>
#include <tovra/atomic.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>

extern "C" {

// Seeded with the boot time in the upper half on first use, so that IDs of
// different boots differ.
u64 cper_next_record_id(void)
{
    // Starts at 0, which doubles as the mark for not yet seeded.
    static atomic64_t seq;
    // Two first callers may both see 0, but the exchange succeeds only while the value still is 0.
    // The loser leaves the seed alone, so a count already begun is not set back and no ID is given
    // twice.
    if (!atomic64_read(&seq))
        atomic64_cmpxchg(&seq, 0, (long long)((u64)get_seconds() << 32));
    // With a boot time of 0x5f000000 seconds the first ID is 0x5f00000000000001. Each call gets a
    // different value, even when calls run at the same time.
    return (u64)atomic64_inc_return(&seq);
}
EXPORT_SYMBOL_GPL(cper_next_record_id);

// The position is the severity's value as stored in the records, so the order must not change.
const char *const cper_severity_strs[4] = {"recoverable", "fatal", "corrected", "info"};

const char *cper_severity_str(unsigned int severity)
{
    // The severity comes straight from a firmware record and can hold any value, so it is checked
    // before it is used as an index.
    return severity < ARRAY_SIZE(cper_severity_strs) ? cper_severity_strs[severity] : "unknown";
}

// Names of the set bits, comma-separated, in lines of at most 80
// characters that each start with pfx.
void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[],
                     unsigned int strs_size)
{
    char buf[84];
    int len = 0;
    // The limit of 32 keeps the shift below defined for a longer table, since bits has only 32
    // bits.
    for (unsigned int i = 0; i < strs_size && i < 32; i++) {
        if (!(bits & (1u << i)))
            continue;
        const char *str = strs[i];
        // A null entry marks a bit without a name. It is passed over without a trace, so callers
        // that want such bits seen print the raw value too.
        if (!str)
            continue;
        // The 2 is for the comma and blank. With 50 characters in the line a name of 28 makes
        // exactly 80 and still fits, while one of 29 starts a new line. scnprintf() returns what
        // it really stored, so len stays inside buf even when a prefix and its first name are too
        // long for it.
        if (len && len + strlen(str) + 2 > 80) {
            printk("%s\n", buf);
            len = 0;
        }
        if (!len)
            len = scnprintf(buf, sizeof(buf), "%s%s", pfx, str);
        else
            len += scnprintf(buf + len, sizeof(buf) - len, ", %s", str);
    }
    // The last line is still in the buffer here. If no set bit has a name, nothing is printed at
    // all.
    if (len)
        printk("%s\n", buf);
}
EXPORT_SYMBOL_GPL(cper_print_bits);

}  // extern "C"

namespace {

// In this table and those that follow, the position of a name is the field's value, or the bit
// number for the error types and flags. Names may be added at the end but not moved.
const char *const cper_proc_type_strs[] = {"IA32/X64", "IA64"};
const char *const cper_proc_isa_strs[] = {"IA32", "IA64", "X64"};
const char *const cper_proc_error_type_strs[] = {"cache error", "TLB error", "bus error",
                                                 "micro-architectural error"};
const char *const cper_proc_op_strs[] = {"unknown or generic", "data read", "data write",
                                         "instruction execution"};
const char *const cper_proc_flag_strs[] = {"restartable", "precise IP", "overflow", "corrected"};
const char *const cper_mem_err_type_strs[] = {
    "unknown", "no error", "single-bit ECC", "multi-bit ECC", "single-symbol chipkill ECC",
    "multi-symbol chipkill ECC", "master abort", "target abort", "parity error",
    "watchdog timeout", "invalid address", "mirror Broken", "memory sparing",
    "scrub corrected error", "scrub uncorrected error", "physical memory map-out event",
};
// Values 2 and 3 hold their places as unknown so that 4 falls on the root port.
const char *const cper_pcie_port_type_strs[] = {
    "PCIe end point", "legacy PCI end point", "unknown", "unknown", "root port",
    "upstream switch port", "downstream switch port", "PCIe to PCI/PCI-X bridge",
    "PCI/PCI-X to PCIe bridge", "root complex integrated endpoint device",
    "root complex event collector",
};

// The size is taken from the array itself, so the bound cannot get out of step with the table. A
// value past the end, such as processor type 5 with two names, gives "unknown".
template <size_t N>
const char *name_of(const char *const (&tab)[N], unsigned int i)
{
    return i < N ? tab[i] : "unknown";
}

void cper_print_proc_generic(const char *pfx, const struct cper_sec_proc_generic *proc)
{
    // Firmware marks the fields it filled in. Those without their bit may hold anything, so they
    // are left out instead of being printed as zeros.
    u64 v = proc->validation_bits;
    if (v & 0x1)
        printk("%sprocessor_type: %d, %s\n", pfx, proc->proc_type,
               name_of(cper_proc_type_strs, proc->proc_type));
    if (v & 0x2)
        printk("%sprocessor_isa: %d, %s\n", pfx, proc->proc_isa,
               name_of(cper_proc_isa_strs, proc->proc_isa));
    if (v & 0x4) {
        // The raw value comes first because the names alone would hide bits that have none.
        printk("%serror_type: 0x%02x\n", pfx, proc->proc_error_type);
        cper_print_bits(pfx, proc->proc_error_type, cper_proc_error_type_strs,
                        ARRAY_SIZE(cper_proc_error_type_strs));
    }
    if (v & 0x8)
        printk("%soperation: %d, %s\n", pfx, proc->operation,
               name_of(cper_proc_op_strs, proc->operation));
    if (v & 0x10) {
        printk("%sflags: 0x%02x\n", pfx, proc->flags);
        cper_print_bits(pfx, proc->flags, cper_proc_flag_strs, ARRAY_SIZE(cper_proc_flag_strs));
    }
    if (v & 0x20)
        printk("%slevel: %d\n", pfx, proc->level);
    if (v & 0x40)
        printk("%sversion_info: 0x%016llx\n", pfx, proc->cpu_version);
    if (v & 0x100)
        printk("%sprocessor_id: 0x%016llx\n", pfx, proc->proc_id);
    if (v & 0x200)
        printk("%starget_address: 0x%016llx\n", pfx, proc->target_addr);
    if (v & 0x400)
        printk("%srequestor_id: 0x%016llx\n", pfx, proc->requestor_id);
    if (v & 0x800)
        printk("%sresponder_id: 0x%016llx\n", pfx, proc->responder_id);
    if (v & 0x1000)
        printk("%sIP: 0x%016llx\n", pfx, proc->ip);
}

void cper_print_mem(const char *pfx, const struct cper_sec_mem_err *mem)
{
    u64 v = mem->validation_bits;
    if (v & CPER_MEM_VALID_ERROR_STATUS)
        printk("%serror_status: 0x%016llx\n", pfx, mem->error_status);
    if (v & CPER_MEM_VALID_PA)
        printk("%sphysical_address: 0x%016llx\n", pfx, mem->physical_addr);
    if (v & CPER_MEM_VALID_PA_MASK)
        printk("%sphysical_address_mask: 0x%016llx\n", pfx, mem->physical_addr_mask);
    // From here to the target ID the details go to pr_debug(), so they show only where debug
    // output is enabled, and they carry no prefix.
    if (v & CPER_MEM_VALID_NODE)
        pr_debug("node: %d\n", mem->node);
    if (v & CPER_MEM_VALID_CARD)
        pr_debug("card: %d\n", mem->card);
    if (v & CPER_MEM_VALID_MODULE)
        pr_debug("module: %d\n", mem->module);
    if (v & CPER_MEM_VALID_RANK_NUMBER)
        pr_debug("rank: %d\n", mem->rank);
    if (v & CPER_MEM_VALID_BANK)
        pr_debug("bank: %d\n", mem->bank);
    if (v & CPER_MEM_VALID_DEVICE)
        pr_debug("device: %d\n", mem->device);
    if (v & CPER_MEM_VALID_ROW)
        pr_debug("row: %d\n", mem->row);
    if (v & CPER_MEM_VALID_COLUMN)
        pr_debug("column: %d\n", mem->column);
    if (v & CPER_MEM_VALID_BIT_POSITION)
        pr_debug("bit_position: %d\n", mem->bit_pos);
    if (v & CPER_MEM_VALID_REQUESTOR_ID)
        pr_debug("requestor_id: 0x%016llx\n", mem->requestor_id);
    if (v & CPER_MEM_VALID_RESPONDER_ID)
        pr_debug("responder_id: 0x%016llx\n", mem->responder_id);
    if (v & CPER_MEM_VALID_TARGET_ID)
        pr_debug("target_id: 0x%016llx\n", mem->target_id);
    if (v & CPER_MEM_VALID_ERROR_TYPE)
        printk("%serror_type: %d, %s\n", pfx, mem->error_type,
               name_of(cper_mem_err_type_strs, mem->error_type));
    if (v & CPER_MEM_VALID_MODULE_HANDLE) {
        // Both names start as null and are tested after the lookup, so the raw handle is printed
        // unless bank and device are both known.
        const char *bank = nullptr, *device = nullptr;
        dmi_memdev_name(mem->mem_dev_handle, &bank, &device);
        if (bank && device)
            printk("%sDIMM location: %s %s", pfx, bank, device);
        else
            printk("%sDIMM DMI handle: 0x%.4x", pfx, mem->mem_dev_handle);
    }
}

void cper_print_pcie(const char *pfx, const struct cper_sec_pcie *pcie)
{
    u64 v = pcie->validation_bits;
    if (v & CPER_PCIE_VALID_PORT_TYPE)
        printk("%sport_type: %d, %s\n", pfx, pcie->port_type,
               name_of(cper_pcie_port_type_strs, pcie->port_type));
    if (v & CPER_PCIE_VALID_VERSION)
        printk("%sversion: %d.%d\n", pfx, pcie->version.major, pcie->version.minor);
    if (v & CPER_PCIE_VALID_COMMAND_STATUS)
        printk("%scommand: 0x%04x, status: 0x%04x\n", pfx, pcie->command, pcie->status);
    // This one bit covers the whole group: the address, slot, secondary bus, vendor and device IDs
    // and the class code.
    if (v & CPER_PCIE_VALID_DEVICE_ID) {
        printk("%sdevice_id: %04x:%02x:%02x.%x\n", pfx, pcie->device_id.segment,
               pcie->device_id.bus, pcie->device_id.device, pcie->device_id.function);
        // The slot number lies above the three lowest bits: a stored 0x28 is slot 5.
        printk("%sslot: %d\n", pfx, pcie->device_id.slot >> 3);
        printk("%ssecondary_bus: 0x%02x\n", pfx, pcie->device_id.secondary_bus);
        printk("%svendor_id: 0x%04x, device_id: 0x%04x\n", pfx, pcie->device_id.vendor_id,
               pcie->device_id.device_id);
        const u8 *p = pcie->device_id.class_code;
        printk("%sclass_code: %02x%02x%02x\n", pfx, p[0], p[1], p[2]);
    }
    if (v & CPER_PCIE_VALID_SERIAL_NUMBER)
        printk("%sserial number: 0x%04x, 0x%04x\n", pfx, pcie->serial_number.lower,
               pcie->serial_number.upper);
    if (v & CPER_PCIE_VALID_BRIDGE_CONTROL_STATUS)
        printk("%sbridge: secondary_status: 0x%04x, control: 0x%04x\n", pfx,
               pcie->bridge.secondary_status, pcie->bridge.control);
}

void cper_estatus_print_section(const char *pfx, const struct acpi_generic_data *gdata, int sec_no)
{
    char newpfx[64];
    printk("%sError %d, type: %s\n", pfx, sec_no, cper_severity_str(gdata->error_severity));
    if (gdata->validation_bits & CPER_SEC_VALID_FRU_ID)
        printk("%sfru_id: %pUl\n", pfx, gdata->fru_id);
    if (gdata->validation_bits & CPER_SEC_VALID_FRU_TEXT)
        printk("%sfru_text: %.20s\n", pfx, gdata->fru_text);
    // Section lines are indented by one blank more than the entry's own. snprintf() cuts a prefix
    // that does not fit, so a long one loses its end but does not overrun the buffer.
    snprintf(newpfx, sizeof(newpfx), "%s%s", pfx, " ");
    // The section's data starts directly behind its entry header.
    const void *sec = gdata + 1;
    u32 len = gdata->error_data_length;
    if (cper_uuid_eq(gdata->section_type, CPER_SEC_PROC_GENERIC)) {
        printk("%ssection_type: general processor error\n", newpfx);
        // The length must be tested before the data is read as a structure; a short section would
        // otherwise supply fields from the next entry or from behind the block. Only this section
        // is given up, since the caller goes on with the next entry.
        if (len < sizeof(struct cper_sec_proc_generic))
            goto err_section_too_small;
        cper_print_proc_generic(newpfx, (const struct cper_sec_proc_generic *)sec);
    } else if (cper_uuid_eq(gdata->section_type, CPER_SEC_PLATFORM_MEM)) {
        printk("%ssection_type: memory error\n", newpfx);
        if (len < sizeof(struct cper_sec_mem_err))
            goto err_section_too_small;
        cper_print_mem(newpfx, (const struct cper_sec_mem_err *)sec);
    } else if (cper_uuid_eq(gdata->section_type, CPER_SEC_PCIE)) {
        printk("%ssection_type: PCIe error\n", newpfx);
        if (len < sizeof(struct cper_sec_pcie))
            goto err_section_too_small;
        cper_print_pcie(newpfx, (const struct cper_sec_pcie *)sec);
    } else {
        // The content of an unknown section is not touched; its type is printed so that it can be
        // looked up.
        printk("%ssection type: unknown, %pUl\n", newpfx, gdata->section_type);
    }
    return;
err_section_too_small:
    pr_err("[Firmware Warn]: error section length is too small\n");
}

}  // namespace

extern "C" {

// Expects a block that cper_estatus_check() has accepted, because damage is not reported here: the
// walk just ends early.
void cper_estatus_print(const char *pfx, const struct acpi_generic_status *estatus)
{
    char newpfx[64];
    unsigned int severity = estatus->error_severity;
    if (severity == CPER_SEV_CORRECTED)
        printk("%s%s\n", pfx, "It has been corrected by h/w and requires no further action");
    printk("%sevent severity: %s\n", pfx, cper_severity_str(severity));
    snprintf(newpfx, sizeof(newpfx), "%s%s", pfx, " ");
    u32 data_len = estatus->data_length;
    auto *gdata = (const struct acpi_generic_data *)(estatus + 1);
    int sec_no = 0;
    while (data_len >= sizeof(*gdata)) {
        // Only checked blocks come here; a torn one still ends the walk.
        if (gdata->error_data_length > data_len - sizeof(*gdata))
            break;
        cper_estatus_print_section(newpfx, gdata, sec_no);
        // The test above guarantees that this sum is at most data_len, so the unsigned subtraction
        // cannot wrap and keep the loop running.
        data_len -= gdata->error_data_length + sizeof(*gdata);
        gdata = (const struct acpi_generic_data *)((const char *)(gdata + 1) +
                                                   gdata->error_data_length);
        sec_no++;
    }
}
EXPORT_SYMBOL_GPL(cper_estatus_print);

// Reads only the fixed status header, so it can be used before the entries are at hand. A result
// of 0 says nothing about the entries themselves.
int cper_estatus_check_header(const struct acpi_generic_status *estatus)
{
    // No data at all is valid; any other length must have room for at least one entry header.
    if (estatus->data_length && estatus->data_length < sizeof(struct acpi_generic_data))
        return -EINVAL;
    // Raw data has to start behind the last entry. The sum is formed in 64 bits: a data_length of
    // 0xfffffff0 plus the 20-byte header would wrap to 4 in 32 bits and let nearly any offset
    // through.
    if (estatus->raw_data_length &&
        estatus->raw_data_offset < sizeof(*estatus) + (u64)estatus->data_length)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL_GPL(cper_estatus_check_header);

// The block carries its own length and no buffer size is passed, so the caller must make sure that
// data_length bytes behind the header can be read.
int cper_estatus_check(const struct acpi_generic_status *estatus)
{
    if (int rc = cper_estatus_check_header(estatus); rc)
        return rc;
    u32 data_len = estatus->data_length;
    auto *gdata = (const struct acpi_generic_data *)(estatus + 1);
    while (data_len >= sizeof(*gdata)) {
        u32 gedata_len = gdata->error_data_length;
        // The length is compared with what is left after the entry header. The loop condition
        // keeps that difference from going below zero, whereas adding header and length in 32 bits
        // could wrap for a huge length.
        if (gedata_len > data_len - sizeof(*gdata))
            return -EINVAL;
        data_len -= gedata_len + sizeof(*gdata);
        gdata = (const struct acpi_generic_data *)((const char *)(gdata + 1) + gedata_len);
    }
    // The entries must fill data_length exactly. With 90 bytes and one entry of 64 + 20, 6 bytes
    // remain, too few for another header, and the block is refused.
    return data_len ? -EINVAL : 0;
}
EXPORT_SYMBOL_GPL(cper_estatus_check);

}  // extern "C"
