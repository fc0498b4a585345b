// Task statistics over generic netlink and the process-events connector:
// the record of an exited child sent to a listener of its CPU, queries for
// a task and a thread group, the CPU-list checks, and the connector's
// fork, exec, exit and acknowledgement messages.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/genetlink.h>
#include <uapi/tovra/taskstats.h>
#include <uapi/tovra/connector.h>
#include <uapi/tovra/cn_proc.h>
#include <uapi/tovra/errno.h>
#include <uapi/tovra/sched.h>

namespace {

long sock_call(int call, const long *args)
{
    return u_sys(__NR_socketcall, call, (long)args);
}

long nl_socket(int type, int proto)
{
    long a[] = { AF_NETLINK, type, proto };
    return sock_call(SYS_SOCKET, a);
}

long nl_bind(long fd, unsigned int groups)
{
    struct sockaddr_nl sa = {};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    long a[] = { fd, (long)&sa, sizeof(sa) };
    return sock_call(SYS_BIND, a);
}

long nl_send(long fd, const void *buf, size_t len)
{
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    long a[] = { fd, (long)buf, (long)len, 0, (long)&to, sizeof(to) };
    return sock_call(SYS_SENDTO, a);
}

// One datagram; a receive timeout guards a missing message from a hang.
long nl_recv(long fd, void *buf, size_t len)
{
    long a[] = { fd, (long)buf, (long)len, 0 };
    return sock_call(SYS_RECV, a);
}

void set_timeout(long fd, long seconds)
{
    struct {
        long sec, usec;
    } tv = { seconds, 0 };
    long a[] = { fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof(tv) };
    sock_call(SYS_SETSOCKOPT, a);
}

// A request buffer: netlink header, generic header, attributes.
struct request {
    union {
        unsigned char buf[1024];
        struct nlmsghdr nlh;
    };
    size_t len;

    void start(unsigned short type, unsigned char cmd, unsigned int seq)
    {
        for (auto &b : buf)
            b = 0;
        nlh.nlmsg_type = type;
        nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        nlh.nlmsg_seq = seq;
        auto *g = (struct genlmsghdr *)(buf + NLMSG_HDRLEN);
        g->cmd = cmd;
        g->version = 1;
        len = NLMSG_HDRLEN + GENL_HDRLEN;
    }
    void attr(unsigned short type, const void *data, size_t n)
    {
        auto *a = (struct nlattr *)(buf + len);
        a->nla_type = type;
        a->nla_len = (unsigned short)(NLA_HDRLEN + n);
        for (size_t i = 0; i < n; i++)
            buf[len + NLA_HDRLEN + i] = ((const unsigned char *)data)[i];
        len += NLA_ALIGN(NLA_HDRLEN + n);
    }
    long send(long fd)
    {
        nlh.nlmsg_len = (unsigned int)len;
        return nl_send(fd, buf, len);
    }
};

// The first attribute of type in [p, p + n), or nullptr.
const struct nlattr *find_attr(const unsigned char *p, long n, int type)
{
    while (n >= (long)NLA_HDRLEN) {
        auto *a = (const struct nlattr *)p;
        if (a->nla_len < NLA_HDRLEN || a->nla_len > n)
            return nullptr;
        if ((a->nla_type & NLA_TYPE_MASK) == type)
            return a;
        long step = NLA_ALIGN(a->nla_len);
        p += step;
        n -= step;
    }
    return nullptr;
}

const void *attr_data(const struct nlattr *a) { return (const unsigned char *)a + NLA_HDRLEN; }
long attr_len(const struct nlattr *a) { return a->nla_len - NLA_HDRLEN; }

unsigned char rbuf[4096];

// The family id of "TASKSTATS" from the controller, or a negative errno.
long family_id(long fd)
{
    request rq;
    rq.start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1);
    rq.attr(CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME, sizeof(TASKSTATS_GENL_NAME));
    if (rq.send(fd) < 0)
        return -1;
    for (int i = 0; i < 4; i++) {
        long n = nl_recv(fd, rbuf, sizeof(rbuf));
        if (n < (long)NLMSG_HDRLEN)
            return n < 0 ? n : -1;
        auto *nlh = (struct nlmsghdr *)rbuf;
        if (nlh->nlmsg_type == NLMSG_ERROR) {
            auto *e = (struct nlmsgerr *)(rbuf + NLMSG_HDRLEN);
            if (e->error)
                return e->error;
            continue;
        }
        const unsigned char *attrs = rbuf + NLMSG_HDRLEN + GENL_HDRLEN;
        if (auto *a = find_attr(attrs, (long)nlh->nlmsg_len - (attrs - rbuf), CTRL_ATTR_FAMILY_ID))
            return *(const unsigned short *)attr_data(a);
    }
    return -1;
}

// Reads messages until a TASKSTATS_CMD_NEW or an error answer. The error
// (0 for an acknowledgement) in *err; the record and id of the nest of
// type aggr in *ts and *id. false when nothing came.
bool read_reply(long fd, int aggr, struct taskstats *ts, unsigned int *id, int *err)
{
    *err = 1;
    for (int i = 0; i < 8; i++) {
        long n = nl_recv(fd, rbuf, sizeof(rbuf));
        if (n < (long)NLMSG_HDRLEN)
            return false;
        auto *nlh = (struct nlmsghdr *)rbuf;
        if (nlh->nlmsg_type == NLMSG_ERROR) {
            *err = ((struct nlmsgerr *)(rbuf + NLMSG_HDRLEN))->error;
            if (*err)
                return true;
            continue;
        }
        const unsigned char *attrs = rbuf + NLMSG_HDRLEN + GENL_HDRLEN;
        long alen = (long)nlh->nlmsg_len - (attrs - rbuf);
        const struct nlattr *nest = find_attr(attrs, alen, aggr);
        if (!nest)
            continue;
        const auto *in = (const unsigned char *)attr_data(nest);
        int idtype = aggr == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID;
        const struct nlattr *a = find_attr(in, attr_len(nest), idtype);
        const struct nlattr *s = find_attr(in, attr_len(nest), TASKSTATS_TYPE_STATS);
        if (!a || !s || attr_len(s) != (long)sizeof(struct taskstats))
            return false;
        *id = *(const unsigned int *)attr_data(a);
        const auto *src = (const unsigned char *)attr_data(s);
        for (size_t k = 0; k < sizeof(*ts); k++)
            ((unsigned char *)ts)[k] = src[k];
        *err = 0;
        return true;
    }
    return false;
}

long pin_to_cpu0()
{
    unsigned long mask = 1;
    return u_sys(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

int child_exits_7(void *)
{
    return 7;
}

void exit_record_of_a_child(long fd, long fam)
{
    request rq;
    // Too long a CPU list, and one naming an impossible CPU.
    char big[400];
    for (size_t i = 0; i < sizeof(big) - 1; i++)
        big[i] = (i % 2) ? ',' : '0';
    big[sizeof(big) - 1] = 0;
    struct taskstats ts;
    unsigned int id;
    int err;
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 10);
    rq.attr(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, big, sizeof(big));
    rq.send(fd);
    check("a 400-byte CPU list is refused", read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err),
          "no answer");
    expect("... with -E2BIG", err, -E2BIG);
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 11);
    rq.attr(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0-31", 5);
    rq.send(fd);
    char possible[32] = {};
    p_read_text("/sys/devices/system/cpu/possible", possible, sizeof(possible));
    read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err);
    bool all_possible = u_memcmp(possible, "0-31", 4) == 0;
    if (!all_possible)
        expect("a list naming impossible CPUs is refused", err, -EINVAL);

    // Listen on CPU 0 (twice: one entry), then a child that exits there.
    for (int i = 0; i < 2; i++) {
        rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 12 + (unsigned)i);
        rq.attr(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0", 2);
        rq.send(fd);
        read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err);
        expect("registering CPU 0", err, 0);
    }
    expect("pinned to CPU 0", pin_to_cpu0(), 0);
    long child = u_fork_child(child_exits_7, nullptr);
    int status = 0;
    u_wait4(child, &status, 0, nullptr);
    bool got = read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err);
    check("the exit record came", got && err == 0, "nothing");
    if (got && err == 0) {
        expect("record of the child", id, child);
        expect("version", ts.version, TASKSTATS_VERSION);
        expect("ac_pid", ts.ac_pid, child);
        expect("ac_ppid", ts.ac_ppid, u_getpid());
        expect("exit code", ts.ac_exitcode, 7 << 8);
        expect("forked, never executed", ts.ac_flag & AFORK, AFORK);
        expect("ac_uid", ts.ac_uid, u_getuid());
        check("command name", u_memcmp(ts.ac_comm, "taskstats", 10) == 0, ts.ac_comm);
        check("elapsed time", ts.ac_etime > 0, "0");
    }
    // One registration only: no second copy of the record.
    set_timeout(fd, 1);
    long again = nl_recv(fd, rbuf, sizeof(rbuf));
    expect("one listener entry per port", again, -EAGAIN);
    set_timeout(fd, 10);
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 14);
    rq.attr(TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0", 2);
    rq.send(fd);
    read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err);
    expect("deregistering", err, 0);
}

void queries(long fd, long fam)
{
    request rq;
    struct taskstats ts;
    unsigned int id;
    int err;
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 20);
    unsigned int self = (unsigned int)u_getpid();
    rq.attr(TASKSTATS_CMD_ATTR_PID, &self, 4);
    rq.send(fd);
    bool got = read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err);
    check("query of self", got && err == 0, "no record");
    if (got && err == 0) {
        expect("... its pid", ts.ac_pid, self);
        check("... ran on a CPU", ts.cpu_count > 0 && ts.cpu_run_virtual_total > 0, "zero");
    }
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 21);
    unsigned int none = 0x3ffffff0;
    rq.attr(TASKSTATS_CMD_ATTR_PID, &none, 4);
    rq.send(fd);
    read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err);
    expect("query of a missing task", err, -ESRCH);

    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 22);
    rq.attr(TASKSTATS_CMD_ATTR_TGID, &self, 4);
    rq.send(fd);
    got = read_reply(fd, TASKSTATS_TYPE_AGGR_TGID, &ts, &id, &err);
    check("query of the group", got && err == 0, "no record");
    if (got && err == 0) {
        expect("... id", id, self);
        // A group reports only delays and switches.
        expect("... no pid field", ts.ac_pid, 0);
        check("... switches", ts.nvcsw + ts.nivcsw > 0, "zero");
    }
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, 23);
    rq.send(fd);
    read_reply(fd, TASKSTATS_TYPE_AGGR_PID, &ts, &id, &err);
    expect("a request without attributes", err, -EINVAL);
}

// ---- The process-events connector ----

struct cn_request {
    struct nlmsghdr nlh;
    struct cn_msg msg;
    unsigned int op;
};

long cn_control(long fd, unsigned int op, unsigned int seq)
{
    cn_request rq = {};
    rq.nlh.nlmsg_len = sizeof(rq);
    rq.nlh.nlmsg_type = NLMSG_DONE;
    rq.msg.id.idx = CN_IDX_PROC;
    rq.msg.id.val = CN_VAL_PROC;
    rq.msg.seq = seq;
    rq.msg.ack = 100;
    rq.msg.len = sizeof(rq.op);
    rq.op = op;
    return nl_send(fd, &rq, sizeof(rq));
}

// The next process event; false on a timeout.
bool next_event(long fd, struct cn_msg *msg, struct proc_event *ev)
{
    long n = nl_recv(fd, rbuf, sizeof(rbuf));
    if (n < (long)(NLMSG_HDRLEN + sizeof(struct cn_msg) + sizeof(struct proc_event)))
        return false;
    const unsigned char *p = rbuf + NLMSG_HDRLEN;
    for (size_t k = 0; k < sizeof(*msg); k++)
        ((unsigned char *)msg)[k] = p[k];
    for (size_t k = 0; k < sizeof(*ev); k++)
        ((unsigned char *)ev)[k] = p[sizeof(*msg) + k];
    return true;
}

// The acknowledgement of a control message of sequence seq, skipping events.
bool next_ack(long fd, unsigned int seq, unsigned int *err)
{
    struct cn_msg msg;
    struct proc_event ev;
    for (int i = 0; i < 32; i++) {
        if (!next_event(fd, &msg, &ev))
            return false;
        if (ev.what == PROC_EVENT_NONE && msg.seq == seq) {
            *err = ev.event_data.ack.err;
            return msg.ack == 101 && ev.cpu == (unsigned int)-1;
        }
    }
    return false;
}

int exec_hello(void *)
{
    const char *argv[] = { "hello", nullptr };
    const char *envp[] = { nullptr };
    u_sys(__NR_execve, (long)"/bin/hello", (long)argv, (long)envp);
    return 99;
}

int drop_and_listen(void *)
{
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    long fd = nl_socket(SOCK_DGRAM, NETLINK_CONNECTOR);
    if (fd < 0 || nl_bind(fd, 0) < 0)
        return 3;
    return cn_control(fd, PROC_CN_MCAST_LISTEN, 77) < 0 ? 4 : 0;
}

void connector()
{
    long fd = nl_socket(SOCK_DGRAM, NETLINK_CONNECTOR);
    check("connector socket", fd >= 0, "socket failed");
    if (fd < 0)
        return;
    expect("bound to the process-events group", nl_bind(fd, 1u << (CN_IDX_PROC - 1)), 0);
    set_timeout(fd, 10);
    expect("LISTEN sent", cn_control(fd, PROC_CN_MCAST_LISTEN, 50), (long)sizeof(cn_request));
    unsigned int err = 99;
    check("LISTEN acknowledged", next_ack(fd, 50, &err), "no acknowledgement");
    expect("... without error", err, 0);
    expect("bad operation sent", cn_control(fd, 3, 51), (long)sizeof(cn_request));
    check("bad operation acknowledged", next_ack(fd, 51, &err), "no acknowledgement");
    expect("... with EINVAL", err, EINVAL);

    // An unprivileged LISTEN changes nothing and is answered with EPERM.
    expect("unprivileged child", u_fork_wait(drop_and_listen, nullptr), 0);
    check("unprivileged LISTEN acknowledged", next_ack(fd, 77, &err), "no acknowledgement");
    expect("... with EPERM", err, EPERM);

    long child = u_fork_child(exec_hello, nullptr);
    int status = 0;
    u_wait4(child, &status, 0, nullptr);
    bool fork_seen = false, exec_seen = false, exit_seen = false;
    struct cn_msg msg;
    struct proc_event ev;
    while (!exit_seen && next_event(fd, &msg, &ev)) {
        if (ev.what == PROC_EVENT_FORK && ev.event_data.fork.child_pid == (unsigned)child) {
            fork_seen = true;
            expect("fork: parent", ev.event_data.fork.parent_tgid, u_getpid());
            expect("fork: child's group", ev.event_data.fork.child_tgid, child);
        }
        if (ev.what == PROC_EVENT_EXEC && ev.event_data.exec.process_pid == (unsigned)child)
            exec_seen = true;
        if (ev.what == PROC_EVENT_EXIT && ev.event_data.exit.process_pid == (unsigned)child) {
            exit_seen = true;
            expect("exit: status", ev.event_data.exit.exit_code, status);
            expect("exit: signal", ev.event_data.exit.exit_signal, 17);
        }
        expect("event size", msg.len, sizeof(struct proc_event));
    }
    check("fork event", fork_seen, "missing");
    check("exec event", exec_seen, "missing");
    check("exit event", exit_seen, "missing");
    expect("IGNORE sent", cn_control(fd, PROC_CN_MCAST_IGNORE, 52), (long)sizeof(cn_request));
    u_sys(__NR_close, fd);
}

} // namespace

int main(int, char **, char **)
{
    long fd = nl_socket(SOCK_RAW, NETLINK_GENERIC);
    check("generic netlink socket", fd >= 0, "socket failed");
    if (fd >= 0) {
        expect("bind", nl_bind(fd, 0), 0);
        set_timeout(fd, 10);
        long fam = family_id(fd);
        check("TASKSTATS family", fam > 0, "not registered");
        if (fam > 0) {
            queries(fd, fam);
            exit_record_of_a_child(fd, fam);
        }
        u_sys(__NR_close, fd);
    }
    connector();
    return all_ok ? 0 : 1;
}
