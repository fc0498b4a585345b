#pragma once
// Descriptor lookups, reservation and install for the current task.
#include <tovra/types.h>
#include <tovra/fs_file.h>

// Flags of struct fd.
#define FDPUT_FPUT      1       // a reference was taken: fput when done
#define FDPUT_POS_UNLOCK 2      // f_pos_lock is held: unlock when done

// Result of a lightweight lookup; valid for the current system call only.
struct fd {
    struct file *file;
    unsigned int flags;
};

extern "C" {
// The file of fd with a new reference, or NULL (out of range, empty,
// path-only for fget, or already dying). Lock-free.
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
// Packed struct fd: the file pointer with the flags in its two low bits.
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
bool get_close_on_exec(unsigned int fd);
void set_close_on_exec(unsigned int fd, int flag);

// Lowest free descriptor below RLIMIT_NOFILE; O_CLOEXEC in flags sets its
// close-on-exec bit. -EMFILE, -ENOMEM.
int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
// The table takes over the caller's reference; fd must be reserved and empty.
void fd_install(unsigned int fd, struct file *file);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
} // extern "C"

static inline struct fd __to_fd(unsigned long v)
{
    return (struct fd){ (struct file *)(v & ~3UL), (unsigned int)(v & 3) };
}
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }
static inline void fdput(struct fd fd)
{
    if (fd.flags & FDPUT_FPUT)
        fput(fd.file);
}
static inline void fdput_pos(struct fd f)
{
    if (f.flags & FDPUT_POS_UNLOCK)
        mutex_unlock(&f.file->f_pos_lock);
    fdput(f);
}

// Scope guard over a lightweight lookup: fdput_pos at scope end.
class fd_guard {
public:
    explicit fd_guard(struct fd f) : f_(f) {}
    ~fd_guard() { if (f_.file) fdput_pos(f_); }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    struct file *file() const { return f_.file; }
    explicit operator bool() const { return f_.file != nullptr; }
private:
    struct fd f_;
};
