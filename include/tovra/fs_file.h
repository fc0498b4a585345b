#pragma once
// Open files: struct file, its operations table, the signal owner and the
// SIGIO subscriptions, and the calls that open, move data through, seek and
// change files.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/llist.h>
#include <tovra/uidgid.h>
#include <tovra/pid.h>
#include <tovra/user_ptr.h>
#include <tovra/uio.h>
#include <tovra/path.h>
#include <tovra/fs_readahead.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/signal.h>

struct address_space;
struct cred;
struct dentry;
struct dir_context;
struct file_lock;
struct inode;
struct kiocb;
struct module;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct seq_file;
struct vfsmount;
struct vm_area_struct;
struct ctl_table;
struct filename;
struct open_flags;
struct task_struct;

// f_mode bits.
#define FMODE_READ          ((fmode_t)0x1)
#define FMODE_WRITE         ((fmode_t)0x2)
#define FMODE_LSEEK         ((fmode_t)0x4)
#define FMODE_PREAD         ((fmode_t)0x8)
#define FMODE_PWRITE        ((fmode_t)0x10)
#define FMODE_EXEC          ((fmode_t)0x20)
#define FMODE_NDELAY        ((fmode_t)0x40)
#define FMODE_EXCL          ((fmode_t)0x80)
#define FMODE_WRITE_IOCTL   ((fmode_t)0x100)
#define FMODE_32BITHASH     ((fmode_t)0x200)
#define FMODE_64BITHASH     ((fmode_t)0x400)
#define FMODE_NOCMTIME      ((fmode_t)0x800)
#define FMODE_RANDOM        ((fmode_t)0x1000)
#define FMODE_UNSIGNED_OFFSET ((fmode_t)0x2000)
#define FMODE_PATH          ((fmode_t)0x4000)
#define FMODE_ATOMIC_POS    ((fmode_t)0x8000)
#define FMODE_READCOUNT     ((fmode_t)0x10000)  // counted in i_readcount
#define FMODE_NONOTIFY      ((fmode_t)0x1000000)

// Largest single transfer: page-aligned, not above INT_MAX.
#define MAX_RW_COUNT        0x7ffff000
// Elements of an I/O vector: the call limit and the on-stack array.
#ifndef UIO_MAXIOV
#define UIO_MAXIOV          1024
#endif
#ifndef UIO_FASTIOV
#define UIO_FASTIOV         8
#endif

// The "opened" bit of finish_open's *opened.
#define FILE_CREATED        1
#define FILE_OPENED         2

// rw_verify_area / rw_copy_check_uvector directions.
#define READ                0
#define WRITE               1
#define CHECK_IOVEC_ONLY    -1

// Owner of a record lock or of a flush: the descriptor table.
typedef void *fl_owner_t;

// The SIGIO/SIGURG owner of a file. lock guards all fields but signum, which
// senders read once without it.
struct fown_struct {
    rwlock_t lock;
    struct pid *pid;
    enum pid_type pid_type;     // PIDTYPE_PID, PIDTYPE_PGID, or PIDTYPE_MAX for one thread
    kuid_t uid, euid;           // of the task that set the owner
    int signum;                 // 0 means SIGIO
};

struct file {
    union {
        struct llist_node fu_llist;
        struct callback_head fu_rcuhead;
    } f_u;
    struct path f_path;
    struct inode *f_inode;
    const struct file_operations *f_op;
    spinlock_t f_lock;          // guards f_flags, f_ep_links, relative seeks
    atomic_long_t f_count;
    unsigned int f_flags;
    fmode_t f_mode;
    struct mutex f_pos_lock;    // position updates of shared files
    loff_t f_pos;
    struct fown_struct f_owner;
    const struct cred *f_cred;
    struct file_ra_state f_ra;
    u64 f_version;
    void *f_security;
    void *private_data;
    struct list_head f_ep_links;
    struct list_head f_tfile_llink;
    struct address_space *f_mapping;
} __attribute__((aligned(4)));

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, user_ptr<char>, size_t, loff_t *);
    ssize_t (*write)(struct file *, user_ptr<const char>, size_t, loff_t *);
    ssize_t (*aio_read)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
    ssize_t (*aio_write)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
    int (*iterate)(struct file *, struct dir_context *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, fl_owner_t id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    int (*aio_fsync)(struct kiocb *, int datasync);
    int (*fasync)(int, struct file *, int);
    int (*lock)(struct file *, int, struct file_lock *);
    ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
    unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long,
                                       unsigned long, unsigned long);
    int (*check_flags)(int);
    int (*flock)(struct file *, int, struct file_lock *);
    ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t,
                            unsigned int);
    ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t,
                           unsigned int);
    int (*setlease)(struct file *, long, struct file_lock **);
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
    int (*show_fdinfo)(struct seq_file *m, struct file *f);
};

// Reasons of kill_fasync: the SIGIO si_codes tagged with the poll class.
#define POLL_IN     (__SI_POLL | 1)     // data input available
#define POLL_OUT    (__SI_POLL | 2)     // output buffers available
#define POLL_MSG    (__SI_POLL | 3)     // input message available
#define POLL_ERR    (__SI_POLL | 4)     // I/O error
#define POLL_PRI    (__SI_POLL | 5)     // high-priority input available
#define POLL_HUP    (__SI_POLL | 6)     // device disconnected
#define NSIGPOLL    6

// One subscription of a file to a SIGIO source. fa_lock guards fa_fd and
// fa_file against senders; lists change under fasync_lock.
#define FASYNC_MAGIC 0x4601
struct fasync_struct {
    spinlock_t fa_lock;
    int magic;
    int fa_fd;
    struct fasync_struct *fa_next;
    struct file *fa_file;
    struct callback_head fa_rcu;
};

// One read, write or sync request. The synchronous adapters build one on
// the stack with ki_ctx NULL; the asynchronous-I/O code (fs/aio.cpp) owns
// the rest and completes them with aio_complete.
struct kioctx;
struct kiocb;
struct eventfd_ctx;
typedef int (kiocb_cancel_fn)(struct kiocb *);
struct kiocb {
    struct file *ki_filp;       // an asynchronous request holds a reference
    struct kioctx *ki_ctx;      // NULL: synchronous; ERR_PTR(-EXDEV) once one completed
    kiocb_cancel_fn *ki_cancel; // set by the file; all ones once cancellation is claimed
    void *private_;             // the file's
    union {
        unsigned long user;     // user address of the request block
        struct task_struct *tsk;    // synchronous: the calling task
    } ki_obj;
    u64 ki_user_data;           // aio_data; a synchronous request's result
    loff_t ki_pos;
    size_t ki_nbytes;           // total length
    struct list_head ki_list;   // on the context's active_reqs while cancellable
    struct eventfd_ctx *ki_eventfd;
};

static inline bool is_sync_kiocb(const struct kiocb *kiocb)
{
    return kiocb->ki_ctx == nullptr;
}

// System-wide file counters (/proc/sys/fs/file-nr, file-max).
struct files_stat_struct {
    unsigned long nr_files;         // snapshot, refreshed on read
    unsigned long nr_free_files;    // always 0
    unsigned long max_files;
};

#define NR_FILE 8192    // max_files before files_init

extern "C" {

extern struct files_stat_struct files_stat;
// Largest value /proc/sys/fs/nr_open accepts (sysctl_nr_open: <tovra/resource.h>).
extern int sysctl_nr_open_max;

// File objects. get_empty_filp: count 1, caller's credentials; an error
// pointer (-ENFILE, -ENOMEM, security refusal). May sleep.
struct file *get_empty_filp(void);
struct file *alloc_file(struct path *path, fmode_t mode, const struct file_operations *fop);
// Drops one reference; the last one releases the file in process context
// (at once for a user task, else through a work item one tick later).
void fput(struct file *file);
// Kernel threads only: the last reference releases at once.
void __fput_sync(struct file *file);
// Returns when every file put so far by kernel threads was released.
void flush_delayed_fput(void);
// Drops a file that never finished opening: no release, no path drop.
void put_filp(struct file *file);
unsigned long get_max_files(void);
int proc_nr_files(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                  loff_t *ppos);
void files_init(unsigned long mempages);
void files_defer_init(void);

// Opening and closing.
long do_sys_open(int dfd, user_ptr<const char> filename, int flags, umode_t mode);
int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *),
                   const struct cred *cred);
int finish_open(struct file *file, struct dentry *dentry,
                int (*open)(struct inode *, struct file *), int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
// Binds a file whose f_path is set to its inode (the name layer's final step).
int vfs_open(const struct path *path, struct file *filp, const struct cred *cred);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
                            int flags);
// Translates open flags into the name layer's request; 0 or -EINVAL.
int build_open_flags(int flags, umode_t mode, struct open_flags *op);
int open_check_o_direct(struct file *f);
int filp_close(struct file *filp, fl_owner_t id);
int nonseekable_open(struct inode *inode, struct file *filp);
int generic_file_open(struct inode *inode, struct file *filp);

// Data path. Results are byte counts or negative errors.
ssize_t vfs_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_readv(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen,
                  loff_t *pos);
ssize_t vfs_writev(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen,
                   loff_t *pos);
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t rw_copy_check_uvector(int type, user_ptr<const struct iovec> uvector,
                              unsigned long nr_segs, unsigned long fast_segs,
                              struct iovec *fast_pointer, struct iovec **ret_pointer);
ssize_t do_sync_read(struct file *filp, user_ptr<char> buf, size_t len, loff_t *ppos);
ssize_t do_sync_write(struct file *filp, user_ptr<const char> buf, size_t len, loff_t *ppos);
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
                                loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);

// Signal owner and SIGIO subscriptions.
int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
int f_setown(struct file *filp, unsigned long arg, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *entry);
// Callable from any context, including hard interrupts.
void kill_fasync(struct fasync_struct **fp, int sig, int band);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);

// Size, allocation, mode and ownership.
int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs,
                struct file *filp);
long vfs_truncate(struct path *path, loff_t length);
long do_sys_truncate(user_ptr<const char> pathname, loff_t length);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len);

} // extern "C"

static inline struct file *get_file(struct file *f)
{
    atomic_inc(&f->f_count);
    return f;
}
static inline long file_count(struct file *f)
{
    return atomic_read(&f->f_count);
}
static inline struct inode *file_inode(const struct file *f)
{
    return f->f_inode;
}
