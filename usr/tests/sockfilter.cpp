// Classic filters on sockets, over Unix datagram socket pairs: a program
// accepts, cuts short or drops each datagram the socket receives; it is read
// back in classic form, detached, locked; bad programs and descriptors are
// refused and leave the old program in place; a program replaced while
// datagrams arrive on other CPUs judges each datagram whole.
#include <tovra_user.h>
#include <uapi/tovra/filter.h>
#include <uapi/tovra/socket.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

long socketcall(int call, const long *args)
{
    return u_sys(__NR_socketcall, call, (long)args);
}

long dgram_pair(int fds[2])
{
    const long args[] = { AF_UNIX, SOCK_DGRAM, 0, (long)fds };
    return socketcall(SYS_SOCKETPAIR, args);
}

long send_str(int fd, const char *s)
{
    const long args[] = { fd, (long)s, (long)u_strlen(s), 0 };
    return socketcall(SYS_SEND, args);
}

// One datagram without waiting: its length (copied into buf), or -EAGAIN.
long recv_now(int fd, char *buf, long size)
{
    const long args[] = { fd, (long)buf, size, MSG_DONTWAIT };
    return socketcall(SYS_RECV, args);
}

long setopt(int fd, int opt, const void *val, long len)
{
    const long args[] = { fd, SOL_SOCKET, opt, (long)val, len };
    return socketcall(SYS_SETSOCKOPT, args);
}

long getopt(int fd, int opt, void *val, uint32_t *len)
{
    const long args[] = { fd, SOL_SOCKET, opt, (long)val, (long)len };
    return socketcall(SYS_GETSOCKOPT, args);
}

long attach(int fd, const struct sock_filter *prog, unsigned int len)
{
    struct sock_fprog f = { (unsigned short)len, (struct sock_filter *)prog };
    return setopt(fd, SO_ATTACH_FILTER, &f, sizeof(f));
}

long detach(int fd)
{
    int dummy = 0;
    return setopt(fd, SO_DETACH_FILTER, &dummy, sizeof(dummy));
}

// Sends s from a and reports what b receives: its length, or -EAGAIN when
// the filter dropped it. The bytes must be s's first ones.
long through(int a, int b, const char *s, bool *same)
{
    char buf[64];
    long sent = send_str(a, s);
    if (sent != (long)u_strlen(s))
        return -1000 + sent;
    long n = recv_now(b, buf, sizeof(buf));
    *same = n < 0 || !u_memcmp(buf, s, (size_t)n);
    return n;
}

const struct sock_filter ret_all[] = { BPF_STMT(BPF_RET | BPF_K, 0xffff) };
const struct sock_filter ret_3[] = { BPF_STMT(BPF_RET | BPF_K, 3) };
const struct sock_filter ret_0[] = { BPF_STMT(BPF_RET | BPF_K, 0) };
// Drops datagrams that start with 'x'.
const struct sock_filter no_x[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 'x', 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_RET | BPF_K, 0xffff),
};
// Keeps all but the last byte; a one-byte datagram loses everything.
const struct sock_filter all_but_last[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 1),
    BPF_STMT(BPF_RET | BPF_A, 0),
};
// Reads past the datagram: the run ends with 0 and the datagram is dropped.
const struct sock_filter past_end[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 100),
    BPF_STMT(BPF_RET | BPF_K, 0xffff),
};

void verdicts()
{
    int fds[2];
    check("socketpair", dgram_pair(fds), 0);
    struct {
        const char *what;
        const struct sock_filter *prog;
        unsigned int len;
        const char *msg;
        long want;
    } cases[] = {
        { "no filter", nullptr, 0, "hello", 5 },
        { "return 0xffff keeps all", ret_all, 1, "hello", 5 },
        { "return 3 cuts short", ret_3, 1, "hello", 3 },
        { "return 3 of 2 bytes", ret_3, 1, "hi", 2 },
        { "return 0 drops", ret_0, 1, "hello", -EAGAIN },
        { "content: dropped", no_x, 4, "xyz", -EAGAIN },
        { "content: kept", no_x, 4, "yxz", 3 },
        { "length: all but the last byte", all_but_last, 3, "abcdef", 5 },
        { "length: one byte becomes none", all_but_last, 3, "a", -EAGAIN },
        { "a load past the end drops", past_end, 2, "hello", -EAGAIN },
    };
    for (auto &c : cases) {
        if (c.prog && attach(fds[1], c.prog, c.len) != 0) {
            check(c.what, -1, 0);
            continue;
        }
        bool same = false;
        check(c.what, through(fds[0], fds[1], c.msg, &same), c.want);
        check("  bytes", same, 1);
    }
    u_sys(__NR_close, fds[0]);
    u_sys(__NR_close, fds[1]);
}

void read_back_and_detach()
{
    int fds[2];
    check("read back: socketpair", dgram_pair(fds), 0);
    uint32_t len = 0;
    struct sock_filter got[8];
    check("read back without a program", getopt(fds[1], SO_GET_FILTER, got, &len), 0);
    check("  length 0", len, 0);
    check("detach without a program", detach(fds[1]), -ENOENT);

    // An ancillary load of any size reads back as the byte load.
    const struct sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_A, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
    };
    check("attach", attach(fds[1], prog, 4), 0);
    len = 0;
    check("read back the length", getopt(fds[1], SO_GET_FILTER, got, &len), 0);
    check("  4 instructions", len, 4);
    len = 3;
    check("read back into too little room", getopt(fds[1], SO_GET_FILTER, got, &len), -EINVAL);
    len = 8;
    check("read back", getopt(fds[1], SO_GET_FILTER, got, &len), 0);
    check("  4 instructions", len, 4);
    check("  the ancillary load as a byte load", got[0].code, BPF_LD | BPF_B | BPF_ABS);
    check("  its offset", got[0].k, (long)(uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE));
    bool same = true;
    for (int i = 1; i < 4; i++)
        same &= got[i].code == prog[i].code && got[i].jt == prog[i].jt && got[i].jf == prog[i].jf &&
                got[i].k == prog[i].k;
    check("  the rest as written", same, 1);
    len = 8;
    check("read back to a bad address", getopt(fds[1], SO_GET_FILTER, (void *)0xc0000000UL, &len), -EFAULT);

    check("detach", detach(fds[1]), 0);
    check("detach again", detach(fds[1]), -ENOENT);
    bool bytes = false;
    check("no filter after detach", through(fds[0], fds[1], "hello", &bytes), 5);
    uint32_t ext = 0, ext_len = 4;
    check("filter extensions", getopt(fds[1], SO_BPF_EXTENSIONS, &ext, &ext_len), 0);
    check("  56", ext, SKF_AD_MAX);
    u_sys(__NR_close, fds[0]);
    u_sys(__NR_close, fds[1]);
}

void refusals()
{
    int fds[2];
    check("refusals: socketpair", dgram_pair(fds), 0);
    check("refusals: a program to keep", attach(fds[1], ret_3, 1), 0);
    const struct sock_filter div0[] = { BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0) };
    const struct sock_filter jump_out[] = { BPF_STMT(BPF_JMP | BPF_JA, 1), BPF_STMT(BPF_RET | BPF_A, 0) };
    const struct sock_filter no_ret[] = { BPF_STMT(BPF_LD | BPF_IMM, 1) };
    check("division by a constant zero", attach(fds[1], div0, 2), -EINVAL);
    check("jump out of range", attach(fds[1], jump_out, 2), -EINVAL);
    check("no return at the end", attach(fds[1], no_ret, 1), -EINVAL);
    check("no instructions", attach(fds[1], ret_all, 0), -EINVAL);
    struct sock_fprog nowhere = { 1, nullptr };
    check("instructions at 0", setopt(fds[1], SO_ATTACH_FILTER, &nowhere, sizeof(nowhere)), -EINVAL);
    struct sock_fprog kernel = { 1, (struct sock_filter *)0xc0000000UL };
    check("instructions in the kernel", setopt(fds[1], SO_ATTACH_FILTER, &kernel, sizeof(kernel)), -EFAULT);
    struct sock_fprog f = { 1, (struct sock_filter *)ret_all };
    check("descriptor of 7 bytes", setopt(fds[1], SO_ATTACH_FILTER, &f, 7), -EINVAL);
    check("descriptor at a bad address", setopt(fds[1], SO_ATTACH_FILTER, (void *)0xc0000000UL, 8), -EFAULT);
    // More than the socket's option memory.
    static struct sock_filter big[BPF_MAXINSNS];
    for (struct sock_filter &i : big)
        i = BPF_STMT(BPF_RET | BPF_K, 0xffff);
    check("a program beyond the option memory", attach(fds[1], big, BPF_MAXINSNS), -ENOMEM);
    bool same = false;
    check("the old program still judges", through(fds[0], fds[1], "hello", &same), 3);

    // Locked: neither replaced nor removed, and the lock stays.
    int one = 1, zero = 0;
    check("lock", setopt(fds[1], SO_LOCK_FILTER, &one, sizeof(one)), 0);
    check("attach when locked", attach(fds[1], ret_all, 1), -EPERM);
    check("detach when locked", detach(fds[1]), -EPERM);
    check("unlock", setopt(fds[1], SO_LOCK_FILTER, &zero, sizeof(zero)), -EPERM);
    uint32_t locked = 0, len = 4;
    check("read the lock", getopt(fds[1], SO_LOCK_FILTER, &locked, &len), 0);
    check("  set", locked, 1);
    check("the locked program judges", through(fds[0], fds[1], "hello", &same), 3);
    u_sys(__NR_close, fds[0]);
    u_sys(__NR_close, fds[1]);
}

// A sender process sends numbered 8-byte datagrams while the receiver
// swaps its program between "keep 8", "keep 4" and none; every datagram
// arrives whole or cut to 4, in order, none lost.
constexpr int NMSG = 3000;

int sender(void *arg)
{
    int fd = *(int *)arg;
    for (int i = 0; i < NMSG; i++) {
        char msg[8];
        for (int j = 0; j < 8; j++)
            msg[j] = (char)('a' + (i + j) % 26);
        const long args[] = { fd, (long)msg, 8, 0 };
        long r;
        while ((r = socketcall(SYS_SEND, args)) == -EAGAIN)
            u_sched_yield();
        if (r != 8)
            return 1;
    }
    return 0;
}

void swaps_under_traffic()
{
    int fds[2];
    check("swaps: socketpair", dgram_pair(fds), 0);
    long pid = u_fork_child(sender, &fds[0]);
    const struct sock_filter keep8[] = { BPF_STMT(BPF_RET | BPF_K, 8) };
    const struct sock_filter keep4[] = { BPF_STMT(BPF_RET | BPF_K, 4) };
    int bad = 0, got = 0;
    for (int i = 0; got < NMSG && bad == 0; i++) {
        switch (i % 3) {
        case 0: bad += attach(fds[1], keep8, 1) != 0; break;
        case 1: bad += attach(fds[1], keep4, 1) != 0; break;
        case 2: bad += detach(fds[1]) != 0; break;
        }
        char buf[16];
        const long args[] = { fds[1], (long)buf, sizeof(buf), 0 };
        long n = socketcall(SYS_RECV, args);
        if (n != 8 && n != 4) {
            bad++;
            break;
        }
        for (int j = 0; j < n; j++)
            bad += buf[j] != (char)('a' + (got + j) % 26);
        got++;
    }
    check("swaps: every datagram whole or cut, in order", bad, 0);
    check("swaps: all arrived", got, NMSG);
    check("swaps: the sender", u_reap(pid), 0);
    u_sys(__NR_close, fds[0]);
    u_sys(__NR_close, fds[1]);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    verdicts();
    read_back_and_detach();
    refusals();
    swaps_under_traffic();
    return all_ok ? 0 : 1;
}
