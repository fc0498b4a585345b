#pragma once
// Moving page references between pipes and files: the descriptions of pages
// bound for a pipe, the drain of a pipe into an actor, and the file kinds'
// splice operations.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/pipe_fs_i.h>
#include <uapi/tovra/splice.h>

struct file;
struct inode;
struct page;

// Pages described on the stack before the arrays are allocated.
#define PIPE_DEF_SPD_PAGES PIPE_DEF_BUFFERS

struct partial_page {
    unsigned int offset;
    unsigned int len;
    unsigned long private_;
};

struct splice_pipe_desc {
    struct page **pages;
    struct partial_page *partial;
    int nr_pages;                   // pages filled
    unsigned int nr_pages_max;      // capacity of both arrays
    unsigned int flags;             // the splice flags
    const struct pipe_buf_operations *ops;
    void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

// Progress of one transfer out of a pipe.
struct splice_desc {
    size_t total_len;               // bytes still wanted
    unsigned int len;               // bytes of the current buffer
    unsigned int flags;
    union {
        user_ptr<void> userptr;
        struct file *file;
    } u;
    loff_t pos;
    loff_t *opos;                   // the output position of direct splicing
    size_t num_spliced;
    bool need_wakeup;               // buffers were emptied: wake writers
};

typedef int (splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int (splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

extern "C" {
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);

// The bytes of page `index` from loff on (at most this_len) that lie inside
// the file, read now; 0 past its end. On its last page *len becomes the
// result, so that a walk over the pages ends there.
unsigned int splice_page_bytes(struct inode *inode, pgoff_t index, unsigned int loff,
                               unsigned int this_len, size_t *len);

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd,
                           splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                         size_t len, unsigned int flags, splice_actor *actor);
void splice_from_pipe_begin(struct splice_desc *sd);
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd);
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd,
                          splice_actor *actor);
void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_desc *sd);

int pipe_to_file(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf,
                     struct splice_desc *sd);
int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
int write_pipe_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                                 size_t len, unsigned int flags);
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                                 size_t len, unsigned int flags);
ssize_t generic_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                  size_t len, unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                  size_t len, unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                size_t len, unsigned int flags);

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                  unsigned int flags);
long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                    unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd,
                               splice_direct_actor *actor);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags);

// vfs_write of a kernel buffer at pos.
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);
}
