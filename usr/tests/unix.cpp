// Local-family sockets from a process: a four-process ping-pong over
// streams, descriptors passed and read through, credentials (given,
// claimed, refused), cycles of sockets passed inside each other that the
// collector frees (seen through a pipe's end of file and /proc/net/unix),
// path, abstract and automatic names, datagram queue limits and boundaries,
// sequenced packets, and the bad-input table of the calls.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/un.h>
#include <uapi/tovra/stat.h>

namespace {

// ---- the socket calls, through socketcall ----

long sc(int call, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long args[6] = { a, b, c, d, e, f };
    return u_sys(__NR_socketcall, call, (long)args);
}

long s_socket(int type, int proto = 0) { return sc(SYS_SOCKET, AF_UNIX, type, proto); }
long s_bind(int fd, const void *a, int len) { return sc(SYS_BIND, fd, (long)a, len); }
long s_connect(int fd, const void *a, int len) { return sc(SYS_CONNECT, fd, (long)a, len); }
long s_listen(int fd, int backlog) { return sc(SYS_LISTEN, fd, backlog); }
long s_accept(int fd) { return sc(SYS_ACCEPT, fd, 0, 0); }
long s_pair(int type, int *sv) { return sc(SYS_SOCKETPAIR, AF_UNIX, type, 0, (long)sv); }
long s_send(int fd, const void *b, size_t n, int flags = 0) { return sc(SYS_SEND, fd, (long)b, (long)n, flags); }
long s_recv(int fd, void *b, size_t n, int flags = 0) { return sc(SYS_RECV, fd, (long)b, (long)n, flags); }
long s_sendto(int fd, const void *b, size_t n, int flags, const void *a, int alen)
{
    return sc(SYS_SENDTO, fd, (long)b, (long)n, flags, (long)a, alen);
}
long s_shutdown(int fd, int how) { return sc(SYS_SHUTDOWN, fd, how); }
long s_setsockopt(int fd, int level, int name, const void *v, int len)
{
    return sc(SYS_SETSOCKOPT, fd, level, name, (long)v, len);
}
long s_getsockopt(int fd, int level, int name, void *v, int *len)
{
    return sc(SYS_GETSOCKOPT, fd, level, name, (long)v, (long)len);
}
long s_getsockname(int fd, void *a, int *len) { return sc(SYS_GETSOCKNAME, fd, (long)a, (long)len); }
long s_sendmsg(int fd, const user_msghdr *m, int flags = 0) { return sc(SYS_SENDMSG, fd, (long)m, flags); }
long s_recvmsg(int fd, user_msghdr *m, int flags = 0) { return sc(SYS_RECVMSG, fd, (long)m, flags); }
long s_close(int fd) { return p_close(fd); }

constexpr int MSG_PEEK_ = 2, MSG_OOB_ = 1, MSG_TRUNC_ = 0x20, MSG_CTRUNC_ = 8, MSG_DONTWAIT_ = 0x40,
              MSG_NOSIGNAL_ = 0x4000;

// An address of the family: a path, or an abstract name (leading zero).
struct addr {
    sockaddr_un sun;
    int len;
};

addr path_addr(const char *path)
{
    addr a = {};
    a.sun.sun_family = AF_UNIX;
    size_t n = u_strlen(path);
    for (size_t i = 0; i < n; i++)
        a.sun.sun_path[i] = path[i];
    a.len = (int)(2 + n + 1);
    return a;
}

addr abstract_addr(const char *name)
{
    addr a = {};
    a.sun.sun_family = AF_UNIX;
    size_t n = u_strlen(name);
    for (size_t i = 0; i < n; i++)
        a.sun.sun_path[1 + i] = name[i];
    a.len = (int)(2 + 1 + n);
    return a;
}

bool read_full(int fd, void *buf, size_t n)
{
    auto *p = (char *)buf;
    while (n) {
        long r = s_recv(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_full(int fd, const void *buf, size_t n)
{
    auto *p = (const char *)buf;
    while (n) {
        long r = s_send(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// ---- control messages ----

struct fds_msg {
    cmsghdr h;
    int fds[256];
};

// Sends one byte with the descriptors fds[0..n) (SCM_RIGHTS); cmsg_len as
// given when len_override is not zero.
long send_fds(int sock, const int *fds, int n, size_t len_override = 0, size_t controllen = 0)
{
    static fds_msg m;
    char byte = 'F';
    iovec iov = { &byte, 1 };
    m.h.cmsg_level = SOL_SOCKET;
    m.h.cmsg_type = SCM_RIGHTS;
    m.h.cmsg_len = len_override ? len_override : sizeof(cmsghdr) + 4 * (size_t)n;
    for (int i = 0; i < n; i++)
        m.fds[i] = fds[i];
    user_msghdr h = {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = &m;
    h.msg_controllen = controllen ? controllen : CMSG_SPACE(4 * (size_t)n);
    return s_sendmsg(sock, &h);
}

// Receives one message into buf; the descriptors it carried into fds (up
// to max). The byte count; *nfds and *flags as the call left them.
long recv_fds(int sock, int *fds, int max, int *nfds, int *flags = nullptr, int rflags = 0,
              size_t controllen = 0, char *buf = nullptr, size_t len = 1)
{
    static fds_msg m;
    char byte;
    iovec iov = { buf ? buf : &byte, buf ? len : 1 };
    user_msghdr h = {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = &m;
    h.msg_controllen = controllen ? controllen : sizeof(m);
    m.h.cmsg_len = 0;
    long r = s_recvmsg(sock, &h, rflags);
    *nfds = 0;
    if (r >= 0 && h.msg_controllen >= sizeof(cmsghdr) && m.h.cmsg_level == SOL_SOCKET &&
        m.h.cmsg_type == SCM_RIGHTS) {
        int n = (int)((m.h.cmsg_len - sizeof(cmsghdr)) / 4);
        for (int i = 0; i < n && i < max; i++)
            fds[i] = m.fds[i];
        *nfds = n;
    }
    if (flags)
        *flags = (int)h.msg_flags;
    return r;
}

struct cred_msg {
    cmsghdr h;
    ucred c;
};

long send_creds(int sock, uint32_t pid, uint32_t uid, uint32_t gid)
{
    cred_msg m = {};
    char byte = 'C';
    iovec iov = { &byte, 1 };
    m.h.cmsg_len = sizeof(cmsghdr) + sizeof(ucred);
    m.h.cmsg_level = SOL_SOCKET;
    m.h.cmsg_type = SCM_CREDENTIALS;
    m.c = { pid, uid, gid };
    user_msghdr h = {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = &m;
    h.msg_controllen = sizeof(m);
    return s_sendmsg(sock, &h);
}

// One message; the credentials it came with (pid 0 when none).
long recv_creds(int sock, ucred *c, void *buf = nullptr, size_t len = 1, int rflags = 0)
{
    cred_msg m = {};
    char byte;
    iovec iov = { buf ? buf : &byte, buf ? len : 1 };
    user_msghdr h = {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = &m;
    h.msg_controllen = sizeof(m);
    long r = s_recvmsg(sock, &h, rflags);
    *c = {};
    if (r >= 0 && h.msg_controllen >= sizeof(m) && m.h.cmsg_type == SCM_CREDENTIALS)
        *c = m.c;
    return r;
}

int passcred(int fd)
{
    int one = 1;
    return (int)s_setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
}

unsigned long inode_of(int fd)
{
    struct stat64 st;
    if (u_sys(__NR_fstat64, fd, (long)&st))
        return 0;
    return (unsigned long)st.st_ino;
}

// The lowest free descriptor: a call that leaks one moves it.
int lowest_free_fd()
{
    long fd = p_open("/", P_O_RDONLY);
    if (fd >= 0)
        p_close((int)fd);
    return (int)fd;
}

char text[65536];

// Whether /proc/net/unix lists a socket with this inode number.
bool proc_lists_inode(unsigned long ino)
{
    long n = p_read_text("/proc/net/unix", text, sizeof(text));
    if (n <= 0)
        return false;
    // Each line: "ADDR: REFS PROTO FLAGS TYPE ST INODE[ PATH]".
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        int field = 0;
        char *p = line;
        while (p < end && field < 6) {
            while (p < end && *p != ' ')
                p++;
            while (p < end && *p == ' ')
                p++;
            field++;
        }
        unsigned long v = 0;
        bool digits = false;
        while (p < end && *p >= '0' && *p <= '9') {
            v = v * 10 + (unsigned long)(*p++ - '0');
            digits = true;
        }
        if (digits && v == ino)
            return true;
        line = *end ? end + 1 : end;
    }
    return false;
}

// The line of /proc/net/unix for this inode (without its address), or "".
void proc_line_of(unsigned long ino, char *out, size_t size)
{
    out[0] = 0;
    if (p_read_text("/proc/net/unix", text, sizeof(text)) <= 0)
        return;
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char *colon = line;
        while (colon < end && *colon != ':')
            colon++;
        char numbuf[16];
        char *q = u_put_decimal(numbuf, ino);
        *q = 0;
        // The inode column is right-aligned in 5 places after the state.
        char *p = colon;
        for (int field = 0; p < end && field < 6; field++) {
            while (p < end && *p != ' ')
                p++;
            while (p < end && *p == ' ')
                p++;
        }
        size_t nl = u_strlen(numbuf);
        if (p + nl <= end && !u_memcmp(p, numbuf, nl) && (p + nl == end || p[nl] == ' ')) {
            size_t n = (size_t)(end - colon);
            if (n >= size)
                n = size - 1;
            for (size_t i = 0; i < n; i++)
                out[i] = colon[i];
            out[n] = 0;
            return;
        }
        line = *end ? end + 1 : end;
    }
}

// Makes another socket of the family and closes it: its release runs the
// collector.
void kick_collector()
{
    long fd = s_socket(SOCK_DGRAM);
    if (fd >= 0)
        s_close((int)fd);
}

// ---- four processes exchange messages of many sizes over streams ----

constexpr int CLIENTS = 3, ROUNDS = 60;
constexpr size_t SIZES[] = { 1, 100, 3904, 3905, 40000, 65536 };
char pp_out[65536], pp_in[65536];

void fill(char *b, size_t n, unsigned seed)
{
    for (size_t i = 0; i < n; i++)
        b[i] = (char)(seed * 31 + i * 7);
}

// A client: connects to the listener, then answers each message with the
// same bytes plus one.
int pp_client(void *arg)
{
    auto *a = (addr *)arg;
    long fd = s_socket(SOCK_STREAM);
    if (fd < 0 || s_connect((int)fd, &a->sun, a->len))
        return 10;
    for (;;) {
        uint32_t n;
        if (!read_full((int)fd, &n, 4))
            return 0;   // the server closed: done
        if (n > sizeof(pp_in) || !read_full((int)fd, pp_in, n))
            return 11;
        for (uint32_t i = 0; i < n; i++)
            pp_in[i]++;
        if (!write_full((int)fd, &n, 4) || !write_full((int)fd, pp_in, n))
            return 12;
    }
}

void pingpong_four_processes()
{
    addr a = path_addr("/tmp/unix-pingpong");
    u_sys(__NR_unlink, (long)"/tmp/unix-pingpong");
    long l = s_socket(SOCK_STREAM);
    expect("pingpong: listener", l >= 0, 1);
    expect("pingpong: bind to a path", s_bind((int)l, &a.sun, a.len), 0);
    expect("pingpong: listen", s_listen((int)l, 8), 0);

    long pids[CLIENTS];
    for (int i = 0; i < CLIENTS; i++)
        pids[i] = u_fork_child(pp_client, &a);
    int conns[CLIENTS];
    for (int i = 0; i < CLIENTS; i++)
        conns[i] = (int)s_accept((int)l);
    bool accepted = true;
    for (int c : conns)
        accepted &= c >= 0;
    check("pingpong: three connections accepted", accepted, "accept");

    bool ok = accepted;
    for (int r = 0; ok && r < ROUNDS; r++) {
        size_t n = SIZES[r % (sizeof(SIZES) / sizeof(SIZES[0]))];
        for (int c = 0; ok && c < CLIENTS; c++) {
            fill(pp_out, n, (unsigned)(r * CLIENTS + c));
            uint32_t len = (uint32_t)n, back = 0;
            ok &= write_full(conns[c], &len, 4) && write_full(conns[c], pp_out, n);
            ok &= read_full(conns[c], &back, 4) && back == len && read_full(conns[c], pp_in, n);
            for (size_t i = 0; ok && i < n; i++)
                ok &= pp_in[i] == (char)(pp_out[i] + 1);
        }
    }
    check("pingpong: every reply carries the message's bytes plus one", ok, "data");
    for (int c : conns)
        s_close(c);
    bool clean = true;
    for (long pid : pids)
        clean &= u_reap(pid) == 0;
    check("pingpong: the clients end cleanly at end of file", clean, "exit status");
    s_close((int)l);
    u_sys(__NR_unlink, (long)"/tmp/unix-pingpong");
}

// ---- descriptor passing ----

void descriptor_passing()
{
    const char *path = "/tmp/unix-passed-file";
    long f = p_open(path, P_O_RDWR | P_O_CREAT, 0600);
    p_write((int)f, "passed-through-a-socket", 23);
    p_lseek((int)f, 0, 0);

    int sv[2];
    expect("fds: stream pair", s_pair(SOCK_STREAM, sv), 0);
    int fd = (int)f;
    expect("fds: send one descriptor", send_fds(sv[0], &fd, 1), 1);
    int got[4], n;
    expect("fds: receive it", recv_fds(sv[1], got, 4, &n), 1);
    expect("fds: one descriptor arrives", n, 1);
    if (n == 1) {
        check("fds: a new descriptor number", got[0] != fd, "same number");
        expect("fds: the same file", (long)inode_of(got[0]), (long)inode_of(fd));
        // One open file: the offset is shared.
        char b[16] = {};
        expect("fds: read 7 through the original", p_read(fd, b, 7), 7);
        expect("fds: read 8 through the received one", p_read(got[0], b, 8), 8);
        check("fds: the received descriptor continues at the shared offset",
              !u_memcmp(b, "through-", 8), b);
        p_close(got[0]);
    }

    // A 16-byte control buffer holds one of three: the rest are closed and
    // the truncation is reported.
    int three[3] = { fd, fd, fd };
    expect("fds: send three", send_fds(sv[0], three, 3), 1);
    int flags = 0;
    expect("fds: receive with room for one", recv_fds(sv[1], got, 4, &n, &flags, 0, 16), 1);
    expect("fds: one installed", n, 1);
    check("fds: MSG_CTRUNC when descriptors did not fit", flags & MSG_CTRUNC_, "flags");
    if (n == 1)
        p_close(got[0]);

    // Peeking installs copies; the real read installs them again.
    int dv[2];
    expect("fds: datagram pair", s_pair(SOCK_DGRAM, dv), 0);
    expect("fds: datagram with a descriptor", send_fds(dv[0], &fd, 1), 1);
    int peeked[2], nn;
    expect("fds: peek it", recv_fds(dv[1], peeked, 2, &nn, nullptr, MSG_PEEK_), 1);
    expect("fds: the peek installs a descriptor", nn, 1);
    expect("fds: read it", recv_fds(dv[1], got, 2, &n), 1);
    expect("fds: the read installs it again", n, 1);
    if (nn == 1 && n == 1) {
        check("fds: two distinct descriptors", peeked[0] != got[0], "same");
        expect("fds: both the same file", (long)inode_of(peeked[0]), (long)inode_of(got[0]));
        p_close(peeked[0]);
        p_close(got[0]);
    }
    s_close(dv[0]);
    s_close(dv[1]);

    // A stream read ends after the packet that carried descriptors.
    expect("fds: descriptor packet", send_fds(sv[0], &fd, 1), 1);
    expect("fds: plain data after it", s_send(sv[0], "more", 4), 4);
    char buf[16];
    expect("fds: a read of 16 stops at the descriptor packet",
           recv_fds(sv[1], got, 4, &n, nullptr, 0, 0, buf, sizeof(buf)), 1);
    if (n == 1)
        p_close(got[0]);
    expect("fds: the data after it comes next", s_recv(sv[1], buf, sizeof(buf)), 4);

    // Limits: 253 descriptors travel, 254 do not; a closed one is refused.
    static int many[254];
    for (int &m : many)
        m = fd;
    int before = lowest_free_fd();
    expect("fds: 253 descriptors in one message", send_fds(sv[0], many, 253), 1);
    expect("fds: receive 253", recv_fds(sv[1], got, 0, &n), 1);
    expect("fds: 253 arrive", n, 253);
    // What arrived took the 253 lowest free numbers.
    for (int i = 0; i < 253; i++)
        p_close(before + i);
    expect("fds: nothing left open by the 253", lowest_free_fd(), before);
    s_close(sv[0]);
    s_close(sv[1]);
    p_close(fd);
    u_sys(__NR_unlink, (long)path);
}

// ---- credentials ----

int claim_as_user(void *arg)
{
    int *sv = (int *)arg;
    if (u_setresgid(1000, 1000, 1000) || u_setresuid(1000, 1000, 1000))
        return 20;
    long pid = u_getpid();
    // Its own ids pass; root's or another process's do not.
    if (send_creds(sv[0], (uint32_t)pid, 1000, 1000) != 1)
        return 21;
    if (send_creds(sv[0], (uint32_t)pid, 0, 1000) != -EPERM)
        return 22;
    if (send_creds(sv[0], (uint32_t)pid, 1000, 0) != -EPERM)
        return 23;
    if (send_creds(sv[0], 1, 1000, 1000) != -EPERM)
        return 24;
    return 0;
}

int write_ten(void *arg)
{
    return s_send(*(int *)arg, "0123456789", 10) == 10 ? 0 : 1;
}

void credentials()
{
    int sv[2];
    expect("creds: pair", s_pair(SOCK_STREAM, sv), 0);
    expect("creds: SO_PASSCRED", passcred(sv[1]), 0);
    long me = u_getpid();

    // Without a control message the receiver still learns the sender.
    ucred c;
    s_send(sv[0], "x", 1);
    expect("creds: implicit message", recv_creds(sv[1], &c), 1);
    expect("creds: implicit pid", c.pid, me);
    expect("creds: implicit uid", c.uid, u_getuid());

    expect("creds: explicit own ids", send_creds(sv[0], (uint32_t)me, 0, 0), 1);
    expect("creds: received", recv_creds(sv[1], &c), 1);
    expect("creds: explicit pid", c.pid, me);

    long pid = u_fork_child(claim_as_user, sv);
    expect("creds: an unprivileged sender may claim only its own ids", u_reap(pid), 0);
    expect("creds: its message arrives", recv_creds(sv[1], &c), 1);
    expect("creds: with its uid", c.uid, 1000);
    expect("creds: and its pid", c.pid, pid);

    // SCM_CREDENTIALS must be exactly 24 bytes.
    cred_msg m = {};
    char byte = 'b';
    iovec iov = { &byte, 1 };
    m.h = { sizeof(cmsghdr) + sizeof(ucred) - 1, SOL_SOCKET, SCM_CREDENTIALS };
    user_msghdr h = {};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = &m;
    h.msg_controllen = sizeof(m);
    expect("creds: a 23-byte credentials message", s_sendmsg(sv[0], &h), -EINVAL);

    // Two writers' data is never merged into one read when credentials
    // are passed.
    expect("creds: first writer", s_send(sv[0], "abcdefghij", 10), 10);
    long w = u_fork_child(write_ten, &sv[0]);
    expect("creds: second writer (another process)", u_reap(w), 0);
    char buf[100];
    expect("creds: a read of 100 stops at the first writer's data", recv_creds(sv[1], &c, buf, 100), 10);
    expect("creds: the second writer's data next", recv_creds(sv[1], &c, buf, 100, MSG_DONTWAIT_), 10);
    expect("creds: from the second writer", c.pid, w);

    // The peer credentials of a pair are the creator's.
    ucred pc = {};
    int len = sizeof(pc);
    expect("creds: SO_PEERCRED", s_getsockopt(sv[0], SOL_SOCKET, SO_PEERCRED, &pc, &len), 0);
    expect("creds: SO_PEERCRED pid", pc.pid, me);
    s_close(sv[0]);
    s_close(sv[1]);
}

// ---- the collector ----

// A pipe whose write end is passed into the cycle: end of file on the read
// end says that the cycle's packets were freed.
struct witness {
    int rd, wr;
};

witness make_witness()
{
    int p[2];
    p_pipe2(p, P_O_NONBLOCK);
    return { p[0], p[1] };
}

// -EAGAIN while the write end lives somewhere, 0 once it is gone.
long witness_state(const witness &w)
{
    char c;
    return p_read(w.rd, &c, 1);
}

void collector()
{
    // Two connected sockets, each sent over the pair, then closed.
    {
        witness w = make_witness();
        int sv[2];
        expect("gc: pair", s_pair(SOCK_STREAM, sv), 0);
        unsigned long ia = inode_of(sv[0]), ib = inode_of(sv[1]);
        int a_and_pipe[2] = { sv[0], w.wr };
        expect("gc: a (and the pipe) into b's queue", send_fds(sv[0], a_and_pipe, 2), 1);
        expect("gc: b into a's queue", send_fds(sv[1], &sv[1], 1), 1);
        p_close(w.wr);
        s_close(sv[0]);
        s_close(sv[1]);
        expect("gc: closing the descriptors does not free the cycle", witness_state(w), -EAGAIN);
        check("gc: the sockets are still listed", proc_lists_inode(ia) && proc_lists_inode(ib),
              "missing from /proc/net/unix");
        kick_collector();
        expect("gc: another socket's release frees the cycle (pipe at end of file)",
               witness_state(w), 0);
        check("gc: neither socket is listed any more", !proc_lists_inode(ia) && !proc_lists_inode(ib),
              "still in /proc/net/unix");
        p_close(w.rd);
    }

    // A socket sent to itself.
    {
        witness w = make_witness();
        int sv[2];
        s_pair(SOCK_DGRAM, sv);
        int self_and_pipe[2] = { sv[1], w.wr };
        expect("gc: a socket into its own queue", send_fds(sv[0], self_and_pipe, 2), 1);
        p_close(w.wr);
        s_close(sv[1]);
        expect("gc: the self-cycle survives the close", witness_state(w), -EAGAIN);
        s_close(sv[0]);     // the release of the other end runs the collector
        expect("gc: the self-cycle is freed", witness_state(w), 0);
        p_close(w.rd);
    }

    // Still open elsewhere: neither it nor what its queue reaches goes.
    {
        witness w = make_witness();
        int sv[2], tv[2];
        s_pair(SOCK_STREAM, sv);
        s_pair(SOCK_STREAM, tv);
        int keep = (int)u_sys(__NR_dup, sv[1]);
        int t_and_pipe[2] = { tv[0], w.wr };
        // tv[0] travels in sv[1]'s queue; sv[1] travels in tv[1]'s queue.
        expect("gc: t into s's queue", send_fds(sv[0], t_and_pipe, 2), 1);
        expect("gc: s into t's queue", send_fds(tv[0], &sv[1], 1), 1);
        p_close(w.wr);
        s_close(sv[1]);
        s_close(tv[0]);
        s_close(tv[1]);
        kick_collector();
        expect("gc: a socket still open elsewhere keeps its queue", witness_state(w), -EAGAIN);
        int got[4], n;
        expect("gc: its message is still readable", recv_fds(keep, got, 4, &n), 1);
        expect("gc: with both descriptors", n, 2);
        for (int i = 0; i < n; i++)
            p_close(got[i]);
        s_close(keep);
        s_close(sv[0]);
        kick_collector();
        expect("gc: all of it goes once the last descriptor closes", witness_state(w), 0);
        p_close(w.rd);
    }

    // A listener whose pending connection's server-side socket holds the
    // listener's own file.
    {
        witness w = make_witness();
        addr a = abstract_addr("unix-gc-listener");
        long l = s_socket(SOCK_STREAM);
        s_bind((int)l, &a.sun, a.len);
        s_listen((int)l, 4);
        long c = s_socket(SOCK_STREAM);
        expect("gc: connect to the listener", s_connect((int)c, &a.sun, a.len), 0);
        int l_and_pipe[2] = { (int)l, w.wr };
        expect("gc: the listener into its pending connection", send_fds((int)c, l_and_pipe, 2), 1);
        p_close(w.wr);
        s_close((int)l);
        s_close((int)c);
        kick_collector();
        expect("gc: the cycle through the pending connection is freed", witness_state(w), 0);
        p_close(w.rd);
    }

    // More than 16000 files in flight: the next send collects first, with
    // no release to start it.
    {
        witness w = make_witness();
        int g[2];
        s_pair(SOCK_STREAM, g);
        int g_and_pipe[2] = { g[0], w.wr };
        send_fds(g[0], g_and_pipe, 2);
        send_fds(g[1], &g[1], 1);
        p_close(w.wr);
        p_close(g[0]);      // no socket is released: nothing collects yet
        p_close(g[1]);
        int q[2];
        s_pair(SOCK_DGRAM, q);
        static int same[253];
        for (int &f : same)
            f = q[0];
        // 64 messages of 253 copies: 16192 in flight.
        bool sent = true;
        for (int i = 0; i < 64; i++)
            sent &= send_fds(q[0], same, 253) == 1;
        check("gc: 64 messages of 253 descriptors queue", sent, "send");
        expect("gc: the cycle waits for a collection", witness_state(w), -EAGAIN);
        expect("gc: a plain send", s_send(q[0], "k", 1), 1);
        expect("gc: which collected first (pipe at end of file)", witness_state(w), 0);
        s_close(q[0]);
        s_close(q[1]);
        p_close(w.rd);
    }

    // Nesting: a socket holding sockets holding sockets; beyond four
    // levels the pass is refused.
    {
        int pairs[7][2];
        for (auto &p : pairs)
            s_pair(SOCK_DGRAM, p);
        long r = 0;
        int level = 0;
        // pairs[i][1] receives pairs[i-1][1], so its level is i.
        for (int i = 1; i < 7 && r >= 0; i++) {
            r = send_fds(pairs[i][0], &pairs[i - 1][1], 1);
            if (r >= 0)
                level = i;
        }
        expect("gc: passing a socket of level 5 fails", r, -ETOOMANYREFS);
        expect("gc: levels up to 5 were built", level, 5);
        for (auto &p : pairs) {
            s_close(p[0]);
            s_close(p[1]);
        }
        kick_collector();
    }
}

// ---- names ----

void names()
{
    // Automatic name: a zero byte and five hex digits.
    long s = s_socket(SOCK_STREAM);
    uint16_t fam = AF_UNIX;
    expect("names: bind with the family only", s_bind((int)s, &fam, 2), 0);
    sockaddr_un got = {};
    int len = sizeof(got);
    expect("names: getsockname", s_getsockname((int)s, &got, &len), 0);
    expect("names: an automatic name is 8 bytes", len, 8);
    bool hex = got.sun_path[0] == 0;
    for (int i = 1; i < 6; i++) {
        char ch = got.sun_path[i];
        hex &= (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    }
    check("names: a zero byte and five hex digits", hex, "name");
    expect("names: a bound socket binds no more", s_bind((int)s, &fam, 2), 0);
    addr other = abstract_addr("other");
    expect("names: nor to another name", s_bind((int)s, &other.sun, other.len), -EINVAL);
    s_close((int)s);

    // Abstract names: one socket per name and type.
    addr a = abstract_addr("unix-test-abstract");
    long s1 = s_socket(SOCK_STREAM), s2 = s_socket(SOCK_STREAM), s3 = s_socket(SOCK_DGRAM);
    expect("names: bind an abstract name", s_bind((int)s1, &a.sun, a.len), 0);
    expect("names: the same name again", s_bind((int)s2, &a.sun, a.len), -EADDRINUSE);
    expect("names: the same name for another type", s_bind((int)s3, &a.sun, a.len), 0);
    s_listen((int)s1, 2);
    long c = s_socket(SOCK_STREAM);
    expect("names: connect to the abstract name", s_connect((int)c, &a.sun, a.len), 0);
    len = sizeof(got);
    expect("names: getpeername", sc(SYS_GETPEERNAME, c, (long)&got, (long)&len), 0);
    expect("names: the peer's name length", len, a.len);
    long acc = s_accept((int)s1);
    expect("names: accepted", acc >= 0, 1);
    s_close((int)acc);
    s_close((int)c);
    s_close((int)s1);
    s_close((int)s2);
    s_close((int)s3);
    long c2 = s_socket(SOCK_STREAM);
    expect("names: a closed abstract name refuses", s_connect((int)c2, &a.sun, a.len), -ECONNREFUSED);
    s_close((int)c2);

    // Path names: a socket file; the name is cut at its zero byte.
    const char *path = "/tmp/unix-test-path";
    u_sys(__NR_unlink, (long)path);
    addr p = path_addr(path);
    int garbage_len = p.len + 5;
    p.sun.sun_path[u_strlen(path) + 2] = 'Z';
    long ps = s_socket(SOCK_STREAM);
    long mask = u_sys(__NR_umask, 022);
    expect("names: bind a path with garbage after its zero byte", s_bind((int)ps, &p.sun, garbage_len), 0);
    u_sys(__NR_umask, mask);
    len = sizeof(got);
    s_getsockname((int)ps, &got, &len);
    expect("names: the stored name ends at the zero byte", len, p.len);
    struct stat64 st;
    expect("names: the socket file exists", u_sys(__NR_stat64, (long)path, (long)&st), 0);
    expect("names: it is a socket", (long)(st.st_mode & S_IFMT), (long)S_IFSOCK);
    expect("names: its mode is 0777 less the umask", (long)(st.st_mode & 0777), 0755);
    long ps2 = s_socket(SOCK_STREAM);
    expect("names: an existing file is in use", s_bind((int)ps2, &p.sun, p.len), -EADDRINUSE);
    expect("names: listen", s_listen((int)ps, 3), 0);

    // /proc/net/unix shows the listener: flags, type, state and path.
    char line[256];
    proc_line_of(inode_of((int)ps), line, sizeof(line));
    check("names: /proc/net/unix shows the listener", u_strlen(line) > 0, "no line");
    const char *want = " 00000002 00000000 00010000 0001 01 ";
    // Skip ": " and the reference count, then compare what follows.
    bool shape = u_strlen(line) > 11 && !u_memcmp(line + 10, want + 9, u_strlen(want) - 9);
    size_t ll = u_strlen(line), pl = u_strlen(path);
    bool ends_with_path = ll > pl && !u_memcmp(line + ll - pl, path, pl) && line[ll - pl - 1] == ' ';
    check("names: listening flags 00010000, type 0001, state 01", shape, line);
    check("names: the line ends with the path", ends_with_path, line);

    // Connecting a datagram socket to a stream name; to a closed socket.
    long d = s_socket(SOCK_DGRAM);
    expect("names: a datagram socket cannot reach a stream name", s_connect((int)d, &p.sun, p.len),
           -EPROTOTYPE);
    s_close((int)d);
    s_close((int)ps);
    long c3 = s_socket(SOCK_STREAM);
    expect("names: the file of a closed socket refuses", s_connect((int)c3, &p.sun, p.len), -ECONNREFUSED);
    s_close((int)c3);
    s_close((int)ps2);
    u_sys(__NR_unlink, (long)path);
    addr none = path_addr("/tmp/no-such-socket");
    long c4 = s_socket(SOCK_STREAM);
    expect("names: a missing path", s_connect((int)c4, &none.sun, none.len), -ENOENT);
    s_close((int)c4);
}

// ---- datagrams, streams and sequenced packets ----

void datagrams()
{
    addr a = abstract_addr("unix-test-dgram");
    long r = s_socket(SOCK_DGRAM), s = s_socket(SOCK_DGRAM);
    s_bind((int)r, &a.sun, a.len);
    // Eleven fit a queue of ten (the limit counts those beyond it).
    int sent = 0;
    long last = 0;
    for (int i = 0; i < 12; i++) {
        last = s_sendto((int)s, "d", 1, MSG_DONTWAIT_, &a.sun, a.len);
        if (last == 1)
            sent++;
    }
    expect("dgram: an unassociated sender queues eleven", sent, 11);
    expect("dgram: the twelfth finds the queue full", last, -EAGAIN);
    int n = -1;
    expect("dgram: FIONREAD is the first datagram's length", p_ioctl((int)r, P_FIONREAD, (long)&n), 0);
    expect("dgram: 1 byte", n, 1);
    char b[64];
    while (s_recv((int)r, b, sizeof(b), MSG_DONTWAIT_) > 0) {
    }

    // Truncation.
    s_sendto((int)s, "0123456789abcdefghij", 20, 0, &a.sun, a.len);
    user_msghdr h = {};
    iovec iov = { b, 10 };
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    expect("dgram: MSG_TRUNC returns the datagram's length", s_recvmsg((int)r, &h, MSG_TRUNC_), 20);
    check("dgram: and sets MSG_TRUNC", h.msg_flags & MSG_TRUNC_, "flags");

    // The size limit follows the send buffer.
    int sndbuf = 8192;
    s_setsockopt((int)s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    int eff = 0, len = sizeof(eff);
    s_getsockopt((int)s, SOL_SOCKET, SO_SNDBUF, &eff, &len);
    static char big[20000];
    expect("dgram: send buffer - 32 bytes fit", s_sendto((int)s, big, (size_t)eff - 32, 0, &a.sun, a.len),
           eff - 32);
    expect("dgram: send buffer - 31 bytes do not", s_sendto((int)s, big, (size_t)eff - 31, 0, &a.sun, a.len),
           -EMSGSIZE);
    expect("dgram: the large datagram arrives", s_recv((int)r, big, sizeof(big), MSG_DONTWAIT_), eff - 32);

    // An association elsewhere refuses others.
    long t = s_socket(SOCK_DGRAM);
    addr ta = abstract_addr("unix-test-dgram-t");
    s_bind((int)t, &ta.sun, ta.len);
    addr sa = abstract_addr("unix-test-dgram-s");
    s_bind((int)s, &sa.sun, sa.len);
    expect("dgram: t associates with s", s_connect((int)t, &sa.sun, sa.len), 0);
    expect("dgram: r may not associate with t", s_connect((int)r, &ta.sun, ta.len), -EPERM);
    expect("dgram: nor send to it", s_sendto((int)r, "x", 1, 0, &ta.sun, ta.len), -EPERM);
    expect("dgram: s may", s_sendto((int)s, "x", 1, 0, &ta.sun, ta.len), 1);
    s_close((int)t);
    s_close((int)r);
    s_close((int)s);

    // The queue limit of sockets made later follows net.unix.max_dgram_qlen.
    {
        const char *qlen = "/proc/sys/net/unix/max_dgram_qlen";
        char t[16];
        p_read_text(qlen, t, sizeof(t));
        check("dgram: max_dgram_qlen reads 10", !u_memcmp(t, "10\n", 4), t);
        expect("dgram: set max_dgram_qlen to 3", p_write_text(qlen, "3"), 1);
        addr qa = abstract_addr("unix-test-qlen");
        long q = s_socket(SOCK_DGRAM), w = s_socket(SOCK_DGRAM);
        s_bind((int)q, &qa.sun, qa.len);
        int queued = 0;
        while (queued < 100 && s_sendto((int)w, "q", 1, MSG_DONTWAIT_, &qa.sun, qa.len) == 1)
            queued++;
        expect("dgram: a socket made then queues four", queued, 4);
        p_write_text(qlen, "10");
        s_close((int)q);
        s_close((int)w);
        // Past the limit's 16 bits the value saturates (65539 is no 3), and
        // a negative one allows one datagram (it is no 65535).
        static const struct {
            const char *value;
            int queued;
            const char *what;
        } wide[] = { { "65539", 100, "dgram: max_dgram_qlen 65539 saturates" },
                     { "-1", 1, "dgram: max_dgram_qlen -1 allows one" } };
        for (const auto &c : wide) {
            p_write_text(qlen, c.value);
            q = s_socket(SOCK_DGRAM);
            w = s_socket(SOCK_DGRAM);
            s_bind((int)q, &qa.sun, qa.len);
            queued = 0;
            while (queued < 100 && s_sendto((int)w, "q", 1, MSG_DONTWAIT_, &qa.sun, qa.len) == 1)
                queued++;
            expect(c.what, queued, c.queued);
            s_close((int)q);
            s_close((int)w);
        }
        p_write_text(qlen, "10");
    }

    // A sender polling for room in its peer's full queue is woken when the
    // receiver takes a datagram, even one that another socket sent (whose
    // freeing wakes only that sender).
    {
        addr ba = abstract_addr("unix-test-poll");
        long B = s_socket(SOCK_DGRAM), A = s_socket(SOCK_DGRAM), C = s_socket(SOCK_DGRAM);
        s_bind((int)B, &ba.sun, ba.len);
        s_connect((int)A, &ba.sun, ba.len);
        int queued = 0;
        while (queued < 100 && s_sendto((int)C, "f", 1, MSG_DONTWAIT_, &ba.sun, ba.len) == 1)
            queued++;
        expect("dgram poll: the peer's queue takes eleven", queued, 11);
        pollfd pf = { (int)A, POLLOUT, 0 };
        expect("dgram poll: no room, not writable", p_poll(&pf, 1, 0), 0);
        static int poll_fd;
        poll_fd = (int)A;
        long pid = u_fork_child([](void *) -> int {
            pollfd p = { poll_fd, POLLOUT, 0 };
            // The bound only guards a lost wake-up: a poll that ran to it
            // was not woken (its last look finds room either way).
            long long t0 = p_now_ns();
            long r = p_poll(&p, 1, 20000);
            bool woken = p_now_ns() - t0 < 19000000000LL;
            return r == 1 && (p.revents & POLLOUT) && woken ? 0 : 1;
        }, nullptr);
        // Asleep inside poll: its wait is registered. (A child that ended
        // already has failed; its status says so below.)
        while ((!u_in_syscall(pid, __NR_poll) || u_task_state(pid) != 'S') &&
               u_task_state(pid) != 'Z' && u_task_state(pid) != 0)
            u_sched_yield();
        expect("dgram poll: take one datagram", s_recv((int)B, b, sizeof(b)), 1);
        expect("dgram poll: the poller is woken with room", u_reap(pid), 0);
        s_close((int)A);
        s_close((int)B);
        s_close((int)C);
    }

    // Sending to an associated peer that died: ECONNREFUSED once.
    int dv[2];
    s_pair(SOCK_DGRAM, dv);
    s_close(dv[1]);
    expect("dgram: the peer is gone", s_send(dv[0], "x", 1), -ECONNREFUSED);
    expect("dgram: then no peer at all", s_send(dv[0], "x", 1), -ENOTCONN);
    s_close(dv[0]);
}

void streams_and_packets()
{
    int sv[2];
    s_pair(SOCK_STREAM, sv);
    // Streams merge writes.
    s_send(sv[0], "abc", 3);
    s_send(sv[0], "defg", 4);
    int n = -1;
    p_ioctl(sv[1], P_FIONREAD, (long)&n);
    expect("stream: FIONREAD counts both writes", n, 7);
    char b[16];
    expect("stream: one read takes both", s_recv(sv[1], b, sizeof(b)), 7);
    // Data the closer never read resets its peer.
    s_send(sv[0], "unread", 6);
    s_close(sv[1]);
    expect("stream: the closer had unread data: ECONNRESET", s_recv(sv[0], b, sizeof(b)), -ECONNRESET);
    expect("stream: then end of file", s_recv(sv[0], b, sizeof(b)), 0);
    expect("stream: writing to a closed peer (no signal)", s_send(sv[0], "x", 1, MSG_NOSIGNAL_), -EPIPE);
    s_close(sv[0]);

    // Shutdown mirrors into the peer.
    s_pair(SOCK_STREAM, sv);
    expect("stream: SHUT_WR", s_shutdown(sv[0], SHUT_WR), 0);
    expect("stream: the peer reads end of file", s_recv(sv[1], b, sizeof(b)), 0);
    expect("stream: our own send fails", s_send(sv[0], "x", 1, MSG_NOSIGNAL_), -EPIPE);
    expect("stream: the other direction still works", s_send(sv[1], "y", 1), 1);
    expect("stream: and arrives", s_recv(sv[0], b, sizeof(b)), 1);
    expect("stream: shutdown how 3", s_shutdown(sv[0], 3), -EINVAL);
    s_close(sv[0]);
    s_close(sv[1]);

    // Sequenced packets keep boundaries; the peer's close reads as end.
    s_pair(SOCK_SEQPACKET, sv);
    s_send(sv[0], "first", 5);
    s_send(sv[0], "second", 6);
    expect("seqpacket: first record", s_recv(sv[1], b, sizeof(b)), 5);
    expect("seqpacket: second record", s_recv(sv[1], b, sizeof(b)), 6);
    s_close(sv[0]);
    expect("seqpacket: a non-blocking read after the peer closed is end of file",
           s_recv(sv[1], b, sizeof(b), MSG_DONTWAIT_), 0);
    s_close(sv[1]);

    // Stream writes larger than a packet are split and arrive whole.
    s_pair(SOCK_STREAM, sv);
    static char out[100000], in[100000];
    fill(out, sizeof(out), 7);
    long pid = u_fork_child([](void *arg) -> int {
        int fd = *(int *)arg;
        return write_full(fd, out, sizeof(out)) ? 0 : 1;
    }, &sv[0]);
    bool ok = read_full(sv[1], in, sizeof(in)) && !u_memcmp(in, out, sizeof(in));
    check("stream: 100000 bytes in one write arrive whole", ok, "data");
    expect("stream: the writer ends", u_reap(pid), 0);
    s_close(sv[0]);
    s_close(sv[1]);
}

// ---- bad input ----

void bad_input()
{
    int before = lowest_free_fd();
    long s = s_socket(SOCK_STREAM), d = s_socket(SOCK_DGRAM);
    addr a = abstract_addr("unix-bad");
    addr bad_family = a;
    bad_family.sun.sun_family = 2;
    static char storage[200];
    storage[0] = AF_UNIX;
    storage[2] = 'p';
    int pp[2];
    p_pipe(pp);
    const struct {
        const char *name;
        long got, want;
    } cases[] = {
        { "bad: socket with protocol 2", s_socket(SOCK_STREAM, 2), -EPROTONOSUPPORT },
        { "bad: socket of type 4", s_socket(4), -ESOCKTNOSUPPORT },
        { "bad: bind with another family", s_bind((int)s, &bad_family.sun, bad_family.len), -EINVAL },
        { "bad: bind with length 1", s_bind((int)s, &a.sun, 1), -EINVAL },
        { "bad: bind with length 111", s_bind((int)s, storage, 111), -EINVAL },
        { "bad: bind with length 129", s_bind((int)s, &a.sun, 129), -EINVAL },
        { "bad: bind with a bad pointer", s_bind((int)s, (void *)P_KADDR, a.len), -EFAULT },
        { "bad: connect with length 2", s_connect((int)s, &a.sun, 2), -EINVAL },
        { "bad: connect to a name nobody has", s_connect((int)s, &a.sun, a.len), -ECONNREFUSED },
        { "bad: listen on a datagram socket", s_listen((int)d, 1), -EOPNOTSUPP },
        { "bad: listen unbound", s_listen((int)s, 1), -EINVAL },
        { "bad: accept on a socket not listening", s_accept((int)s), -EINVAL },
        { "bad: accept on a datagram socket", s_accept((int)d), -EOPNOTSUPP },
        { "bad: send on an unconnected stream", s_send((int)s, "x", 1, MSG_NOSIGNAL_), -ENOTCONN },
        { "bad: sendto with an address on a stream", s_sendto((int)s, "x", 1, 0, &a.sun, a.len),
          -EOPNOTSUPP },
        { "bad: recv on an unconnected stream", s_recv((int)s, storage, 1, MSG_DONTWAIT_), -EINVAL },
        { "bad: send without a peer", s_send((int)d, "x", 1), -ENOTCONN },
        { "bad: out-of-band data", s_send((int)d, "x", 1, MSG_OOB_), -EOPNOTSUPP },
        { "bad: a socket call on a pipe", s_listen(pp[0], 1), -ENOTSOCK },
        { "bad: a closed descriptor", s_listen(999, 1), -EBADF },
    };
    for (auto &c : cases)
        expect(c.name, c.got, c.want);

    int sv[2];
    s_pair(SOCK_STREAM, sv);
    int fd = sv[0];
    static int many[254];
    for (int &m : many)
        m = fd;
    expect("bad: SCM_RIGHTS with 254 descriptors", send_fds(sv[0], many, 254), -EINVAL);
    int closed = 900;
    expect("bad: SCM_RIGHTS with a closed descriptor", send_fds(sv[0], &closed, 1), -EBADF);
    expect("bad: a control message shorter than its header", send_fds(sv[0], &fd, 1, 8), -EINVAL);
    expect("bad: a control message past the buffer", send_fds(sv[0], &fd, 1, 64, 16), -EINVAL);
    expect("bad: sendto with an address on a connected stream",
           s_sendto(sv[0], "x", 1, 0, &a.sun, a.len), -EISCONN);
    int seq[2];
    s_pair(SOCK_SEQPACKET, seq);
    long lone = s_socket(SOCK_SEQPACKET);
    expect("bad: recv on an unconnected seqpacket socket", s_recv((int)lone, storage, 1), -ENOTCONN);
    expect("bad: send on an unconnected seqpacket socket", s_send((int)lone, "x", 1), -ENOTCONN);
    s_close((int)lone);
    s_close(seq[0]);
    s_close(seq[1]);
    // Nothing was queued by the failures.
    int n = -1;
    p_ioctl(sv[1], P_FIONREAD, (long)&n);
    expect("bad: nothing queued by the refused sends", n, 0);
    s_close(sv[0]);
    s_close(sv[1]);
    s_close((int)s);
    s_close((int)d);
    p_close(pp[0]);
    p_close(pp[1]);
    expect("bad: no descriptor left open", lowest_free_fd(), before);
}

} // namespace

int main(int, char **, char **)
{
    // /proc/net/unix, the sysctl and the tasks' states are read there.
    long m = u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    check("mount proc", m == 0 || m == -EBUSY, "mount failed");
    pingpong_four_processes();
    descriptor_passing();
    credentials();
    collector();
    names();
    datagrams();
    streams_and_packets();
    bad_input();
    return all_ok ? 0 : 1;
}
