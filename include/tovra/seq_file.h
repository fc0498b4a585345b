#pragma once
// Sequential text files: an iterator (start/show/next/stop) turned into a
// readable, seekable file. The output buffer grows by doubling until one
// whole record fits; a seek replays the records from index 0.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/mutex.h>
#include <tovra/user_ptr.h>

struct file;
struct inode;
struct path;
struct dentry;
struct seq_operations;
struct user_namespace;
struct list_head;
struct hlist_head;
struct hlist_node;

struct seq_file {
    char *buf;
    size_t size;
    size_t from;
    size_t count;       // bytes in buf from `from`; equal to size means the output overflowed
    size_t pad_until;
    loff_t index;
    loff_t read_pos;
    u64 version;
    struct mutex lock;  // serialises read and lseek of one open file
    const struct seq_operations *op;
    int poll_event;
    struct user_namespace *user_ns;
    void *private_;     // the design's `private` (a C++ keyword): single_open data, seq_open_private area
};

struct seq_operations {
    void *(*start)(struct seq_file *m, loff_t *pos);
    void (*stop)(struct seq_file *m, void *v);
    void *(*next)(struct seq_file *m, void *v, loff_t *pos);
    int (*show)(struct seq_file *m, void *v);
};

// The record seq_hlist_start_head yields for a header line at index 0.
#define SEQ_START_TOKEN ((void *)1)
// show's result that drops the record's output.
#define SEQ_SKIP 1

extern "C" {
int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, user_ptr<char> buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
int seq_release_private(struct inode *inode, struct file *file);
int single_release(struct inode *inode, struct file *file);
int seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
void *__seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
                     size_t size);

// Each appends only if at least one byte of buf stays free afterwards;
// otherwise it marks the overflow (count = size) and returns -1.
__printf(2, 3) int seq_printf(struct seq_file *m, const char *fmt, ...);
int seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
int seq_puts(struct seq_file *m, const char *s);
// Appends while count < size.
int seq_putc(struct seq_file *m, char c);
int seq_write(struct seq_file *m, const void *data, size_t len);
int seq_put_decimal_ull(struct seq_file *m, char delimiter, unsigned long long num);
int seq_put_decimal_ll(struct seq_file *m, char delimiter, long long num);
int seq_escape(struct seq_file *m, const char *s, const char *esc);
int seq_pad(struct seq_file *m, char c);
int seq_bitmap(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits);
int seq_bitmap_list(struct seq_file *m, const unsigned long *bits, unsigned int nr_bits);
char *mangle_path(char *s, const char *p, const char *esc);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root,
                  const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
// head is a per-CPU pointer; *cpu starts at -1.
struct hlist_node *seq_hlist_start_percpu(struct hlist_head __percpu *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head __percpu *head, int *cpu,
                                         loff_t *pos);
}

// Width padding: callers set pad_until = count + width before the field.
static inline void seq_setwidth(struct seq_file *m, size_t size)
{
    m->pad_until = m->count + size;
}
