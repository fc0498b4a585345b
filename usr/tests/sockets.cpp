// The socket calls from a program: the multiplexer's bounds, every call's
// answer to a bad descriptor and to a non-socket, families and types that do
// not exist, bad lengths and pointers, control messages that run past their
// buffer or claim what the sender may not, and descriptors passed or refused
// without a reference lost or leaked. The test image's fixture family
// (AF_MAX - 1: datagram pairs made by socketpair) stands in for a real one.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/time.h>

namespace {

// The "family 41" case passes AF_MAX, so this is 40, the last number below the family bound.
constexpr int PF_FIXTURE = AF_MAX - 1;

// Packs six words whatever the call needs, so arguments a caller leaves out reach the kernel as
// zeros. The array is on this stack frame, which is enough because the kernel reads it during the
// call.
long sc(int call, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long args[6] = { a, b, c, d, e, f };
    return u_sys(__NR_socketcall, call, (long)args);
}

// dup hands out the lowest unused number and the close gives it back at once. A leaked descriptor
// would occupy that number, so equal results before and after a group of calls show nothing was
// left open. Descriptor 0 has to be open for the dup to work.
int lowest_free_fd()
{
    long fd = u_sys(__NR_dup, 0);
    p_close((int)fd);
    return (int)fd;
}

// A pipe whose write end went only to the kernel: the read end sees end of
// file once every reference to the write end is gone.
bool write_end_closed(int rd)
{
    // The pipe must be empty and its read end non-blocking. If a writer still exists, the read
    // then fails instead of returning 0, so a lost reference shows up as false and not as a hang.
    char c;
    return p_read(rd, &c, 1) == 0;
}

void multiplexer_bounds()
{
    long args[6] = {};
    // The values 0 and 21 sit just outside the two ends of the valid call numbers, and -1 checks
    // that a negative number is not taken as an index.
    expect("socketcall 0", u_sys(__NR_socketcall, 0, (long)args), -EINVAL);
    expect("socketcall 21", u_sys(__NR_socketcall, 21, (long)args), -EINVAL);
    expect("socketcall -1", u_sys(__NR_socketcall, -1, (long)args), -EINVAL);
    expect("socketcall with a kernel address", u_sys(__NR_socketcall, SYS_SOCKET, (long)P_KADDR),
           -EFAULT);
    expect("socketcall with an unmapped address", u_sys(__NR_socketcall, SYS_SOCKET, 0x1000),
           -EFAULT);
    // recvmmsg copies 20 bytes: its five words may end at the last mapped byte.
    char *m = (char *)u_mmap(nullptr, 8192, 3, 0x22);
    // Unmapping the second page puts a hole right after the first, so a read beyond m + 4096
    // faults.
    u_munmap(m + 4096, 4096);
    long *tail = (long *)(m + 4096 - 20);
    // The invalid descriptor is what makes success visible: -EBADF means the words were copied and
    // the call went on to look up -1, while a copy longer than 20 bytes would give -EFAULT.
    tail[0] = -1;
    for (int i = 1; i < 5; i++)
        tail[i] = 0;
    expect("recvmmsg reads exactly five words", u_sys(__NR_socketcall, SYS_RECVMMSG, (long)tail),
           -EBADF);
    // Sixteen bytes hold four words, so a 20-byte copy from here needs four more bytes beyond the
    // mapped page.
    tail = (long *)(m + 4096 - 16);
    expect("a sixth word past the mapping", u_sys(__NR_socketcall, SYS_RECVMMSG, (long)tail),
           -EFAULT);
    u_munmap(m, 4096);
}

void families_and_types()
{
    int sv[2] = { -1, -1 };
    // Taken before the first failing call, for the comparison after the last one.
    int before = lowest_free_fd();
    // The rows vary one argument at a time. Bad families come with a valid type, so the family
    // alone explains the error. An invalid type number or flag gives -EINVAL, while SOCK_STREAM is
    // a real type that this family lacks and gives -ESOCKTNOSUPPORT.
    struct { const char *name; int family, type, want; } cases[] = {
        { "family 0", AF_UNSPEC, SOCK_DGRAM, -EAFNOSUPPORT },
        { "family 41", AF_MAX, SOCK_DGRAM, -EAFNOSUPPORT },
        { "family -1", -1, SOCK_DGRAM, -EAFNOSUPPORT },
        { "unregistered family 38", 38, SOCK_DGRAM, -EAFNOSUPPORT },
        { "type 11", PF_FIXTURE, 11, -EINVAL },
        { "type with an unknown flag", PF_FIXTURE, SOCK_DGRAM | 0x100, -EINVAL },
        { "type the family refuses", PF_FIXTURE, SOCK_STREAM, -ESOCKTNOSUPPORT },
    };
    for (auto &c : cases) {
        expect(c.name, sc(SYS_SOCKET, c.family, c.type, 0), c.want);
        // Both calls must give the same answer for a row, so socketpair cannot skip a check that
        // socket makes.
        expect(c.name, sc(SYS_SOCKETPAIR, c.family, c.type, 0, (long)sv), c.want);
    }
    expect("protocol the family refuses", sc(SYS_SOCKET, PF_FIXTURE, SOCK_DGRAM, 7), -EPROTONOSUPPORT);
    expect("socketpair into a kernel address", sc(SYS_SOCKETPAIR, PF_FIXTURE, SOCK_DGRAM, 0, (long)P_KADDR),
           -EFAULT);
    // A string literal lies in read-only memory: the address is mapped and readable, so it is the
    // store of the descriptor numbers that has to fail.
    expect("socketpair into read-only memory",
           sc(SYS_SOCKETPAIR, PF_FIXTURE, SOCK_DGRAM, 0, (long)"ro"), -EFAULT);
    // This covers the two socketpair calls whose result could not be stored, too: a program that
    // never learns the numbers could not close them.
    expect("no descriptor left behind", lowest_free_fd(), before);

    long fd = sc(SYS_SOCKET, PF_FIXTURE, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check("socket with both flags", fd >= 0, "fd");
    expect("close-on-exec", u_sys(__NR_fcntl64, fd, P_F_GETFD), 1);
    expect("non-blocking", u_sys(__NR_fcntl64, fd, P_F_GETFL) & P_O_NONBLOCK, P_O_NONBLOCK);
    char buf[4];
    // The receive flags are 0, so -EAGAIN can come only from the flag given at creation. Without
    // it the call would wait for data that nobody sends.
    expect("receive on an unconnected non-blocking socket", sc(SYS_RECV, fd, (long)buf, 4, 0), -EAGAIN);
    p_close((int)fd);
}

// Every call that takes a descriptor, with a closed one, a negative one and
// a pipe.
void descriptors()
{
    int pfd[2];
    p_pipe(pfd);
    // Measured after the pipe was made, so it cannot hit the pipe's ends. It relies on nothing
    // being open ten places above the lowest free number.
    int closed = lowest_free_fd() + 10;
    char buf[16];
    struct sockaddr sa = {};
    int len = sizeof(sa);
    int ival = 1;
    struct user_msghdr msg = {};
    struct mmsghdr mm = {};
    // Parallel to wants below: index 2 is an open pipe, which passes the descriptor lookup and
    // fails only because it is no socket.
    const int fds[] = { closed, -1, pfd[0] };
    const long wants[] = { -EBADF, -EBADF, -ENOTSOCK };
    for (int i = 0; i < 3; i++) {
        int fd = fds[i];
        long want = wants[i];
        // The calls run while this array is being initialised, in the order listed, and the
        // results are compared afterwards. The arguments are otherwise harmless, so the descriptor
        // decides the answer.
        struct { const char *name; long got; } calls[] = {
            { "bind", sc(SYS_BIND, fd, (long)&sa, sizeof(sa)) },
            { "connect", sc(SYS_CONNECT, fd, (long)&sa, sizeof(sa)) },
            { "listen", sc(SYS_LISTEN, fd, 5) },
            { "accept", sc(SYS_ACCEPT, fd, 0, 0) },
            { "accept4", sc(SYS_ACCEPT4, fd, 0, 0, SOCK_CLOEXEC) },
            { "getsockname", sc(SYS_GETSOCKNAME, fd, (long)&sa, (long)&len) },
            { "getpeername", sc(SYS_GETPEERNAME, fd, (long)&sa, (long)&len) },
            { "send", sc(SYS_SEND, fd, (long)buf, 1, 0) },
            { "recv", sc(SYS_RECV, fd, (long)buf, 1, 0) },
            { "sendto", sc(SYS_SENDTO, fd, (long)buf, 1, 0, 0, 0) },
            { "recvfrom", sc(SYS_RECVFROM, fd, (long)buf, 1, 0, 0, 0) },
            { "shutdown", sc(SYS_SHUTDOWN, fd, SHUT_RDWR) },
            { "setsockopt", sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_DEBUG, (long)&ival, 4) },
            { "getsockopt", sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_TYPE, (long)&ival, (long)&len) },
            { "sendmsg", sc(SYS_SENDMSG, fd, (long)&msg, 0) },
            { "recvmsg", sc(SYS_RECVMSG, fd, (long)&msg, 0) },
            { "sendmmsg", sc(SYS_SENDMMSG, fd, (long)&mm, 1, 0) },
            { "recvmmsg", sc(SYS_RECVMMSG, fd, (long)&mm, 1, 0, 0) },
            { "sendmmsg (direct)", u_sys(__NR_sendmmsg, fd, (long)&mm, 1, 0) },
            { "recvmmsg (direct)", u_sys(__NR_recvmmsg, fd, (long)&mm, 1, 0, 0) },
        };
        for (auto &c : calls)
            expect(c.name, c.got, want);
    }
    // Checks that come before the descriptor is looked up.
    expect("accept4 with flag 0x1", sc(SYS_ACCEPT4, pfd[0], 0, 0, 1), -EINVAL);
    // The descriptor is closed as well, so -EINVAL in place of -EBADF proves that the length is
    // checked first. The two timeout cases below work the same way.
    expect("setsockopt with a negative length", sc(SYS_SETSOCKOPT, closed, SOL_SOCKET, SO_DEBUG,
                                                    (long)&ival, -1), -EINVAL);
    // Valid nanoseconds end at 999999999, so this is the first value out of range.
    struct timespec bad_ts = { 0, 1000000000 };
    expect("recvmmsg with an invalid timeout",
           u_sys(__NR_recvmmsg, closed, (long)&mm, 1, 0, (long)&bad_ts), -EINVAL);
    expect("recvmmsg with a timeout in kernel memory",
           u_sys(__NR_recvmmsg, closed, (long)&mm, 1, 0, (long)P_KADDR), -EFAULT);
    p_close(pfd[0]);
    p_close(pfd[1]);
}

// Returns 0 on success; on any other value sv is not usable and callers return at once. The
// failure has already been recorded by the check.
int pair(int *sv)
{
    long r = sc(SYS_SOCKETPAIR, PF_FIXTURE, SOCK_DGRAM, 0, (long)sv);
    check("socketpair of the fixture family", r == 0, "socketpair");
    return (int)r;
}

void addresses()
{
    int sv[2];
    if (pair(sv))
        return;
    // The family takes two bytes and the fourteen letters follow, so the first 16 bytes are a
    // complete address with 'a' at offset 2.
    struct __kernel_sockaddr_storage ss = {};
    ss.ss_family = PF_FIXTURE;
    for (int i = 0; i < 14; i++)
        ss.__data[i] = (char)('a' + i);
    // One byte more than the 128-byte address storage, which the 128-byte bind below shows to be
    // the largest accepted length.
    expect("bind with 129 bytes", sc(SYS_BIND, sv[0], (long)&ss, 129), -EINVAL);
    expect("bind with a negative length", sc(SYS_BIND, sv[0], (long)&ss, -1), -EINVAL);
    expect("bind from a kernel address", sc(SYS_BIND, sv[0], (long)P_KADDR, 16), -EFAULT);
    expect("bind with a truncated address (the family's check)", sc(SYS_BIND, sv[0], (long)&ss, 1),
           -EINVAL);
    expect("bind with 128 bytes", sc(SYS_BIND, sv[0], (long)&ss, 128), 0);
    // The family lets a bound socket be bound again. This last length, 16, is the one getsockname
    // and the peer's getpeername report below, so the two binds must stay in this order.
    expect("bind with 16 bytes", sc(SYS_BIND, sv[0], (long)&ss, 16), 0);

    char out[32];
    // The filler makes a copy that runs past the requested length visible.
    for (int i = 0; i < 32; i++)
        out[i] = 'X';
    int len = 4;
    expect("getsockname into 4 bytes", sc(SYS_GETSOCKNAME, sv[0], (long)out, (long)&len), 0);
    // The length goes in as the room available and comes back as the real size: 4 in, 16 out. A
    // caller can thus tell that its copy was cut.
    expect("the full length is stored", len, 16);
    // The four bytes are two of family and then 'a' and 'b'; offset 4 must still hold the filler.
    check("4 bytes copied, no more", out[2] == 'a' && out[3] == 'b' && out[4] == 'X', "bytes");
    len = -1;
    expect("getsockname with a negative length", sc(SYS_GETSOCKNAME, sv[0], (long)out, (long)&len),
           -EINVAL);
    expect("getsockname with the length in kernel memory",
           sc(SYS_GETSOCKNAME, sv[0], (long)out, (long)P_KADDR), -EFAULT);
    len = 16;
    expect("getsockname into kernel memory", sc(SYS_GETSOCKNAME, sv[0], (long)P_KADDR, (long)&len),
           -EFAULT);
    // Set again before the call because len is both input and output.
    len = 16;
    expect("getpeername of the pair", sc(SYS_GETPEERNAME, sv[1], (long)out, (long)&len), 0);
    expect("the peer's name", len, 16);

    char data[8] = "payload";
    expect("sendto with a 129-byte address", sc(SYS_SENDTO, sv[0], (long)data, 8, 0, (long)&ss, 129),
           -EINVAL);
    // A zero length means no destination, so the datagram goes to the connected peer. It is the
    // one message queued so far, which is why the recvfrom below finds 8 bytes.
    expect("sendto with a length 0 address", sc(SYS_SENDTO, sv[0], (long)data, 8, 0, (long)&ss, 0), 8);
    expect("sendto from kernel memory", sc(SYS_SENDTO, sv[0], (long)P_KADDR, 8, 0, 0, 0), -EFAULT);
    char in[16];
    len = 16;
    expect("recvfrom", sc(SYS_RECVFROM, sv[1], (long)in, 16, MSG_DONTWAIT, (long)out, (long)&len), 8);
    // The address length went in as 16 and comes back as 0, so a caller must look at it before
    // using the address buffer.
    expect("no sender address", len, 0);
    // The comma operator runs the send first and yields the result of the receive. With a datagram
    // waiting, the receive reaches the copy and faults; on an empty queue it would block.
    expect("recv into kernel memory after a send",
           (sc(SYS_SEND, sv[0], (long)data, 8, 0), sc(SYS_RECV, sv[1], (long)P_KADDR, 16, 0)), -EFAULT);
    p_close(sv[0]);
    p_close(sv[1]);
}

// A message header with one vector of the given buffer.
struct message {
    struct user_msghdr h;
    // h.msg_iov points at this member, so a copied message would still refer to the vector of the
    // original. Build each one in place.
    struct iovec iov;
    explicit message(void *buf, size_t len, void *ctl = nullptr, size_t ctllen = 0)
    {
        // Clears the name, its length and the flags, so a test sets just the field it wants to
        // spoil.
        h = {};
        iov.iov_base = buf;
        iov.iov_len = len;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = ctl;
        h.msg_controllen = ctllen;
    }
};

void headers()
{
    int sv[2];
    if (pair(sv))
        return;
    char data[4] = "abc";
    message m(data, 4);
    // One header serves the cases that follow. Each bad field is repaired or replaced before the
    // next is spoiled, because a leftover would hide the error being tested.
    m.h.msg_namelen = -1;
    expect("sendmsg with a negative name length", sc(SYS_SENDMSG, sv[0], (long)&m.h, 0), -EINVAL);
    m.h.msg_namelen = 0;
    expect("sendmsg with the header in kernel memory", sc(SYS_SENDMSG, sv[0], (long)P_KADDR, 0), -EFAULT);
    // The limit is 1024 vectors. The count is refused before the array is read, since only one
    // vector really exists behind the pointer.
    m.h.msg_iovlen = 1025;
    expect("sendmsg with 1025 vectors", sc(SYS_SENDMSG, sv[0], (long)&m.h, 0), -EMSGSIZE);
    m.h.msg_iovlen = 1;
    m.h.msg_iov = (struct iovec *)P_KADDR;
    expect("sendmsg with the vectors in kernel memory", sc(SYS_SENDMSG, sv[0], (long)&m.h, 0), -EFAULT);
    m.h.msg_iov = &m.iov;
    m.h.msg_control = data;
    // This is 2147483648, one above INT_MAX, and would turn negative in a signed int. The control
    // pointer is valid here, so the length alone is at fault.
    m.h.msg_controllen = 0x80000000u;
    expect("control length above INT_MAX", sc(SYS_SENDMSG, sv[0], (long)&m.h, 0), -ENOBUFS);
    m.h.msg_control = (void *)P_KADDR;
    m.h.msg_controllen = 16;
    expect("control data in kernel memory", sc(SYS_SENDMSG, sv[0], (long)&m.h, 0), -EFAULT);
    m.h.msg_controllen = 100;
    expect("large control data in kernel memory", sc(SYS_SENDMSG, sv[0], (long)&m.h, 0), -EFAULT);
    // The pointer is still a kernel address, so -ENOBUFS instead of -EFAULT shows that the size is
    // refused before any byte is copied.
    m.h.msg_controllen = 20000;
    expect("control data beyond the option memory", sc(SYS_SENDMSG, sv[0], (long)&m.h, 0), -ENOBUFS);

    // Nine vectors take the allocated array.
    char parts[9] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };
    struct iovec v[9];
    for (int i = 0; i < 9; i++) {
        v[i].iov_base = &parts[i];
        v[i].iov_len = 1;
    }
    // Its own vector is a placeholder; the next two lines point the header at the nine one-byte
    // vectors.
    message n(nullptr, 0);
    n.h.msg_iov = v;
    n.h.msg_iovlen = 9;
    expect("sendmsg with 9 vectors", sc(SYS_SENDMSG, sv[0], (long)&n.h, 0), 9);
    char in[16] = {};
    message r(in, sizeof(in));
    // The sends that failed above queued nothing, so the nine bytes are the first datagram here. A
    // stray message would show up as a wrong count.
    expect("recvmsg", sc(SYS_RECVMSG, sv[1], (long)&r.h, 0), 9);
    check("the nine bytes in order", !u_memcmp(in, "123456789", 9), "data");
    expect("no control data", (long)r.h.msg_controllen, 0);
    message k(in, sizeof(in));
    k.h.msg_iov = (struct iovec *)P_KADDR;
    // The queue is empty and no flag forbids waiting, so the vectors have to be rejected before
    // the call starts to wait for data.
    expect("recvmsg with the vectors in kernel memory", sc(SYS_RECVMSG, sv[1], (long)&k.h, 0), -EFAULT);

    // A batch stops at its first failure and reports what went.
    struct mmsghdr mm[3] = {};
    struct iovec one = { data, 4 };
    for (auto &e : mm) {
        e.msg_hdr.msg_iov = &one;
        e.msg_hdr.msg_iovlen = 1;
    }
    // Spoiled after the loop, so entries 0 and 1 are good and the failure falls on the third.
    mm[2].msg_hdr.msg_iov = (struct iovec *)P_KADDR;
    // The result is the number sent, 2, and not the third entry's error.
    expect("sendmmsg with a bad third entry", u_sys(__NR_sendmmsg, sv[0], (long)mm, 3, 0), 2);
    expect("the first entry's count", mm[0].msg_len, 4);
    struct mmsghdr rm[3] = {};
    char rb[3][8];
    struct iovec riov[3];
    for (int i = 0; i < 3; i++) {
        riov[i] = { rb[i], 8 };
        rm[i].msg_hdr.msg_iov = &riov[i];
        rm[i].msg_hdr.msg_iovlen = 1;
    }
    // There is room for three but two are queued. MSG_DONTWAIT ends the batch at the empty queue,
    // and the two already taken are still reported.
    expect("recvmmsg takes both", u_sys(__NR_recvmmsg, sv[1], (long)rm, 3, MSG_DONTWAIT, 0), 2);
    expect("and the error of the empty queue was not kept",
           u_sys(__NR_recvmmsg, sv[1], (long)rm, 3, MSG_DONTWAIT, 0), -EAGAIN);
    p_close(sv[0]);
    p_close(sv[1]);
}

// Control buffers: one message of the given level, type and payload.
struct control {
    // Room for two messages of 256 descriptors: with the 12-byte header each takes 1036 bytes,
    // 2072 together. The alignment is needed because headers are written and read through a cast
    // pointer.
    alignas(4) unsigned char b[CMSG_SPACE(256 * 4) * 2];
    // Writes one message at offset at and returns the padded offset behind it, which serves as the
    // next at or as the total control length. Nothing checks the size of b, so the caller must
    // stay within it. One descriptor at 0 returns 12 + 4 = 16. A null data pointer is fine with
    // len 0, as the copy loop does not run.
    size_t put(size_t at, int level, int type, const void *data, size_t len)
    {
        auto *c = (struct cmsghdr *)(b + at);
        c->cmsg_len = CMSG_LEN(len);
        c->cmsg_level = level;
        c->cmsg_type = type;
        for (size_t i = 0; i < len; i++)
            CMSG_DATA(c)[i] = ((const unsigned char *)data)[i];
        return at + CMSG_SPACE(len);
    }
};

// Sends a single data byte, so success is always 1. The len given here is what the kernel is told,
// and it may deliberately differ from what put wrote.
long send_control(int fd, control &c, size_t len)
{
    char data[2] = "x";
    message m(data, 1, c.b, len);
    return sc(SYS_SENDMSG, fd, (long)&m.h, 0);
}

void control_messages()
{
    int sv[2];
    if (pair(sv))
        return;
    int pfd[2];
    // Non-blocking for the end-of-file check at the end, which would otherwise hang if a reference
    // had leaked.
    p_pipe2(pfd, P_O_NONBLOCK);
    static control c;
    int fds[256];

    int one = pfd[1];
    size_t len = c.put(0, SOL_SOCKET, SCM_RIGHTS, &one, sizeof(one));
    ((struct cmsghdr *)c.b)->cmsg_len = 8;
    // The header alone is 12 bytes, so a claimed length of 8 cannot hold it.
    expect("cmsg_len below the header", send_control(sv[0], c, len), -EINVAL);
    ((struct cmsghdr *)c.b)->cmsg_len = len + 1;
    // The message now claims 17 bytes in a 16-byte buffer. The next put writes a correct length
    // again.
    expect("cmsg_len past the buffer", send_control(sv[0], c, len), -EINVAL);
    len = c.put(0, SOL_SOCKET, 99, &one, sizeof(one));
    expect("an unknown socket-level type", send_control(sv[0], c, len), -EINVAL);
    len = c.put(0, 6, 99, &one, sizeof(one));
    expect("another level is passed over", send_control(sv[0], c, len), 1);
    len = c.put(0, SOL_SOCKET, SCM_RIGHTS, nullptr, 0);
    expect("no descriptors at all", send_control(sv[0], c, len), 1);
    // Eleven bytes are one short of a header, so the control data counts as empty and the data
    // byte is sent normally.
    expect("a header that does not fit is not read", send_control(sv[0], c, 11), 1);

    int dead = lowest_free_fd() + 20;
    // A good descriptor stands on either side of the closed one. The reference taken for the first
    // must be dropped when the second fails, which the pipe check at the end would reveal.
    int mixed[3] = { pfd[1], dead, pfd[1] };
    len = c.put(0, SOL_SOCKET, SCM_RIGHTS, mixed, sizeof(mixed));
    expect("a closed descriptor", send_control(sv[0], c, len), -EBADF);
    int neg[1] = { -1 };
    len = c.put(0, SOL_SOCKET, SCM_RIGHTS, neg, sizeof(neg));
    expect("a negative descriptor", send_control(sv[0], c, len), -EBADF);
    for (int i = 0; i < 256; i++)
        fds[i] = pfd[1];
    // One more than the 253 that passing() gets through.
    len = c.put(0, SOL_SOCKET, SCM_RIGHTS, fds, 254 * sizeof(int));
    expect("254 descriptors", send_control(sv[0], c, len), -EINVAL);
    len = c.put(0, SOL_SOCKET, SCM_RIGHTS, fds, 200 * sizeof(int));
    // The second message starts at offset 812 and ends at 1624. Each holds fewer than 253
    // descriptors, but together they make 400, so the limit applies to the whole send.
    len = c.put(len, SOL_SOCKET, SCM_RIGHTS, fds, 200 * sizeof(int));
    expect("two messages of 200", send_control(sv[0], c, len), -EINVAL);

    struct ucred cr = { (u32)u_getpid(), 0, 0 };
    len = c.put(0, SOL_SOCKET, SCM_CREDENTIALS, &cr, sizeof(cr));
    ((struct cmsghdr *)c.b)->cmsg_len = CMSG_LEN(sizeof(cr)) - 1;
    expect("credentials of 11 bytes", send_control(sv[0], c, len), -EINVAL);
    len = c.put(0, SOL_SOCKET, SCM_CREDENTIALS, &cr, sizeof(cr));
    expect("own credentials", send_control(sv[0], c, len), 1);
    // Assumes no process has this number. The sender is privileged, so the answer is that the
    // process does not exist and not that the claim is forbidden.
    cr.pid = 999999;
    len = c.put(0, SOL_SOCKET, SCM_CREDENTIALS, &cr, sizeof(cr));
    expect("credentials of no process (the administrator may name any)",
           send_control(sv[0], c, len), -ESRCH);

    // Drain what went through, then: none of the refused messages kept a
    // reference to the pipe's write end.
    char sink[8];
    while (sc(SYS_RECV, sv[1], (long)sink, 8, MSG_DONTWAIT) > 0) {
    }
    // The sockets stay open until after the check; closing them first could free a reference still
    // held in a queue and hide a leak.
    p_close(pfd[1]);
    check("refused descriptors were all released", write_end_closed(pfd[0]), "EOF on the pipe");
    p_close(pfd[0]);
    p_close(sv[0]);
    p_close(sv[1]);
}

// Runs in a child because the dropped ids cannot be regained, and the parent still needs its own.
// The result is 0 for success, 10 or 11 when the setup fails, and otherwise the number of failed
// cases.
int unprivileged_credentials(void *)
{
    int sv[2];
    if (sc(SYS_SOCKETPAIR, PF_FIXTURE, SOCK_DGRAM, 0, (long)sv))
        return 10;
    // The group ids go first: once the user ids are no longer 0, the process may not change its
    // group ids freely.
    if (u_setresgid(65534, 65534, 65534) || u_setresuid(65534, 65534, 65534))
        return 11;
    static control c;
    int failures = 0;
    // The first row is the truth and must pass; the others falsify one field each. The user id
    // 0xFFFFFFFF is -1, which stands for no id, so it is invalid and not merely forbidden.
    struct { u32 pid, uid, gid; long want; } cases[] = {
        { (u32)u_getpid(), 65534, 65534, 1 },
        { 1, 65534, 65534, -EPERM },
        { (u32)u_getpid(), 0, 65534, -EPERM },
        { (u32)u_getpid(), 65534, 0, -EPERM },
        { (u32)u_getpid(), 0xFFFFFFFFu, 65534, -EINVAL },
    };
    for (auto &cs : cases) {
        struct ucred cr = { cs.pid, cs.uid, cs.gid };
        size_t len = c.put(0, SOL_SOCKET, SCM_CREDENTIALS, &cr, sizeof(cr));
        if (!u_expect("unprivileged credentials", send_control(sv[0], c, len), cs.want))
            failures++;
    }
    return failures;
}

// Passed descriptors: a receiver with room for one of three gets one, a
// header of 16 bytes and the truncation flag; the other two are closed.
void passing()
{
    int sv[2];
    if (pair(sv))
        return;
    int a[2], b[2], d[2];
    p_pipe2(a, P_O_NONBLOCK);
    p_pipe2(b, P_O_NONBLOCK);
    p_pipe2(d, P_O_NONBLOCK);
    static control c;
    int three[3] = { a[1], b[1], d[1] };
    size_t len = c.put(0, SOL_SOCKET, SCM_RIGHTS, three, sizeof(three));
    expect("three descriptors sent", send_control(sv[0], c, len), 1);
    // From here the queued message holds the sole references to the three write ends, so what
    // happens to them depends on the receive alone.
    p_close(a[1]);
    p_close(b[1]);
    p_close(d[1]);

    // Twelve bytes of header and four for one descriptor.
    alignas(4) unsigned char rc[16];
    char in[4];
    message r(in, sizeof(in), rc, sizeof(rc));
    expect("received", sc(SYS_RECVMSG, sv[1], (long)&r.h, MSG_CMSG_CLOEXEC), 1);
    auto *cm = (struct cmsghdr *)rc;
    expect("header length", (long)cm->cmsg_len, 16);
    expect("rights", cm->cmsg_type, SCM_RIGHTS);
    check("truncated", (r.h.msg_flags & MSG_CTRUNC) != 0, "MSG_CTRUNC");
    expect("control bytes used", (long)r.h.msg_controllen, 16);
    int got = *(int *)CMSG_DATA(cm);
    expect("close-on-exec on the received descriptor", u_sys(__NR_fcntl64, got, P_F_GETFD), 1);
    expect("the received descriptor writes the first pipe", p_write(got, "z", 1), 1);
    char z = 0;
    // Reading the byte also empties the pipe, which the last end-of-file check on it requires.
    expect("read back through the first pipe", p_read(a[0], &z, 1), 1);
    check("the same file", z == 'z', "byte");
    // Checked while the received descriptor is still open, so the two that did not fit must have
    // been closed by the receive itself.
    check("the others were closed", write_end_closed(b[0]) && write_end_closed(d[0]), "EOF");
    p_close(got);
    check("and the first one too once its copy goes", write_end_closed(a[0]), "EOF");

    // 253 in one message reach the receiver.
    int many[253];
    // The same socket 253 times: the limit counts entries, not distinct files.
    for (int i = 0; i < 253; i++)
        many[i] = sv[0];
    len = c.put(0, SOL_SOCKET, SCM_RIGHTS, many, sizeof(many));
    expect("253 descriptors", send_control(sv[0], c, len), 1);
    static control rcv;
    char in2[4];
    // The exact room needed, 12 + 253 * 4 = 1024 bytes, so a receiver that wanted any more would
    // set the truncation flag.
    message r2(in2, sizeof(in2), rcv.b, CMSG_SPACE(sizeof(many)));
    expect("253 received", sc(SYS_RECVMSG, sv[1], (long)&r2.h, 0), 1);
    auto *cm2 = (struct cmsghdr *)rcv.b;
    expect("their header", (long)cm2->cmsg_len, (long)CMSG_LEN(sizeof(many)));
    check("not truncated", !(r2.h.msg_flags & MSG_CTRUNC), "flags");
    int *gotten = (int *)CMSG_DATA(cm2);
    // Each entry arrived as a new descriptor for sv[0], so closing sv[0] alone would leave the
    // socket open.
    for (int i = 0; i < 253; i++)
        p_close(gotten[i]);
    p_close(a[0]);
    p_close(b[0]);
    p_close(d[0]);
    p_close(sv[0]);
    p_close(sv[1]);
}

// Returns a pointer into hay at the first match, so the result can serve as the start of a further
// search, or nullptr if there is none.
const char *find(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (; *hay; hay++)
        if (!u_memcmp(hay, needle, n))
            return hay;
    return nullptr;
}

void socket_files()
{
    static char text[8192];
    long got = p_read_text("/proc/net/protocols", text, sizeof(text));
    check("/proc/net/protocols", got > 0 && find(text, "protocol  size sockets  memory press maxhdr"),
          text);
    // The newline ties the name to the start of a line and the space ends it, so a longer name
    // does not match.
    const char *line = find(text, "\nFIXTURE ");
    check("the fixture's line: no memory accounting, no pressure flag, a cache",
          line && find(line, "    -1   NI       0   yes  kernel"), line ? line : "missing");

    int sv[2];
    if (pair(sv))
        return;
    char path[32] = "/proc/self/fd/";
    // The prefix is 14 characters long, so the number overwrites its terminator.
    u_put_decimal(path + 14, (unsigned long)sv[0]);
    char link[64] = {};
    // readlink does not terminate its result; the zeroed buffer and the byte held back do.
    long n = u_sys(__NR_readlink, (long)path, (long)link, sizeof(link) - 1);
    // Eight characters of prefix, at least one digit and the bracket make 10, hence more than 9.
    check("the link names socket:[inode]", n > 9 && !u_memcmp(link, "socket:[", 8) && link[n - 1] == ']',
          link);
    expect("opening the link", p_open(path, P_O_RDWR), -ENXIO);
    char name[16] = {};
    // Seven letters and the terminator, which the comparison below includes.
    expect("system.sockprotoname", u_sys(__NR_fgetxattr, sv[0], (long)"system.sockprotoname",
                                         (long)name, sizeof(name)), 8);
    check("the protocol's name", !u_memcmp(name, "FIXTURE", 8), name);
    expect("a buffer too small", u_sys(__NR_fgetxattr, sv[0], (long)"system.sockprotoname",
                                       (long)name, 3), -ERANGE);
    expect("another attribute", u_sys(__NR_fgetxattr, sv[0], (long)"user.x", (long)name, 16), -ENODATA);
    expect("seeking", p_lseek(sv[0], 0, 0), -ESPIPE);
    // Queues a three-byte datagram for the peer, which the plain read on sv[1] then collects.
    expect("write is a send", p_write(sv[0], "hey", 3), 3);
    char in[8];
    expect("read is a receive", p_read(sv[1], in, 8), 3);
    p_close(sv[0]);
    p_close(sv[1]);
}

} // namespace

// A failed group does not stop the later ones; the exit status is 0 only if all_ok still holds at
// the end.
int main(int, char **, char **)
{
    multiplexer_bounds();
    families_and_types();
    descriptors();
    addresses();
    headers();
    control_messages();
    expect("credentials an unprivileged sender may not claim",
           u_fork_wait(unprivileged_credentials, nullptr), 0);
    passing();
    socket_files();
    return all_ok ? 0 : 1;
}
