// The user-space benchmark rows, run as the first user program of a
// benchmark boot (icount: the time-stamp counter counts instructions). Each
// row prints "name value" with the instructions per operation, less an
// empty loop of the same length.
#include <tovra_user.h>
#include <uapi/tovra/futex.h>
#include <uapi/tovra/time.h>
#include <uapi/tovra/signal.h>
// namei: path walk rows.
#include <uapi/tovra/stat.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/eventpoll.h>
// pty: echo round trip.
#include <tovra_user_tty.h>
// netlink: request and acknowledgement.
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>
// ptrace: a word of a tracee, a traced call's stops.
#include <uapi/tovra/ptrace.h>
// IPv4: UDP and ping sockets on the loopback device.
#include <uapi/tovra/in.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/icmp.h>
#include <uapi/tovra/tcp.h>
// audit: the daemon's socket, status and rules.
#include <uapi/tovra/audit.h>
#include <uapi/tovra/perf_event.h>

namespace {

inline unsigned long long rdtsc()
{
    unsigned lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (unsigned long long)hi << 32 | lo;
}

void row(const char *name, unsigned long long total, unsigned long long empty, unsigned long n)
{
    u_puts(name);
    u_puts(" ");
    u_putnum((long)((total > empty ? total - empty : 0) / n));
    u_puts("\n");
}

unsigned long long empty_loop(unsigned long n)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        asm volatile("" ::: "memory");
    return rdtsc() - t;
}

// A null call: getppid does no work beyond entry and return.
unsigned long long null_calls_int80(unsigned long n)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        syscall0(__NR_getppid);
    return rdtsc() - t;
}

unsigned long long null_calls_vdso(unsigned long n)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        long r;
        asm volatile("call *%1" : "=a"(r) : "m"(u_vsyscall), "0"(__NR_getppid) : "memory");
    }
    return rdtsc() - t;
}

// The process is about 16 KiB: its image, stack and this buffer touched.
char ballast[8192];

unsigned long long fork_exit_wait(unsigned long n)
{
    for (unsigned i = 0; i < sizeof(ballast); i += 4096)
        ballast[i] = 1;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        long pid = u_fork();
        if (pid == 0)
            u_exit(0);
        int st;
        u_wait4(pid, &st, 0, nullptr);
    }
    return rdtsc() - t;
}

unsigned long long page_touch(unsigned long pages)
{
    char *p = (char *)u_mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)p >= 0xfffff000UL)
        return 0;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < pages; i++)
        p[i * 4096] = 1;
    t = rdtsc() - t;
    u_munmap(p, pages * 4096);
    return t;
}

// A read fault on a page of shared anonymous memory (a tmpfs file) that is
// in the file's cache: the pages are touched once, their mappings zapped,
// and each pass maps them again from the cache.
unsigned long long tmpfs_minor_faults(unsigned long pages, unsigned passes)
{
    char *p = (char *)u_mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    if ((unsigned long)p >= 0xfffff000UL)
        return 0;
    for (unsigned long i = 0; i < pages; i++)
        p[i * 4096] = 1;
    unsigned long long total = 0;
    for (unsigned pass = 0; pass < passes; pass++) {
        if (u_madvise(p, pages * 4096, MADV_DONTNEED)) {
            total = 0;
            break;
        }
        unsigned long long t = rdtsc();
        for (unsigned long i = 0; i < pages; i++)
            (void)*(volatile char *)(p + i * 4096);
        total += rdtsc() - t;
    }
    u_munmap(p, pages * 4096);
    return total;
}

// The out-of-memory victim of the kernel's row oom_kill_to_victim_exit:
// "ubench hold PAGES" touches that much private memory and sleeps until it
// is killed.
[[noreturn]] void hold(const char *arg)
{
    unsigned long pages = 0;
    while (*arg >= '0' && *arg <= '9')
        pages = pages * 10 + (unsigned long)(*arg++ - '0');
    char *p = (char *)u_mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)p >= 0xfffff000UL)
        u_exit(1);
    for (unsigned long i = 0; i < pages; i++)
        p[i * 4096] = 1;
    for (;;)
        u_sys(__NR_pause);
}

// FUTEX_WAKE on a word nobody waits on: key, bucket check, return.
volatile uint32_t futex_word;

unsigned long long futex_wake_empty(unsigned long n, int op)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        u_futex(&futex_word, op, 1);
    return rdtsc() - t;
}

// FUTEX_WAIT on a word that holds another value: the wait's set-up (key,
// bucket lock, read) without sleeping.
unsigned long long futex_wait_mismatch(unsigned long n)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        u_futex(&futex_word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 1);
    return rdtsc() - t;
}

// Ping-pong between two processes sharing memory: the parent sets the word
// to 1 and wakes, the child waits for 1, sets 0 and wakes, the parent waits
// for 0. One round trip: two waits, two wakes, two switches.
struct pingpong {
    volatile uint32_t word;
    unsigned long rounds;
    int op_wait, op_wake;
};

int pong(void *p)
{
    auto *pp = (pingpong *)p;
    for (unsigned long i = 0; i < pp->rounds; i++) {
        while (pp->word != 1)
            u_futex(&pp->word, pp->op_wait, 0);
        pp->word = 0;
        u_futex(&pp->word, pp->op_wake, 1);
    }
    return 0;
}

unsigned long long futex_pingpong(unsigned long n, bool priv)
{
    static pingpong pp;
    pp.word = 0;
    pp.rounds = n;
    pp.op_wait = FUTEX_WAIT | (priv ? FUTEX_PRIVATE_FLAG : 0);
    pp.op_wake = FUTEX_WAKE | (priv ? FUTEX_PRIVATE_FLAG : 0);
    long pid = u_spawn(pong, &pp, 0, nullptr);
    if (pid < 0)
        return 0;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        pp.word = 1;
        u_futex(&pp.word, pp.op_wake, 1);
        while (pp.word != 0)
            u_futex(&pp.word, pp.op_wait, 1);
    }
    t = rdtsc() - t;
    int st;
    u_wait4(pid, &st, 0, nullptr);
    return t;
}

// Performance events: a software counter of the calling task.
long perf_counter_open(unsigned long long config)
{
    struct perf_event_attr a;
    __builtin_memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = config;
    return u_sys(__NR_perf_event_open, (long)&a, 0, -1, -1, 0);
}

// Creating and closing one: the attribute copy, the context, the file.
unsigned long long perf_open_close(unsigned long n)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        u_sys(__NR_close, perf_counter_open(PERF_COUNT_SW_PAGE_FAULTS));
    return rdtsc() - t;
}

// Reading a counting event of the running task.
unsigned long long perf_counting_read(unsigned long n)
{
    long fd = perf_counter_open(PERF_COUNT_SW_PAGE_FAULTS);
    if (fd < 0)
        return 0;
    unsigned long long v;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        syscall3(__NR_read, fd, (long)&v, sizeof(v));
    t = rdtsc() - t;
    u_sys(__NR_close, fd);
    return t;
}

// The futex round trip with one counting event on the first task: its
// context comes off and goes back on at every switch.
unsigned long long futex_pingpong_counting(unsigned long n)
{
    long fd = perf_counter_open(PERF_COUNT_SW_CONTEXT_SWITCHES);
    if (fd < 0)
        return 0;
    unsigned long long t = futex_pingpong(n, true);
    u_sys(__NR_close, fd);
    return t;
}

// Reading the monotonic clock: entry, the timekeeper's read and the copy out.
unsigned long long clock_gettime_monotonic(unsigned long n)
{
    struct timespec ts;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        syscall2(__NR_clock_gettime, CLOCK_MONOTONIC, (long)&ts);
    return rdtsc() - t;
}

// A signal to self, run by a classic handler that returns through the
// vDSO's sigreturn: the kill, the frame out, the handler and the frame back.
volatile unsigned long signals_seen;

void on_signal(int)
{
    signals_seen = signals_seen + 1;
}

unsigned long long signal_to_handler(unsigned long n)
{
    struct {
        unsigned long handler, flags, restorer;
        unsigned long mask[2];
    } act = { (unsigned long)on_signal, 0, 0, { 0, 0 } };
    u_sys(__NR_rt_sigaction, SIGUSR1, (long)&act, 0, 8);
    long pid = u_getpid();
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        syscall2(__NR_kill, pid, SIGUSR1);
    return rdtsc() - t;
}

// page cache: reading a cached 64 KiB file from its start with one read.
char file_buf[65536];

unsigned long long read_cached_file(unsigned long n)
{
    long fd = u_sys(__NR_open, (long)"/ubench.file", 02 | 0100 | 01000, 0644);
    if (fd < 0)
        return 0;
    u_sys(__NR_write, fd, (long)file_buf, sizeof(file_buf));
    u_sys(__NR_pread64, fd, (long)file_buf, sizeof(file_buf), 0, 0);
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        u_sys(__NR_pread64, fd, (long)file_buf, sizeof(file_buf), 0, 0);
    t = rdtsc() - t;
    u_sys(__NR_close, fd);
    u_sys(__NR_unlink, (long)"/ubench.file");
    return t;
}

// namei: a file two directories deep, opened and closed, or stat'ed.
const char deep_file[] = "/ubench/d/file";

void make_deep_file()
{
    u_sys(__NR_mkdir, (long)"/ubench", 0755);
    u_sys(__NR_mkdir, (long)"/ubench/d", 0755);
    u_sys(__NR_mknod, (long)deep_file, S_IFREG | 0644, 0);
}

unsigned long long open_close_deep(unsigned long n)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        long fd = u_sys(__NR_open, (long)deep_file, O_RDONLY, 0);
        u_sys(__NR_close, fd);
    }
    return rdtsc() - t;
}

unsigned long long stat_deep(unsigned long n)
{
    struct stat64 st;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        u_sys(__NR_stat64, (long)deep_file, (long)&st);
    return rdtsc() - t;
}

// Program execution (exec): fork, execve of the smallest static program
// (written to /tmp first), wait. 0 when the program cannot be written.
unsigned long long fork_exec_wait(unsigned long n)
{
    unsigned char elf[U_EXIT_ELF_SIZE];
    u_exit_elf(elf, 0);
    const char *path = "/tmp/trivial";
    u_sys(__NR_unlink, (long)path);
    long fd = u_sys(__NR_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0)
        return 0;
    long w = u_write((int)fd, elf, sizeof(elf));
    u_sys(__NR_close, fd);
    if (w != (long)sizeof(elf))
        return 0;
    static const char *const argv[] = { "trivial", nullptr };
    static const char *const envp[] = { nullptr };
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        long pid = u_fork();
        if (pid == 0)
            u_exit((int)-u_execve(path, argv, envp));
        int st;
        u_wait4(pid, &st, 0, nullptr);
    }
    return rdtsc() - t;
}

// Pipes (pipe): 1 MiB through one pipe in 512-byte writes, the reader
// draining the full ring at once; and a one-byte round trip between two
// processes over two pipes.
constexpr unsigned long PIPE_BYTES = 1UL << 20, PIPE_CHUNK = 512, PIPE_RING = 65536;
char pipe_buf[PIPE_RING];

unsigned long long pipe_stream(int rd, int wr)
{
    unsigned long long t = rdtsc();
    for (unsigned long done = 0; done < PIPE_BYTES; done += PIPE_RING) {
        for (unsigned long w = 0; w < PIPE_RING; w += PIPE_CHUNK)
            syscall3(__NR_write, wr, (long)(pipe_buf + w), PIPE_CHUNK);
        for (unsigned long r = 0; r < PIPE_RING;) {
            long n = syscall3(__NR_read, rd, (long)pipe_buf, PIPE_RING - r);
            if (n <= 0)
                return 0;
            r += n;
        }
    }
    return rdtsc() - t;
}

void pipe_stream_row()
{
    int fd[2];
    if (syscall1(__NR_pipe, (long)fd))
        return;
    pipe_stream(fd[0], fd[1]);
    unsigned long long t = pipe_stream(fd[0], fd[1]);
    unsigned long long e = empty_loop(PIPE_BYTES / PIPE_CHUNK);
    // Per byte, rounded up: the goal is a small whole number.
    unsigned long long per = t > e ? (t - e + PIPE_BYTES - 1) / PIPE_BYTES : 0;
    u_puts("user_pipe_1mib_512b_writes ");
    u_putnum((long)per);
    u_puts("\n");
    syscall1(__NR_close, fd[0]);
    syscall1(__NR_close, fd[1]);
}

// One byte each way between this process and a child: the child reads from
// `in` and answers on `out`; this process writes `to` and reads `from`.
struct byte_pingpong {
    int to, from, in, out;
    unsigned long rounds;
};

int byte_pong(void *p)
{
    auto *bp = (byte_pingpong *)p;
    char c;
    for (unsigned long i = 0; i < bp->rounds; i++) {
        if (syscall3(__NR_read, bp->in, (long)&c, 1) != 1)
            return 1;
        syscall3(__NR_write, bp->out, (long)&c, 1);
    }
    return 0;
}

unsigned long long byte_ping(byte_pingpong *bp, unsigned long n)
{
    bp->rounds = n;
    long pid = u_spawn(byte_pong, bp, 0, nullptr);
    if (pid < 0)
        return 0;
    char c = 'p';
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        syscall3(__NR_write, bp->to, (long)&c, 1);
        syscall3(__NR_read, bp->from, (long)&c, 1);
    }
    t = rdtsc() - t;
    int st;
    u_wait4(pid, &st, 0, nullptr);
    return t;
}

unsigned long long pipe_pingpong(unsigned long n)
{
    int ping[2], pong[2];
    if (syscall1(__NR_pipe, (long)ping) || syscall1(__NR_pipe, (long)pong))
        return 0;
    static byte_pingpong bp;
    bp = { ping[1], pong[0], ping[0], pong[1], 0 };
    unsigned long long t = byte_ping(&bp, n);
    const int fds[4] = { ping[0], ping[1], pong[0], pong[1] };
    for (int fd : fds)
        syscall1(__NR_close, fd);
    return t;
}

// Local sockets (unix): a one-byte round trip between two processes over a
// stream pair; 1 MiB through one stream pair in 64 KiB writes, each drained
// before the next (per byte); and a socketpair made and both ends closed.
constexpr long SC_SOCKETPAIR = 8, AF_UNIX_ = 1, SOCK_STREAM_ = 1;

long unix_stream_pair(int *sv)
{
    long args[4] = { AF_UNIX_, SOCK_STREAM_, 0, (long)sv };
    return syscall2(__NR_socketcall, SC_SOCKETPAIR, (long)args);
}

unsigned long long unix_pingpong(unsigned long n)
{
    int sv[2];
    if (unix_stream_pair(sv))
        return 0;
    static byte_pingpong bp;
    bp = { sv[0], sv[0], sv[1], sv[1], 0 };
    unsigned long long t = byte_ping(&bp, n);
    syscall1(__NR_close, sv[0]);
    syscall1(__NR_close, sv[1]);
    return t;
}

unsigned long long unix_stream(int wr, int rd)
{
    unsigned long long t = rdtsc();
    for (unsigned long done = 0; done < PIPE_BYTES; done += PIPE_RING) {
        if (syscall3(__NR_write, wr, (long)pipe_buf, PIPE_RING) != (long)PIPE_RING)
            return 0;
        for (unsigned long r = 0; r < PIPE_RING;) {
            long n = syscall3(__NR_read, rd, (long)pipe_buf, PIPE_RING - r);
            if (n <= 0)
                return 0;
            r += n;
        }
    }
    return rdtsc() - t;
}

void unix_stream_row()
{
    int sv[2];
    if (unix_stream_pair(sv))
        return;
    unix_stream(sv[0], sv[1]);
    unsigned long long t = unix_stream(sv[0], sv[1]);
    unsigned long long e = empty_loop(PIPE_BYTES / PIPE_RING);
    unsigned long long per = t > e ? (t - e + PIPE_BYTES - 1) / PIPE_BYTES : 0;
    if (t) {
        u_puts("user_unix_stream_1mib_64k_writes ");
        u_putnum((long)per);
        u_puts("\n");
    }
    syscall1(__NR_close, sv[0]);
    syscall1(__NR_close, sv[1]);
}

unsigned long long socketpair_close(unsigned long n)
{
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        int sv[2];
        if (unix_stream_pair(sv))
            return 0;
        syscall1(__NR_close, sv[0]);
        syscall1(__NR_close, sv[1]);
    }
    return rdtsc() - t;
}

// File locks (locks): two processes hand two one-byte write locks back and
// forth. Each holds one byte; in a round the parent gives its byte up and
// waits for the child's, and the child takes the parent's byte before it
// gives its own up: every wait ends in a hand-over, never in a retake by
// the one that let go.
struct flock64_rec {
    short type, whence;
    long long start, len;
    int pid;
} __attribute__((packed, aligned(4)));

long lock_byte(int fd, int cmd, short type, long long byte)
{
    flock64_rec fl = { type, 0, byte, 1, 0 };
    return syscall3(__NR_fcntl64, fd, cmd, (long)&fl);
}

constexpr int F_SETLK64_ = 13, F_SETLKW64_ = 14;

long lock_handover_side(int fd, int ready_wr, unsigned long rounds, long long mine)
{
    if (lock_byte(fd, F_SETLK64_, 1, mine))
        return -1;
    char c = 'r';
    syscall3(__NR_write, ready_wr, (long)&c, 1);
    for (unsigned long i = 0; i < rounds; i++) {
        long long other = 1 - mine;
        if (lock_byte(fd, F_SETLKW64_, 1, other))
            return -1;
        lock_byte(fd, F_SETLK64_, 2, mine);
        mine = other;
    }
    return 0;
}

unsigned long long lock_handover(unsigned long n)
{
    int fd = (int)syscall3(__NR_open, (long)"/tmp/bench_locks", O_RDWR | O_CREAT, 0600);
    int ready[2];
    if (fd < 0 || syscall1(__NR_pipe, (long)ready))
        return 0;
    // The child starts on byte 1 and waits for byte 0; the parent starts on 0.
    long pid = u_fork();
    if (pid == 0)
        u_exit(lock_handover_side(fd, ready[1], n, 1) ? 1 : 0);
    char c;
    syscall3(__NR_read, ready[0], (long)&c, 1);
    if (lock_byte(fd, F_SETLK64_, 1, 0))
        return 0;
    unsigned long long t = rdtsc();
    long long mine = 0;
    for (unsigned long i = 0; i < n; i++) {
        long long other = 1 - mine;
        lock_byte(fd, F_SETLK64_, 2, mine);
        lock_byte(fd, F_SETLKW64_, 1, other);
        mine = other;
    }
    t = rdtsc() - t;
    lock_byte(fd, F_SETLK64_, 2, mine);
    int st;
    u_wait4(pid, &st, 0, nullptr);
    syscall1(__NR_close, fd);
    syscall1(__NR_close, ready[0]);
    syscall1(__NR_close, ready[1]);
    syscall1(__NR_unlink, (long)"/tmp/bench_locks");
    return st == 0 ? t : 0;
}

// Pseudo-terminals (pty): one byte written on the master comes back as the
// slave's echo, through both ends' flip buffers and line disciplines.
unsigned long long pty_echo_roundtrip(unsigned long n)
{
    t_pty p;
    if (t_open_pty(&p, T_O_NOCTTY) < 0)
        return 0;
    char c = 'x';
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        syscall3(__NR_write, p.master, (long)&c, 1);
        if (syscall3(__NR_read, p.master, (long)&c, 1) != 1) {
            t_close_pty(&p);
            return 0;
        }
    }
    t = rdtsc() - t;
    t_close_pty(&p);
    return t;
}

// epoll: 1,000 eventfds watched level-triggered, one of them ready for
// good; one epoll_wait returns that one.
unsigned long long epoll_one_of_1000(unsigned long n)
{
    static int fds[1000];
    long ep = syscall1(__NR_epoll_create1, 0);
    if (ep < 0)
        return 0;
    unsigned long long t = 0;
    int made = 0;
    for (; made < 1000; made++) {
        fds[made] = (int)syscall2(__NR_eventfd2, 0, 0);
        struct epoll_event ev = { EPOLLIN, (uint64_t)made };
        if (fds[made] < 0 || u_syscall6_int80(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, fds[made], (long)&ev, 0, 0))
            goto out;
    }
    {
        uint64_t one = 1;
        syscall3(__NR_write, fds[500], (long)&one, 8);
        struct epoll_event evs[8];
        t = rdtsc();
        for (unsigned long i = 0; i < n; i++)
            if (u_syscall6_int80(__NR_epoll_wait, ep, (long)evs, 8, 0, 0, 0) != 1) {
                t = 0;
                goto out;
            }
        t = rdtsc() - t;
    }
out:
    for (int i = 0; i < made; i++)
        syscall1(__NR_close, fds[i]);
    syscall1(__NR_close, ep);
    return t;
}

// eventfd: a write of 1 and the read that takes it back.
unsigned long long eventfd_write_read(unsigned long n)
{
    long fd = syscall2(__NR_eventfd2, 0, 0);
    if (fd < 0)
        return 0;
    uint64_t v = 1;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        syscall3(__NR_write, fd, (long)&v, 8);
        syscall3(__NR_read, fd, (long)&v, 8);
    }
    t = rdtsc() - t;
    syscall1(__NR_close, fd);
    return t;
}

// netlink: a request to the generic-netlink socket that only asks for an
// acknowledgement, and the receive of that acknowledgement.
unsigned long long netlink_request_ack(unsigned long n)
{
    long sargs[3] = { AF_NETLINK, SOCK_RAW, NETLINK_GENERIC };
    long fd = syscall2(__NR_socketcall, SYS_SOCKET, (long)sargs);
    if (fd < 0)
        return 0;
    struct nlmsghdr req = { sizeof(req), NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 0, 0 };
    unsigned char ack[64];
    long send_args[4] = { fd, (long)&req, sizeof(req), 0 };
    long recv_args[4] = { fd, (long)ack, sizeof(ack), 0 };
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        syscall2(__NR_socketcall, SYS_SEND, (long)send_args);
        syscall2(__NR_socketcall, SYS_RECV, (long)recv_args);
    }
    t = rdtsc() - t;
    syscall1(__NR_close, fd);
    return t;
}

// System V IPC through the ipc call: a semaphore handed back and forth
// between two processes (semaphore 0 wakes the child, 1 the parent), and a
// 64-byte message sent and received by one process.
long sysv_ipc(unsigned call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return u_sys(__NR_ipc, (long)call, first, second, third, (long)ptr, fifth);
}

struct sem_pp {
    long id;
    unsigned long rounds;
};

int sem_pong(void *p)
{
    auto *sp = (sem_pp *)p;
    short down0[3] = { 0, -1, 0 }, up1[3] = { 1, 1, 0 };
    for (unsigned long i = 0; i < sp->rounds; i++) {
        if (sysv_ipc(1 /* SEMOP */, sp->id, 1, 0, down0))
            return 1;
        sysv_ipc(1, sp->id, 1, 0, up1);
    }
    return 0;
}

unsigned long long sem_pingpong(unsigned long n)
{
    static sem_pp sp;
    sp.id = sysv_ipc(2 /* SEMGET */, 0, 2, 0600, nullptr);
    if (sp.id < 0)
        return 0;
    sp.rounds = n;
    long pid = u_spawn(sem_pong, &sp, 0, nullptr);
    if (pid < 0)
        return 0;
    short up0[3] = { 0, 1, 0 }, down1[3] = { 1, -1, 0 };
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        sysv_ipc(1, sp.id, 1, 0, up0);
        sysv_ipc(1, sp.id, 1, 0, down1);
    }
    t = rdtsc() - t;
    int st;
    u_wait4(pid, &st, 0, nullptr);
    unsigned long arg = 0;
    sysv_ipc(3 /* SEMCTL */, sp.id, 0, 0 /* IPC_RMID */, &arg);
    return t;
}

unsigned long long msg_send_receive(unsigned long n)
{
    long id = sysv_ipc(13 /* MSGGET */, 0, 0600, 0, nullptr);
    if (id < 0)
        return 0;
    static struct { long mtype; char mtext[64]; } m = { 1, {} };
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        sysv_ipc(11 /* MSGSND */, id, 64, 0, &m);
        sysv_ipc(12 /* MSGRCV */ | 1 << 16, id, 64, 0, &m, 0);
    }
    t = rdtsc() - t;
    sysv_ipc(14 /* MSGCTL */, id, 0 /* IPC_RMID */, 0, nullptr);
    return t;
}

// A child that asks to be traced and stops; it then calls getpid for ever.
// Its ID once it is stopped, or 0.
long stopped_tracee()
{
    long pid = u_fork();
    if (pid == 0) {
        u_sys(__NR_ptrace, PTRACE_TRACEME);
        u_sys(__NR_kill, u_getpid(), SIGSTOP);
        for (;;)
            syscall0(__NR_getpid);
    }
    int st = 0;
    if (pid < 0 || u_wait4(pid, &st, 0, nullptr) != pid || (st & 0xff) != 0x7f)
        return 0;
    return pid;
}

void end_tracee(long pid)
{
    u_sys(__NR_kill, pid, SIGKILL);
    u_wait4(pid, nullptr, 0, nullptr);
}

volatile unsigned long peek_word = 1;

unsigned long long ptrace_peekdata(unsigned long n)
{
    long pid = stopped_tracee();
    if (!pid)
        return 0;
    unsigned long word;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        u_sys(__NR_ptrace, PTRACE_PEEKDATA, pid, (long)&peek_word, (long)&word);
    t = rdtsc() - t;
    end_tracee(pid);
    return t;
}

// One getpid of a tracee that stops at its entry and its exit: two stops,
// two resumes and two waits of the tracer.
unsigned long long ptrace_traced_getpid(unsigned long n)
{
    long pid = stopped_tracee();
    if (!pid)
        return 0;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < 2 * n; i++) {
        u_sys(__NR_ptrace, PTRACE_SYSCALL, pid, 0, 0);
        u_wait4(pid, nullptr, 0, nullptr);
    }
    t = rdtsc() - t;
    end_tracee(pid);
    return t;
}

// IPv4 on the loopback device, brought up here (its address and local
// routes come with it).
long inet_call(int call, long a, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long args[6] = { a, b, c, d, e, f };
    return syscall2(__NR_socketcall, call, (long)args);
}

bool loopback_up()
{
    long fd = inet_call(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr = {};
    ifr.ifr_name[0] = 'l';
    ifr.ifr_name[1] = 'o';
    bool ok = syscall3(__NR_ioctl, fd, SIOCGIFFLAGS, (long)&ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && syscall3(__NR_ioctl, fd, SIOCSIFFLAGS, (long)&ifr) == 0;
    syscall1(__NR_close, fd);
    return ok;
}

constexpr uint32_t LOOPBACK_BE = 0x0100007f;

struct sockaddr_in loopback_addr(uint16_t port_be)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = port_be;
    a.sin_addr.s_addr = LOOPBACK_BE;
    return a;
}

char dgram[1472];

// The loopback address of a family (127.0.0.1 or ::1), port 0.
union loopback_name {
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
};
loopback_name loopback_of(int family)
{
    loopback_name a = {};
    if (family == AF_INET6) {
        a.v6.sin6_family = AF_INET6;
        a.v6.sin6_addr.s6_addr[15] = 1;
    } else {
        a.v4 = loopback_addr(0);
    }
    return a;
}

// One datagram of len bytes sent over a connected socket and received by
// the bound one, both in this process, over 127.0.0.1 or ::1.
unsigned long long udp_send_recv(unsigned long n, unsigned long len, int family = AF_INET)
{
    long rx = inet_call(SYS_SOCKET, family, SOCK_DGRAM, 0);
    long tx = inet_call(SYS_SOCKET, family, SOCK_DGRAM, 0);
    loopback_name a = loopback_of(family);
    int alen = family == AF_INET6 ? sizeof(a.v6) : sizeof(a.v4);
    unsigned long long t = 0;
    if (rx >= 0 && tx >= 0 && inet_call(SYS_BIND, rx, (long)&a, alen) == 0 &&
        inet_call(SYS_GETSOCKNAME, rx, (long)&a, (long)&alen) == 0 &&
        inet_call(SYS_CONNECT, tx, (long)&a, alen) == 0) {
        t = rdtsc();
        for (unsigned long i = 0; i < n; i++) {
            if (inet_call(SYS_SEND, tx, (long)dgram, (long)len, 0) != (long)len ||
                inet_call(SYS_RECV, rx, (long)dgram, sizeof(dgram), 0) != (long)len) {
                t = 0;
                break;
            }
        }
        t = t ? rdtsc() - t : 0;
    }
    syscall1(__NR_close, rx);
    syscall1(__NR_close, tx);
    return t;
}

// TCP over the loopback: a connected pair (the accepted side in *srv), no
// delay on both so that a lone byte never waits. Over IPv6 both ends are
// bound to ::1.
bool tcp_pair(long *cli, long *srv, bool v6 = false)
{
    const int family = v6 ? AF_INET6 : AF_INET;
    long l = inet_call(SYS_SOCKET, family, SOCK_STREAM, 0);
    long c = inet_call(SYS_SOCKET, family, SOCK_STREAM, 0);
    struct sockaddr_in a4 = loopback_addr(0);
    struct sockaddr_in6 a6 = {}, c6 = {};
    a6.sin6_family = c6.sin6_family = AF_INET6;
    a6.sin6_addr.s6_addr[15] = c6.sin6_addr.s6_addr[15] = 1;
    void *a = v6 ? (void *)&a6 : (void *)&a4;
    const int len = v6 ? (int)sizeof(a6) : (int)sizeof(a4);
    int alen = len;
    bool ok = l >= 0 && c >= 0 && inet_call(SYS_BIND, l, (long)a, len) == 0 &&
              inet_call(SYS_LISTEN, l, 1) == 0 && inet_call(SYS_GETSOCKNAME, l, (long)a, (long)&alen) == 0 &&
              (!v6 || inet_call(SYS_BIND, c, (long)&c6, sizeof(c6)) == 0) &&
              inet_call(SYS_CONNECT, c, (long)a, len) == 0;
    long s = ok ? inet_call(SYS_ACCEPT, l, 0, 0) : -1;
    syscall1(__NR_close, l);
    if (s < 0) {
        syscall1(__NR_close, c);
        return false;
    }
    int one = 1;
    inet_call(SYS_SETSOCKOPT, c, SOL_TCP, TCP_NODELAY, (long)&one, sizeof(one));
    inet_call(SYS_SETSOCKOPT, s, SOL_TCP, TCP_NODELAY, (long)&one, sizeof(one));
    *cli = c;
    *srv = s;
    return true;
}

// One byte each way between two processes over a loopback connection.
unsigned long long tcp_pingpong(unsigned long n, bool v6 = false)
{
    long c, s;
    if (!tcp_pair(&c, &s, v6))
        return 0;
    static byte_pingpong bp;
    bp = { (int)c, (int)c, (int)s, (int)s, 0 };
    unsigned long long t = byte_ping(&bp, n);
    syscall1(__NR_close, c);
    syscall1(__NR_close, s);
    return t;
}

// 10 MiB through a loopback connection in 64 KiB writes, a second process
// reading it: from the first write to the reader's end.
constexpr unsigned long TCP_BYTES = 10UL << 20;
struct tcp_reader_args {
    long fd;
};
char tcp_rbuf[PIPE_RING];
int tcp_reader(void *p)
{
    long fd = ((tcp_reader_args *)p)->fd;
    for (unsigned long got = 0; got < TCP_BYTES;) {
        long n = syscall3(__NR_read, fd, (long)tcp_rbuf, sizeof(tcp_rbuf));
        if (n <= 0)
            return 1;
        got += n;
    }
    return 0;
}

unsigned long long tcp_stream()
{
    long c, s;
    if (!tcp_pair(&c, &s))
        return 0;
    static tcp_reader_args ra;
    ra.fd = s;
    unsigned long long t = rdtsc();
    long pid = u_spawn(tcp_reader, &ra, 0, nullptr);
    bool ok = pid >= 0;
    for (unsigned long done = 0; ok && done < TCP_BYTES; done += PIPE_RING)
        ok = syscall3(__NR_write, c, (long)pipe_buf, PIPE_RING) == (long)PIPE_RING;
    int st = 1;
    if (pid >= 0)
        u_wait4(pid, &st, __WALL, nullptr);
    t = rdtsc() - t;
    syscall1(__NR_close, c);
    syscall1(__NR_close, s);
    return ok && st == 0 ? t : 0;
}

// A connect to a listener, its accept and both ends closed (the client
// first), in one process.
unsigned long long tcp_connect_accept_close(unsigned long n)
{
    long l = inet_call(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = loopback_addr(0);
    int alen = sizeof(a);
    if (l < 0 || inet_call(SYS_BIND, l, (long)&a, sizeof(a)) != 0 || inet_call(SYS_LISTEN, l, 8) != 0 ||
        inet_call(SYS_GETSOCKNAME, l, (long)&a, (long)&alen) != 0) {
        syscall1(__NR_close, l);
        return 0;
    }
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        long c = inet_call(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
        long s = c >= 0 && inet_call(SYS_CONNECT, c, (long)&a, sizeof(a)) == 0 ? inet_call(SYS_ACCEPT, l, 0, 0) : -1;
        syscall1(__NR_close, c);
        syscall1(__NR_close, s);
        if (s < 0) {
            t = 0;
            break;
        }
    }
    t = t ? rdtsc() - t : 0;
    syscall1(__NR_close, l);
    return t;
}

// keyctl search of a keyring holding 1,000 user keys for the key added
// half-way (root's quota raised for them; /proc is mounted if need be).
// 0 when the keys cannot be made.
bool write_proc(const char *path, const char *text, long len)
{
    long fd = u_sys(__NR_open, (long)path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = syscall3(__NR_write, fd, (long)text, len) == len;
    syscall1(__NR_close, fd);
    return ok;
}

unsigned long long keyctl_search_1000(unsigned long n)
{
    syscall2(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    if (!write_proc("/proc/sys/kernel/keys/root_maxkeys", "5000", 4) ||
        !write_proc("/proc/sys/kernel/keys/root_maxbytes", "1000000", 7))
        return 0;
    long ring = u_sys(__NR_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, 0);
    if (ring < 0)
        return 0;
    char desc[8] = "k";
    for (int i = 0; i < 1000; i++) {
        char *end = u_put_decimal(desc + 1, (unsigned long)i);
        *end = 0;
        if (u_sys(__NR_add_key, (long)"user", (long)desc, (long)"payload", 7, ring) < 0)
            return 0;
    }
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        if (u_sys(__NR_keyctl, 10 /* KEYCTL_SEARCH */, ring, (long)"user", (long)"k500", 0) < 0)
            return 0;
    }
    return rdtsc() - t;
}

// An echo request through a ping socket and the receive of its reply, which
// the kernel's own ICMP answers on the loopback device. The group range
// admits root's group for the row (/proc is mounted for it if need be).
unsigned long long ping_roundtrip(unsigned long n)
{
    syscall2(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    long rf = u_sys(__NR_open, (long)"/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
    if (rf < 0 || syscall3(__NR_write, rf, (long)"0 0", 3) != 3)
        return 0;
    syscall1(__NR_close, rf);
    long fd = inet_call(SYS_SOCKET, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    struct sockaddr_in a = loopback_addr(0);
    if (fd < 0 || inet_call(SYS_CONNECT, fd, (long)&a, sizeof(a)) != 0)
        return 0;
    struct {
        struct icmphdr h;
        unsigned char data[56];
    } req = {}, rep;
    req.h.type = ICMP_ECHO;
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        req.h.un.echo.sequence = (uint16_t)i;
        if (inet_call(SYS_SEND, fd, (long)&req, sizeof(req), 0) != sizeof(req) ||
            inet_call(SYS_RECV, fd, (long)&rep, sizeof(rep), 0) != sizeof(rep)) {
            t = 0;
            break;
        }
    }
    t = t ? rdtsc() - t : 0;
    syscall1(__NR_close, fd);
    return t;
}

} // namespace

// audit: null calls of a process made after auditing was switched on (so
// it has an audit context), first while a rule for another call exists
// (the call is filtered and matches nothing), then under a rule that
// matches it (its records are built and handed to this program, the
// registered daemon, whose socket holds them all). Last of the rows: every
// process made afterwards carries a context.
namespace audit_rows {

constexpr int NETLINK_AUDIT_ = 9;

long send(long fd, uint16_t type, const void *payload, size_t len)
{
    alignas(4) static unsigned char buf[sizeof(struct nlmsghdr) + sizeof(struct audit_rule_data)];
    auto *h = (struct nlmsghdr *)buf;
    *h = {};
    h->nlmsg_len = (uint32_t)(sizeof(*h) + len);
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    for (size_t i = 0; i < len; i++)
        buf[sizeof(*h) + i] = ((const unsigned char *)payload)[i];
    struct sockaddr_nl to = { AF_NETLINK, 0, 0, 0 };
    long args[6] = { fd, (long)buf, (long)h->nlmsg_len, 0, (long)&to, sizeof(to) };
    if (u_sys(__NR_socketcall, SYS_SENDTO, (long)args) < 0)
        return -1;
    // The acknowledgement (records may come first on the daemon's socket).
    alignas(4) static unsigned char reply[2048];
    for (;;) {
        long rargs[4] = { fd, (long)reply, sizeof(reply), 0 };
        long n = u_sys(__NR_socketcall, SYS_RECV, (long)rargs);
        if (n < (long)sizeof(struct nlmsghdr))
            return -1;
        auto *r = (struct nlmsghdr *)reply;
        if (r->nlmsg_type == NLMSG_ERROR)
            return ((struct nlmsgerr *)(reply + sizeof(*r)))->error;
    }
}

long change_rule(long fd, uint16_t type, int call)
{
    static struct audit_rule_data r;
    r = {};
    r.flags = AULIST_EXIT;
    r.action = AUACT_ALWAYS;
    r.mask[call / 32] = 1u << (call % 32);
    return send(fd, type, &r, sizeof(r));
}

// The row, measured in a child made now.
void child_row(const char *name, unsigned long calls)
{
    long pid = u_fork();
    if (pid == 0) {
        null_calls_int80(calls / 16);
        row(name, null_calls_int80(calls), empty_loop(calls), calls);
        u_exit(0);
    }
    int st;
    u_wait4(pid, &st, 0, nullptr);
}

void rows(unsigned long calls)
{
    long sargs[3] = { AF_NETLINK, SOCK_RAW, NETLINK_AUDIT_ };
    long fd = u_sys(__NR_socketcall, SYS_SOCKET, (long)sargs);
    if (fd < 0)
        return;
    int big = 16 << 20;
    long opt[5] = { fd, SOL_SOCKET, SO_RCVBUFFORCE, (long)&big, sizeof(big) };
    u_sys(__NR_socketcall, SYS_SETSOCKOPT, (long)opt);
    struct audit_status on = {};
    on.mask = AUDIT_STATUS_ENABLED | AUDIT_STATUS_PID | AUDIT_STATUS_BACKLOG_LIMIT;    // no limit
    on.enabled = 1;
    on.pid = (uint32_t)u_getpid();
    if (send(fd, AUMSG_STATUS_SET, &on, sizeof(on)) != 0)
        return;
    if (change_rule(fd, AUMSG_RULE_ADD, __NR_uname) == 0) {
        child_row("user_null_syscall_audit_no_match", calls);
        change_rule(fd, AUMSG_RULE_DEL, __NR_uname);
    }
    if (change_rule(fd, AUMSG_RULE_ADD, __NR_getppid) == 0) {
        child_row("user_null_syscall_audit_rule_match", calls / 16);
        change_rule(fd, AUMSG_RULE_DEL, __NR_getppid);
    }
    struct audit_status off = {};
    off.mask = AUDIT_STATUS_ENABLED | AUDIT_STATUS_PID;
    send(fd, AUMSG_STATUS_SET, &off, sizeof(off));
    syscall1(__NR_close, fd);
}

} // namespace audit_rows

// modules: a small module loaded from memory and unloaded again.
char module_image[16 * 1024];

unsigned long long insmod_rmmod(unsigned long n)
{
    long fd = u_sys(__NR_open, (long)"/lib/bench_module.ko", O_RDONLY);
    if (fd < 0)
        return 0;
    long len = u_sys(__NR_read, fd, (long)module_image, sizeof(module_image));
    u_sys(__NR_close, fd);
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++) {
        if (u_sys(__NR_init_module, (long)module_image, len, (long)"") != 0 ||
            u_sys(__NR_delete_module, (long)"modtest_a", 0) != 0)
            return 0;
    }
    return rdtsc() - t;
}

// tracing: a 32-byte line written to trace_marker (the global buffer,
// overwriting its oldest data once full).
long trace_marker_fd = -1;
unsigned long long trace_marker_write(unsigned long n)
{
    if (trace_marker_fd < 0) {
        u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
        u_sys(__NR_mount, (long)"none", (long)"/sys/kernel/debug", (long)"debugfs", 0, 0);
        trace_marker_fd = u_sys(__NR_open, (long)"/sys/kernel/debug/tracing/trace_marker", O_WRONLY);
        if (trace_marker_fd < 0)
            return 0;
    }
    static const char line[] = "benchmark line of 32 characters\n";
    unsigned long long t = rdtsc();
    for (unsigned long i = 0; i < n; i++)
        syscall3(__NR_write, trace_marker_fd, (long)line, 32);
    return rdtsc() - t;
}

int main(int argc, char **argv, char **envp)
{
    if (argc == 3 && !u_memcmp(argv[1], "hold", 5))
        hold(argv[2]);
    const unsigned long calls = 4096, forks = 64, pages = 256, rounds = 1024;
    null_calls_vdso(calls / 16);
    if (u_vsyscall)
        row("user_null_syscall_sysenter", null_calls_vdso(calls), empty_loop(calls), calls);
    null_calls_int80(calls / 16);
    row("user_null_syscall_int80", null_calls_int80(calls), empty_loop(calls), calls);
    fork_exit_wait(2);
    row("user_fork_exit_wait_16k", fork_exit_wait(forks), empty_loop(forks), forks);
    row("user_anon_page_touch", page_touch(pages), empty_loop(pages), pages);
    tmpfs_minor_faults(pages / 16, 1);
    row("user_tmpfs_page_minor_fault", tmpfs_minor_faults(pages, 4), 4 * empty_loop(pages), 4 * pages);
    futex_wake_empty(calls / 16, FUTEX_WAKE | FUTEX_PRIVATE_FLAG);
    row("user_futex_wake_no_waiter", futex_wake_empty(calls, FUTEX_WAKE | FUTEX_PRIVATE_FLAG), empty_loop(calls),
        calls);
    row("user_futex_wait_value_mismatch", futex_wait_mismatch(calls), empty_loop(calls), calls);
    row("user_futex_wake_no_waiter_shared", futex_wake_empty(calls, FUTEX_WAKE), empty_loop(calls), calls);
    futex_pingpong(16, true);
    row("user_futex_pingpong_2proc", futex_pingpong(rounds, true), empty_loop(rounds), rounds);
    row("user_futex_pingpong_2proc_shared", futex_pingpong(rounds, false), empty_loop(rounds), rounds);
    clock_gettime_monotonic(calls / 16);
    row("user_clock_gettime_monotonic", clock_gettime_monotonic(calls), empty_loop(calls), calls);
    signal_to_handler(calls / 16);
    row("user_signal_to_handler_and_back", signal_to_handler(calls), empty_loop(calls), calls);
    // page cache
    row("user_read_cached_64k_file", read_cached_file(rounds / 16), empty_loop(rounds / 16), rounds / 16);
    // namei: path walk rows.
    make_deep_file();
    row("user_open_close_2_dirs_deep", open_close_deep(calls), empty_loop(calls), calls);
    row("user_stat64_2_dirs_deep", stat_deep(calls), empty_loop(calls), calls);
    // keys: a search among many.
    if (unsigned long long t = keyctl_search_1000(calls / 4))
        row("user_keyctl_search_1000_keys", t, empty_loop(calls / 4), calls / 4);
    // Program execution (exec).
    if (fork_exec_wait(2))
        row("user_fork_exec_trivial_wait", fork_exec_wait(forks), empty_loop(forks), forks);
    pipe_stream_row();
    pipe_pingpong(16);
    row("user_pipe_pingpong_1byte", pipe_pingpong(rounds), empty_loop(rounds), rounds);
    // unix: local stream sockets.
    if (unix_pingpong(16))
        row("user_unix_stream_pingpong_1byte", unix_pingpong(rounds), empty_loop(rounds), rounds);
    unix_stream_row();
    if (socketpair_close(16))
        row("user_socketpair_close", socketpair_close(calls / 4), empty_loop(calls / 4), calls / 4);
    // locks: two hand-overs a round.
    if (lock_handover(16))
        row("user_fcntl_lock_handover_2proc", lock_handover(rounds), empty_loop(rounds), 2 * rounds);
    if (epoll_one_of_1000(16))
        row("user_epoll_wait_1_of_1000_ready", epoll_one_of_1000(calls), empty_loop(calls), calls);
    if (eventfd_write_read(16))
        row("user_eventfd_write_read", eventfd_write_read(calls), empty_loop(calls), calls);
    // netlink: request and acknowledgement.
    if (netlink_request_ack(16))
        row("user_netlink_request_ack", netlink_request_ack(calls), empty_loop(calls), calls);
    // IPv4 on the loopback device.
    if (loopback_up() && udp_send_recv(16, 64)) {
        row("user_udp_loopback_send_recv_64b", udp_send_recv(calls, 64), empty_loop(calls), calls);
        row("user_udp_loopback_send_recv_1472b", udp_send_recv(calls, 1472), empty_loop(calls), calls);
        // The same over ::1; 1,232 bytes fill the IPv6 minimum MTU.
        if (udp_send_recv(16, 64, AF_INET6)) {
            row("user_udp6_loopback_send_recv_64b", udp_send_recv(calls, 64, AF_INET6),
                empty_loop(calls), calls);
            row("user_udp6_loopback_send_recv_1232b", udp_send_recv(calls, 1232, AF_INET6),
                empty_loop(calls), calls);
        }
        if (ping_roundtrip(16))
            row("user_icmp_echo_roundtrip_ping_socket", ping_roundtrip(rounds), empty_loop(rounds), rounds);
        // TCP on the same device.
        if (tcp_pingpong(16))
            row("user_tcp_loopback_pingpong_1byte", tcp_pingpong(rounds), empty_loop(rounds), rounds);
        if (tcp_pingpong(16, true))
            row("user_tcp6_loopback_pingpong_1byte", tcp_pingpong(rounds, true), empty_loop(rounds), rounds);
        if (tcp_stream()) {
            unsigned long long t = tcp_stream();
            // Under one instruction a byte: in tenths.
            u_puts("user_tcp_loopback_10mib_64k_writes_x10 ");
            u_putnum((long)((t * 10 + TCP_BYTES / 2) / TCP_BYTES));
            u_puts("\n");
        }
        if (tcp_connect_accept_close(16))
            row("user_tcp_loopback_connect_accept_close", tcp_connect_accept_close(256), empty_loop(256), 256);
    }
    // System V IPC.
    if (sem_pingpong(16))
        row("user_sysv_sem_pingpong_2proc", sem_pingpong(rounds), empty_loop(rounds), rounds);
    if (msg_send_receive(16))
        row("user_sysv_msgsnd_msgrcv_64b", msg_send_receive(calls), empty_loop(calls), calls);
    // pty: echo round trip.
    if (pty_echo_roundtrip(16))
        row("user_pty_echo_roundtrip", pty_echo_roundtrip(rounds), empty_loop(rounds), rounds);
    // ptrace: a word of a tracee, a traced call's stops.
    if (ptrace_peekdata(16))
        row("user_ptrace_peekdata", ptrace_peekdata(calls), empty_loop(calls), calls);
    if (ptrace_traced_getpid(16))
        row("user_ptrace_traced_getpid_roundtrip", ptrace_traced_getpid(rounds), empty_loop(rounds), rounds);
    // modules: init_module and delete_module of a 5 KiB module.
    if (insmod_rmmod(2))
        row("user_insmod_rmmod_small_module", insmod_rmmod(16), empty_loop(16), 16);
    // tracing: a trace_marker write.
    if (trace_marker_write(16))
        row("user_trace_marker_write_32b", trace_marker_write(calls), empty_loop(calls), calls);
    audit_rows::rows(calls);
    // Last: an event's context-switch hooks stay on for a second after it
    // closes, which would weigh on the rows after it.
    futex_pingpong_counting(16);
    row("user_futex_pingpong_2proc_perf_counting", futex_pingpong_counting(rounds), empty_loop(rounds), rounds);
    perf_open_close(16);
    row("user_perf_event_open_close_sw", perf_open_close(rounds / 4), empty_loop(rounds / 4), rounds / 4);
    perf_counting_read(16);
    row("user_perf_counting_read", perf_counting_read(calls), empty_loop(calls), calls);
    return 0;
}
