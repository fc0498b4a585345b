// Task statistics over generic netlink and the process-events connector:
// the record of an exited child sent to a listener of its CPU, queries for
// a task and a thread group, the CPU-list checks, and the connector's
// fork, exec, exit and acknowledgement messages.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_timers.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/genetlink.h>
#include <uapi/tovra/taskstats.h>
#include <uapi/tovra/cgroupstats.h>
#include <uapi/tovra/connector.h>
#include <uapi/tovra/cn_proc.h>
#include <uapi/tovra/errno.h>
#include <uapi/tovra/wait.h>
#include <uapi/tovra/prctl.h>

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

// One nest of a TASKSTATS_CMD_NEW message: a task's or a group's record.
struct record {
    bool reply;                 // the answer to the request, not an exit record
    bool group;                 // TASKSTATS_TYPE_AGGR_TGID
    unsigned int id;
    struct taskstats ts;
};

// The nests of one message; false if one is malformed.
template <class F> bool each_record(const struct nlmsghdr *nlh, bool reply, F seen)
{
    const unsigned char *attrs = (const unsigned char *)nlh + NLMSG_HDRLEN + GENL_HDRLEN;
    long alen = (long)nlh->nlmsg_len - (long)(NLMSG_HDRLEN + GENL_HDRLEN);
    const int aggrs[] = { TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_AGGR_TGID };
    for (int aggr : aggrs) {
        const struct nlattr *nest = find_attr(attrs, alen, aggr);
        if (!nest)
            continue;
        const auto *in = (const unsigned char *)attr_data(nest);
        int idtype = aggr == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID;
        const struct nlattr *a = find_attr(in, attr_len(nest), idtype);
        const struct nlattr *st = find_attr(in, attr_len(nest), TASKSTATS_TYPE_STATS);
        if (!a || !st || attr_len(st) != (long)sizeof(struct taskstats))
            return false;
        record r;
        r.reply = reply;
        r.group = aggr == TASKSTATS_TYPE_AGGR_TGID;
        r.id = *(const unsigned int *)attr_data(a);
        const auto *src = (const unsigned char *)attr_data(st);
        for (size_t k = 0; k < sizeof(r.ts); k++)
            ((unsigned char *)&r.ts)[k] = src[k];
        seen(r);
    }
    return true;
}

// Sends rq (which asks for an acknowledgement) and reads until the answer
// to it: its error, 0 for the acknowledgement, 1 if nothing came. Records
// on the way, exit records and the reply, go to seen().
template <class F> int transact(long fd, request &rq, F seen)
{
    if (rq.send(fd) < 0)
        return 1;
    unsigned int seq = rq.nlh.nlmsg_seq;
    for (int i = 0; i < 64; i++) {
        long n = nl_recv(fd, rbuf, sizeof(rbuf));
        if (n < (long)NLMSG_HDRLEN)
            return 1;
        auto *nlh = (struct nlmsghdr *)rbuf;
        if (nlh->nlmsg_len > (unsigned long)n)
            return 1;
        if (nlh->nlmsg_type == NLMSG_ERROR) {
            if (nlh->nlmsg_seq == seq)
                return ((struct nlmsgerr *)(rbuf + NLMSG_HDRLEN))->error;
            continue;
        }
        if (!each_record(nlh, nlh->nlmsg_seq == seq, seen))
            return 1;
    }
    return 1;
}

int transact(long fd, request &rq)
{
    return transact(fd, rq, [](const record &) {});
}

unsigned int next_seq = 100;

// A CPU-list registration (or deregistration) of len bytes of list.
int cpulist(long fd, long fam, int attr, const char *list, size_t len)
{
    request rq;
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, next_seq++);
    rq.attr((unsigned short)attr, list, len);
    return transact(fd, rq);
}

// A query of one task (attr TASKSTATS_CMD_ATTR_PID) or group (_TGID):
// its error; the record in *out.
int query(long fd, long fam, int attr, unsigned int id, record *out)
{
    request rq;
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, next_seq++);
    rq.attr((unsigned short)attr, &id, 4);
    out->id = 0;
    return transact(fd, rq, [&](const record &r) {
        if (r.reply)
            *out = r;
    });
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

// A child that exited with 7 and stays a zombie until reaped.
long exited_child()
{
    long child = u_fork_child(child_exits_7, nullptr);
    unsigned char info[128];
    if (child > 0)
        u_waitid(P_PID, child, info, WEXITED | WNOWAIT, nullptr);
    return child;
}

// Task queries are for administrators; control-group queries for anyone.
int unprivileged_queries(void *arg)
{
    long fam = *(const long *)arg;
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    long fd = nl_socket(SOCK_RAW, NETLINK_GENERIC);
    if (fd < 0 || nl_bind(fd, 0) < 0)
        return 3;
    set_timeout(fd, 10);
    record r;
    if (query(fd, fam, TASKSTATS_CMD_ATTR_PID, (unsigned)u_getpid(), &r) != -EPERM)
        return 4;
    request rq;
    rq.start((unsigned short)fam, CGROUPSTATS_CMD_GET, next_seq++);
    return transact(fd, rq) == -EINVAL ? 0 : 5;
}

void bad_requests(long fd, long fam)
{
    char big[400];
    for (size_t i = 0; i < sizeof(big) - 1; i++)
        big[i] = (i % 2) ? ',' : '0';
    big[sizeof(big) - 1] = 0;
    char possible[32] = {};
    p_read_text("/sys/devices/system/cpu/possible", possible, sizeof(possible));
    bool all_possible = u_memcmp(possible, "0-31", 4) == 0;
    struct {
        const char *what;
        const char *list;
        size_t len;
        int want;
    } lists[] = {
        { "a CPU list of 400 bytes", big, sizeof(big), -E2BIG },
        { "an empty CPU list", "", 0, -ERANGE },
        { "a CPU list that is no list", "zero", 4, -EINVAL },
        { "a CPU range backwards", "3-1", 4, -EINVAL },
        { "a CPU list naming impossible CPUs", "0-31", 5, all_possible ? 0 : -EINVAL },
    };
    for (const auto &l : lists) {
        expect(l.what, cpulist(fd, fam, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, l.list, l.len), l.want);
        expect(l.what, cpulist(fd, fam, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, l.list, l.len),
               l.want);
    }
    request rq;
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, next_seq++);
    expect("a request without attributes", transact(fd, rq), -EINVAL);
    rq.start((unsigned short)fam, 99, next_seq++);
    unsigned int self = (unsigned int)u_getpid();
    rq.attr(TASKSTATS_CMD_ATTR_PID, &self, 4);
    expect("an unknown command", transact(fd, rq), -EOPNOTSUPP);
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, next_seq++);
    unsigned short half = 1;
    rq.attr(TASKSTATS_CMD_ATTR_PID, &half, 2);
    expect("a PID attribute of 2 bytes", transact(fd, rq), -ERANGE);
    rq.start((unsigned short)fam, CGROUPSTATS_CMD_GET, next_seq++);
    expect("a control-group query without a descriptor", transact(fd, rq), -EINVAL);
    rq.start((unsigned short)fam, CGROUPSTATS_CMD_GET, next_seq++);
    unsigned int closed = 999;
    rq.attr(CGROUPSTATS_CMD_ATTR_FD, &closed, 4);
    expect("a control-group query of a closed descriptor: no answer", transact(fd, rq), 0);
    expect("queries of another user", u_fork_wait(unprivileged_queries, &fam), 0);
    record r;
    expect("query of a missing task", query(fd, fam, TASKSTATS_CMD_ATTR_PID, 0x3ffffff0, &r),
           -ESRCH);
    expect("query of a missing group", query(fd, fam, TASKSTATS_CMD_ATTR_TGID, 0x3ffffff0, &r),
           -ESRCH);
}

void check_exited_child(const char *what, const struct taskstats &ts, long child)
{
    expect(what, ts.version, TASKSTATS_VERSION);
    expect(what, ts.ac_pid, child);
    expect(what, ts.ac_exitcode, 7 << 8);
    expect(what, ts.ac_flag & AFORK, AFORK);
    expect(what, ts.ac_uid, u_getuid());
    check(what, u_memcmp(ts.ac_comm, "taskstats", 10) == 0, ts.ac_comm);
    check(what, ts.ac_etime > 0 && ts.cpu_count > 0, "no elapsed time or no run");
}

void queries(long fd, long fam)
{
    record r;
    unsigned int self = (unsigned int)u_getpid();
    // A running task's run time is charged when it leaves the CPU or a tick
    // finds it running; this program may have done neither yet. On a loaded
    // host its time so far may even be the interrupts': it runs until its
    // clock shows some of its own, then leaves the CPU.
    while (now(CLK_THREAD) == 0)
        ;
    u_sched_yield();
    expect("query of self", query(fd, fam, TASKSTATS_CMD_ATTR_PID, self, &r), 0);
    expect("... its pid", r.id, self);
    expect("... its pid", r.ts.ac_pid, self);
    check("... ran on a CPU", r.ts.cpu_count > 0 && r.ts.cpu_run_virtual_total > 0, "zero");

    // An exited child, not yet reaped: its own record and its group's.
    long child = exited_child();
    expect("query of an exited child", query(fd, fam, TASKSTATS_CMD_ATTR_PID, (unsigned)child, &r),
           0);
    expect("... its pid", r.id, child);
    check_exited_child("exited child's record", r.ts, child);
    expect("... its parent", r.ts.ac_ppid, self);
    expect("query of its group", query(fd, fam, TASKSTATS_CMD_ATTR_TGID, (unsigned)child, &r), 0);
    expect("... its id", r.id, child);
    check("... a group record", r.group, "a task record");
    // A group reports only delays and switches.
    expect("... version", r.ts.version, TASKSTATS_VERSION);
    expect("... no pid field", r.ts.ac_pid, 0);
    expect("... no exit code", r.ts.ac_exitcode, 0);
    u_reap(child);

    expect("query of our group", query(fd, fam, TASKSTATS_CMD_ATTR_TGID, self, &r), 0);
    expect("... id", r.id, self);
    check("... switches", r.ts.nvcsw + r.ts.nivcsw > 0, "zero");
}

// Threads leave the group while another thread reads the group's figures:
// a leaving thread's run count moves from the live threads into the
// group's record, never counted in both, so the group's count never falls.
// A real-time holder on the leaving thread's CPU is woken by the thread's
// exit as it lets go of its memory (its child-TID word cleared), after its
// statistics step and before it is dead, and keeps it there until the
// reader has read the group's figures; the reader reads them again once
// the thread is gone.
struct leave_race {
    uint32_t cpu;               // the holder's and the leaving threads'
    volatile uint32_t in_exit;  // round of the thread held on its way out
    volatile uint32_t read_held;
    volatile uint32_t read_gone;
    volatile long tid;
    long err;
};
leave_race lr;
constexpr uint32_t leave_rounds = 150;

// Sleeps a few times: each wake-up is an arrival on a CPU.
int leaving_thread(void *)
{
    for (int i = 0; i < 4; i++) {
        p_timespec ts = { 0, 1000 };
        u_sys(__NR_nanosleep, (long)&ts, 0);
    }
    return 0;
}

// Spins (the leaving thread may not run meanwhile) until *v reaches n; a
// guard of 20 s against a hang.
bool spin_for(volatile uint32_t *v, uint32_t n)
{
    long long end = p_now_ns() + 20000000000LL;
    while (*v < n) {
        if (p_now_ns() > end)
            return false;
    }
    return true;
}

int holder(void *)
{
    u_sched_setaffinity(0, sizeof(lr.cpu), &lr.cpu);
    u_sched_param sp = { 1 };
    if ((lr.err = u_sched_setscheduler(0, U_SCHED_FIFO | U_SCHED_RESET_ON_FORK, &sp)))
        goto out;
    for (uint32_t round = 1; round <= leave_rounds; round++) {
        int ctid = 1;
        long tid = u_spawn(leaving_thread, nullptr,
                           0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                               0x200000 /* CLONE_CHILD_CLEARTID */,
                           &ctid);
        if (tid <= 0) {
            lr.err = tid ? tid : -1;
            break;
        }
        lr.tid = tid;
        while (ctid != 0)
            u_futex((volatile uint32_t *)&ctid, 0 /* FUTEX_WAIT */, (uint32_t)ctid);
        lr.in_exit = round;
        u_futex(&lr.in_exit, 1 /* FUTEX_WAKE */, 1);
        if (!spin_for(&lr.read_held, round)) {
            lr.err = -2;
            break;
        }
        // Sleeping lets the thread finish its exit.
        while (lr.read_gone < round)
            u_futex(&lr.read_gone, 0 /* FUTEX_WAIT */, lr.read_gone);
    }
out:
    lr.in_exit = ~0u;
    u_futex(&lr.in_exit, 1 /* FUTEX_WAKE */, 1);
    return 0;
}

void group_count_while_threads_leave(long fd, long fam)
{
    uint32_t online = ~0u;
    u_sched_setaffinity(0, sizeof(online), &online);
    u_sched_getaffinity(0, sizeof(online), &online);
    if (__builtin_popcount(online) < 2) {
        check("group figures while threads leave: skipped, one CPU", true, "");
        return;
    }
    uint32_t reader_cpu = online & -online;
    uint32_t rest = online & ~reader_cpu;
    lr = {};
    lr.cpu = rest & -rest;
    u_sched_setaffinity(0, sizeof(reader_cpu), &reader_cpu);
    int ctid = 1;
    long htid = u_spawn(holder, nullptr,
                        0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                            0x200000 /* CLONE_CHILD_CLEARTID */,
                        &ctid);
    check("holder thread", htid > 0, "spawn failed");
    if (htid <= 0)
        return;
    unsigned int self = (unsigned int)u_getpid();
    unsigned long long held = 0, gone = 0;
    uint32_t fell = 0;
    int err = 0;
    for (uint32_t round = 1; round <= leave_rounds && !err; round++) {
        while (lr.in_exit < round)
            u_futex(&lr.in_exit, 0 /* FUTEX_WAIT */, lr.in_exit);
        if (lr.in_exit == ~0u)
            break;
        record r;
        if ((err = query(fd, fam, TASKSTATS_CMD_ATTR_TGID, self, &r)))
            break;
        held = r.ts.cpu_count;
        lr.read_held = round;
        long long end = p_now_ns() + 20000000000LL;
        while (u_sys(__NR_tgkill, self, lr.tid, 0) == 0 && p_now_ns() < end)
            ;
        if ((err = query(fd, fam, TASKSTATS_CMD_ATTR_TGID, self, &r)))
            break;
        gone = r.ts.cpu_count;
        if (gone < held && !fell)
            fell = round;
        lr.read_gone = round;
        u_futex(&lr.read_gone, 1 /* FUTEX_WAKE */, 1);
        if (fell)
            break;
    }
    lr.read_held = ~0u;
    lr.read_gone = ~0u;
    u_futex(&lr.read_gone, 1 /* FUTEX_WAKE */, 1);
    while (ctid != 0)
        u_futex((volatile uint32_t *)&ctid, 0 /* FUTEX_WAIT */, (uint32_t)ctid);
    u_sched_setaffinity(0, sizeof(online), &online);
    expect("group queries while threads leave", err, 0);
    expect("the holder and its threads", lr.err, 0);
    char detail[80], *p = detail;
    for (const char *t = "round "; *t;)
        *p++ = *t++;
    p = u_put_decimal(p, fell);
    *p++ = ':';
    *p++ = ' ';
    p = u_put_decimal(p, (unsigned long)held);
    *p++ = '>';
    p = u_put_decimal(p, (unsigned long)gone);
    *p = 0;
    check("the group's run count never falls as a thread leaves", !fell, detail);
}

// The exit records of a child that exited (checked on the way): the
// record is queued before the parent learns of the exit, so a query after
// it collects the record on the way to its own answer.
int exit_records_of_a_child(long fd, long fam)
{
    long child = exited_child();
    unsigned int self = (unsigned int)u_getpid();
    int seen = 0;
    request rq;
    rq.start((unsigned short)fam, TASKSTATS_CMD_GET, next_seq++);
    rq.attr(TASKSTATS_CMD_ATTR_PID, &self, 4);
    expect("a query after the exit", transact(fd, rq, [&](const record &r) {
        if (r.reply || r.group || r.id != (unsigned)child)
            return;
        seen++;
        check_exited_child("exit record", r.ts, child);
        expect("exit record: parent", r.ts.ac_ppid, self);
    }), 0);
    u_reap(child);
    return seen;
}

// Exit records of tasks exiting on CPU 0 to a listener of CPU 0.
void exit_records(long fd, long fam)
{
    expect("pinned to CPU 0", pin_to_cpu0(), 0);
    // The list need not end with NUL: "0" of one byte names CPU 0.
    expect("registering CPU 0", cpulist(fd, fam, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0", 1), 0);
    expect("one exit record", exit_records_of_a_child(fd, fam), 1);
    // The same port again for CPU 0 keeps one entry: one record per exit.
    expect("registering CPU 0 again",
           cpulist(fd, fam, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0", 2), 0);
    expect("one exit record for one entry", exit_records_of_a_child(fd, fam), 1);
    expect("deregistering", cpulist(fd, fam, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0", 2), 0);
    expect("no exit record without listener", exit_records_of_a_child(fd, fam), 0);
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

// The acknowledgement of a control message of sequence seq; the events
// before it go to seen().
template <class F> bool next_ack(long fd, unsigned int seq, unsigned int *err, F seen)
{
    struct cn_msg msg;
    struct proc_event ev;
    for (int i = 0; i < 256; i++) {
        if (!next_event(fd, &msg, &ev))
            return false;
        if (ev.what == PROC_EVENT_NONE && msg.seq == seq) {
            *err = ev.event_data.ack.err;
            return msg.ack == 101 && ev.cpu == (unsigned int)-1;
        }
        seen(ev);
    }
    return false;
}

bool next_ack(long fd, unsigned int seq, unsigned int *err)
{
    return next_ack(fd, seq, err, [](const struct proc_event &) {});
}

// Runs this program again, which leaves at once (see main).
int exec_self(void *)
{
    const char *argv[] = { "taskstats", "exit", nullptr };
    const char *envp[] = { nullptr };
    u_sys(__NR_execve, (long)"/bin/taskstats", (long)argv, (long)envp);
    return 99;
}

// A new session, a new name and another user, then a LISTEN it may not send.
int drop_and_listen(void *)
{
    if (u_setsid() < 0)
        return 5;
    if (u_sys(__NR_prctl, PR_SET_NAME, (long)"renamed") != 0)
        return 6;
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
    long other = u_fork_child(drop_and_listen, nullptr);
    expect("unprivileged child", u_reap(other), 0);
    unsigned int kinds = 0;
    auto mine = [&](const struct proc_event &e) {
        if (e.event_data.exec.process_pid != (unsigned)other)
            return;
        kinds |= e.what;
        if (e.what == PROC_EVENT_COMM)
            check("comm event", u_memcmp(e.event_data.comm.comm, "renamed", 8) == 0,
                  e.event_data.comm.comm);
        if (e.what == PROC_EVENT_UID) {
            expect("uid event: real", e.event_data.id.r.ruid, 1000);
            expect("uid event: effective", e.event_data.id.e.euid, 1000);
        }
    };
    check("unprivileged LISTEN acknowledged", next_ack(fd, 77, &err, mine), "no acknowledgement");
    expect("... with EPERM", err, EPERM);
    expect("session, name and user events", kinds & (PROC_EVENT_SID | PROC_EVENT_COMM | PROC_EVENT_UID),
           PROC_EVENT_SID | PROC_EVENT_COMM | PROC_EVENT_UID);

    long child = u_fork_child(exec_self, nullptr);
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

    // Nobody counted: a fork builds nothing, and the next LISTEN's answer
    // comes first.
    child = u_fork_child(child_exits_7, nullptr);
    u_reap(child);
    bool quiet = true;
    expect("LISTEN again", cn_control(fd, PROC_CN_MCAST_LISTEN, 53), (long)sizeof(cn_request));
    check("LISTEN acknowledged", next_ack(fd, 53, &err, [&](const struct proc_event &e) {
        if ((e.what == PROC_EVENT_FORK && e.event_data.fork.child_pid == (unsigned)child) ||
            (e.what == PROC_EVENT_EXIT && e.event_data.exit.process_pid == (unsigned)child))
            quiet = false;
    }), "no acknowledgement");
    check("no events without listeners", quiet, "an event of the child");
    expect("IGNORE sent", cn_control(fd, PROC_CN_MCAST_IGNORE, 54), (long)sizeof(cn_request));
    u_sys(__NR_close, fd);
}

} // namespace

int main(int argc, char **, char **)
{
    if (argc > 1)
        return 0;               // the connector's exec event
    long fd = nl_socket(SOCK_RAW, NETLINK_GENERIC);
    check("generic netlink socket", fd >= 0, "socket failed");
    if (fd >= 0) {
        expect("bind", nl_bind(fd, 0), 0);
        set_timeout(fd, 10);
        long fam = family_id(fd);
        check("TASKSTATS family", fam > 0, "not registered");
        if (fam > 0) {
            bad_requests(fd, fam);
            queries(fd, fam);
            group_count_while_threads_leave(fd, fam);
            exit_records(fd, fam);
        }
        u_sys(__NR_close, fd);
    }
    connector();
    return all_ok ? 0 : 1;
}
