// In-kernel tests of the /proc entry tree, through the kernel's own proc
// mount: names with directories, duplicates, inode numbers, listing order,
// data pointers, links, and removal against open files and running calls.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/fs.h>
#include <tovra/proc_fs.h>
#include <tovra/pid_namespace.h>
#include <tovra/seq_file.h>
#include <tovra/binfmts.h>
#include <tovra/namei.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/delay.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/poll.h>
#include <tovra/uaccess.h>
#include "internal.h"
#include "../../kernel/printk/internal.h"

namespace {

struct file *open_proc(const char *name, int flags = O_RDONLY)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    return file_open_root(mnt->mnt_root, mnt, name, flags);
}

// The whole text of a /proc file, NUL-terminated; the length or an error.
int read_proc(const char *name, char *buf, int size)
{
    return ktest_fs::read_under(init_pid_ns.proc_mnt, name, buf, size);
}

int show_data(struct seq_file *m, void *v)
{
    seq_printf(m, "%s\n", (const char *)m->private_);
    return 0;
}

int data_open(struct inode *inode, struct file *file)
{
    return single_open(file, show_data, PDE_DATA(inode));
}

const struct file_operations data_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = data_open,
    .release = single_release,
};

// The names of a listing in order, separated by spaces.
struct names_ctx {
    struct dir_context ctx;
    char out[256];
    size_t len;
};

int collect(void *buf, const char *name, int namlen, loff_t offset, u64 ino, unsigned int type)
{
    auto *c = (struct names_ctx *)buf;
    if (c->len + (size_t)namlen + 2 > sizeof(c->out))
        return -EINVAL;
    memcpy(c->out + c->len, name, (size_t)namlen);
    c->len += (size_t)namlen;
    c->out[c->len++] = ' ';
    c->out[c->len] = 0;
    return 0;
}

} // namespace

KTEST(proc_tree, names_below_directories)
{
    struct proc_dir_entry *dir = proc_mkdir("ktp_a", nullptr);
    KASSERT(dir != nullptr);
    KEXPECT_EQ((unsigned int)dir->nlink, 2u);
    struct proc_dir_entry *sub = proc_mkdir("ktp_a/sub", nullptr);
    KASSERT(sub != nullptr);
    KEXPECT(sub->parent == dir, "a name with '/' lands in the named directory");
    KEXPECT_EQ((unsigned int)dir->nlink, 3u, "a subdirectory adds a link to its parent");
    struct proc_dir_entry *f =
        proc_create_data("ktp_a/sub/file", 0, nullptr, &data_fops, (void *)"deep");
    KASSERT(f != nullptr);
    KEXPECT_EQ((unsigned int)f->mode, (unsigned int)(S_IFREG | 0444), "no mode bits: 0444");
    KEXPECT(f->low_ino >= PROC_DYNAMIC_FIRST);
    KEXPECT(f->low_ino != sub->low_ino && sub->low_ino != dir->low_ino);

    char buf[64];
    KEXPECT_EQ(read_proc("ktp_a/sub/file", buf, sizeof(buf)), 5);
    KEXPECT(!strcmp(buf, "deep\n"), "read '%s'", buf);

    // A missing intermediate directory refuses the name with one warning.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KEXPECT(proc_create_data("ktp_nodir/file", 0, nullptr, &data_fops, nullptr) == nullptr);
    // Bad names and types never reach the tree.
    KEXPECT(proc_mkdir("", nullptr) == nullptr);
    KEXPECT(proc_mkdir("ktp_a/", nullptr) == nullptr, "an empty last component");

    KEXPECT_EQ(remove_proc_subtree("ktp_a", nullptr), 0);
    KEXPECT_EQ(remove_proc_subtree("ktp_a", nullptr), -ENOENT);
    KEXPECT_EQ(read_proc("ktp_a/sub/file", buf, sizeof(buf)), -ENOENT);
}

KTEST(proc_tree, duplicates_listing_and_data)
{
    struct proc_dir_entry *dir = proc_mkdir_data("ktp_b", 0, nullptr, (void *)"parent");
    KASSERT(dir != nullptr);
    KASSERT(proc_create_data("one", 0, dir, &data_fops, (void *)"first") != nullptr);
    KASSERT(proc_create_data("two", 0, dir, &data_fops, (void *)"second") != nullptr);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(proc_create_data("one", 0, dir, &data_fops, (void *)"again") != nullptr);
    KASSERT(proc_symlink("link", dir, "two") != nullptr);

    char buf[64];
    KEXPECT_EQ(read_proc("ktp_b/one", buf, sizeof(buf)), 6);
    KEXPECT(!strcmp(buf, "again\n"), "a lookup finds the newest of two: '%s'", buf);
    KEXPECT_EQ(read_proc("ktp_b/link", buf, sizeof(buf)), 7, "the link leads to 'two'");

    struct file *d = open_proc("ktp_b", O_RDONLY | O_DIRECTORY);
    KASSERT(!IS_ERR(d));
    struct names_ctx c = { { collect, 0 }, {}, 0 };
    KEXPECT(iterate_dir(d, &c.ctx) >= 0);
    KEXPECT(!strcmp(c.out, ". .. link one two one "), "listing '%s'", c.out);
    KEXPECT(PDE_DATA(file_inode(d)) == dir->data);
    __fput_sync(d);

    struct file *f = open_proc("ktp_b/two");
    KASSERT(!IS_ERR(f));
    KEXPECT(!strcmp((const char *)proc_get_parent_data(file_inode(f)), "parent"));
    struct kstat st;
    KEXPECT_EQ(vfs_getattr(&f->f_path, &st), 0);
    KEXPECT_EQ(st.ino, (u64)PDE(file_inode(f))->low_ino);
    __fput_sync(f);

    KEXPECT_EQ(remove_proc_subtree("ktp_b", nullptr), 0);
}

KTEST(proc_tree, inode_numbers_are_reused)
{
    unsigned int a, b, c;
    KASSERT(proc_alloc_inum(&a) == 0);
    KASSERT(proc_alloc_inum(&b) == 0);
    KEXPECT(a >= PROC_DYNAMIC_FIRST && b >= PROC_DYNAMIC_FIRST && a != b);
    proc_free_inum(a);
    KASSERT(proc_alloc_inum(&c) == 0);
    KEXPECT_EQ(c, a, "the lowest free number comes back");
    proc_free_inum(b);
    proc_free_inum(c);
}

namespace {

struct slow_state {
    struct completion entered;
    struct completion go;
    atomic_t releases;
    atomic_t removed;
};

slow_state *slow;

ssize_t slow_read(struct file *file, user_ptr<char> buf, size_t n, loff_t *pos)
{
    complete(&slow->entered);
    wait_for_completion(&slow->go);
    return 0;
}

int slow_release(struct inode *inode, struct file *file)
{
    atomic_inc(&slow->releases);
    return 0;
}

const struct file_operations slow_fops = {
    .read = slow_read,
    .release = slow_release,
};

int reader_fn(void *arg)
{
    auto *f = (struct file *)arg;
    char c;
    kernel_read(f, 0, &c, 1);
    return 0;
}

int remover_fn(void *arg)
{
    remove_proc_entry("ktp_slow", nullptr);
    atomic_set(&slow->removed, 1);
    return 0;
}

} // namespace

KTEST(proc_tree, removal_waits_and_fails_later_calls)
{
    slow_state st;
    init_completion(&st.entered);
    init_completion(&st.go);
    atomic_set(&st.releases, 0);
    atomic_set(&st.removed, 0);
    slow = &st;
    KASSERT(proc_create("ktp_slow", 0644, nullptr, &slow_fops) != nullptr);
    struct file *f = open_proc("ktp_slow");
    KASSERT(!IS_ERR(f));
    struct file *f2 = open_proc("ktp_slow");
    KASSERT(!IS_ERR(f2));

    struct task_struct *reader = kthread_run(reader_fn, f, "ktp_reader");
    KASSERT(!IS_ERR(reader));
    wait_for_completion(&st.entered);
    struct task_struct *remover = kthread_run(remover_fn, nullptr, "ktp_remover");
    KASSERT(!IS_ERR(remover));
    msleep(50);
    KEXPECT_EQ(atomic_read(&st.removed), 0, "removal waits for the read inside");
    KEXPECT_EQ(atomic_read(&st.releases), 0);
    complete(&st.go);
    for (int i = 0; i < 200 && !atomic_read(&st.removed); i++)
        msleep(5);
    KEXPECT_EQ(atomic_read(&st.removed), 1);
    KEXPECT_EQ(atomic_read(&st.releases), 2, "the remover released both open files");

    // The files stay open, and their calls fail as removed.
    char c;
    KEXPECT_EQ(kernel_read(f, 0, &c, 1), -EIO);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
    KEXPECT_EQ(f->f_op->unlocked_ioctl(f, 0, 0), (long)-ENOTTY);
    KEXPECT_EQ(f->f_op->llseek(f, 0, SEEK_SET), (loff_t)-EINVAL);
    __fput_sync(f);
    __fput_sync(f2);
    KEXPECT_EQ(atomic_read(&st.releases), 2, "a closed file's release runs only once");
    KEXPECT_EQ(read_proc("ktp_slow", &c, 1), -ENOENT);
    slow = nullptr;
}

namespace {

struct race_state {
    struct file *files[16];
    atomic_t releases;
    atomic_t started;
    atomic_t finished;
};

race_state *race;

int counting_release(struct inode *inode, struct file *file)
{
    atomic_inc(&race->releases);
    return 0;
}

const struct file_operations counting_fops = {
    .read = slow_read,
    .release = counting_release,
};

int closer_fn(void *arg)
{
    auto *r = (race_state *)arg;
    atomic_inc(&r->started);
    for (struct file *f : r->files)
        __fput_sync(f);
    atomic_set(&r->finished, 1);
    return 0;
}

} // namespace

// Several CPUs: files closing while their entry goes get one release each.
KTEST(proc_tree, close_racing_removal_releases_once)
{
    race_state st;
    race = &st;
    for (int round = 0; round < 20; round++) {
        atomic_set(&st.releases, 0);
        atomic_set(&st.started, 0);
        atomic_set(&st.finished, 0);
        KASSERT(proc_create("ktp_race", 0444, nullptr, &counting_fops) != nullptr);
        for (struct file *&f : st.files) {
            f = open_proc("ktp_race");
            KASSERT(!IS_ERR(f));
        }
        struct task_struct *t = kthread_run(closer_fn, &st, "ktp_closer");
        KASSERT(!IS_ERR(t));
        while (!atomic_read(&st.started))
            cpu_relax();
        remove_proc_entry("ktp_race", nullptr);
        for (int i = 0; i < 2000 && !atomic_read(&st.finished); i++)
            msleep(1);
        KASSERT(atomic_read(&st.finished));
        KEXPECT_EQ(atomic_read(&st.releases), 16, "round %d", round);
    }
    race = nullptr;
}

namespace {

// The log's next record number, and whether a record from seq on begins
// with text.
u64 log_seq_now()
{
    raw_spin_guard_irqsave g(&logbuf_lock);
    return log_next_seq;
}

bool logged_since(u64 seq, const char *text)
{
    size_t tlen = strlen(text);
    raw_spin_guard_irqsave g(&logbuf_lock);
    if (seq < log_first_seq)
        return false;
    u32 idx = log_first_idx;
    for (u64 s = log_first_seq; s < log_next_seq; s++) {
        const struct printk_log *msg = log_from_idx(idx);
        idx = log_next(idx);
        if (s >= seq && msg->text_len >= tlen && !memcmp(log_text(msg), text, tlen))
            return true;
    }
    return false;
}

} // namespace

// Options apply piece by piece: a failing piece leaves the earlier ones. A
// value out of range or an unknown option (or one without its value) is
// told in the log; a value that is no number fails quietly.
KTEST(proc_tree, mount_options)
{
    struct pid_namespace ns = {};
    ns.pid_gid = GLOBAL_ROOT_GID;
    struct {
        const char *opts;
        bool ok;
        int hide_pid;
        unsigned int gid;
        const char *msg;        // the line it logs; null: none from proc
    } const cases[] = {
        { "", true, 0, 0, nullptr },
        { "hidepid=1,,gid=7", true, 1, 7, nullptr },
        { "hidepid=3", false, 1, 7, "proc: hidepid value must be between 0 and 2." },
        { "gid=abc", false, 1, 7, nullptr },
        { "hidepid=x", false, 1, 7, nullptr },
        { "gid=", false, 1, 7, "proc: unrecognized mount option \"gid=\" or missing value" },
        { "hidepid=2,colour=red", false, 2, 7,
          "proc: unrecognized mount option \"colour=red\" or missing value" },
        { "gid=0,hidepid=0", true, 0, 0, nullptr },
    };
    for (const auto &c : cases) {
        char buf[64];
        strlcpy(buf, c.opts, sizeof(buf));
        u64 mark = log_seq_now();
        KEXPECT_EQ(proc_parse_options(buf, &ns), c.ok, "%s", c.opts);
        KEXPECT_EQ(ns.hide_pid, c.hide_pid, "%s", c.opts);
        KEXPECT_EQ(__kgid_val(ns.pid_gid), c.gid, "%s", c.opts);
        if (c.msg)
            KEXPECT(logged_since(mark, c.msg), "%s: no \"%s\"", c.opts, c.msg);
        else
            KEXPECT(!logged_since(mark, "proc: "), "%s: a message", c.opts);
    }
    KEXPECT(proc_parse_options(nullptr, &ns), "no options");
}
