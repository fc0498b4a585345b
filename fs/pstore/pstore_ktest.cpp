// The persistent store with a RAM backend whose records outlive every
// mount: a dump's parts, their files after a fresh mount, compression both
// ways (a part that shrinks, one that does not, a damaged one), erasing
// through unlink, and the registration rules. With "ktest_pstore_ram=ADDR"
// the records live in a reserved physical area that a warm restart keeps:
// suite fatal_pstore_restart panics in one boot and finds the panic's log
// as a file in the next.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/dcache.h>
#include <tovra/binfmts.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/mm.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <x86/e820.h>
#include "internal.h"

namespace {

constexpr int NR_SLOTS = 16;
constexpr size_t RAM_BUFSIZE = 1024;
constexpr u32 AREA_MAGIC = 0x70737472;     // "pstr": the area holds records

// The RAM area: what a warm restart keeps.
struct ram_record {
    bool used;
    bool compressed;
    enum kmsg_dump_reason reason;
    unsigned int part;
    size_t size;
    char data[RAM_BUFSIZE];
};
struct ram_area {
    u32 magic;
    ram_record slots[NR_SLOTS];
};
constexpr size_t AREA_PAGES = (sizeof(ram_area) + PAGE_SIZE - 1) / PAGE_SIZE;

ram_area static_area;
ram_area *area = &static_area;
// The reserved physical area, when the boot names one.
u64 area_phys;

int __init area_setup(char *str)
{
    char *end;
    u64 addr = memparse(str, &end);
    if (end != str && !*end && !(addr & ~PAGE_MASK))
        area_phys = addr;
    return 1;
}
__setup("ktest_pstore_ram=", area_setup);

char ram_buf[RAM_BUFSIZE];
int read_pos;
int erased;

int ram_open(struct pstore_info *) { read_pos = 0; return 0; }

ssize_t ram_read(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
                 bool *compressed, struct pstore_info *)
{
    while (read_pos < NR_SLOTS && !area->slots[read_pos].used)
        read_pos++;
    if (read_pos >= NR_SLOTS)
        return 0;
    ram_record &r = area->slots[read_pos];
    *buf = (char *)kmalloc(r.size, GFP_KERNEL);
    if (!*buf)
        return -ENOMEM;
    memcpy(*buf, r.data, r.size);
    *id = read_pos + 1;
    *type = PSTORE_TYPE_DMESG;
    *count = 0;
    *compressed = r.compressed;
    read_pos++;
    return (ssize_t)r.size;
}

int ram_write_buf(enum pstore_type_id, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
                  const char *buf, bool compressed, size_t size, struct pstore_info *)
{
    for (int i = 0; i < NR_SLOTS; i++) {
        ram_record &r = area->slots[i];
        if (!r.used) {
            r.used = true;
            r.compressed = compressed;
            r.reason = reason;
            r.part = part;
            r.size = size;
            memcpy(r.data, buf, size);
            *id = i + 1;
            return 0;
        }
    }
    return -ENOSPC;
}

int ram_erase(enum pstore_type_id, u64 id, int, struct timespec, struct pstore_info *)
{
    area->slots[id - 1].used = false;
    erased++;
    return 0;
}

struct pstore_info ram_info = {
    .name = "ramtest",
    .buf_lock = __RAW_SPIN_LOCK_UNLOCKED(ram_info.buf_lock),
    .buf = ram_buf,
    .bufsize = RAM_BUFSIZE,
    .open = ram_open,
    .read = ram_read,
    .write_buf = ram_write_buf,
    .erase = ram_erase,
};

int registered = 1;     // the result of the one registration

void ensure_registered()
{
    if (registered == 1)
        registered = pstore_register(&ram_info);
}

void clear_slots()
{
    for (auto &s : area->slots)
        s.used = false;
}

int used_slots()
{
    int n = 0;
    for (auto &s : area->slots)
        n += s.used;
    return n;
}

struct dentry *lookup(struct dentry *root, const char *name)
{
    mutex_guard g(&root->d_inode->i_mutex);
    return lookup_one_len(name, root, (int)strlen(name));
}

// Whether the mount has a file of this name.
bool has_file(struct vfsmount *mnt, const char *name)
{
    struct dentry *d = lookup(mnt->mnt_root, name);
    if (IS_ERR(d))
        return false;
    bool there = d->d_inode != nullptr;
    dput(d);
    return there;
}

constexpr int FILE_BUF = 8192;

// The bytes of a record's file (NUL-terminated in buf): the length or an
// error.
int read_file(struct vfsmount *mnt, const char *name, char *buf)
{
    return ktest_fs::read_under(mnt, name, buf, FILE_BUF);
}

// The same for the plain file of slot id - 1.
int read_record(struct vfsmount *mnt, int id, char *buf)
{
    char name[32];
    scnprintf(name, sizeof(name), "dmesg-ramtest-%d", id);
    return read_file(mnt, name, buf);
}

// The header of a part, "Oops#N PartK\n": false unless it is one.
bool parse_header(const char *p, const char *why, int *count, unsigned int *part)
{
    size_t w = strlen(why);
    if (strncmp(p, why, w) || p[w] != '#')
        return false;
    p += w + 1;
    *count = 0;
    *part = 0;
    while (*p >= '0' && *p <= '9')
        *count = *count * 10 + (*p++ - '0');
    if (strncmp(p, " Part", 5))
        return false;
    p += 5;
    while (*p >= '0' && *p <= '9')
        *part = *part * 10 + (*p++ - '0');
    return *p == '\n';
}

// Dumps the newest lines as one part.
void dump_one_part()
{
    unsigned long saved = kmsg_bytes;
    pstore_set_kmsg_bytes(1);
    kmsg_dump(KMSG_DUMP_OOPS);
    pstore_set_kmsg_bytes((int)saved);
}

} // namespace

KTEST(pstore, a_dump_survives_as_files_of_a_fresh_mount)
{
    ensure_registered();
    KASSERT(registered == 0);
    struct pstore_info other = {};
    other.name = "other";
    KEXPECT_EQ(pstore_register(&other), -EBUSY, "one backend only");
    char *text = (char *)kmalloc(FILE_BUF, GFP_KERNEL);
    KASSERT(text);

    clear_slots();
    unsigned long saved_bytes = kmsg_bytes;
    pstore_set_kmsg_bytes(2500);
    pr_info("pstore ktest: the newest line\n");
    kmsg_dump(KMSG_DUMP_OOPS);
    pstore_set_kmsg_bytes((int)saved_bytes);

    // Parts numbered from 1, each within the buffer, until their stored
    // (compressed) lengths reach 2500 bytes.
    int n = used_slots();
    KEXPECT(n >= 2, "parts %d", n);
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        ram_record &r = area->slots[i];
        KASSERT(r.used && r.size <= RAM_BUFSIZE);
        KEXPECT(r.part == (unsigned int)(i + 1) && r.reason == KMSG_DUMP_OOPS);
        total += r.size;
    }
    KEXPECT(total >= 2500 && total - area->slots[n - 1].size < 2500, "total %zu", total);

    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    // Each part's file holds its text, inflated: the header with one dump
    // count, the newest lines first.
    int count = -1;
    for (int i = 0; i < n; i++) {
        int len = read_record(mnt, i + 1, text);
        KEXPECT(len > 0, "record %d: %d", i + 1, len);
        if (len <= 0)
            continue;
        int c;
        unsigned int part;
        KEXPECT(parse_header(text, "Oops", &c, &part), "record %d: %.20s", i + 1, text);
        KEXPECT_EQ(part, (unsigned int)(i + 1));
        if (count < 0)
            count = c;
        KEXPECT_EQ(c, count, "one dump");
        if (i == 0)
            KEXPECT(strstr(text, "pstore ktest: the newest line") != nullptr);
    }

    // Unlinking erases the record; a fresh mount shows the rest only.
    struct dentry *root = mnt->mnt_root;
    struct dentry *d = lookup(root, "dmesg-ramtest-2");
    KASSERT(!IS_ERR(d) && d->d_inode);
    {
        mutex_guard g(&root->d_inode->i_mutex);
        KEXPECT_EQ(vfs_unlink(root->d_inode, d, nullptr), 0);
    }
    dput(d);
    KEXPECT(!area->slots[1].used && erased == 1, "erased from the backend");
    kern_unmount(mnt);

    // Another dump while unmounted, then a fresh mount of the same RAM.
    kmsg_dump(KMSG_DUMP_OOPS);
    KEXPECT(area->slots[1].used && area->slots[1].part == 1, "the freed slot is reused");
    mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    for (int i = 0; i < NR_SLOTS; i++) {
        char name[32];
        scnprintf(name, sizeof(name), "dmesg-ramtest-%d", i + 1);
        KEXPECT_EQ(has_file(mnt, name), area->slots[i].used, "%s", name);
    }
    kern_unmount(mnt);
    kfree(text);
}

KTEST(pstore, parts_are_deflated_when_that_makes_them_smaller)
{
    ensure_registered();
    KASSERT(registered == 0);
    char *text = (char *)kmalloc(FILE_BUF, GFP_KERNEL);
    KASSERT(text);

    // Lines that repeat shrink: the part is stored deflated and its file
    // shows it inflated.
    clear_slots();
    for (int i = 0; i < 40; i++)
        pr_info("pstore ktest: a line that compresses well, the same again and again\n");
    dump_one_part();
    ram_record &r = area->slots[0];
    KASSERT(used_slots() == 1);
    KEXPECT(r.compressed, "stored deflated");
    size_t stored = r.size;
    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    int len = read_record(mnt, 1, text);
    int c;
    unsigned int part;
    KEXPECT(len > (int)stored, "inflated %d from %zu", len, stored);
    KEXPECT(len > 0 && parse_header(text, "Oops", &c, &part) && part == 1, "%.20s", text);
    KEXPECT(strstr(text, "a line that compresses well, the same again and again\n") != nullptr);
    KEXPECT(!has_file(mnt, "dmesg-ramtest-1.enc.z"));
    kern_unmount(mnt);

    // The same part damaged: it stays compressed, under the ".enc.z" name,
    // with the stored bytes.
    memset(r.data + 2, 0xa5, 24);
    mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    KEXPECT(!has_file(mnt, "dmesg-ramtest-1"));
    len = read_file(mnt, "dmesg-ramtest-1.enc.z", text);
    KEXPECT_EQ(len, (int)stored);
    KEXPECT(len > 0 && !memcmp(text, r.data, (size_t)len), "the stored bytes");
    kern_unmount(mnt);

    // Random text does not shrink enough for the buffer: the part is
    // plain, the header and then the newest text that fits.
    clear_slots();
    u32 seed = 0x35138;
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char line[201];
    for (int l = 0; l < 16; l++) {
        for (int i = 0; i < 200; i++) {
            seed = seed * 1103515245u + 12345u;
            line[i] = digits[(seed >> 16) & 63];
        }
        line[200] = 0;
        pr_info("%s\n", line);
    }
    dump_one_part();
    KASSERT(used_slots() == 1);
    KEXPECT(!r.compressed, "stored plain");
    KEXPECT_EQ(r.size, RAM_BUFSIZE, "cut to the buffer");
    KEXPECT(r.size > 60 && parse_header(r.data, "Oops", &c, &part) && part == 1);
    // The end of the newest line closes the part.
    KEXPECT(r.size > 60 && !memcmp(r.data + r.size - 51, line + 150, 50) && r.data[r.size - 1] == '\n');
    mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    KEXPECT_EQ(read_record(mnt, 1, text), (int)RAM_BUFSIZE);
    KEXPECT(!has_file(mnt, "dmesg-ramtest-1.enc.z"));
    kern_unmount(mnt);
    clear_slots();
    kfree(text);
}

// A function-trace record reads as one line per entry, the leading
// remainder skipped, the same whole or in small pieces.
namespace {

struct pass_race {
    struct completion in_window;
    struct completion unmounted;
    struct completion done;
};
pass_race *the_race;

void hold_pass()
{
    complete(&the_race->in_window);
    wait_for_completion(&the_race->unmounted);
}

int quiet_pass(void *)
{
    pstore_mkfile_pause = { current, hold_pass };
    pstore_get_records(1);
    complete(&the_race->done);
    return 0;
}

} // namespace

// The timer's quiet pass making a file while the last mount goes away: the
// pass keeps the super block alive until its file is made, and the file
// system ends with it.
KTEST(pstore, an_unmount_waits_out_a_pass_making_a_file)
{
    ensure_registered();
    KASSERT(registered == 0);
    clear_slots();
    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    dump_one_part();    // a record the mount has not loaded yet
    KASSERT(used_slots() == 1);

    pass_race race;
    init_completion(&race.in_window);
    init_completion(&race.unmounted);
    init_completion(&race.done);
    the_race = &race;
    struct task_struct *t = kthread_run(quiet_pass, nullptr, "kt_pstore_pass");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&race.in_window);
    kern_unmount(mnt);
    complete(&race.unmounted);
    wait_for_completion(&race.done);
    the_race = nullptr;
    KEXPECT(!pstore_is_mounted());

    // The record is still there for a fresh mount.
    mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    KEXPECT(has_file(mnt, "dmesg-ramtest-1"));
    kern_unmount(mnt);
}

KTEST(pstore, function_trace_records_read_one_line_per_entry)
{
    ensure_registered();
    KASSERT(registered == 0);
    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    constexpr size_t LEAD = 5, N = 3;
    char rec[LEAD + N * sizeof(struct pstore_ftrace_record)];
    memset(rec, 0xee, LEAD);
    for (size_t i = 0; i < N; i++) {
        struct pstore_ftrace_record r = { (unsigned long)&pstore_mkfile,
                                          (unsigned long)&pstore_is_mounted, (u32)(i + 1) };
        r.ip += i;      // a distinct address each, inside the same function
        memcpy(rec + LEAD + i * sizeof(r), &r, sizeof(r));
    }
    struct timespec t = {};
    KASSERT(pstore_mkfile(PSTORE_TYPE_FTRACE, ram_info.name, 1, 0, rec, false, sizeof(rec), t,
                          &ram_info) == 0);
    char *whole = (char *)kzalloc(FILE_BUF, GFP_KERNEL);
    char *pieces = (char *)kzalloc(FILE_BUF, GFP_KERNEL);
    KASSERT(whole && pieces);
    int len = read_file(mnt, "ftrace-ramtest", whole);
    KEXPECT(len > 0, "read: %d", len);
    const char *line = whole;
    for (size_t i = 0; i < N && len > 0; i++) {
        char want[96];
        scnprintf(want, sizeof(want), "%d %08lx  %08lx  pstore_mkfile <- pstore_is_mounted+0x0/",
                  (int)(i + 1), (unsigned long)&pstore_mkfile + i,
                  (unsigned long)&pstore_is_mounted);
        KEXPECT(!strncmp(line, want, strlen(want)), "entry %zu: %.60s", i, line);
        const char *nl = strchr(line, '\n');
        KASSERT(nl, "entry %zu ends its line", i);
        line = nl + 1;
    }
    KEXPECT_EQ(*line, 0, "%zu lines only", N);

    struct file *f = file_open_root(mnt->mnt_root, mnt, "ftrace-ramtest", O_RDONLY);
    KASSERT(!IS_ERR(f));
    int got = 0;
    for (int n; (n = kernel_read(f, got, pieces + got, 7)) > 0;)
        got += n;
    __fput_sync(f);
    KEXPECT_EQ(got, len);
    KEXPECT(!strcmp(pieces, whole), "read in pieces: %.60s", pieces);
    kfree(pieces);
    kfree(whole);
    kern_unmount(mnt);
}

KTEST(pstore, the_blocking_rule)
{
    KEXPECT(pstore_cannot_block_path(KMSG_DUMP_PANIC));
    KEXPECT(pstore_cannot_block_path(KMSG_DUMP_EMERG));
    KEXPECT(!pstore_cannot_block_path(KMSG_DUMP_OOPS));
    KEXPECT(!pstore_cannot_block_path(KMSG_DUMP_HALT));
}

// Boot 1 finds the reserved area without records, registers on it and
// panics ("panic=N" restarts the machine warm, the area untouched); boot 2
// finds the records and the panic's log among the store's files.
KTEST(fatal_pstore_restart, a_panic_log_survives_a_warm_restart)
{
    KASSERT(area_phys, "needs ktest_pstore_ram=ADDR");
    KASSERT(e820_all_mapped(area_phys, area_phys + AREA_PAGES * PAGE_SIZE, E820_RESERVED),
            "the area must be reserved (memmap=SIZE$ADDR)");
    struct page *pages[AREA_PAGES];
    for (size_t i = 0; i < AREA_PAGES; i++) {
        unsigned long pfn = (unsigned long)(area_phys >> PAGE_SHIFT) + i;
        KASSERT(pfn_valid(pfn));
        pages[i] = pfn_to_page(pfn);
    }
    void *mapped = vmap(pages, AREA_PAGES, VM_MAP, PAGE_KERNEL);
    KASSERT(mapped);
    area = (ram_area *)mapped;

    if (area->magic != AREA_MAGIC) {
        memset(area, 0, sizeof(*area));
        area->magic = AREA_MAGIC;
        ensure_registered();
        KASSERT(registered == 0);
        pr_info("pstore ktest: first boot, panicking\n");
        panic("pstore ktest: the log of this panic outlives the restart");
    }

    // The records are read once; a later boot starts afresh.
    area->magic = 0;
    ensure_registered();
    KASSERT(registered == 0);
    KEXPECT(used_slots() > 0, "records kept");
    char *text = (char *)kmalloc(FILE_BUF, GFP_KERNEL);
    KASSERT(text);
    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    int found = 0, panic_parts = 0;
    for (int i = 0; i < NR_SLOTS; i++) {
        if (!area->slots[i].used)
            continue;
        int len = read_record(mnt, i + 1, text);
        KEXPECT(len > 0, "record %d: %d (a damaged record?)", i + 1, len);
        if (len <= 0)
            continue;
        int c;
        unsigned int part;
        if (parse_header(text, "Panic", &c, &part)) {
            panic_parts++;
            KEXPECT(c == 1 && part == (unsigned int)panic_parts, "record %d: %.20s", i + 1, text);
        }
        if (strstr(text, "Kernel panic - not syncing: pstore ktest: the log of this panic "
                         "outlives the restart\n"))
            found = i + 1;
    }
    KEXPECT(panic_parts > 0, "the panic's parts");
    KEXPECT(found, "the panic message in a record file");
    pr_info("pstore ktest: the panic message is in dmesg-ramtest-%d\n", found);
    kern_unmount(mnt);
    kfree(text);
}
