// The persistent store with a RAM backend whose records outlive every
// mount: a dump's parts, their files after a fresh mount, erasing through
// unlink, and the registration rules.
#include <tovra/ktest.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "internal.h"

namespace {

constexpr int NR_SLOTS = 16;
constexpr size_t RAM_BUFSIZE = 1024;

// The RAM area: what a warm restart would keep.
struct ram_record {
    bool used;
    enum kmsg_dump_reason reason;
    unsigned int part;
    size_t size;
    char data[RAM_BUFSIZE];
};
ram_record slots[NR_SLOTS];
char ram_buf[RAM_BUFSIZE];
int read_pos;
int erased;

int ram_open(struct pstore_info *) { read_pos = 0; return 0; }

ssize_t ram_read(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time, char **buf,
                 bool *compressed, struct pstore_info *)
{
    while (read_pos < NR_SLOTS && !slots[read_pos].used)
        read_pos++;
    if (read_pos >= NR_SLOTS)
        return 0;
    ram_record &r = slots[read_pos];
    *buf = (char *)kmalloc(r.size, GFP_KERNEL);
    if (!*buf)
        return -ENOMEM;
    memcpy(*buf, r.data, r.size);
    *id = read_pos + 1;
    *type = PSTORE_TYPE_DMESG;
    *count = 0;
    *compressed = false;
    read_pos++;
    return (ssize_t)r.size;
}

int ram_write_buf(enum pstore_type_id, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
                  const char *buf, bool, size_t size, struct pstore_info *)
{
    for (int i = 0; i < NR_SLOTS; i++) {
        if (!slots[i].used) {
            slots[i] = { true, reason, part, size, {} };
            memcpy(slots[i].data, buf, size);
            *id = i + 1;
            return 0;
        }
    }
    return -ENOSPC;
}

int ram_erase(enum pstore_type_id, u64 id, int, struct timespec, struct pstore_info *)
{
    slots[id - 1].used = false;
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

int used_slots()
{
    int n = 0;
    for (auto &s : slots)
        n += s.used;
    return n;
}

struct dentry *lookup(struct dentry *root, const char *name)
{
    mutex_guard g(&root->d_inode->i_mutex);
    return lookup_one_len(name, root, (int)strlen(name));
}

} // namespace

KTEST(pstore, a_dump_survives_as_files_of_a_fresh_mount)
{
    ensure_registered();
    KASSERT(registered == 0);
    struct pstore_info other = {};
    other.name = "other";
    KEXPECT_EQ(pstore_register(&other), -EBUSY, "one backend only");

    for (auto &s : slots)
        s.used = false;
    unsigned long saved_bytes = kmsg_bytes;
    pstore_set_kmsg_bytes(2500);
    pr_info("pstore ktest: the newest line\n");
    kmsg_dump(KMSG_DUMP_OOPS);
    pstore_set_kmsg_bytes((int)saved_bytes);

    // Parts numbered from 1 with one dump count, each filling at most the
    // buffer, until 2500 bytes are saved.
    int n = used_slots();
    KEXPECT(n >= 3, "parts %d", n);
    int count = -1;
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        ram_record &r = slots[i];
        KASSERT(r.used && r.size <= RAM_BUFSIZE);
        int c = 0;
        unsigned int part = 0;
        char head[40];
        scnprintf(head, sizeof(head), "%.*s", (int)min(r.size, (size_t)39), r.data);
        KEXPECT(!strncmp(head, "Oops#", 5), "header %s", head);
        const char *p = head + 5;
        while (*p >= '0' && *p <= '9')
            c = c * 10 + (*p++ - '0');
        KEXPECT(!strncmp(p, " Part", 5));
        p += 5;
        while (*p >= '0' && *p <= '9')
            part = part * 10 + (*p++ - '0');
        KEXPECT(*p == '\n');
        KEXPECT_EQ(part, (unsigned int)(i + 1));
        KEXPECT(r.part == part && r.reason == KMSG_DUMP_OOPS);
        if (count < 0)
            count = c;
        KEXPECT_EQ(c, count, "one dump");
        total += r.size;
    }
    KEXPECT(total >= 2500 && total - slots[n - 1].size < 2500, "total %zu", total);
    // The newest lines come first.
    KEXPECT(strnstr(slots[0].data, "pstore ktest: the newest line", slots[0].size) != nullptr);

    struct vfsmount *mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    struct dentry *root = mnt->mnt_root;
    struct dentry *d = lookup(root, "dmesg-ramtest-1");
    KASSERT(!IS_ERR(d));
    KEXPECT(d->d_inode != nullptr, "the first part has a file");
    if (d->d_inode) {
        KEXPECT_EQ(d->d_inode->i_size, (loff_t)slots[0].size);
        KEXPECT_EQ(d->d_inode->i_mode, (umode_t)(S_IFREG | 0444));
    }
    dput(d);

    // Unlinking erases the record; a fresh mount shows the rest only.
    d = lookup(root, "dmesg-ramtest-2");
    KASSERT(!IS_ERR(d) && d->d_inode);
    {
        mutex_guard g(&root->d_inode->i_mutex);
        KEXPECT_EQ(vfs_unlink(root->d_inode, d, nullptr), 0);
    }
    dput(d);
    KEXPECT(!slots[1].used && erased == 1, "erased from the backend");
    kern_unmount(mnt);

    // Another dump while unmounted, then a fresh mount of the same RAM.
    kmsg_dump(KMSG_DUMP_OOPS);
    KEXPECT(slots[1].used && !strncmp(slots[1].data, "Oops#", 5), "the freed slot is reused");
    mnt = kern_mount(&pstore_fs_type);
    KASSERT(!IS_ERR(mnt));
    root = mnt->mnt_root;
    for (int i = 0; i < NR_SLOTS; i++) {
        char name[32];
        scnprintf(name, sizeof(name), "dmesg-ramtest-%d", i + 1);
        d = lookup(root, name);
        KASSERT(!IS_ERR(d));
        KEXPECT_EQ(d->d_inode != nullptr, slots[i].used, "%s", name);
        if (d->d_inode && slots[i].used) {
            auto *priv = (const char *)d->d_inode->i_private;
            KEXPECT(priv != nullptr);
        }
        dput(d);
    }
    kern_unmount(mnt);
}

KTEST(pstore, the_blocking_rule)
{
    KEXPECT(pstore_cannot_block_path(KMSG_DUMP_PANIC));
    KEXPECT(pstore_cannot_block_path(KMSG_DUMP_EMERG));
    KEXPECT(!pstore_cannot_block_path(KMSG_DUMP_OOPS));
    KEXPECT(!pstore_cannot_block_path(KMSG_DUMP_HALT));
}
