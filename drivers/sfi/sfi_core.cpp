// The Simple Firmware Interface: the "SYST" table found in the BIOS area,
// every table it lists checked, and lookups by signature. Portable: the
// host tests run it on crafted tables through the mapping doubles.
#include "sfi_core.h"
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/libfs.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <acpi/acpi.h>

#ifdef TOVRA_HOST
extern "C" void *host_sfi_map(u64 pa, u32 size, bool late);
extern "C" void host_sfi_unmap(void *va, u32 size, bool late);
#define PAGE_SIZE_SFI 4096ul
#else
#include <x86/io.h>
#include <x86/page.h>
#define PAGE_SIZE_SFI PAGE_SIZE
#endif

#define pr_fmt_sfi "SFI: "

extern "C" {

int sfi_disabled;
EXPORT_SYMBOL(sfi_disabled);
u64 syst_pa;
struct sfi_table_simple *syst_va;
int sfi_use_ioremap;
// The early mapping of the SYST's whole page.
static u8 *syst_page_va;

static bool on_same_page(u64 a, u64 b)
{
    return (a & ~(u64)(PAGE_SIZE_SFI - 1)) == (b & ~(u64)(PAGE_SIZE_SFI - 1));
}

static u64 page_of(u64 a)
{
    return a & ~(u64)(PAGE_SIZE_SFI - 1);
}

void *sfi_map_memory(u64 pa, u32 size)
{
    if (!pa || !size)
        return nullptr;
#ifdef TOVRA_HOST
    return host_sfi_map(pa, size, sfi_use_ioremap);
#else
    if (sfi_use_ioremap)
        return (void *)ioremap_cache(pa, size);
    return early_memremap(pa, size);
#endif
}

void sfi_unmap_memory(void *virt, u32 size)
{
    if (!virt || !size)
        return;
#ifdef TOVRA_HOST
    host_sfi_unmap(virt, size, sfi_use_ioremap);
#else
    if (sfi_use_ioremap)
        iounmap((void __iomem *)virt);
    else
        early_iounmap((void __iomem *)virt, size);
#endif
}

static void sfi_print_table_header(u64 pa, const struct sfi_table_header *h)
{
    pr_info(pr_fmt_sfi "%4.4s %llX, %04X (v%d %6.6s %8.8s)\n", h->sig,
            (unsigned long long)pa, h->len, h->rev, h->oem_id, h->oem_table_id);
}

int sfi_verify_table(struct sfi_table_header *table)
{
    if (table->len > 0x100000) {
        pr_err(pr_fmt_sfi "Invalid table length 0x%x\n", table->len);
        return -EINVAL;
    }
    u8 sum = 0;
    const u8 *p = reinterpret_cast<const u8 *>(table);
    for (u32 i = 0; i < table->len; i++)
        sum += p[i];
    if (sum) {
        pr_err(pr_fmt_sfi "Checksum %2.2X should be %2.2X\n", table->csum,
               (u8)(table->csum - sum));
        return -EINVAL;
    }
    return 0;
}

// The header in the SYST's own page needs no mapping of its own.
struct sfi_table_header *sfi_map_table(u64 pa)
{
    struct sfi_table_header *th;
    bool in_syst = syst_va && on_same_page(pa, syst_pa) &&
                   on_same_page(pa + sizeof(struct sfi_table_header), syst_pa);
    if (in_syst)
        th = reinterpret_cast<struct sfi_table_header *>(
            reinterpret_cast<u8 *>(syst_va) + (pa - syst_pa));
    else
        th = static_cast<struct sfi_table_header *>(
            sfi_map_memory(pa, sizeof(struct sfi_table_header)));
    if (!th)
        return nullptr;
    u32 len = th->len;
    if (on_same_page(pa, pa + len))
        return th;
    if (!in_syst)
        sfi_unmap_memory(th, sizeof(struct sfi_table_header));
    return static_cast<struct sfi_table_header *>(sfi_map_memory(pa, len));
}

// Mappings keep the page offset, so the page tests of sfi_map_table hold
// for the virtual addresses too.
void sfi_unmap_table(struct sfi_table_header *th)
{
    unsigned long va = reinterpret_cast<unsigned long>(th);
    unsigned long syst = reinterpret_cast<unsigned long>(syst_va);
    if (syst_va && on_same_page(va, syst) && on_same_page(va + th->len, syst))
        return;
    if (on_same_page(va, va + th->len))
        sfi_unmap_memory(th, sizeof(struct sfi_table_header));
    else
        sfi_unmap_memory(th, th->len);
}

static bool sfi_key_matches(const struct sfi_table_header *th, const struct sfi_table_key *key)
{
    if (strncmp(th->sig, key->sig, SFI_SIGNATURE_SIZE))
        return false;
    if (key->oem_id && strncmp(th->oem_id, key->oem_id, SFI_OEM_ID_SIZE))
        return false;
    if (key->oem_table_id && strncmp(th->oem_table_id, key->oem_table_id, SFI_OEM_TABLE_ID_SIZE))
        return false;
    return true;
}

// With a signature: the matching table, still mapped, or NULL. Without:
// the table is logged and verified, NULL or ERR_PTR(-EINVAL).
struct sfi_table_header *sfi_check_table(u64 pa, struct sfi_table_key *key)
{
    struct sfi_table_header *th = sfi_map_table(pa);
    if (!th)
        return (struct sfi_table_header *)ERR_PTR(-ENOMEM);
    if (!key->sig) {
        sfi_print_table_header(pa, th);
        int err = sfi_verify_table(th);
        sfi_unmap_table(th);
        return err ? (struct sfi_table_header *)ERR_PTR(-EINVAL) : nullptr;
    }
    if (sfi_key_matches(th, key))
        return th;
    sfi_unmap_table(th);
    return nullptr;
}

struct sfi_table_header *sfi_get_table(struct sfi_table_key *key)
{
    if (!syst_va)
        return nullptr;
    unsigned n = sfi_num_entries<u64>(&syst_va->header);
    for (unsigned i = 0; i < n; i++) {
        struct sfi_table_header *th = sfi_check_table(syst_va->pentry[i], key);
        if (!IS_ERR_OR_NULL(th))
            return th;
    }
    return nullptr;
}

void sfi_put_table(struct sfi_table_header *table)
{
    sfi_unmap_table(table);
}

int sfi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
                    sfi_table_handler handler)
{
    if (sfi_disabled || !handler || !signature)
        return -EINVAL;
    struct sfi_table_key key = { signature, oem_id, oem_table_id };
    struct sfi_table_header *table = sfi_get_table(&key);
    if (!table)
        return -EINVAL;
    int ret = handler(table);
    sfi_put_table(table);
    return ret;
}
EXPORT_SYMBOL_GPL(sfi_table_parse);

// Every listed table is checked; the first bad one disables SFI.
static int sfi_parse_syst(void)
{
    struct sfi_table_key key = { nullptr, nullptr, nullptr };
    syst_page_va = static_cast<u8 *>(sfi_map_memory(page_of(syst_pa), PAGE_SIZE_SFI));
    if (!syst_page_va)
        return -ENOMEM;
    syst_va = reinterpret_cast<struct sfi_table_simple *>(syst_page_va + (syst_pa - page_of(syst_pa)));
    unsigned n = sfi_num_entries<u64>(&syst_va->header);
    for (unsigned i = 0; i < n; i++) {
        struct sfi_table_header *ret = sfi_check_table(syst_va->pentry[i], &key);
        if (IS_ERR(ret))
            return PTR_ERR(ret);
    }
    return 0;
}

// The first candidate in the search area that verifies and stays in one page.
static int sfi_find_syst(void)
{
    const u32 area = SFI_SYST_SEARCH_END - SFI_SYST_SEARCH_BEGIN;
    u8 *start = static_cast<u8 *>(sfi_map_memory(SFI_SYST_SEARCH_BEGIN, area));
    if (!start)
        return -1;
    int ret = -1;
    for (u32 off = 0; off + sizeof(struct sfi_table_header) <= area; off += 16) {
        auto *syst_hdr = reinterpret_cast<struct sfi_table_header *>(start + off);
        if (strncmp(syst_hdr->sig, SFI_SIG_SYST, 4))
            continue;
        if (syst_hdr->len > PAGE_SIZE_SFI || syst_hdr->len > area - off)
            continue;
        u64 pa = SFI_SYST_SEARCH_BEGIN + off;
        sfi_print_table_header(pa, syst_hdr);
        if (sfi_verify_table(syst_hdr))
            continue;
        if (!on_same_page(pa, pa + syst_hdr->len)) {
            pr_info(pr_fmt_sfi "SYST 0x%llx + 0x%x crosses page\n", (unsigned long long)pa,
                    syst_hdr->len);
            continue;
        }
        syst_pa = pa;
        ret = 0;
        break;
    }
    sfi_unmap_memory(start, area);
    return ret;
}

void __init sfi_init(void)
{
    if (!acpi_disabled)
        sfi_disabled = 1;
    if (sfi_disabled)
        return;
    pr_info(pr_fmt_sfi "Simple Firmware Interface v0.81 http://simplefirmware.org\n");
    if (sfi_find_syst() || sfi_parse_syst()) {
        sfi_disabled = 1;
        return;
    }
    sfi_platform_init();
}

int sfi_acpi_init(void);

void __init sfi_init_late(void)
{
    if (sfi_disabled)
        return;
    u32 length = syst_va->header.len;
    sfi_unmap_memory(syst_page_va, PAGE_SIZE_SFI);
    syst_page_va = nullptr;
    syst_va = nullptr;
    sfi_use_ioremap = 1;
    syst_va = static_cast<struct sfi_table_simple *>(sfi_map_memory(syst_pa, length));
    if (!syst_va) {
        sfi_disabled = 1;
        return;
    }
    sfi_acpi_init();
}

// The files of /sys/firmware/sfi/tables: each table's bytes, looked up by
// its signature at every read.
struct kobject *sfi_kobj, *tables_kobj;

static ssize_t sfi_table_show(struct file *, struct kobject *, struct bin_attribute *bin_attr,
                              char *buf, loff_t offset, size_t count)
{
    auto *tbl_attr = container_of(bin_attr, struct sfi_table_attr, attr);
    if (!strncmp(SFI_SIG_SYST, tbl_attr->name, SFI_SIGNATURE_SIZE))
        return memory_read_from_buffer(buf, count, &offset, syst_va, syst_va->header.len);
    return sfi_read_table_named(sfi_get_table, tbl_attr->name, buf, offset, count);
}

// The XSDT's tables keep their ACPI header's length where SFI's is.
ssize_t sfi_read_table_named(struct sfi_table_header *(*lookup)(struct sfi_table_key *key),
                             const char *name, char *buf, loff_t offset, size_t count)
{
    struct sfi_table_key key = { name, nullptr, nullptr };
    struct sfi_table_header *th = lookup(&key);
    if (!th)
        return 0;
    ssize_t cnt = memory_read_from_buffer(buf, count, &offset, th, th->len);
    sfi_put_table(th);
    return cnt;
}

struct sfi_table_attr *sfi_sysfs_install_table_read(u64 pa, sfi_table_reader show)
{
    auto *tbl_attr = (struct sfi_table_attr *)kzalloc(sizeof(struct sfi_table_attr), GFP_KERNEL);
    if (!tbl_attr)
        return nullptr;
    struct sfi_table_header *th = sfi_map_table(pa);
    if (!th || !th->sig[0]) {
        if (th)
            sfi_unmap_table(th);
        kfree(tbl_attr);
        return nullptr;
    }
    memcpy(tbl_attr->name, th->sig, SFI_SIGNATURE_SIZE);
    tbl_attr->attr.attr.name = tbl_attr->name;
    tbl_attr->attr.attr.mode = 0400;
    tbl_attr->attr.size = 0;
    tbl_attr->attr.read = show;
    // A second table of one signature finds the name taken.
    if (sysfs_create_bin_file(tables_kobj, &tbl_attr->attr)) {
        kfree(tbl_attr);
        tbl_attr = nullptr;
    }
    sfi_unmap_table(th);
    return tbl_attr;
}

struct sfi_table_attr *sfi_sysfs_install_table(u64 pa)
{
    return sfi_sysfs_install_table_read(pa, sfi_table_show);
}

int __init sfi_sysfs_init(void)
{
    if (sfi_disabled)
        return 0;
    sfi_kobj = kobject_create_and_add("sfi", firmware_kobj);
    if (!sfi_kobj)
        return 0;
    tables_kobj = kobject_create_and_add("tables", sfi_kobj);
    if (!tables_kobj) {
        kobject_put(sfi_kobj);
        sfi_kobj = nullptr;
        return 0;
    }
    sfi_sysfs_install_table(syst_pa);
    unsigned n = sfi_num_entries<u64>(&syst_va->header);
    for (unsigned i = 0; i < n; i++)
        sfi_sysfs_install_table(syst_va->pentry[i]);
    sfi_acpi_sysfs_init();
    kobject_uevent(sfi_kobj, KOBJ_ADD);
    kobject_uevent(tables_kobj, KOBJ_ADD);
    pr_info(pr_fmt_sfi "SFI sysfs interfaces init success\n");
    return 0;
}
core_initcall(sfi_sysfs_init);

} // extern "C"
