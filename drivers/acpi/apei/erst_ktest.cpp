// The error-record store on QEMU's "acpi-erst" device: records written,
// enumerated, read back and cleared; the persistent-store backend's files;
// and (suite erst_restart, two QEMU runs over one backing file, the second
// booted with "erst_phase=2") records that outlive QEMU itself.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <acpi/apei.h>
#include <acpi/cper.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/mm.h>
#include <tovra/kmsg_dump.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/pstore.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <x86/io.h>
#include <x86/mce.h>
#include "apei_internal.h"
#include "../../../fs/pstore/internal.h"

namespace {

#define KTEST_CREATOR                                                                             \
    CPER_UUID_LE(0x5f1d9e2a, 0x0c44, 0x4b7e, 0x9a, 0x61, 0x2e, 0x70, 0x13, 0x84, 0xc2, 0x5d)

constexpr size_t PAYLOAD = 300;
// A dump part inflated: larger than the store's buffer.
constexpr int FILE_BUF = 65536;

struct test_record {
    struct cper_record_header hdr;
    u8 payload[PAYLOAD];
} __attribute__((packed));

void make_record(struct test_record *r, u8 seed)
{
    memset(r, 0, sizeof(*r));
    memcpy(r->hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
    r->hdr.revision = CPER_RECORD_REV;
    r->hdr.signature_end = CPER_SIG_END;
    r->hdr.record_length = sizeof(*r);
    r->hdr.creator_id = KTEST_CREATOR;
    r->hdr.record_id = cper_next_record_id();
    for (size_t i = 0; i < PAYLOAD; i++)
        r->payload[i] = (u8)(seed + i * 7);
}

// The IDs the store enumerates now, up to max: their count.
int list_ids(u64 *ids, int max)
{
    int pos, n = 0;
    if (erst_get_record_id_begin(&pos))
        return -1;
    for (;;) {
        u64 id;
        if (erst_get_record_id_next(&pos, &id) || id == APEI_ERST_INVALID_RECORD_ID)
            break;
        if (n < max)
            ids[n] = id;
        n++;
    }
    erst_get_record_id_end();
    return n;
}

bool has_id(const u64 *ids, int n, u64 id)
{
    for (int i = 0; i < n; i++)
        if (ids[i] == id)
            return true;
    return false;
}

void clear_all()
{
    u64 ids[32];
    int n = list_ids(ids, 32);
    for (int i = 0; i < n && i < 32; i++)
        erst_clear(ids[i]);
}

struct dentry *lookup(struct dentry *root, const char *name)
{
    mutex_guard g(&root->d_inode->i_mutex);
    return lookup_one_len(name, root, (int)strlen(name));
}

} // namespace

KTEST(erst_dev, records_are_written_enumerated_read_back_and_cleared)
{
    KASSERT(!erst_disable, "needs QEMU's acpi-erst device");
    clear_all();
    KEXPECT_EQ(erst_get_record_count(), 0);

    auto *a = (struct test_record *)kmalloc(sizeof(test_record), GFP_KERNEL);
    auto *b = (struct test_record *)kmalloc(sizeof(test_record), GFP_KERNEL);
    auto *back = (struct test_record *)kzalloc(sizeof(test_record), GFP_KERNEL);
    KASSERT(a && b && back);
    make_record(a, 1);
    make_record(b, 2);
    KEXPECT_EQ(erst_write(&a->hdr), 0);
    KEXPECT_EQ(erst_write(&b->hdr), 0);
    KEXPECT_EQ(erst_get_record_count(), 2);

    u64 ids[8];
    int n = list_ids(ids, 8);
    KEXPECT_EQ(n, 2, "each record once, then no more");
    KEXPECT(has_id(ids, n, a->hdr.record_id) && has_id(ids, n, b->hdr.record_id));

    // Too small a buffer: the length, nothing copied.
    KEXPECT_EQ(erst_read(b->hdr.record_id, &back->hdr, sizeof(back->hdr)), (ssize_t)sizeof(*b));
    KEXPECT_EQ(back->hdr.record_length, 0u);
    KEXPECT_EQ(erst_read(b->hdr.record_id, &back->hdr, sizeof(*back)), (ssize_t)sizeof(*b));
    KEXPECT(!memcmp(back->payload, b->payload, PAYLOAD), "payload read back");
    KEXPECT(!memcmp(&back->hdr.persistence_information, "ER", 2), "the store's mark");

    KEXPECT_EQ(erst_clear(a->hdr.record_id), 0);
    KEXPECT_EQ(erst_read(a->hdr.record_id, &back->hdr, sizeof(*back)), -ENOENT);
    KEXPECT_EQ(erst_get_record_count(), 1);
    n = list_ids(ids, 8);
    KEXPECT(n == 1 && ids[0] == b->hdr.record_id, "n=%d", n);
    KEXPECT_EQ(erst_clear(b->hdr.record_id), 0);
    KEXPECT_EQ(erst_get_record_count(), 0);
    KEXPECT_EQ(list_ids(ids, 8), 0);
    kfree(a);
    kfree(b);
    kfree(back);
}

KTEST(erst_dev, bad_records_are_refused)
{
    KASSERT(!erst_disable, "needs QEMU's acpi-erst device");
    auto *r = (struct test_record *)kmalloc(sizeof(test_record), GFP_KERNEL);
    KASSERT(r);
    make_record(r, 3);
    memcpy(r->hdr.signature, "CPEX", 4);
    KEXPECT_EQ(erst_write(&r->hdr), -EINVAL, "signature");
    make_record(r, 3);
    r->hdr.record_length = 1u << 20;
    KEXPECT_EQ(erst_write(&r->hdr), -EINVAL, "longer than the window");
    make_record(r, 3);
    r->hdr.record_length = 64;
    KEXPECT_EQ(erst_write(&r->hdr), -EINVAL, "shorter than its header");
    KEXPECT_EQ(erst_read(0x1234567812345678ULL, &r->hdr, sizeof(*r)), -ENOENT);
    KEXPECT_EQ(erst_get_record_count(), 0);
    kfree(r);
}

// A write never waits: with the store's lock held (here by this CPU, as
// another CPU's operation would hold it) it fails at once.
KTEST(erst_dev, a_write_fails_at_once_while_the_lock_is_held)
{
    KASSERT(!erst_disable, "needs QEMU's acpi-erst device");
    auto *r = (struct test_record *)kmalloc(sizeof(test_record), GFP_KERNEL);
    KASSERT(r);
    make_record(r, 4);
    unsigned long flags;
    raw_spin_lock_irqsave(&erst_lock, flags);
    int rc = erst_write(&r->hdr);
    raw_spin_unlock_irqrestore(&erst_lock, flags);
    KEXPECT_EQ(rc, -EBUSY);
    KEXPECT_EQ(erst_write(&r->hdr), 0, "free again");
    KEXPECT_EQ(erst_clear(r->hdr.record_id), 0);
    kfree(r);
}

// MOVE_DATA as the store's operations run it, under its lock with
// interrupts off: bases, length and offset come from registers; the
// destination sits 100 bytes further into its page than the source, so
// both sides cross pages at different points. Between pages of memory,
// and between the halves of the store's exchange window (device memory).
namespace {

struct move_area {
    u8 *src, *dst;      // mapped here
    u64 src_pa, dst_pa;
    size_t span;        // bytes on each side
};

constexpr size_t MOVE_DST_SHIFT = 100;

void check_moves(struct ktest *__kt, const struct move_area &a)
{
    enum { SRC_BASE, DST_BASE, LEN, OFFSET, NREGS };
    auto *regs = (u64 *)get_zeroed_page(GFP_KERNEL);
    KASSERT(regs);
    static const u8 ins[NREGS] = {ACPI_ERST_SET_SRC_ADDRESS_BASE, ACPI_ERST_SET_DST_ADDRESS_BASE,
                                  ACPI_ERST_LOAD_VAR2, ACPI_ERST_MOVE_DATA};
    struct acpi_whea_header table[NREGS] = {};
    for (int i = 0; i < NREGS; i++) {
        table[i].action = ACPI_ERST_EXECUTE_OPERATION;
        table[i].instruction = ins[i];
        table[i].register_region.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
        table[i].register_region.bit_width = 64;
        table[i].register_region.access_width = 4;
        u64 pa = __pa(&regs[i]);
        memcpy(&table[i].register_region.address, &pa, sizeof(pa));
        table[i].mask = ~0ULL;
    }
    struct apei_exec_context ctx;
    apei_exec_ctx_init(&ctx, erst_ins_type, ACPI_ERST_INSTRUCTION_RESERVED, table, NREGS);
    KASSERT(apei_exec_pre_map_gars(&ctx) == 0);
    regs[SRC_BASE] = a.src_pa;
    regs[DST_BASE] = a.dst_pa + MOVE_DST_SHIFT;
    static const struct { u64 offset, len; } cases[] = {
        {16, 200},                     // inside one page
        {PAGE_SIZE - 150, 300},        // the source crosses first, then the destination
        {PAGE_SIZE - 50, 2 * PAGE_SIZE + 77},  // several pages
    };
    for (const auto &c : cases) {
        if (MOVE_DST_SHIFT + c.offset + c.len > a.span)
            continue;
        for (size_t i = 0; i < a.span; i++) {
            a.src[i] = (u8)(i * 13 + 1);
            a.dst[i] = 0xa5;
        }
        regs[LEN] = c.len;
        regs[OFFSET] = c.offset;
        unsigned long flags;
        raw_spin_lock_irqsave(&erst_lock, flags);
        int rc = __apei_exec_run(&ctx, ACPI_ERST_EXECUTE_OPERATION, false);
        raw_spin_unlock_irqrestore(&erst_lock, flags);
        KEXPECT_EQ(rc, 0, "offset %llu len %llu", c.offset, c.len);
        const size_t lo = MOVE_DST_SHIFT + c.offset, hi = lo + c.len;
        size_t bad = a.span;
        for (size_t i = 0; i < a.span && bad == a.span; i++) {
            u8 want = i >= lo && i < hi ? a.src[i - MOVE_DST_SHIFT] : 0xa5;
            if (a.dst[i] != want)
                bad = i;
        }
        KEXPECT_EQ(bad, a.span, "offset %llu len %llu: first wrong byte", c.offset, c.len);
    }
    apei_exec_post_unmap_gars(&ctx);
    free_page((unsigned long)regs);
}

} // namespace

KTEST(erst_dev, move_data_copies_under_the_lock)
{
    constexpr int ORDER = 2;
    auto *src = (u8 *)__get_free_pages(GFP_KERNEL, ORDER);
    auto *dst = (u8 *)__get_free_pages(GFP_KERNEL, ORDER);
    KASSERT(src && dst);
    check_moves(__kt, {src, dst, __pa(src), __pa(dst), PAGE_SIZE << ORDER});
    free_pages((unsigned long)dst, ORDER);
    free_pages((unsigned long)src, ORDER);

    KASSERT(!erst_disable, "needs QEMU's acpi-erst device");
    struct acpi_table_header *t;
    KASSERT(ACPI_SUCCESS(acpi_get_table(ACPI_SIG_ERST, 0, &t)));
    auto *erst = (struct acpi_table_erst *)t;
    struct apei_exec_context ctx;
    apei_exec_ctx_init(&ctx, erst_ins_type, ACPI_ERST_INSTRUCTION_RESERVED,
                       (struct acpi_whea_header *)(erst + 1), erst->entries);
    u64 base = 0, size = 0;
    {
        unsigned long flags;
        raw_spin_lock_irqsave(&erst_lock, flags);
        KEXPECT_EQ(__apei_exec_run(&ctx, ACPI_ERST_GET_ERROR_RANGE, false), 0);
        base = ctx.value;
        KEXPECT_EQ(__apei_exec_run(&ctx, ACPI_ERST_GET_ERROR_LENGTH, false), 0);
        size = ctx.value;
        raw_spin_unlock_irqrestore(&erst_lock, flags);
    }
    KASSERT(base && size >= 2 * PAGE_SIZE, "window %llx+%llx", base, size);
    auto *win = (u8 *)ioremap_cache((resource_size_t)base, (unsigned long)size);
    KASSERT(win);
    const size_t half = (size_t)size / 2;
    check_moves(__kt, {win, win + half, base, base + half, half});
    iounmap(win);
}

// The backend's dump becomes a file of the store; unlinking it clears the
// record.
KTEST(erst_dev, a_dump_is_a_store_file_until_unlinked)
{
    KASSERT(!erst_disable, "needs QEMU's acpi-erst device");
    KASSERT(psinfo && !strcmp(psinfo->name, "erst"), "the erst backend is registered");
    clear_all();
    pr_info("erst ktest: the newest line of the dump\n");
    unsigned long saved = kmsg_bytes;
    pstore_set_kmsg_bytes(1);
    kmsg_dump(KMSG_DUMP_OOPS);
    pstore_set_kmsg_bytes((int)saved);
    u64 ids[4];
    KASSERT(list_ids(ids, 4) == 1, "one part");

    char name[48];
    scnprintf(name, sizeof(name), "dmesg-erst-%lld", (long long)ids[0]);
    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    char *text = (char *)vmalloc(FILE_BUF);
    KASSERT(text);
    struct dentry *root = mnt->mnt_root;
    struct dentry *d = lookup(root, name);
    KASSERT(!IS_ERR(d));
    KEXPECT(d->d_inode, "file %s", name);
    if (d->d_inode) {
        int len = ktest_fs::read_under(mnt, name, text, FILE_BUF);
        const bool found = len > 0 && strstr(text, "erst ktest: the newest line of the dump");
        // Otherwise the dump's last lines, on one line, say what came instead.
        for (int i = len > 200 ? len - 200 : 0; !found && i < len; i++)
            if (text[i] == '\n')
                text[i] = '|';
        KEXPECT(found, "%d bytes, %zu of text, ending: %s", len, len > 0 ? strlen(text) : 0,
                len > 200 ? text + len - 200 : text);
        mutex_guard g(&root->d_inode->i_mutex);
        KEXPECT_EQ(vfs_unlink(root->d_inode, d, nullptr), 0);
    }
    dput(d);
    KEXPECT_EQ(erst_get_record_count(), 0, "unlink cleared the record");
    kern_unmount(mnt);
    vfree(text);
}

// The backend's write labels a record by its type and compression; a type
// without a section type is refused, compressed or not, and stores nothing.
KTEST(erst_dev, the_backend_writes_only_typed_records)
{
    KASSERT(!erst_disable, "needs QEMU's acpi-erst device");
    KASSERT(psinfo && !strcmp(psinfo->name, "erst"), "the erst backend is registered");
    clear_all();
    const struct {
        enum pstore_type_id type;
        bool compressed;
        int rc;
        uuid_le section;
    } cases[] = {
        { PSTORE_TYPE_DMESG, false, 0,
          CPER_UUID_LE(0xc197e04e, 0xd545, 0x4a70, 0x9c, 0x17, 0xa5, 0x54, 0x94, 0x19, 0xeb, 0x12) },
        { PSTORE_TYPE_DMESG, true, 0,
          CPER_UUID_LE(0x4f118707, 0x04dd, 0x4055, 0xb5, 0xdd, 0x95, 0x6d, 0x34, 0xdd, 0xfa, 0xc6) },
        { PSTORE_TYPE_MCE, false, 0,
          CPER_UUID_LE(0xfe08ffbe, 0x95e4, 0x4be7, 0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc) },
        { PSTORE_TYPE_CONSOLE, false, -EINVAL, {} },
        { PSTORE_TYPE_UNKNOWN, true, -EINVAL, {} },
        { PSTORE_TYPE_FTRACE, true, -EINVAL, {} },
    };
    constexpr size_t HDRS = sizeof(struct cper_record_header) + sizeof(struct cper_section_descriptor);
    auto *back = (u8 *)kzalloc(HDRS + 16, GFP_KERNEL);
    KASSERT(back);
    for (const auto &c : cases) {
        u64 id = 0;
        unsigned long flags;
        raw_spin_lock_irqsave(&psinfo->buf_lock, flags);
        memset(psinfo->buf, 0x5a, 16);
        int rc = psinfo->write(c.type, KMSG_DUMP_OOPS, &id, 1, 0, c.compressed, 16, psinfo);
        raw_spin_unlock_irqrestore(&psinfo->buf_lock, flags);
        KEXPECT_EQ(rc, c.rc, "type %d compressed %d", c.type, c.compressed);
        u64 ids[4];
        int n = list_ids(ids, 4);
        if (c.rc) {
            KEXPECT_EQ(n, 0, "type %d compressed %d stored nothing", c.type, c.compressed);
        } else {
            KEXPECT(n == 1 && ids[0] == id, "n=%d", n);
            KEXPECT_EQ(erst_read(id, (struct cper_record_header *)back, HDRS + 16),
                       (ssize_t)(HDRS + 16));
            auto *sec = (struct cper_section_descriptor *)(back + sizeof(struct cper_record_header));
            KEXPECT(!memcmp(sec->section_type.b, c.section.b, 16), "type %d compressed %d",
                    c.type, c.compressed);
        }
        clear_all();
    }
    kfree(back);
}

// Boot 1 leaves a dump and a machine-check record in the store; QEMU ends;
// boot 2, in a new QEMU over the same backing file, finds both.
KTEST(erst_restart, records_outlive_qemu)
{
    KASSERT(!erst_disable, "needs QEMU's acpi-erst device");
    if (!ktest_booted_with("erst_phase=2")) {
        clear_all();
        pr_info("erst ktest: this line outlives QEMU\n");
        unsigned long saved = kmsg_bytes;
        pstore_set_kmsg_bytes(1);
        kmsg_dump(KMSG_DUMP_OOPS);
        pstore_set_kmsg_bytes((int)saved);
        struct mce m = {};
        m.status = 0xb200000000000135ULL;
        m.addr = 0x1234000;
        m.bank = 3;
        KEXPECT_EQ(apei_write_mce(&m), 0);
        KEXPECT_EQ(erst_get_record_count(), 2);
        return;
    }
    KEXPECT_EQ(erst_get_record_count(), 2, "both records kept");
    u64 ids[4];
    int n = list_ids(ids, 4);
    KASSERT(n == 2, "n=%d", n);

    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    char *text = (char *)vmalloc(FILE_BUF);
    KASSERT(text);
    int dumps = 0, mces = 0;
    for (int i = 0; i < n; i++) {
        char name[48];
        scnprintf(name, sizeof(name), "dmesg-erst-%lld", (long long)ids[i]);
        int len = ktest_fs::read_under(mnt, name, text, FILE_BUF);
        if (len > 0) {
            dumps++;
            KEXPECT(strstr(text, "erst ktest: this line outlives QEMU") != nullptr);
            continue;
        }
        scnprintf(name, sizeof(name), "mce-erst-%lld", (long long)ids[i]);
        len = ktest_fs::read_under(mnt, name, text, FILE_BUF);
        KEXPECT_EQ(len, (int)sizeof(struct mce), "%s", name);
        mces += len > 0;
    }
    KEXPECT(dumps == 1 && mces == 1, "dumps %d mces %d", dumps, mces);
    kern_unmount(mnt);
    vfree(text);

    // The machine-check reader finds its record among them and clears it.
    struct mce m;
    u64 id;
    KEXPECT_EQ(apei_read_mce(&m, &id), (ssize_t)sizeof(m));
    KEXPECT(m.status == 0xb200000000000135ULL && m.addr == 0x1234000 && m.bank == 3);
    KEXPECT_EQ(apei_clear_mce(id), 0);
    KEXPECT_EQ(apei_read_mce(&m, &id), 0, "no more machine-check records");
    clear_all();
    KEXPECT_EQ(erst_get_record_count(), 0);
}
