// Descriptor tables: reservation with the lowest-free rule, growth,
// lock-free lookup, install, close, duplication, close-on-exec, and the
// copy and release of whole tables.
//
// Tables grow in power-of-two steps with file_lock dropped around the
// allocation. Readers use RCU and take a reference only from a non-zero
// count; a table one task uses alone is read without any. A descriptor is
// reserved before an open looks the name up and installed after, so a
// concurrent dup2 onto it gets -EBUSY and a concurrent fork sees it free.
#include <tovra/fs.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/sched/signal.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/resource.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/vmalloc.h>
#include "file_internal.h"

extern "C" {

// The most descriptors a table may grow to (/proc/sys/fs/nr_open).
unsigned int sysctl_nr_open = 1024 * 1024;
int sysctl_nr_open_max = 1024 * 1024;   // raised by files_defer_init

// The pointers lead into the struct's own arrays, so this table needs no allocator. Growth swaps
// fdt and leaves fdtab where it is, which is why code here compares fdt with &files->fdtab before
// freeing a table.
struct files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .fdt = &init_files.fdtab,
    .fdtab = {
        .max_fds = NR_OPEN_DEFAULT,
        .fd = &init_files.fd_array[0],
        .close_on_exec = init_files.close_on_exec_init,
        .open_fds = init_files.open_fds_init,
        .rcu = {},
    },
    .file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
    .next_fd = 0,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .fd_array = {},
};

// Blocks up to 32 KiB come from kmalloc when it can give them at once;
// anything else from vmalloc.
static void *alloc_fdmem(size_t size)
{
    if (size <= 32768) {
        // A failure here is no error, because vmalloc takes over, so the flags make the attempt
        // short and quiet.
        void *data = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
        if (data)
            return data;
    }
    return vmalloc(size);
}

static void free_fdmem(void *ptr)
{
    // Size does not tell which allocator was used, since a small block may have fallen back to
    // vmalloc. The address does.
    if (is_vmalloc_addr(ptr))
        vfree(ptr);
    else
        kfree(ptr);
}

// Takes a separately allocated table, never the embedded fdtab. close_on_exec needs no free of its
// own because it points into the open_fds block. No file reference is dropped here.
static void __free_fdtable(struct fdtable *fdt)
{
    free_fdmem(fdt->fd);
    free_fdmem(fdt->open_fds);
    kfree(fdt);
}

static void free_fdtable_rcu(struct callback_head *rcu)
{
    // Lock-free readers may still be using the old arrays until the grace period ends. The files
    // themselves live on in the table that replaced this one.
    __free_fdtable(container_of(rcu, struct fdtable, rcu));
}

// Capacity: the smallest 256 x 2^k above nr, clipped to nr_open rounded up
// to a whole bitmap word.
static struct fdtable *alloc_fdtable(unsigned int nr)
{
    constexpr unsigned int per_kib = 1024 / sizeof(struct file *);
    unsigned int units = nr / per_kib + 1;
    // With 4-byte pointers per_kib is 256. For nr 255 units is 1 and fls(0) is 0, giving 256
    // slots; nr 256 gives 2 units and 512 slots; nr 767 gives 3 units, fls(2) is 2, so 1024 slots.
    nr = (1U << fls((int)(units - 1))) * per_kib;
    // With nr_open 1000 and 32-bit words, 999 | 31 is 1023, so the table gets 1024 slots. The clip
    // can leave fewer slots than the caller needs, so callers must compare max_fds again.
    if (nr > sysctl_nr_open)
        nr = ((sysctl_nr_open - 1) | (BITS_PER_LONG - 1)) + 1;

    struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL);
    if (!fdt)
        return nullptr;
    fdt->max_fds = nr;
    fdt->fd = (struct file **)alloc_fdmem(nr * sizeof(struct file *));
    if (!fdt->fd)
        goto out_fdt;
    {
        // One block holds both bitmaps of nr / 8 bytes: for 256 slots, open_fds takes bytes 0-31
        // and close_on_exec 32-63. Nothing is cleared here; the caller must fill every slot and
        // both bitmaps before publishing the table.
        void *data = alloc_fdmem(max(nr / 4U, 64U));
        if (!data)
            goto out_arr;
        fdt->open_fds = (unsigned long *)data;
        fdt->close_on_exec = (unsigned long *)((char *)data + nr / BITS_PER_BYTE);
    }
    return fdt;

out_arr:
    free_fdmem(fdt->fd);
out_fdt:
    kfree(fdt);
    return nullptr;
}

// Copies the first count descriptors' bits and clears the rest.
static void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
    // count must be a multiple of 8 and fit both tables; callers pass whole bitmap words. Growing
    // from 32 to 256 slots copies 4 bytes and clears 28 in each bitmap.
    unsigned int cpy = count / BITS_PER_BYTE;
    unsigned int set = (nfdt->max_fds - count) / BITS_PER_BYTE;

    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset((char *)nfdt->open_fds + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset((char *)nfdt->close_on_exec + cpy, 0, set);
}

static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
    unsigned int cpy = ofdt->max_fds * sizeof(struct file *);
    unsigned int set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);

    // The pointers move together with the references they stand for, so no count changes. The
    // caller holds file_lock, or an install made during the copy would be lost.
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset((char *)nfdt->fd + cpy, 0, set);
    copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// file_lock held; dropped around the allocation. 1: the table was replaced
// (or found replaced), 0 never, or a negative error.
static int expand_fdtable(struct files_struct *files, int nr)
{
    // The allocation may sleep, which a spinlock holder must not do. Whatever the caller read from
    // the table before this point may be stale afterwards.
    spin_unlock(&files->file_lock);
    struct fdtable *new_fdt = alloc_fdtable((unsigned int)nr);
    spin_lock(&files->file_lock);
    if (!new_fdt)
        return -ENOMEM;
    // sysctl_nr_open can shrink between the check in expand_files and its use in alloc_fdtable, so
    // the new table may still be too small for nr.
    if ((unsigned int)nr >= new_fdt->max_fds) {
        __free_fdtable(new_fdt);
        return -EMFILE;
    }
    struct fdtable *cur_fdt = files_fdtable(files);
    if ((unsigned int)nr >= cur_fdt->max_fds) {
        copy_fdtable(new_fdt, cur_fdt);
        // Published only once fully copied, so a lock-free reader sees either the old table or a
        // complete new one. The embedded table is not freed, as it is part of files.
        rcu_assign_pointer(files->fdt, new_fdt);
        if (cur_fdt != &files->fdtab)
            call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
    } else {
        // Another thread grew it meanwhile.
        __free_fdtable(new_fdt);
    }
    return 1;
}

// Called and left with file_lock held, on errors too. 0 means nr already fitted and the lock was
// never dropped; 1 means the caller must read the table pointer again. A table that is already big
// enough is not affected by a lowered sysctl_nr_open.
int expand_files(struct files_struct *files, int nr)
{
    struct fdtable *fdt = files_fdtable(files);
    if ((unsigned int)nr < fdt->max_fds)
        return 0;
    if (nr >= (int)sysctl_nr_open)
        return -EMFILE;
    return expand_fdtable(files, nr);
}

static inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
    // The bit helpers here are the non-atomic kind, so file_lock must be held around them, or the
    // table must still be private to one task.
    __set_bit(fd, fdt->close_on_exec);
}

static inline void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
    __clear_bit(fd, fdt->close_on_exec);
}

static inline void __set_open_fd(unsigned int fd, struct fdtable *fdt)
{
    // This bit means reserved or installed; the fd slot tells which. A set bit with a null slot is
    // a reservation.
    __set_bit(fd, fdt->open_fds);
}

static inline void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
    __clear_bit(fd, fdt->open_fds);
}

static inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt)
{
    return test_bit(fd, fdt->open_fds);
}

// 32 x (index of the last non-zero word of open_fds + 1), at least 32.
static unsigned int count_open_files(struct fdtable *fdt)
{
    unsigned int i;
    // Searches from the top word down. With 32-bit words and 40 as the highest open descriptor, it
    // stops at word 1 and returns 64; an empty table ends at i = 0 and returns 32.
    for (i = fdt->max_fds / BITS_PER_LONG; i > 0;) {
        if (fdt->open_fds[--i])
            break;
    }
    return (i + 1) * BITS_PER_LONG;
}

// Returns a private copy with a count of one, or null with the error in *errorp. The copy is
// invisible to others until it is returned, so only oldf's lock is needed.
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
    struct files_struct *newf;
    struct fdtable *old_fdt, *new_fdt;
    unsigned int open_files;

    *errorp = -ENOMEM;
    newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
    if (!newf)
        return nullptr;

    atomic_set(&newf->count, 1);
    spin_lock_init(&newf->file_lock);
    newf->next_fd = 0;
    new_fdt = &newf->fdtab;
    new_fdt->max_fds = NR_OPEN_DEFAULT;
    new_fdt->close_on_exec = newf->close_on_exec_init;
    new_fdt->open_fds = newf->open_fds_init;
    new_fdt->fd = &newf->fd_array[0];

    spin_lock(&oldf->file_lock);
    old_fdt = files_fdtable(oldf);
    open_files = count_open_files(old_fdt);

    // The copy may need a bigger table than the embedded one.
    while (unlikely(open_files > new_fdt->max_fds)) {
        // oldf may gain descriptors while unlocked, so its table is read and counted again after
        // each allocation, and the loop repeats until the copy fits.
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            __free_fdtable(new_fdt);
        // alloc_fdtable wants the highest descriptor that must fit, not a count: 256 open slots
        // pass 255 and get 256, where passing 256 would get 512.
        new_fdt = alloc_fdtable(open_files - 1);
        if (!new_fdt) {
            *errorp = -ENOMEM;
            goto out_release;
        }
        if (unlikely(new_fdt->max_fds < open_files)) {
            __free_fdtable(new_fdt);
            *errorp = -EMFILE;
            goto out_release;
        }
        spin_lock(&oldf->file_lock);
        old_fdt = files_fdtable(oldf);
        open_files = count_open_files(old_fdt);
    }

    copy_fd_bitmaps(new_fdt, old_fdt, open_files);
    // References are taken under oldf's lock, so a concurrent close cannot drop the last one
    // between reading the slot and get_file.
    for (unsigned int i = 0; i < open_files; i++) {
        struct file *f = old_fdt->fd[i];
        if (f)
            get_file(f);
        else
            // Reserved by a concurrent open but not installed: free here.
            __clear_open_fd(i, new_fdt);
        new_fdt->fd[i] = f;
    }
    spin_unlock(&oldf->file_lock);

    // Slots above the copied range hold whatever the allocator left there. The table is still
    // private, so clearing them needs no lock.
    memset(&new_fdt->fd[open_files], 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
    rcu_assign_pointer(newf->fdt, new_fdt);
    return newf;

out_release:
    kmem_cache_free(files_cachep, newf);
    return nullptr;
}

static void close_files(struct files_struct *files)
{
    // The last user: nobody else can change the table.
    struct fdtable *fdt = files_fdtable(files);
    for (unsigned int j = 0;; j++) {
        unsigned int i = j * BITS_PER_LONG;
        if (i >= fdt->max_fds)
            break;
        // Each bit of the word stands for one descriptor, with i following the shift. A set bit
        // may have an empty slot if the descriptor was only reserved, hence the null test below.
        for (unsigned long set = fdt->open_fds[j]; set; i++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = xchg(&fdt->fd[i], (struct file *)nullptr);
            if (file) {
                filp_close(file, files);
                cond_resched();
            }
        }
    }
}

struct files_struct *get_files_struct(struct task_struct *task)
{
    // exit_files and reset_files_struct change task->files under this same lock, so the count
    // cannot fall to zero between the read and the increment. Null means the task has no table;
    // otherwise the caller owes a put_files_struct.
    task_lock(task);
    struct files_struct *files = task->files;
    if (files)
        atomic_inc(&files->count);
    task_unlock(task);
    return files;
}

void put_files_struct(struct files_struct *files)
{
    if (!atomic_dec_and_test(&files->count))
        return;
    // The files must be closed while the table still exists. The table is then freed without a
    // grace period, because the last holder is gone.
    close_files(files);
    struct fdtable *fdt = files_fdtable(files);
    if (fdt != &files->fdtab)
        __free_fdtable(fdt);
    // The first task's table is static and never reaches here in practice.
    if (files != &init_files)
        kmem_cache_free(files_cachep, files);
}

// Takes over the caller's reference on files. The old table is put after task_unlock, since
// closing its files may sleep.
void reset_files_struct(struct files_struct *files)
{
    struct task_struct *tsk = current;
    task_lock(tsk);
    struct files_struct *old = tsk->files;
    tsk->files = files;
    task_unlock(tsk);
    put_files_struct(old);
}

void exit_files(struct task_struct *tsk)
{
    struct files_struct *files = tsk->files;
    if (files) {
        task_lock(tsk);
        // Cleared before the put, so that get_files_struct finds null and not a table being torn
        // down.
        tsk->files = nullptr;
        task_unlock(tsk);
        put_files_struct(files);
    }
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
    struct files_struct *oldf = current->files;
    int error = 0;

    // Kernel threads may run without a table.
    if (!oldf)
        return 0;
    if (clone_flags & CLONE_FILES) {
        // From here on the count is above one, which makes fget_light take real references in both
        // tasks.
        atomic_inc(&oldf->count);
        tsk->files = oldf;
        return 0;
    }
    struct files_struct *newf = dup_fd(oldf, &error);
    if (!newf)
        return error;
    tsk->files = newf;
    return 0;
}

void __init files_defer_init(void)
{
    // The largest capacity whose pointer array a size_t can count, in whole
    // bitmap words, and below INT_MAX.
    sysctl_nr_open_max = (int)min((size_t)INT_MAX, ~(size_t)0 / sizeof(void *)) &
                         -BITS_PER_LONG;
}

// Reserves the lowest free descriptor in start to end - 1 and returns it, or a negative error. The
// slot stays empty until fd_install; put_unused_fd gives the reservation back.
int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end,
               unsigned int flags)
{
    unsigned int fd;
    int error;
    struct fdtable *fdt;

    spin_lock(&files->file_lock);
repeat:
    fdt = files_fdtable(files);
    fd = start;
    // No descriptor below next_fd is free, so the search can skip them.
    if (fd < (unsigned int)files->next_fd)
        fd = (unsigned int)files->next_fd;
    if (fd < fdt->max_fds)
        fd = (unsigned int)find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd);

    error = -EMFILE;
    // Tested before growing, so a request beyond the limit does not enlarge the table.
    if (fd >= end)
        goto out;

    error = expand_files(files, (int)fd);
    if (error < 0)
        goto out;
    // The lock was dropped while growing, so another thread may have taken fd: search again.
    if (error)
        goto repeat;
    fdt = files_fdtable(files);

    // The hint moves only if the search covered everything from it upwards. With next_fd 11, a
    // search from 20 that takes 20 must leave the hint, as 11 may still be free.
    if (start <= (unsigned int)files->next_fd)
        files->next_fd = (int)fd + 1;

    __set_open_fd(fd, fdt);
    // Both cases write the bit: put_unused_fd does not clear close_on_exec, so an abandoned
    // reservation can leave a stale mark.
    if (flags & O_CLOEXEC)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    error = (int)fd;

    if (fdt->fd[fd] != nullptr) {
        printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
        rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
    }
out:
    spin_unlock(&files->file_lock);
    return error;
}

static unsigned int nofile_limit(void)
{
    return (unsigned int)rlimit(RLIMIT_NOFILE);
}

int get_unused_fd_flags(unsigned int flags)
{
    return __alloc_fd(current->files, 0, nofile_limit(), flags);
}
EXPORT_SYMBOL(get_unused_fd_flags);

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
    struct fdtable *fdt = files_fdtable(files);
    __clear_open_fd(fd, fdt);
    // Keeps the rule that nothing below next_fd is free; without this the freed descriptor would
    // be passed over.
    if ((int)fd < files->next_fd)
        files->next_fd = (int)fd;
}

void put_unused_fd(unsigned int fd)
{
    struct files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    __put_unused_fd(files, fd);
}
EXPORT_SYMBOL(put_unused_fd);

void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
    // The table may have grown since the reservation. The lock makes sure the store lands in the
    // current table and not in one already copied. The caller's reference on file passes to the
    // slot.
    spin_guard g(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    BUG_ON(fd >= fdt->max_fds || fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], file);
}

void fd_install(unsigned int fd, struct file *file)
{
    __fd_install(current->files, fd, file);
}
EXPORT_SYMBOL(fd_install);

int __close_fd(struct files_struct *files, unsigned int fd)
{
    struct file *file;

    spin_lock(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
        goto out_unlock;
    file = fdt->fd[fd];
    if (!file)
        goto out_unlock;
    // Emptied under the lock, so of two racing closers one gets the file and the other -EBADF.
    // filp_close may sleep and runs after the unlock.
    rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
    __clear_close_on_exec(fd, fdt);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
    return filp_close(file, files);

out_unlock:
    spin_unlock(&files->file_lock);
    return -EBADF;
}

void do_close_on_exec(struct files_struct *files)
{
    spin_lock(&files->file_lock);
    for (unsigned int i = 0;; i++) {
        // Re-read: the table may have grown while the lock was dropped.
        struct fdtable *fdt = files_fdtable(files);
        unsigned int fd = i * BITS_PER_LONG;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = fdt->fd[fd];
            if (!file)
                continue;
            rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
            __put_unused_fd(files, fd);
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            cond_resched();
            spin_lock(&files->file_lock);
            // Growth may have replaced the table during the close; the old one could be freed, and
            // clearing its slots would have no effect.
            fdt = files_fdtable(files);
        }
    }
    spin_unlock(&files->file_lock);
}

// Lock-free: the slot and the table are read under RCU, and a file whose
// count already reached zero is never revived.
static struct file *__fget(unsigned int fd, fmode_t mask)
{
    struct files_struct *files = current->files;
    struct file *file;

    rcu_read_lock();
    file = fcheck_files(files, fd);
    if (file) {
        // The mode is tested first, so a refused file's count is not touched. Failing to raise a
        // zero count means the last reference is already gone, and the lookup reports an empty
        // slot.
        if ((file->f_mode & mask) || !atomic_inc_not_zero(&file->f_count))
            file = nullptr;
    }
    rcu_read_unlock();
    return file;
}

struct file *fget(unsigned int fd)
{
    return __fget(fd, FMODE_PATH);
}
EXPORT_SYMBOL(fget);

struct file *fget_raw(unsigned int fd)
{
    return __fget(fd, 0);
}
EXPORT_SYMBOL(fget_raw);

unsigned long __fdget(unsigned int fd)
{
    // The result packs the file pointer with flag bits: FDPUT_FPUT is set only if a reference was
    // taken and has to be dropped.
    return fget_light(fd, FMODE_PATH);
}
EXPORT_SYMBOL(__fdget);

unsigned long __fdget_raw(unsigned int fd)
{
    return fget_light(fd, 0);
}

unsigned long __fdget_pos(unsigned int fd)
{
    return fdget_pos_light(fd);
}

bool get_close_on_exec(unsigned int fd)
{
    struct files_struct *files = current->files;
    bool res;

    rcu_read_lock();
    struct fdtable *fdt = files_fdtable(files);
    res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
    rcu_read_unlock();
    return res;
}

void set_close_on_exec(unsigned int fd, int flag)
{
    struct files_struct *files = current->files;
    spin_guard g(&files->file_lock);
    // fd is not checked against max_fds, so it must already be known to lie within the table.
    struct fdtable *fdt = files_fdtable(files);
    if (flag)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
}

// file_lock held and the table grown to hold fd; releases the lock.
static int do_dup2(struct files_struct *files, struct file *file, unsigned int fd,
                   unsigned int flags)
{
    struct fdtable *fdt = files_fdtable(files);
    struct file *tofree = fdt->fd[fd];

    // Reserved by an open that has not installed yet.
    if (!tofree && fd_is_open(fd, fdt)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    // Taken before the unlock, since closing the source descriptor could otherwise drop the last
    // reference. The caller's own reference, if it has one, stays with the caller.
    get_file(file);
    rcu_assign_pointer(fdt->fd[fd], file);
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    spin_unlock(&files->file_lock);

    if (tofree)
        filp_close(tofree, files);
    return (int)fd;
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
    struct files_struct *files = current->files;

    // A null file turns the call into a plain close of fd.
    if (!file)
        return __close_fd(files, fd);
    if (fd >= nofile_limit())
        return -EBADF;

    spin_lock(&files->file_lock);
    int err = expand_files(files, (int)fd);
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err;
    }
    return do_dup2(files, file, fd, flags);
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
    unsigned int limit = nofile_limit();
    // A start at or above the limit gives -EINVAL, while a range with no free descriptor gives
    // -EMFILE from __alloc_fd.
    if (from >= limit)
        return -EINVAL;
    int err = __alloc_fd(current->files, from, limit, flags);
    if (err >= 0) {
        get_file(file);
        fd_install((unsigned int)err, file);
    }
    return err;
}

int iterate_fd(struct files_struct *files, unsigned int n,
               int (*f)(const void *, struct file *, unsigned int), const void *p)
{
    int res = 0;
    if (!files)
        return 0;
    spin_guard g(&files->file_lock);
    for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
        struct file *file = fdt->fd[n];
        if (!file)
            continue;
        // Runs under file_lock: f must not sleep or call anything that takes this lock. Its first
        // non-zero result ends the walk and is returned.
        res = f(p, file, n);
        if (res)
            break;
    }
    return res;
}
EXPORT_SYMBOL(iterate_fd);

long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    struct files_struct *files = current->files;
    struct file *file;
    int err;

    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;

    spin_lock(&files->file_lock);
    err = expand_files(files, (int)newfd);
    // Looked up after expand_files, which may drop the lock and let oldfd be closed meanwhile. A
    // bad oldfd is reported ahead of a growth error.
    file = fcheck_files(files, oldfd);
    if (unlikely(!file))
        goto out_ebadf;
    if (unlikely(err < 0)) {
        // A newfd the table may not grow to hold is reported as a bad descriptor, as it is at the
        // resource limit above.
        if (err == -EMFILE)
            goto out_ebadf;
        spin_unlock(&files->file_lock);
        return err;
    }
    return do_dup2(files, file, newfd, (unsigned int)flags);

out_ebadf:
    spin_unlock(&files->file_lock);
    return -EBADF;
}

long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
    // Equal descriptors are only checked for being open; nothing is closed and close-on-exec keeps
    // its value. sys_dup3 would refuse them with -EINVAL.
    if (unlikely(newfd == oldfd)) {
        struct files_struct *files = current->files;
        long retval = oldfd;
        rcu_read_lock();
        if (!fcheck_files(files, oldfd))
            retval = -EBADF;
        rcu_read_unlock();
        return retval;
    }
    return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes)
{
    // The raw lookup lets path-only descriptors be duplicated. Its reference passes to the new
    // slot on success and is dropped by fput when no descriptor is free.
    struct file *file = fget_raw(fildes);
    if (!file)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0)
        fd_install((unsigned int)ret, file);
    else
        fput(file);
    return ret;
}

} // extern "C"
