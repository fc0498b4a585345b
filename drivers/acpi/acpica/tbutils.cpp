// The ACPI table list: the root table's walk, the checks every table passes
// before it is listed, the look-ups by signature and instance, the move to
// permanent mappings and the tables installed at run time.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

struct acpi_root_table_list acpi_gbl_root_table_list;

// Guards the list once it is the table manager's own allocation, from when
// on it may grow; start-up before that is single-threaded.
static DEFINE_MUTEX(acpi_tb_lock);
// Serialises run-time loads, so that a load that failed is still the last
// one listed, and the handler's installation.
static DEFINE_MUTEX(acpi_tb_load_lock);
static acpi_table_handler acpi_gbl_table_handler;
static void *acpi_gbl_table_handler_context;

namespace {

class tb_guard {
public:
    tb_guard() : held_(acpi_gbl_root_table_list.flags & ACPI_ROOT_ORIGIN_ALLOCATED)
    {
        if (held_)
            mutex_lock(&acpi_tb_lock);
    }
    ~tb_guard()
    {
        if (held_)
            mutex_unlock(&acpi_tb_lock);
    }
    tb_guard(const tb_guard &) = delete;
    tb_guard &operator=(const tb_guard &) = delete;

private:
    bool held_;
};

}  // namespace

u8 acpi_gbl_permanent_mmap;
u8 acpi_gbl_do_not_use_xsdt;
// The DSDT is loaded from a copy in kernel memory when set.
u8 acpi_gbl_copy_dsdt_locally;

static void acpi_tb_print_table_header(acpi_physical_address address,
                                       const struct acpi_table_header *h)
{
    if (!memcmp(h->signature, ACPI_SIG_FACS, 4))
        pr_info("ACPI: FACS 0x%08x %06X\n", address, h->length);
    else
        pr_info("ACPI: %4.4s 0x%08x %06X (v%02d %6.6s %8.8s %08X %4.4s %08X)\n", h->signature,
                address, h->length, h->revision, h->oem_id, h->oem_table_id, h->oem_revision,
                h->asl_compiler_id, h->asl_compiler_revision);
}

// Reads the length from the table's own header; 0 if the header cannot be
// mapped.
static u32 acpi_tb_table_length(acpi_physical_address address)
{
    const struct acpi_table_header *h =
        (const struct acpi_table_header *)acpi_os_map_memory(address, sizeof(*h));
    if (!h)
        return 0;
    u32 length = h->length;
    acpi_os_unmap_memory((void *)h, sizeof(*h));
    return length;
}

// Maps the whole table and checks it: a header that fits, a length that
// maps, a zero byte sum. Returns the mapping (length in *length) or NULL.
static struct acpi_table_header *acpi_tb_map_checked(acpi_physical_address address, u32 min_length,
                                                     bool checksum, u32 *length)
{
    u32 len = acpi_tb_table_length(address);
    if (!len) {
        pr_err("ACPI: Could not map table header at 0x%08x\n", address);
        return nullptr;
    }
    if (len < min_length) {
        pr_err("ACPI: Invalid table length 0x%X at 0x%08x\n", len, address);
        return nullptr;
    }
    auto *t = (struct acpi_table_header *)acpi_os_map_memory(address, len);
    if (!t) {
        pr_err("ACPI: Could not map table at 0x%08x, length 0x%X\n", address, len);
        return nullptr;
    }
    if (checksum) {
        u8 sum = acpi_tb_checksum((const u8 *)t, len);
        if (sum) {
            pr_err("ACPI: Incorrect checksum in table [%4.4s] - 0x%02X, should be 0x%02X\n",
                   t->signature, t->checksum, (u8)(t->checksum - sum));
            acpi_os_unmap_memory(t, len);
            return nullptr;
        }
    }
    *length = len;
    return t;
}

// Under the list's lock: room for ACPI_ROOT_TABLE_SIZE_INCREMENT more tables
// in allocated storage, when the list may grow.
static acpi_status acpi_tb_resize_root_table_list(void)
{
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    if (!(list.flags & ACPI_ROOT_ALLOW_RESIZE))
        return AE_SUPPORT;
    u32 max = list.max_table_count + ACPI_ROOT_TABLE_SIZE_INCREMENT;
    auto *tables = (struct acpi_table_desc *)acpi_os_allocate_zeroed(max * sizeof(struct acpi_table_desc));
    if (!tables)
        return AE_NO_MEMORY;
    if (list.tables)
        memcpy(tables, list.tables, list.current_table_count * sizeof(*tables));
    if (list.flags & ACPI_ROOT_ORIGIN_ALLOCATED)
        acpi_os_free(list.tables);
    list.tables = tables;
    list.max_table_count = max;
    list.flags |= ACPI_ROOT_ORIGIN_ALLOCATED;
    return AE_OK;
}

static void acpi_tb_install_table(acpi_physical_address address, bool is_facs)
{
    if (!address)
        return;
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    for (u32 i = 0; i < list.current_table_count; i++)
        if (list.tables[i].address == address)
            return;
    u32 len;
    struct acpi_table_header *t =
        acpi_tb_map_checked(address, is_facs ? sizeof(struct acpi_table_facs) : sizeof(*t),
                            !is_facs, &len);
    if (!t)
        return;
    // A table of the initial RAM disk may take this one's place.
    acpi_physical_address over = 0;
    u32 over_len = 0;
    if (!is_facs && acpi_os_physical_table_override(t, &over, &over_len) == AE_OK && over) {
        u32 len2;
        struct acpi_table_header *o = acpi_tb_map_checked(over, sizeof(*o), true, &len2);
        if (o) {
            acpi_os_unmap_memory(t, len);
            t = o;
            len = len2;
            address = over;
        }
    }
    if (is_facs && memcmp(t->signature, ACPI_SIG_FACS, 4) != 0) {
        pr_err("ACPI: Invalid signature 0x%08X for FACS at 0x%08x\n", *(u32 *)t->signature,
               address);
    } else if (list.current_table_count >= list.max_table_count &&
               ACPI_FAILURE(acpi_tb_resize_root_table_list())) {
        pr_warn("ACPI: Table list full, [%4.4s] at 0x%08x ignored\n", t->signature, address);
    } else {
        acpi_tb_print_table_header(address, t);
        struct acpi_table_desc &d = list.tables[list.current_table_count++];
        d.address = address;
        d.pointer = nullptr;
        d.length = len;
        memcpy(d.signature, t->signature, ACPI_NAME_SIZE);
        d.flags = is_facs ? ACPI_TABLE_NO_CHECKSUM : 0;
    }
    acpi_os_unmap_memory(t, len);
}

// Prefers the 64-bit addresses of the FADT when they are set and the table is
// long enough to hold them; an address above 4 GiB is not reachable here.
static acpi_physical_address acpi_tb_fadt_address(const u8 *fadt, u32 len, u32 off32, u32 off64)
{
    if (len >= off64 + 8) {
        u64 x;
        memcpy(&x, fadt + off64, 8);
        if (x >> 32)
            pr_warn("ACPI: FADT address 0x%llx above 4 GiB ignored\n", (unsigned long long)x);
        else if (x)
            return (acpi_physical_address)x;
    }
    u32 a;
    memcpy(&a, fadt + off32, 4);
    return a;
}

static void acpi_tb_install_fadt_tables(void)
{
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    for (u32 i = 0; i < list.current_table_count; i++) {
        if (memcmp(list.tables[i].signature, ACPI_SIG_FADT, 4) != 0)
            continue;
        u32 len = list.tables[i].length;
        if (len < ACPI_FADT_DSDT_OFFSET + 4)
            return;
        const u8 *f = (const u8 *)acpi_os_map_memory(list.tables[i].address, len);
        if (!f)
            return;
        acpi_physical_address dsdt =
            acpi_tb_fadt_address(f, len, ACPI_FADT_DSDT_OFFSET, ACPI_FADT_XDSDT_OFFSET);
        acpi_physical_address facs =
            acpi_tb_fadt_address(f, len, ACPI_FADT_FACS_OFFSET, ACPI_FADT_XFACS_OFFSET);
        acpi_os_unmap_memory((void *)f, len);
        acpi_tb_install_table(dsdt, false);
        acpi_tb_install_table(facs, true);
        return;
    }
}

static acpi_status acpi_tb_parse_root_table(acpi_physical_address rsdp_address)
{
    auto *rsdp = (struct acpi_table_rsdp *)acpi_os_map_memory(rsdp_address, sizeof(struct acpi_table_rsdp));
    if (!rsdp)
        return AE_NO_MEMORY;
    pr_info("ACPI: RSDP 0x%08x %06X (v%02d %6.6s)\n", rsdp_address,
            rsdp->revision >= 2 ? rsdp->length : ACPI_RSDP_CHECKSUM_LENGTH, rsdp->revision,
            rsdp->oem_id);
    acpi_physical_address root;
    u32 entry_size;
    if (rsdp->revision >= 2 && rsdp->xsdt_physical_address && !acpi_gbl_do_not_use_xsdt &&
        !(rsdp->xsdt_physical_address >> 32)) {
        root = (acpi_physical_address)rsdp->xsdt_physical_address;
        entry_size = 8;
    } else {
        root = rsdp->rsdt_physical_address;
        entry_size = 4;
    }
    acpi_os_unmap_memory(rsdp, sizeof(struct acpi_table_rsdp));

    u32 len;
    struct acpi_table_header *t = acpi_tb_map_checked(root, sizeof(*t), true, &len);
    if (!t)
        return AE_BAD_HEADER;
    const char *want = entry_size == 8 ? ACPI_SIG_XSDT : ACPI_SIG_RSDT;
    if (memcmp(t->signature, want, 4) != 0) {
        pr_err("ACPI: Invalid signature [%4.4s] for %s at 0x%08x\n", t->signature, want, root);
        acpi_os_unmap_memory(t, len);
        return AE_BAD_SIGNATURE;
    }
    acpi_tb_print_table_header(root, t);
    const u8 *entries = (const u8 *)(t + 1);
    u32 count = (len - sizeof(*t)) / entry_size;
    for (u32 i = 0; i < count; i++) {
        u64 address = 0;
        memcpy(&address, entries + i * entry_size, entry_size);
        if (address >> 32) {
            pr_warn("ACPI: Table address 0x%llx above 4 GiB ignored\n", (unsigned long long)address);
            continue;
        }
        acpi_tb_install_table((acpi_physical_address)address, false);
    }
    acpi_os_unmap_memory(t, len);
    acpi_tb_install_fadt_tables();
    return AE_OK;
}

// allow_resize lets the list grow into allocated storage; only once the
// allocator works.
acpi_status acpi_initialize_tables(struct acpi_table_desc *initial_table_array,
                                   u32 initial_table_count, u8 allow_resize)
{
    if (!initial_table_array || !initial_table_count)
        return AE_BAD_PARAMETER;
    memset(initial_table_array, 0, initial_table_count * sizeof(*initial_table_array));
    acpi_gbl_root_table_list.tables = initial_table_array;
    acpi_gbl_root_table_list.max_table_count = initial_table_count;
    acpi_gbl_root_table_list.current_table_count = 0;
    acpi_gbl_root_table_list.flags = allow_resize ? ACPI_ROOT_ALLOW_RESIZE : 0;
    acpi_physical_address rsdp = acpi_os_get_root_pointer();
    if (!rsdp)
        return AE_NOT_FOUND;
    return acpi_tb_parse_root_table(rsdp);
}

// Once mappings are permanent: the table mapped for good through the cache,
// the list holding one reference. A table the cache cannot map (ordinary RAM
// longer than a page) is copied, while the early mapper may still be used.
static acpi_status acpi_tb_validate_table(struct acpi_table_desc *d, bool may_copy)
{
    if (d->pointer)
        return AE_OK;
    auto *t = (struct acpi_table_header *)acpi_os_map_memory(d->address, d->length);
    if (t) {
        // The firmware's memory is not ours: a table changed since it was
        // checked is refused rather than read past its mapping.
        if (t->length != d->length || memcmp(t->signature, d->signature, ACPI_NAME_SIZE)) {
            pr_err("ACPI: Table [%4.4s] at 0x%08x changed length\n", d->signature, d->address);
            acpi_os_unmap_iomem(t, d->length);
            return AE_INVALID_TABLE_LENGTH;
        }
        d->pointer = t;
        return AE_OK;
    }
    if (!may_copy)
        return AE_NO_MEMORY;
    auto *copy = (struct acpi_table_header *)acpi_os_allocate(d->length);
    if (!copy)
        return AE_NO_MEMORY;
    void *e = __acpi_map_table(d->address, d->length);
    if (!e) {
        acpi_os_free(copy);
        return AE_NO_MEMORY;
    }
    memcpy(copy, e, d->length);
    __acpi_unmap_table(e, d->length);
    if (copy->length != d->length || memcmp(copy->signature, d->signature, ACPI_NAME_SIZE)) {
        pr_err("ACPI: Table [%4.4s] at 0x%08x changed length\n", d->signature, d->address);
        acpi_os_free(copy);
        return AE_INVALID_TABLE_LENGTH;
    }
    d->pointer = copy;
    d->flags |= ACPI_TABLE_ORIGIN_ALLOCATED;
    return AE_OK;
}

// Moves the list to allocated storage that may grow, with every table held
// through a permanent mapping; the boot-time windows the tables were read
// through are all given back by then. A table that cannot be held stays
// listed, and its look-ups fail.
acpi_status acpi_reallocate_root_table(void)
{
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    if (list.flags & ACPI_ROOT_ORIGIN_ALLOCATED)
        return AE_SUPPORT;
    if (!acpi_gbl_permanent_mmap)
        return AE_ERROR;
    u32 max = list.current_table_count + ACPI_ROOT_TABLE_SIZE_INCREMENT;
    auto *tables = (struct acpi_table_desc *)acpi_os_allocate_zeroed(max * sizeof(struct acpi_table_desc));
    if (!tables)
        return AE_NO_MEMORY;
    memcpy(tables, list.tables, list.current_table_count * sizeof(*tables));
    for (u32 i = 0; i < list.current_table_count; i++)
        if (ACPI_FAILURE(acpi_tb_validate_table(&tables[i], true)))
            pr_err("ACPI: Could not map table [%4.4s] at 0x%08x\n", tables[i].signature,
                   tables[i].address);
    list.tables = tables;
    list.max_table_count = max;
    list.flags |= ACPI_ROOT_ORIGIN_ALLOCATED | ACPI_ROOT_ALLOW_RESIZE;
    return AE_OK;
}

// Instances count from 1; 0 asks for the first as well.
static struct acpi_table_desc *acpi_tb_find(const char *signature, u32 instance)
{
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    u32 seen = 0;
    for (u32 i = 0; i < list.current_table_count; i++) {
        if (memcmp(list.tables[i].signature, signature, ACPI_NAME_SIZE) != 0)
            continue;
        if (++seen < instance)
            continue;
        return &list.tables[i];
    }
    return nullptr;
}

// The caller's view of a listed table: before mappings are permanent an
// early mapping of its own, afterwards one more reference to the list's
// mapping (the list's copy, which needs none, for tables not in firmware
// memory). Either is given back with acpi_os_unmap_memory.
static acpi_status acpi_tb_get_desc_table(struct acpi_table_desc *d, struct acpi_table_header **out)
{
    if (!acpi_gbl_permanent_mmap) {
        auto *t = (struct acpi_table_header *)acpi_os_map_memory(d->address, d->length);
        if (!t)
            return AE_NO_MEMORY;
        if (t->length != d->length) {
            pr_err("ACPI: Table [%4.4s] at 0x%08x changed length\n", d->signature, d->address);
            acpi_os_unmap_memory(t, d->length);
            return AE_INVALID_TABLE_LENGTH;
        }
        *out = t;
        return AE_OK;
    }
    acpi_status st = acpi_tb_validate_table(d, false);
    if (ACPI_FAILURE(st))
        return st;
    if (d->flags & ACPI_TABLE_ORIGIN_ALLOCATED) {
        *out = d->pointer;
        return AE_OK;
    }
    // The list's mapping covers the range: the cache hands it out again.
    auto *t = (struct acpi_table_header *)acpi_os_map_memory(d->address, d->length);
    if (!t)
        return AE_NO_MEMORY;
    *out = t;
    return AE_OK;
}

acpi_status acpi_get_table_with_size(const char *signature, u32 instance,
                                     struct acpi_table_header **out_table, acpi_size *tbl_size)
{
    if (!signature || !out_table)
        return AE_BAD_PARAMETER;
    tb_guard g;
    struct acpi_table_desc *d = acpi_tb_find(signature, instance);
    if (!d)
        return AE_NOT_FOUND;
    acpi_status st = acpi_tb_get_desc_table(d, out_table);
    if (ACPI_SUCCESS(st) && tbl_size)
        *tbl_size = d->length;
    return st;
}

acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out_table)
{
    return acpi_get_table_with_size(signature, instance, out_table, nullptr);
}

acpi_status acpi_get_table_header(const char *signature, u32 instance,
                                  struct acpi_table_header *out_table_header)
{
    if (!signature || !out_table_header)
        return AE_BAD_PARAMETER;
    tb_guard g;
    struct acpi_table_desc *d = acpi_tb_find(signature, instance);
    if (!d)
        return AE_NOT_FOUND;
    // A FACS is shorter than a common header's meaning: its first 8 bytes.
    u32 len = d->length < sizeof(*out_table_header) ? d->length : sizeof(*out_table_header);
    const void *h = d->pointer;
    if (!h) {
        if (acpi_gbl_permanent_mmap && ACPI_FAILURE(acpi_tb_validate_table(d, false)))
            return AE_NO_MEMORY;
        h = d->pointer;
    }
    memset(out_table_header, 0, sizeof(*out_table_header));
    if (h) {
        memcpy(out_table_header, h, len);
        return AE_OK;
    }
    void *e = acpi_os_map_memory(d->address, len);
    if (!e)
        return AE_NO_MEMORY;
    memcpy(out_table_header, e, len);
    acpi_os_unmap_memory(e, len);
    return AE_OK;
}

acpi_status acpi_get_table_by_index(u32 table_index, struct acpi_table_header **out_table)
{
    if (!out_table)
        return AE_BAD_PARAMETER;
    tb_guard g;
    if (table_index >= acpi_gbl_root_table_list.current_table_count)
        return AE_BAD_PARAMETER;
    return acpi_tb_get_desc_table(&acpi_gbl_root_table_list.tables[table_index], out_table);
}

// Whether virt lies in one of the list's copies, which are not mappings.
bool acpi_tb_is_table_copy(const void *virt)
{
    tb_guard g;
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    for (u32 i = 0; i < list.current_table_count; i++) {
        const struct acpi_table_desc &d = list.tables[i];
        if ((d.flags & ACPI_TABLE_ORIGIN_ALLOCATED) && (const u8 *)virt >= (const u8 *)d.pointer &&
            (const u8 *)virt < (const u8 *)d.pointer + d.length)
            return true;
    }
    return false;
}

// Once mappings are permanent: the table at index moved into kernel memory
// (machines whose firmware changes it behind the interpreter's back), the
// list's mapping given back. NULL if it cannot be.
struct acpi_table_header *acpi_tb_copy_table(u32 index)
{
    tb_guard g;
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    if (!acpi_gbl_permanent_mmap || index >= list.current_table_count)
        return nullptr;
    struct acpi_table_desc &d = list.tables[index];
    if (ACPI_FAILURE(acpi_tb_validate_table(&d, false)))
        return nullptr;
    if (d.flags & ACPI_TABLE_ORIGIN_ALLOCATED)
        return d.pointer;
    auto *copy = (struct acpi_table_header *)acpi_os_allocate(d.length);
    if (!copy)
        return nullptr;
    memcpy(copy, d.pointer, d.length);
    acpi_os_unmap_iomem(d.pointer, d.length);
    d.pointer = copy;
    d.flags |= ACPI_TABLE_ORIGIN_ALLOCATED;
    pr_info("ACPI: Forced %4.4s copy: length 0x%05X copied locally, original unmapped\n",
            d.signature, d.length);
    return copy;
}

acpi_status acpi_install_table_handler(acpi_table_handler handler, void *context)
{
    if (!handler)
        return AE_BAD_PARAMETER;
    mutex_guard g(&acpi_tb_load_lock);
    if (acpi_gbl_table_handler)
        return AE_ALREADY_EXISTS;
    acpi_gbl_table_handler = handler;
    acpi_gbl_table_handler_context = context;
    return AE_OK;
}

// Only definition blocks are loaded at run time: they are what runs.
static bool acpi_tb_is_definition_block(const struct acpi_table_header *t)
{
    return !memcmp(t->signature, ACPI_SIG_SSDT, ACPI_NAME_SIZE) ||
           !memcmp(t->signature, ACPI_SIG_PSDT, ACPI_NAME_SIZE) ||
           !memcmp(t->signature, "OEM", 3);
}

// A definition block handed in at run time (kernel memory, which the caller
// keeps) is checked as the start-up walk checks firmware tables, listed as a
// copy of the list's own, loaded into the namespace and reported to the
// table handler. A table already listed is refused.
acpi_status acpi_tb_install_and_load_table(const struct acpi_table_header *table)
{
    if (!table)
        return AE_BAD_PARAMETER;
    struct acpi_root_table_list &list = acpi_gbl_root_table_list;
    if (!(list.flags & ACPI_ROOT_ORIGIN_ALLOCATED))
        return AE_SUPPORT;
    u32 len = table->length;
    if (len < sizeof(*table)) {
        pr_err("ACPI: Invalid table length 0x%X in [%4.4s]\n", len, table->signature);
        return AE_INVALID_TABLE_LENGTH;
    }
    if (!acpi_tb_is_definition_block(table)) {
        pr_err("ACPI: Table has invalid signature [%4.4s], must be SSDT, PSDT or OEMx\n",
               table->signature);
        return AE_BAD_SIGNATURE;
    }
    u8 sum = acpi_tb_checksum((const u8 *)table, len);
    if (sum) {
        pr_err("ACPI: Incorrect checksum in table [%4.4s] - 0x%02X, should be 0x%02X\n",
               table->signature, table->checksum, (u8)(table->checksum - sum));
        return AE_BAD_CHECKSUM;
    }
    auto *copy = (struct acpi_table_header *)acpi_os_allocate(len);
    if (!copy)
        return AE_NO_MEMORY;
    memcpy(copy, table, len);

    mutex_guard lg(&acpi_tb_load_lock);
    {
        tb_guard g;
        acpi_status st = AE_OK;
        for (u32 i = 0; i < list.current_table_count && !st; i++) {
            struct acpi_table_desc &d = list.tables[i];
            if (d.length == len && ACPI_SUCCESS(acpi_tb_validate_table(&d, false)) &&
                !memcmp(d.pointer, copy, len))
                st = AE_ALREADY_EXISTS;
        }
        if (!st && list.current_table_count >= list.max_table_count)
            st = acpi_tb_resize_root_table_list();
        if (st) {
            acpi_os_free(copy);
            return st;
        }
        pr_info("ACPI: Dynamic OEM Table Load:\n");
        acpi_tb_print_table_header(0, copy);
        struct acpi_table_desc &d = list.tables[list.current_table_count++];
        d.address = 0;
        d.pointer = copy;
        d.length = len;
        memcpy(d.signature, copy->signature, ACPI_NAME_SIZE);
        d.flags = ACPI_TABLE_ORIGIN_ALLOCATED;
    }
    acpi_status st = acpi_load_table(copy);
    if (ACPI_FAILURE(st)) {
        // Off the list again; the copy stays, as objects the partial load
        // made may point into it.
        tb_guard g;
        list.current_table_count--;
        return st;
    }
    if (acpi_gbl_table_handler)
        acpi_gbl_table_handler(ACPI_TABLE_EVENT_LOAD, copy, acpi_gbl_table_handler_context);
    return AE_OK;
}

}  // extern "C"
