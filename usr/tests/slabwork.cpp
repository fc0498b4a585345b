// The work whose kernel objects must all be given back: suite slab_leak
// (mm/slab_leak_ktest.cpp) runs it N and 2N times and compares the slab
// caches' object counts. One round: fork, exec and exit (also the exec
// failures), a thread, pipes (also a write with no reader), a
// pseudo-terminal pair, /proc reads of itself and of a child, mounts of
// ramfs, proc, devpts and tmpfs, files, directories and links (also mapped
// and locked), signals queued to a stopped child that is then killed,
// sockets of every family (local streams, datagrams and sequenced packets
// with descriptors passed, TCP and UDP over the loopback, UDP and raw
// sends refused for their control messages, netlink, packet sockets), System V and POSIX IPC, namespaces, timers of every kind,
// polling and notification descriptors, ptrace, user namespaces, control
// groups, seccomp filters, asynchronous I/O, extended attributes, splices
// and the RAM test disk's block device, core dumps (also one whose name
// cannot be made). With /bin/bash in the archive a
// round also runs /tests/slabwork.sh: the C library's programs and busybox
// doing the same through a shell.
//
//   slabwork ROUNDS        prints "slabwork: PASS" when every step worked
//   slabwork child         exits 0 at once (the exec target)
//   slabwork quit          ends by SIGQUIT (a core dump)
#include <tovra_user.h>
#include <tovra_user_pipes.h>
#include <tovra_user_tcp.h>
#include <tovra_user_timers.h>
#include <tovra_user_tty.h>
#include <tovra_user_cgroup.h>
#include <uapi/tovra/aio_abi.h>
#include <uapi/tovra/filter.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/seccomp.h>
#include <uapi/tovra/eventpoll.h>
#include <uapi/tovra/inotify.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/ipc.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/mqueue.h>
#include <uapi/tovra/msg.h>
#include <uapi/tovra/ptrace.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/sem.h>
#include <uapi/tovra/shm.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/un.h>
#include <uapi/tovra/wait.h>

namespace {

constexpr const char *WORK = "/tmp/slabwork";
constexpr const char *MNT = "/tmp/slabwork/mnt";
char buf[4096];
bool ok = true;
const char *failed = "";

void step(const char *what, bool good)
{
    if (!good && ok) {
        ok = false;
        failed = what;
    }
}

long wait_child(long pid)
{
    int status = 0;
    long r = u_wait4(pid, &status, 0, nullptr);
    return r == pid ? status : -1;
}

// fork + execve(argv) + wait: the child's wait status.
long run(const char *path, const char *const *argv)
{
    static const char *const envp[] = { "PATH=/bin:/usr/bin", "HOME=/", nullptr };
    long pid = u_fork();
    if (pid == 0) {
        long r = u_sys(__NR_execve, (long)path, (long)argv, (long)envp);
        u_exit(r == -ENOENT ? 100 : r == -ENOEXEC ? 101 : 102);
    }
    return pid < 0 ? -1 : wait_child(pid);
}

void read_all(const char *path)
{
    long fd = p_open(path, P_O_RDONLY);
    step(path, fd >= 0);
    if (fd < 0)
        return;
    while (p_read((int)fd, buf, sizeof buf) > 0) {
    }
    p_close((int)fd);
}

volatile uint32_t thread_ran;
int thread_fn(void *)
{
    thread_ran = 1;
    read_all("/proc/self/stat");
    return 0;
}

void processes()
{
    step("fork", u_fork_wait([](void *) { return 7; }, nullptr) == (7 << 8));
    const char *const self[] = { "slabwork", "child", nullptr };
    step("exec", run("/bin/slabwork", self) == 0);
    const char *const none[] = { "none", nullptr };
    step("exec ENOENT", run("/tmp/slabwork/none", none) == (100 << 8));
    step("exec ENOEXEC", run("/tmp/slabwork/junk", none) == (101 << 8));

    int ctid = 1;
    thread_ran = 0;
    long tid = u_spawn(thread_fn, nullptr, 0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                                                0x200000 /* CLONE_CHILD_CLEARTID */,
                       &ctid);
    step("thread", tid > 0);
    while (tid > 0 && ctid != 0)
        u_futex((volatile uint32_t *)&ctid, 0 /* FUTEX_WAIT */, (uint32_t)ctid);
    step("thread ran", thread_ran == 1);
}

// A directory chain under WORK whose whole path is longer than a path may
// be: a program started from its bottom has a path no core name can hold.
constexpr int DEEP_LEVELS = 17;
char deep_name[251];

// Into the chain's bottom, making the levels that are missing.
bool enter_deep()
{
    if (u_sys(__NR_chdir, (long)WORK) != 0)
        return false;
    for (int i = 0; i < DEEP_LEVELS; i++) {
        p_mkdir(deep_name, 0755);
        if (u_sys(__NR_chdir, (long)deep_name) != 0)
            return false;
    }
    return true;
}

// A copy of this program at the chain's bottom (kept from run to run).
void make_deep_program()
{
    for (int i = 0; i < 250; i++)
        deep_name[i] = 'd';
    bool good = enter_deep();
    long in = p_open("/bin/slabwork", P_O_RDONLY);
    long out = good ? p_open("slabwork", P_O_WRONLY | P_O_CREAT | 01000 /* O_TRUNC */, 0755) : -1;
    good = good && in >= 0 && out >= 0;
    for (long n; good && (n = p_read((int)in, buf, sizeof buf)) > 0;)
        good = p_write((int)out, buf, (size_t)n) == n;
    p_close((int)in);
    p_close((int)out);
    u_sys(__NR_chdir, (long)"/");
    step("deep program", good);
}

// A child that runs this program (from the deep chain's bottom or not) to
// quit by SIGQUIT, whose default action dumps core: its wait status.
long quit_child(bool deep)
{
    long pid = u_fork();
    if (pid == 0) {
        unsigned long long lim[2] = { ~0ULL, ~0ULL };
        u_sys(__NR_prlimit64, 0, 4 /* RLIMIT_CORE */, (long)lim, 0);
        static const char *const argv[] = { "slabwork", "quit", nullptr };
        static const char *const envp[] = { nullptr };
        if (!deep || enter_deep())
            u_execve(deep ? "./slabwork" : "/bin/slabwork", argv, envp);
        u_exit(102);
    }
    return pid < 0 ? -1 : wait_child(pid);
}

// A dump into a file, and one whose name cannot be made: %E, the program's
// path, does not fit in a path.
void core_dumps()
{
    constexpr const char *PATTERN = "/proc/sys/kernel/core_pattern";
    char saved[160];
    p_read_text(PATTERN, saved, sizeof saved);
    for (char *p = saved; *p; p++)
        if (*p == '\n')
            *p = 0;
    step("core_pattern", p_write_text(PATTERN, "/tmp/slabwork/core") > 0);
    step("core dumped", quit_child(false) == (SIGQUIT | 0x80));
    step("core file", p_unlink("/tmp/slabwork/core") == 0);
    step("core_pattern %E", p_write_text(PATTERN, "%E") > 0);
    step("core name too long", quit_child(true) == SIGQUIT);
    p_write_text(PATTERN, saved[0] ? saved : "core");
}

void pipes_and_terminals()
{
    int fds[2];
    step("pipe", p_pipe(fds) == 0);
    step("pipe write", p_write(fds[1], "abc", 3) == 3);
    step("pipe read", p_read(fds[0], buf, sizeof buf) == 3);
    p_close(fds[0]);
    // No reader: EPIPE (SIGPIPE is ignored).
    step("pipe EPIPE", p_write(fds[1], "x", 1) == -EPIPE);
    p_close(fds[1]);

    t_pty pty;
    step("pty", t_open_pty(&pty) == 0);
    step("pty write", p_write(pty.master, "hi\n", 3) == 3);
    step("pty read", t_read_timeout(pty.slave, buf, sizeof buf, 5000) == 3);
    t_close_pty(&pty);
}

void proc_reads()
{
    read_all("/proc/self/status");
    read_all("/proc/self/maps");
    read_all("/proc/self/stat");
    read_all("/proc/meminfo");
    read_all("/proc/mounts");
    // A child's directory, read while it lives and left after it is gone.
    int go[2];
    p_pipe(go);
    long pid = u_fork();
    if (pid == 0) {
        p_read(go[0], buf, 1);
        u_exit(0);
    }
    char path[40] = "/proc/";
    char *e = path + 6;
    char digits[12];
    int n = 0;
    for (long v = pid; v; v /= 10)
        digits[n++] = (char)('0' + v % 10);
    while (n)
        *e++ = digits[--n];
    const char *leaf = "/status";
    while (*leaf)
        *e++ = *leaf++;
    *e = 0;
    read_all(path);
    p_write(go[1], "x", 1);
    p_close(go[0]);
    p_close(go[1]);
    step("proc child", wait_child(pid) == 0);
    long fd = p_open("/proc", P_O_RDONLY | P_O_DIRECTORY);
    while (fd >= 0 && u_sys(__NR_getdents64, fd, (long)buf, sizeof buf) > 0) {
    }
    p_close((int)fd);
}

void mounts_and_files()
{
    static const char *const types[] = { "ramfs", "proc", "devpts" };
    for (const char *type : types) {
        step(type, u_sys(__NR_mount, (long)type, (long)MNT, (long)type, 0, 0) == 0);
        long fd = p_open("/tmp/slabwork/mnt/f", P_O_RDWR | P_O_CREAT, 0644);
        if (fd >= 0)
            p_close((int)fd);
        step("umount", t_umount(MNT) == 0);
    }
    long fd = p_open("/tmp/slabwork/f", P_O_RDWR | P_O_CREAT, 0644);
    step("create", fd >= 0);
    step("write", p_write((int)fd, buf, sizeof buf) == (long)sizeof buf);
    p_close((int)fd);
    step("rename", u_sys(__NR_rename, (long)"/tmp/slabwork/f", (long)"/tmp/slabwork/g") == 0);
    step("link", u_sys(__NR_link, (long)"/tmp/slabwork/g", (long)"/tmp/slabwork/h") == 0);
    step("symlink", u_sys(__NR_symlink, (long)"g", (long)"/tmp/slabwork/s") == 0);
    step("unlink", p_unlink("/tmp/slabwork/g") == 0 && p_unlink("/tmp/slabwork/h") == 0 &&
                       p_unlink("/tmp/slabwork/s") == 0);
    step("mkdir", p_mkdir("/tmp/slabwork/d", 0755) == 0 && p_mkdir("/tmp/slabwork/d/e", 0755) == 0);
    step("rmdir", p_rmdir("/tmp/slabwork/d") == -ENOTEMPTY && p_rmdir("/tmp/slabwork/d/e") == 0 &&
                      p_rmdir("/tmp/slabwork/d") == 0);
}

void signals()
{
    long pid = u_fork();
    if (pid == 0) {
        for (;;)
            u_sys(__NR_pause);
    }
    step("SIGSTOP", p_kill(pid, SIGSTOP) == 0);
    // A child not yet stopped (running on another CPU) would be ended by
    // the first of the signals below, whose default action is to end it.
    int status = 0;
    step("stopped", u_wait4(pid, &status, WUNTRACED, nullptr) == pid &&
                        status == ((SIGSTOP << 8) | 0x7f));
    for (int sig = 34; sig < 40; sig++)
        u_sys(__NR_kill, pid, sig);
    p_kill(pid, SIGUSR1);
    p_kill(pid, SIGKILL);
    step("SIGKILL", wait_child(pid) == SIGKILL);
}

// ---- Sockets ----

long sendmsg_fd(long sock, int fd)
{
    struct {
        cmsghdr h;
        int fd;
    } c = {};
    char byte = 'F';
    iovec iov = { &byte, 1 };
    c.h.cmsg_len = sizeof(cmsghdr) + sizeof(int);
    c.h.cmsg_level = SOL_SOCKET;
    c.h.cmsg_type = SCM_RIGHTS;
    c.fd = fd;
    user_msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = &c;
    m.msg_controllen = sizeof(c);
    return sc(SYS_SENDMSG, sock, (long)&m, 0);
}

// One message; the descriptor it carried, or -1.
long recvmsg_fd(long sock)
{
    struct {
        cmsghdr h;
        int fd;
    } c = {};
    char byte;
    iovec iov = { &byte, 1 };
    user_msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = &c;
    m.msg_controllen = sizeof(c);
    if (sc(SYS_RECVMSG, sock, (long)&m, 0) != 1 || m.msg_controllen < sizeof(c))
        return -1;
    return c.fd;
}

void local_sockets()
{
    static const int types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };
    for (int type : types) {
        int sv[2];
        step("socketpair", sc(SYS_SOCKETPAIR, AF_UNIX, type, 0, (long)sv) == 0);
        step("unix send", t_send(sv[0], "abc", 3) == 3);
        step("unix recv", t_recv(sv[1], buf, sizeof buf) == 3);
        // A descriptor in flight, received; then one left in flight when
        // both ends close, and a socket sent over itself (a cycle that only
        // the collector frees).
        int fds[2];
        p_pipe(fds);
        step("SCM_RIGHTS", sendmsg_fd(sv[0], fds[0]) == 1);
        long got = recvmsg_fd(sv[1]);
        step("SCM_RIGHTS recv", got >= 0);
        p_close((int)got);
        step("SCM_RIGHTS in flight", sendmsg_fd(sv[0], fds[1]) == 1);
        step("SCM_RIGHTS cycle", sendmsg_fd(sv[1], sv[0]) == 1);
        p_close(fds[0]);
        p_close(fds[1]);
        p_close(sv[0]);
        p_close(sv[1]);
    }
    // Named and abstract listeners, a connection accepted and one left in
    // the backlog.
    for (int abstract = 0; abstract < 2; abstract++) {
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        const char *name = "/tmp/slabwork/sock";
        int i = abstract;
        for (const char *c = name; *c; c++)
            a.sun_path[i++] = *c;
        int len = 2 + i;
        long l = sc(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0);
        step("unix bind", sc(SYS_BIND, l, (long)&a, len) == 0);
        step("unix listen", sc(SYS_LISTEN, l, 4) == 0);
        long c1 = sc(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0), c2 = sc(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 0);
        step("unix connect", sc(SYS_CONNECT, c1, (long)&a, len) == 0 && sc(SYS_CONNECT, c2, (long)&a, len) == 0);
        long s1 = sc(SYS_ACCEPT, l, 0, 0);
        step("unix accept", s1 >= 0);
        step("unix stream", t_send(c1, buf, 1000) == 1000 && t_recv(s1, buf, sizeof buf) == 1000);
        t_send(c2, "left", 4);
        p_close((int)s1);
        p_close((int)c1);
        p_close((int)c2);
        p_close((int)l);
        if (!abstract)
            p_unlink(name);
    }
}

// A send whose second control message is refused after the first gave IP
// options: -EINVAL, and the options are not kept.
bool refused_after_options(long sock, const sockaddr_in &to)
{
    struct {
        cmsghdr opts;
        unsigned char nops[4];
        cmsghdr ttl;
        int zero;
    } c = {};
    c.opts.cmsg_len = sizeof(cmsghdr) + sizeof(c.nops);
    c.opts.cmsg_level = SOL_IP;
    c.opts.cmsg_type = IP_RETOPTS;
    for (auto &b : c.nops)
        b = IPOPT_NOP;
    c.ttl.cmsg_len = sizeof(cmsghdr) + sizeof(int);
    c.ttl.cmsg_level = SOL_IP;
    c.ttl.cmsg_type = IP_TTL;
    char byte = 0;
    iovec iov = { &byte, 1 };
    user_msghdr m = {};
    m.msg_name = (void *)&to;
    m.msg_namelen = sizeof(to);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = &c;
    m.msg_controllen = sizeof(c);
    bool refused = true;
    for (int i = 0; i < 8; i++)
        refused = refused && sc(SYS_SENDMSG, sock, (long)&m, 0) == -EINVAL;
    return refused;
}

void inet_sockets()
{
    sockaddr_in where;
    long l = t_listener(4, &where);
    step("tcp listen", l >= 0);
    long c = t_socket();
    step("tcp connect", t_connect(c, where) == 0);
    long a = t_accept(l);
    step("tcp accept", a >= 0);
    step("tcp data", t_send_pattern(c, 20000, 1) == 20000 && t_send_pattern(a, 5000, 2) == 5000);
    long err = 0;
    step("tcp recv", t_recv_pattern(a, 20000, 1, &err) == 20000 && t_recv_pattern(c, 5000, 2, &err) == 5000);
    // One end closed with data unread, the other after a shutdown; a second
    // connection left unaccepted when the listener closes.
    t_send(a, "unread", 6);
    long c2 = t_socket();
    step("tcp connect 2", t_connect(c2, where) == 0);
    p_close((int)c);
    t_shutdown(a, 1);
    p_close((int)a);
    p_close((int)c2);
    p_close((int)l);

    long u1 = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0), u2 = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ua = t_addr(T_LOOPBACK, 0);
    step("udp bind", t_bind(u1, ua) == 0);
    ua.sin_port = be16(t_port(u1));
    for (int i = 0; i < 3; i++)
        sc(SYS_SENDTO, u2, (long)buf, 500, 0, (long)&ua, sizeof(ua));
    step("udp recv", t_recv(u1, buf, sizeof buf) == 500);
    step("udp refused options", refused_after_options(u2, ua));
    p_close((int)u1);     // two datagrams still queued
    p_close((int)u2);

    // An echo through a raw ICMP socket: its reply and the stack's.
    long r = sc(SYS_SOCKET, AF_INET, SOCK_RAW, 1 /* ICMP */);
    step("raw socket", r >= 0);
    unsigned char echo[16] = { 8, 0, 0, 0, 0x12, 0x34, 0, 1 };
    unsigned sum = 0;
    for (int i = 0; i < 16; i += 2)
        sum += (unsigned)(echo[i] << 8 | echo[i + 1]);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = ~(sum + (sum >> 16)) & 0xffff;
    echo[2] = (unsigned char)(sum >> 8);
    echo[3] = (unsigned char)sum;
    sockaddr_in lo = t_addr(T_LOOPBACK, 0);
    step("raw send", sc(SYS_SENDTO, r, (long)echo, sizeof echo, 0, (long)&lo, sizeof(lo)) == (long)sizeof echo);
    step("raw recv", p_readable(r, 5000) && t_recv(r, buf, sizeof buf) > 0);
    step("raw refused options", refused_after_options(r, lo));
    p_close((int)r);
}

void netlink_and_packet()
{
    long nl = nl_socket(SOCK_RAW, NETLINK_ROUTE);
    step("netlink", nl >= 0);
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req = {};
    req.h.nlmsg_len = sizeof(req);
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.g.rtgen_family = AF_UNSPEC;
    step("netlink dump", nl_sendto((int)nl, &req, sizeof(req), 0) == (long)sizeof(req));
    for (;;) {
        long n = nl_recv((int)nl, buf, sizeof buf, 0);
        if (n <= 0 || ((nlmsghdr *)buf)->nlmsg_type == NLMSG_DONE)
            break;
    }
    // A second dump left unread.
    nl_sendto((int)nl, &req, sizeof(req), 0);
    p_close((int)nl);

    long ps = p_socket(SOCK_RAW, ETH_P_ALL);
    step("packet", ps >= 0);
    struct ifreq ifr = {};
    step("packet ifindex", p_ifreq("lo", SIOCGIFINDEX, &ifr) == 0);
    step("packet bind", p_bind(ps, ifr.ifr_ifru.ifru_ivalue, ETH_P_ALL) == 0);
    unsigned char frame[60] = {};
    frame[12] = 0x88;
    frame[13] = 0xb5;   // a local experimental type
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifr.ifr_ifru.ifru_ivalue;
    to.sll_halen = 6;
    step("packet send", p_sendto((int)ps, frame, sizeof frame, &to) == (long)sizeof frame);
    step("packet recv", p_readable(ps, 5000) && p_read((int)ps, buf, sizeof buf) > 0);
    p_close((int)ps);
}

void sockets()
{
    local_sockets();
    inet_sockets();
    netlink_and_packet();
}

// ---- IPC ----

long ipc(unsigned call, long first, long second = 0, long third = 0, const void *ptr = nullptr, long fifth = 0)
{
    return u_sys(__NR_ipc, (long)call, first, second, third, (long)ptr, fifth);
}

void ipc_objects()
{
    struct {
        long type;
        char text[100];
    } m = { 1, "hello" };
    long q = ipc(MSGGET, IPC_PRIVATE, IPC_CREAT | 0600);
    step("msgget", q >= 0);
    step("msgsnd", ipc(MSGSND, q, 100, 0, &m) == 0 && ipc(MSGSND, q, 100, 0, &m) == 0);
    step("msgrcv", ipc(MSGRCV | (1 << 16), q, 100, 0, &m, 0) == 100);
    step("msg rmid", ipc(MSGCTL, q, IPC_RMID, 0, nullptr) == 0);   // one message left in it

    long sem = ipc(SEMGET, IPC_PRIVATE, 3, IPC_CREAT | 0600);
    step("semget", sem >= 0);
    // With undo, in a child that exits with its adjustments pending and in
    // this process, whose undo list the removal leaves behind.
    sembuf up = { 0, 1, SEM_UNDO };
    step("semop", ipc(SEMOP, sem, 1, 0, &up) == 0);
    step("semop child", u_fork_wait([](void *id) { sembuf o = { 1, 2, SEM_UNDO };
                                        return (int)ipc(SEMOP, (long)id, 1, 0, &o); },
                                    (void *)sem) == 0);
    unsigned long arg = 0;
    step("sem rmid", ipc(SEMCTL, sem, 0, IPC_RMID, &arg) == 0);

    long shm = ipc(SHMGET, IPC_PRIVATE, 3 * 4096, IPC_CREAT | 0600);
    step("shmget", shm >= 0);
    unsigned long addr = 0;
    step("shmat", ipc(SHMAT, shm, 0, (long)&addr, nullptr) == 0);
    if (addr)
        ((volatile char *)addr)[4096] = 1;
    // A child inherits the attachment and exits with it.
    step("shm fork", u_fork_wait([](void *) { return 0; }, nullptr) == 0);
    step("shm rmid", ipc(SHMCTL, shm, IPC_RMID, 0, nullptr) == 0);
    step("shmdt", ipc(SHMDT, 0, 0, 0, (void *)addr) == 0);

    mq_attr attr = {};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 64;
    long mq = u_sys(__NR_mq_open, (long)"slabwork", P_O_RDWR | P_O_CREAT, 0600, (long)&attr);
    step("mq_open", mq >= 0);
    step("mq send", u_sys(__NR_mq_timedsend, mq, (long)"abc", 3, 0, 0) == 0 &&
                        u_sys(__NR_mq_timedsend, mq, (long)"def", 3, 0, 0) == 0);
    step("mq receive", u_sys(__NR_mq_timedreceive, mq, (long)buf, 64, 0, 0) == 3);
    step("mq unlink", u_sys(__NR_mq_unlink, (long)"slabwork") == 0);
    p_close((int)mq);
}

// ---- Namespaces ----

void namespaces()
{
    constexpr unsigned long NEWNS = 0x20000, NEWUTS = 0x4000000, NEWIPC = 0x8000000,
                            NEWPID = 0x20000000, NEWNET = 0x40000000;
    // Each kind in a child, which uses it and exits; the new PID namespace's
    // first process is its grandchild.
    static const unsigned long kinds[] = { NEWNS, NEWUTS, NEWIPC, NEWNET, NEWNS | NEWUTS | NEWIPC | NEWNET };
    for (unsigned long kind : kinds) {
        step("unshare", u_fork_wait([](void *k) {
                             if (u_sys(__NR_unshare, (long)k))
                                 return 1;
                             u_sys(__NR_sethostname, (long)"inner", 5);
                             // A queue left for the namespace's end.
                             if ((unsigned long)k & NEWIPC)
                                 ipc(MSGGET, IPC_PRIVATE, IPC_CREAT | 0600);
                             long s = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
                             p_close((int)s);
                             return 0;
                         },
                                         (void *)kind) == 0);
    }
    step("pid namespace", u_fork_wait([](void *) {
                              if (u_sys(__NR_unshare, NEWPID))
                                  return 1;
                              return u_fork_wait([](void *) { return u_getpid() == 1 ? 0 : 1; }, nullptr) == 0 ? 0 : 2;
                          },
                                      nullptr) == 0);
}

// ---- Timers ----

void timers()
{
    // A POSIX timer of each notification that fires, one deleted armed, one
    // left for exit.
    step("timers", u_fork_wait([](void *) {
                       uint32_t set[2] = { 1u << (SIGUSR1 - 1), 0 };
                       p_sigmask(0 /* SIG_BLOCK */, set, nullptr);
                       usigevent ev = {};
                       ev.signo = SIGUSR1;
                       ev.notify = SIGEV_SIGNAL_;
                       int id[3];
                       uitimerspec t = { { 0, 0 }, { 0, 1000000 } };
                       for (int i = 0; i < 3; i++)
                           if (timer_create(CLK_MONOTONIC, &ev, &id[i]) ||
                               u_sys(__NR_timer_settime, id[i], 0, (long)&t, 0))
                               return 1;
                       uts guard = { 5, 0 };
                       if (u_sys(__NR_rt_sigtimedwait, (long)set, 0, (long)&guard, 8) != SIGUSR1)
                           return 2;
                       t.value.sec = 100;
                       u_sys(__NR_timer_settime, id[1], 0, (long)&t, 0);
                       timer_delete(id[0]);
                       timer_delete(id[1]);
                       // Interval timer and alarm, armed and left.
                       uitimerval iv = { { 0, 0 }, { 100, 0 } };
                       u_sys(__NR_setitimer, 0, (long)&iv, 0);
                       u_sys(__NR_alarm, 100);
                       return 0;
                   },
                               nullptr) == 0);
    long fd = u_sys(__NR_timerfd_create, CLK_MONOTONIC, 0);
    step("timerfd", fd >= 0);
    uitimerspec t = { { 0, 0 }, { 0, 1000000 } };
    step("timerfd arm", u_sys(__NR_timerfd_settime, fd, 0, (long)&t, 0) == 0);
    uint64_t ticks = 0;
    step("timerfd read", p_read((int)fd, &ticks, 8) == 8);
    t.value.sec = 100;
    u_sys(__NR_timerfd_settime, fd, 0, (long)&t, 0);
    p_close((int)fd);
    uts nap = { 0, 100000 };
    step("nanosleep", u_sys(__NR_nanosleep, (long)&nap, 0) == 0 &&
                          u_sys(__NR_clock_nanosleep, CLK_MONOTONIC, 0, (long)&nap, 0) == 0);
}

// ---- Polling and notification descriptors, mapped and locked files ----

void descriptors()
{
    long ep = u_sys(__NR_epoll_create1, 0);
    long ev = u_sys(__NR_eventfd2, 1, 0);
    int fds[2];
    p_pipe(fds);
    step("epoll", ep >= 0 && ev >= 0);
    epoll_event e = { EPOLLIN, 0 };
    step("epoll add", u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, ev, (long)&e) == 0 &&
                          u_sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, fds[0], (long)&e) == 0);
    epoll_event out[4];
    step("epoll wait", u_sys(__NR_epoll_wait, ep, (long)out, 4, 1000) == 1);
    // Closed with the descriptors still watched, the pipe's end first.
    p_close(fds[0]);
    p_close(fds[1]);
    p_close((int)ev);
    p_close((int)ep);

    uint32_t set[2] = { 1u << (SIGUSR2 - 1), 0 };
    p_sigmask(0 /* SIG_BLOCK */, set, nullptr);
    long sfd = u_sys(__NR_signalfd4, -1, (long)set, 8, 0);
    step("signalfd", sfd >= 0);
    p_kill(u_getpid(), SIGUSR2);
    step("signalfd read", p_read((int)sfd, buf, 128) == 128);
    p_close((int)sfd);
    p_sigmask(1 /* SIG_UNBLOCK */, set, nullptr);

    long in = u_sys(__NR_inotify_init1, IN_NONBLOCK);
    step("inotify", in >= 0 && u_sys(__NR_inotify_add_watch, in, (long)WORK, IN_CREATE) >= 0);
    long f = p_open("/tmp/slabwork/watched", P_O_RDWR | P_O_CREAT, 0644);
    p_close((int)f);
    step("inotify read", p_read((int)in, buf, sizeof buf) > 0);
    p_unlink("/tmp/slabwork/watched");
    p_close((int)in);

    // tmpfs: a file written, shared-mapped in a child, locked, truncated.
    step("tmpfs", u_sys(__NR_mount, (long)"tmpfs", (long)MNT, (long)"tmpfs", 0, (long)"size=1m") == 0);
    f = p_open("/tmp/slabwork/mnt/f", P_O_RDWR | P_O_CREAT, 0644);
    step("tmpfs write", p_write((int)f, buf, sizeof buf) == (long)sizeof buf &&
                            u_sys(__NR_ftruncate, f, 5 * 4096) == 0);
    void *map = (void *)u_mmap2(0, 5 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)f, 0);
    bool mapped = (unsigned long)map < 0xfffff000UL;
    step("tmpfs mmap", mapped);
    if (mapped) {
        ((volatile char *)map)[3 * 4096] = 1;
        step("mmap fork", u_fork_wait([](void *a) { ((volatile char *)a)[4 * 4096] = 2; return 0; }, map) == 0);
        u_munmap(map, 5 * 4096);
    }
    struct {
        short type, whence;
        long long start, len;
        int pid;
    } __attribute__((packed)) lk = { 1 /* F_WRLCK */, 0, 0, 100, 0 };
    step("fcntl lock", p_fcntl((int)f, 14 /* F_SETLK64 */, (long)&lk) == 0);
    step("flock", u_sys(__NR_flock, f, 2 /* LOCK_EX */) == 0);
    u_sys(__NR_ftruncate, f, 4096);
    p_close((int)f);
    p_unlink("/tmp/slabwork/mnt/f");
    step("tmpfs umount", t_umount(MNT) == 0);
}

// ---- ptrace ----

void traced()
{
    // A child stopping itself under its tracer, followed through a few
    // system calls, read, then resumed to its end.
    long pid = u_fork();
    if (pid == 0) {
        u_sys(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0);
        p_kill(u_getpid(), SIGSTOP);
        u_getpid();
        u_exit(0);
    }
    int st = 0;
    step("ptrace stop", u_wait4(pid, &st, 0, nullptr) == pid && (st & 0xff) == 0x7f);
    u_sys(__NR_ptrace, PTRACE_SETOPTIONS, pid, 0, 1 /* TRACESYSGOOD */);
    for (int i = 0; i < 4; i++) {
        if (u_sys(__NR_ptrace, PTRACE_SYSCALL, pid, 0, 0) || u_wait4(pid, &st, 0, nullptr) != pid ||
            (st & 0xff) != 0x7f)
            break;
        unsigned long word = 0;
        u_sys(__NR_ptrace, PTRACE_PEEKUSR, pid, 0, (long)&word);
    }
    step("ptrace cont", (st & 0xff) != 0x7f || u_sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0) == 0);
    step("ptrace end", (st & 0xff) != 0x7f ? st == 0 : wait_child(pid) == 0);

    // Attached to a running child, detached, killed.
    pid = u_fork();
    if (pid == 0) {
        for (;;)
            u_sys(__NR_pause);
    }
    step("ptrace attach", u_sys(__NR_ptrace, PTRACE_ATTACH, pid, 0, 0) == 0 &&
                              u_wait4(pid, &st, 0, nullptr) == pid);
    step("ptrace detach", u_sys(__NR_ptrace, PTRACE_DETACH, pid, 0, 0) == 0);
    p_kill(pid, SIGKILL);
    step("ptrace kill", wait_child(pid) == SIGKILL);
}

// ---- User namespaces, groups and filters; aio, splices, attributes, disks ----

void confinement_and_io()
{
    constexpr unsigned long NEWUSER = 0x10000000;
    step("user namespace", u_fork_wait([](void *) {
                               if (u_sys(__NR_unshare, NEWUSER))
                                   return 1;
                               return p_write_text("/proc/self/comm", "inner") >= 0 ? 0 : 2;
                           },
                                       nullptr) == 0);

    // A group made, a child moved in that exits there, the group removed.
    step("cgroup mount", cg_mount("/tmp/slabwork/cg", "none,name=slabwork") == 0);
    step("cgroup mkdir", p_mkdir("/tmp/slabwork/cg/g", 0755) == 0);
    step("cgroup move", u_fork_wait([](void *) { return cg_move("/tmp/slabwork/cg/g", 0) > 0 ? 0 : 1; },
                                    nullptr) == 0);
    step("cgroup rmdir", p_rmdir("/tmp/slabwork/cg/g") == 0);
    step("cgroup umount", cg_umount("/tmp/slabwork/cg") == 0);

    // Two filters stacked in a child, inherited by its own child.
    step("seccomp", u_fork_wait([](void *) {
                        struct sock_filter allow[] = { BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) };
                        struct sock_fprog f = { 1, allow };
                        if (u_sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
                            u_sys(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, (long)&f) ||
                            u_sys(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, (long)&f))
                            return 1;
                        return u_fork_wait([](void *) { return 0; }, nullptr);
                    },
                                nullptr) == 0);

    // Asynchronous reads: one reaped, one left for the context's end.
    long f = p_open("/tmp/slabwork/aio", P_O_RDWR | P_O_CREAT, 0644);
    p_write((int)f, buf, sizeof buf);
    aio_context_t ctx = 0;
    step("io_setup", u_sys(__NR_io_setup, 4, (long)&ctx) == 0);
    static struct iocb cbs[2];
    struct iocb *v[2] = { &cbs[0], &cbs[1] };
    for (auto &cb : cbs) {
        cb = {};
        cb.aio_lio_opcode = IOCB_CMD_PREAD;
        cb.aio_fildes = (unsigned)f;
        cb.aio_buf = (unsigned long)buf;
        cb.aio_nbytes = 512;
    }
    step("io_submit", u_sys(__NR_io_submit, (long)ctx, 2, (long)v) == 2);
    struct io_event evs[1];
    step("io_getevents", u_sys(__NR_io_getevents, (long)ctx, 1, 1, (long)evs, 0) == 1);
    step("io_destroy", u_sys(__NR_io_destroy, (long)ctx) == 0);

    // Splices through a pipe and a file sent to a socket.
    int pfd[2];
    p_pipe(pfd);
    long long off = 0;
    step("splice in", u_sys(__NR_splice, f, (long)&off, pfd[1], 0, 3000, 0) == 3000);
    long out = p_open("/tmp/slabwork/spliced", P_O_RDWR | P_O_CREAT, 0644);
    step("splice out", u_sys(__NR_splice, pfd[0], 0, out, 0, 2000, 0) == 2000);   // 1000 left in the pipe
    p_close(pfd[0]);
    p_close(pfd[1]);
    int sv[2];
    sc(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sv);
    long from = 0;
    step("sendfile", u_sys(__NR_sendfile, sv[0], f, (long)&from, 1000) == 1000);
    p_close(sv[0]);
    p_close(sv[1]);
    p_close((int)out);
    p_close((int)f);
    p_unlink("/tmp/slabwork/spliced");
    p_unlink("/tmp/slabwork/aio");

    // Extended attributes on tmpfs: set, replaced, one left for the file's end.
    step("xattr mount", u_sys(__NR_mount, (long)"tmpfs", (long)MNT, (long)"tmpfs", 0, 0) == 0);
    f = p_open("/tmp/slabwork/mnt/x", P_O_RDWR | P_O_CREAT, 0644);
    p_close((int)f);
    step("setxattr", u_sys(__NR_setxattr, (long)"/tmp/slabwork/mnt/x", (long)"trusted.a", (long)"one", 3, 0) == 0 &&
                         u_sys(__NR_setxattr, (long)"/tmp/slabwork/mnt/x", (long)"trusted.a", (long)"two!", 4, 0) == 0 &&
                         u_sys(__NR_setxattr, (long)"/tmp/slabwork/mnt/x", (long)"trusted.b", (long)"b", 1, 0) == 0);
    step("getxattr", u_sys(__NR_getxattr, (long)"/tmp/slabwork/mnt/x", (long)"trusted.a", (long)buf, 64) == 4);
    p_unlink("/tmp/slabwork/mnt/x");
    step("xattr umount", t_umount(MNT) == 0);

    // The RAM test disk, where the boot has one: reads through its cache
    // and direct ones.
    long d = p_open("/dev/testblk0", P_O_RDONLY);
    if (d >= 0) {
        step("disk read", p_pread((int)d, buf, sizeof buf, 8192) == (long)sizeof buf);
        p_close((int)d);
        d = p_open("/dev/testblk0", P_O_RDONLY | 040000 /* O_DIRECT */);
        static char aligned[4096] __attribute__((aligned(4096)));
        step("disk direct read", d >= 0 && p_pread((int)d, aligned, sizeof aligned, 0) == (long)sizeof aligned);
        p_close((int)d);
    }
}

void shell_round()
{
    const char *const argv[] = { "bash", "/tests/slabwork.sh", nullptr };
    step("slabwork.sh", run("/bin/bash", argv) == 0);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && argv[1][0] == 'c')
        return 0;
    if (argc > 1 && argv[1][0] == 'q') {
        u_sys(__NR_kill, u_getpid(), SIGQUIT);
        return 1;
    }
    long rounds = 0;
    for (const char *p = argc > 1 ? argv[1] : "1"; *p >= '0' && *p <= '9'; p++)
        rounds = rounds * 10 + (*p - '0');
    u_sys(__NR_signal, SIGPIPE, 1 /* SIG_IGN */);
    u_sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    p_mkdir(WORK, 0755);
    p_mkdir(MNT, 0755);
    t_mount_fs("/proc", "proc");
    t_mount_dev();
    long fd = p_open("/tmp/slabwork/junk", P_O_RDWR | P_O_CREAT, 0755);
    p_write((int)fd, "junk", 4);
    p_close((int)fd);
    step("loopback", t_lo_up() == 0);
    make_deep_program();
    bool shell = u_sys(__NR_access, (long)"/bin/bash", 1) == 0;
    for (long i = 0; i < rounds && ok; i++) {
        processes();
        pipes_and_terminals();
        proc_reads();
        mounts_and_files();
        signals();
        core_dumps();
        sockets();
        ipc_objects();
        namespaces();
        timers();
        descriptors();
        traced();
        confinement_and_io();
        if (shell)
            shell_round();
        // Programs of the round that outlived their parents (a background
        // job of a subshell, the timeout tool's watcher) end as this
        // process's children: reaped here, as an init would reap them.
        int st;
        while (u_wait4(-1, &st, __WALL, nullptr) > 0) {
        }
    }
    // What only caches hold goes, so that the counts that follow are of
    // objects something still uses.
    step("drop_caches", p_write_text("/proc/sys/vm/drop_caches", "3") >= 0);
    t_restore();    // the loopback down again if it was, for the programs after this one
    u_report("slabwork", ok, failed);
    return ok ? 0 : 1;
}
