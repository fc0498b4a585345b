#pragma once
// Descriptor calls the pipe, poll and directory tests share: thin wrappers
// and the records these calls exchange.
#include <tovra_user.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/signal.h>

// Open flags and commands as i386 programs pass them.
constexpr int P_O_RDONLY = 0, P_O_WRONLY = 1, P_O_RDWR = 2, P_O_CREAT = 0100,
              P_O_NONBLOCK = 04000, P_O_DIRECT = 040000, P_O_DIRECTORY = 0200000,
              P_O_CLOEXEC = 02000000, P_FASYNC = 020000;
constexpr int P_F_GETFD = 1, P_F_GETFL = 3, P_F_SETPIPE_SZ = 1031, P_F_GETPIPE_SZ = 1032;
constexpr unsigned P_FIONREAD = 0x541B, P_FIONBIO = 0x5421, P_FIONCLEX = 0x5450,
                   P_FIOCLEX = 0x5451, P_FIOASYNC = 0x5452;
constexpr unsigned P_S_IFIFO = 0010000;
// A kernel address: every call must refuse it.
constexpr unsigned long P_KADDR = 0xC0001000UL;

static inline long p_pipe(int *fds) { return u_sys(__NR_pipe, (long)fds); }
static inline long p_pipe2(int *fds, int flags) { return u_sys(__NR_pipe2, (long)fds, flags); }
static inline long p_read(int fd, void *buf, size_t n) { return u_sys(__NR_read, fd, (long)buf, (long)n); }
static inline long p_write(int fd, const void *buf, size_t n) { return u_sys(__NR_write, fd, (long)buf, (long)n); }
static inline long p_close(int fd) { return u_sys(__NR_close, fd); }
static inline long p_open(const char *path, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)path, flags, mode);
}
static inline long p_pread(int fd, void *buf, size_t n, unsigned long off)
{
    return u_sys(__NR_pread64, fd, (long)buf, (long)n, (long)off, 0);
}
static inline long p_pwrite(int fd, const void *buf, size_t n, unsigned long off)
{
    return u_sys(__NR_pwrite64, fd, (long)buf, (long)n, (long)off, 0);
}
static inline long p_lseek(int fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
static inline long p_fsync(int fd) { return u_sys(__NR_fsync, fd); }
// The whole text of a small file, NUL-terminated (empty on an error): its
// length or the error.
static inline long p_read_text(const char *path, char *buf, size_t size)
{
    buf[0] = 0;
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return fd;
    long n = p_read((int)fd, buf, size - 1);
    p_close((int)fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}
// Whether word occurs in text.
static inline bool p_contains(const char *text, const char *word)
{
    for (; *text; text++) {
        int i = 0;
        while (word[i] && text[i] == word[i])
            i++;
        if (!word[i])
            return true;
    }
    return false;
}
// One write of a text: the write's result, or the open's error.
static inline long p_write_text(const char *path, const char *text)
{
    long fd = p_open(path, P_O_WRONLY);
    if (fd < 0)
        return fd;
    long n = p_write((int)fd, text, u_strlen(text));
    p_close((int)fd);
    return n;
}
static inline long p_ioctl(int fd, unsigned cmd, long arg) { return u_sys(__NR_ioctl, fd, (long)cmd, arg); }
static inline long p_fcntl(int fd, int cmd, long arg = 0) { return u_sys(__NR_fcntl64, fd, cmd, arg); }
static inline long p_mknod(const char *path, unsigned mode, unsigned dev = 0)
{
    return u_sys(__NR_mknod, (long)path, (long)mode, (long)dev);
}
static inline long p_mkdir(const char *path, unsigned mode) { return u_sys(__NR_mkdir, (long)path, (long)mode); }
static inline long p_rmdir(const char *path) { return u_sys(__NR_rmdir, (long)path); }
static inline long p_unlink(const char *path) { return u_sys(__NR_unlink, (long)path); }
static inline long p_poll(struct pollfd *fds, unsigned n, int timeout_ms)
{
    return u_sys(__NR_poll, (long)fds, (long)n, timeout_ms);
}
static inline long p_kill(long pid, int sig) { return u_sys(__NR_kill, pid, sig); }

struct p_timespec {
    long sec, nsec;
};
struct p_timeval {
    long sec, usec;
};

static inline long long p_now_ns()
{
    p_timespec ts;
    u_sys(__NR_clock_gettime, 1 /* monotonic */, (long)&ts);
    return (long long)ts.sec * 1000000000LL + ts.nsec;
}

static inline void p_sleep_ms(long ms)
{
    p_timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
    u_sys(__NR_nanosleep, (long)&ts, 0);
}

// The kernel's sigaction record (8-byte mask).
struct p_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};
constexpr unsigned long P_SA_RESTORER = 0x04000000, P_SA_RESTART = 0x10000000;

extern "C" void p_sig_restorer();
// rt_sigreturn for handlers installed with p_handle: they always ask for the
// siginfo frame, the only one rt_sigreturn can unwind.
#define P_DEFINE_RESTORER \
    asm(".text\n.globl p_sig_restorer\np_sig_restorer:\n\tmovl $173, %eax\n\tint $0x80\n")

static inline long p_handle(int sig, void (*fn)(int), unsigned long flags = 0)
{
    p_sigaction act = { (unsigned long)fn, flags | SA_SIGINFO | P_SA_RESTORER, (unsigned long)p_sig_restorer,
                        { 0, 0 } };
    return u_sys(__NR_rt_sigaction, sig, (long)&act, 0, 8);
}

static inline long p_sigmask(int how, const uint32_t *set, uint32_t *old)
{
    return u_sys(__NR_rt_sigprocmask, how, (long)set, (long)old, 8);
}
