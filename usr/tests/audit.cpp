// The audit control protocol from user space: framing and refused types,
// capabilities and namespaces, the status block and its checks, a daemon's
// registration (and its end with the daemon's network namespace), records
// delivered in order with their sequence numbers and the lost count under a
// backlog limit, records in the kernel log while no daemon listens, features,
// and rules added, listed and deleted with every malformed rule refused
// whole. The state is put back at the end.
#include <tovra_user_check.h>
#include <tovra_user_audit.h>
#include <tovra_user_pipes.h>

namespace {

constexpr unsigned long CLONE_NEWUSER = 0x10000000;
constexpr unsigned long CLONE_NEWNET = 0x40000000;
constexpr int NR_GETPID = 20;

audit_sock ctl;                 // requests
audit_sock dmn;                 // the daemon's socket: records only
struct audit_status saved;      // the state before the test

struct audit_status status()
{
    struct audit_status s = {};
    int err = audit_get_status(ctl, s);
    if (err)
        check("status read", false, "STATUS_GET failed");
    return s;
}

int set_one(uint32_t mask, uint32_t value)
{
    struct audit_status s = {};
    switch (mask) {
    case AUDIT_STATUS_ENABLED: s.enabled = value; break;
    case AUDIT_STATUS_FAILURE: s.failure = value; break;
    case AUDIT_STATUS_PID: s.pid = value; break;
    case AUDIT_STATUS_RATE_LIMIT: s.rate_limit = value; break;
    case AUDIT_STATUS_BACKLOG_LIMIT: s.backlog_limit = value; break;
    case AUDIT_STATUS_BACKLOG_WAIT_TIME: s.backlog_wait_time = value; break;
    }
    return audit_set(ctl, mask, s);
}

// A user message of type with text, through s.
int user_msg(audit_sock &s, uint16_t type, const char *text)
{
    return audit_request(s, type, text, (int)u_strlen(text) + 1);
}

// Reads records from the daemon's socket until one contains marker; the
// records of type want before it are counted into *count. False when the
// socket fails (its time-out is a hang guard).
bool read_until(const char *marker, uint16_t want, int *count, audit_record *last = nullptr)
{
    static audit_record r;
    for (;;) {
        if (audit_read_record(dmn, r) != 0)
            return false;
        if (audit_contains(r.text, marker)) {
            if (last)
                *last = r;
            return true;
        }
        if (count && r.type == want)
            ++*count;
    }
}

void framing()
{
    // Headers that claim less than themselves or more than the datagram end
    // the walk: nothing is answered, and the socket still works.
    alignas(4) unsigned char b[64] = {};
    auto *h = (struct nlmsghdr *)b;
    const uint32_t lens[] = { 8, 15, 64, 1000 };
    for (uint32_t l : lens) {
        h->nlmsg_len = l;
        h->nlmsg_type = AUMSG_STATUS_GET;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        h->nlmsg_seq = 900 + l;
        nl_sendto(ctl.fd, b, l == 64 ? 40 : 20, 0);
    }
    nl_sendto(ctl.fd, b, 10, 0);    // shorter than a header
    struct audit_status s = {};
    expect("after malformed datagrams: status read", audit_get_status(ctl, s), 0);
    expect("after malformed datagrams: version", s.version, 2);

    // Two requests in one datagram: an acknowledgement for the first, an
    // error for the second.
    msgbuf m;
    put_hdr(m, AUMSG_FEATURE_SET, NLM_F_REQUEST | NLM_F_ACK, 801);     // changes nothing
    put_hdr(m, 1099, NLM_F_REQUEST, 802);
    nl_sendto(ctl.fd, m.b, m.len, 0);
    int first_err = audit_wait_ack(ctl, 801, [](const struct nlmsghdr *, long) {});
    int second_err = audit_wait_ack(ctl, 802, [](const struct nlmsghdr *, long) {});
    expect("two in a datagram: the first acknowledged", first_err, 0);
    expect("two in a datagram: the second refused", second_err, -EINVAL);
}

void refused_types()
{
    struct { uint16_t type; int err; } cases[] = {
        { 999, -EINVAL }, { 1006, -EINVAL }, { 1009, -EINVAL }, { 1020, -EINVAL },
        { 1099, -EINVAL }, { 1200, -EINVAL }, { 2099, -EINVAL }, { 3000, -EINVAL },
        { AUMSG_OLD_LIST, -EOPNOTSUPP }, { AUMSG_OLD_ADD, -EOPNOTSUPP },
        { AUMSG_OLD_DEL, -EOPNOTSUPP },
    };
    for (auto &c : cases) {
        int err = audit_request(ctl, c.type, nullptr, 0);
        if (err != c.err) {
            u_puts("type ");
            u_putnum(c.type);
            u_puts("\n");
        }
        expect("refused type", err, c.err);
    }
    // The fixed part of a rule is 1040 bytes.
    static unsigned char rule[1039];
    expect("rule add of 1039 bytes", audit_request(ctl, AUMSG_RULE_ADD, rule, sizeof(rule)), -EINVAL);
    expect("rule delete of 1039 bytes", audit_request(ctl, AUMSG_RULE_DEL, rule, sizeof(rule)),
           -EINVAL);
}

void status_checks()
{
    struct audit_status s = status();
    expect("status: version 2", s.version, 2);
    expect("status: no daemon", s.pid, 0);

    struct { uint32_t mask, value; int err; } cases[] = {
        { AUDIT_STATUS_ENABLED, 3, -EINVAL },
        { AUDIT_STATUS_FAILURE, 3, -EINVAL },
        { AUDIT_STATUS_BACKLOG_WAIT_TIME, 150001, -EINVAL },
        { AUDIT_STATUS_BACKLOG_WAIT_TIME, 150000, 0 },
        { AUDIT_STATUS_RATE_LIMIT, 7, 0 },
        { AUDIT_STATUS_BACKLOG_LIMIT, 99, 0 },
        { AUDIT_STATUS_PID, 0, -EACCES },   // only the daemon unregisters
    };
    for (auto &c : cases)
        expect("status set", set_one(c.mask, c.value), c.err);
    s = status();
    expect("status: wait time set", s.backlog_wait_time, 150000);
    expect("status: rate limit set", s.rate_limit, 7);
    expect("status: backlog limit set", s.backlog_limit, 99);
    expect("status: refused values left alone", s.enabled, saved.enabled);

    // The wait time needs the whole structure.
    struct audit_status w = {};
    w.mask = AUDIT_STATUS_BACKLOG_WAIT_TIME;
    w.backlog_wait_time = 100;
    expect("wait time in 36 bytes", audit_request(ctl, AUMSG_STATUS_SET, &w, 36), -EINVAL);
    // A short request is read as far as it goes, the rest as zeros.
    struct audit_status e = {};
    e.mask = AUDIT_STATUS_RATE_LIMIT;
    e.rate_limit = 9;
    expect("status set of 4 bytes", audit_request(ctl, AUMSG_STATUS_SET, &e, 4), 0);
    expect("status: rate limit from the missing bytes", status().rate_limit, 0);
    set_one(AUDIT_STATUS_RATE_LIMIT, 0);
    set_one(AUDIT_STATUS_BACKLOG_LIMIT, saved.backlog_limit);
    set_one(AUDIT_STATUS_BACKLOG_WAIT_TIME, saved.backlog_wait_time);
}

int unprivileged_child(void *)
{
    // Dropping root drops every capability.
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 10;
    audit_sock s;
    if (audit_open(s) != 0)
        return 11;
    if (audit_request(s, AUMSG_STATUS_GET, nullptr, 0) != -EPERM)
        return 12;
    if (user_msg(s, AUMSG_USER, "unprivileged") != -EPERM)
        return 13;
    if (audit_request(s, 1099, nullptr, 0) != -EINVAL)  // type before capability
        return 14;
    return 0;
}

int user_ns_child(void *)
{
    if (u_sys(__NR_unshare, (long)CLONE_NEWUSER) != 0)
        return 20;
    audit_sock s;
    if (audit_open(s) != 0)
        return 21;
    if (audit_request(s, AUMSG_STATUS_GET, nullptr, 0) != -ECONNREFUSED)
        return 22;
    if (audit_request(s, 1099, nullptr, 0) != -ECONNREFUSED)
        return 23;
    return 0;
}

int unregister_child(void *)
{
    // Not the daemon: refused, the registration stays.
    audit_sock s;
    if (audit_open(s) != 0)
        return 30;
    struct audit_status v = {};
    return audit_set(s, AUDIT_STATUS_PID, v) == -EACCES ? 0 : 31;
}

void permissions()
{
    expect("without capabilities: EPERM", u_fork_wait(unprivileged_child, nullptr), 0);
    expect("in a child user namespace: ECONNREFUSED", u_fork_wait(user_ns_child, nullptr), 0);
}

// Reads the tail of the kernel log and looks for needle.
bool klog_has(const char *needle)
{
    static char log[65536];
    long n = u_sys(__NR_syslog, 3 /* read all */, (long)log, sizeof(log) - 1);
    if (n < 0)
        return false;
    log[n] = '\0';
    return audit_contains(log, needle);
}

void no_daemon()
{
    // Off: user messages are dropped, except the access-decision type.
    expect("auditing off", set_one(AUDIT_STATUS_ENABLED, 0), 0);
    uint32_t lost0 = status().lost;
    expect("off: user message accepted", user_msg(ctl, AUMSG_USER_FIRST, "ud-dropped-1100"), 0);
    expect("off: access decision accepted", user_msg(ctl, AUMSG_USER_AVC, "ud-logged-1107"), 0);
    // The kernel log's rate limit may refuse the line: it is then counted lost.
    bool printed = klog_has("audit: type=1107 audit(") && klog_has("msg='ud-logged-1107'");
    check("no daemon: the record is in the kernel log or counted lost",
          printed || status().lost == lost0 + 1, "neither printed nor lost");
    check("off: type 1100 not logged", !klog_has("ud-dropped-1100") && status().lost <= lost0 + 1,
          "logged");
}

void daemon_records()
{
    struct audit_status v = {};
    v.pid = (uint32_t)u_getpid();
    expect("daemon registers", audit_set(dmn, AUDIT_STATUS_PID, v), 0);
    expect("status: daemon pid", status().pid, u_getpid());
    expect("another process cannot unregister", u_fork_wait(unregister_child, nullptr), 0);
    expect("status: daemon pid kept", status().pid, u_getpid());

    // Turning auditing on is not logged (it was off); later changes are.
    expect("auditing on", set_one(AUDIT_STATUS_ENABLED, 1), 0);
    expect("failure mode set", set_one(AUDIT_STATUS_FAILURE, AUDIT_FAIL_PRINTK), 0);
    static audit_record r;
    expect("a record follows", audit_read_record(dmn, r), 0);
    expect("configuration change record", r.type, AUREC_CONFIG_CHANGE);
    check("configuration change text",
          audit_contains(r.text, "): audit_failure=1 old=1 auid=") &&
              audit_contains(r.text, " res=1"),
          r.text);

    // Three messages in a row: consecutive serials, text length in nlmsg_len,
    // the sender's port in nlmsg_pid, text cut at its first NUL.
    uint32_t serial[3];
    const char *texts[] = { "seq-a", "seq-b", "seq-c" };
    for (int i = 0; i < 3; i++) {
        user_msg(ctl, AUMSG_USER, texts[i]);
        if (!read_until(texts[i], 0, nullptr, &r)) {
            check("record read", false, texts[i]);
            return;
        }
        serial[i] = r.serial;
        expect("record type", r.type, AUMSG_USER);
        expect("nlmsg_len is the text length", r.len, r.datagram - NLMSG_HDRLEN);
        expect("nlmsg_pid is the sender's port", r.pid, nl_portid(ctl.fd));
    }
    check("serials increase by one", serial[1] == serial[0] + 1 && serial[2] == serial[1] + 1,
          "not consecutive");
    static const char cut[] = "before\0after";
    audit_request(ctl, AUMSG_USER, cut, sizeof(cut));
    read_until("msg='before", 0, nullptr, &r);
    check("text cut at its NUL", audit_contains(r.text, "msg='before'"), r.text);
}

// The daemon stand-in as a process of its own: it registers, prints the two
// records it is sent, checks them and unregisters.
void stand_in()
{
    int p[2];
    if (p_pipe(p) != 0) {
        check("pipe", false, "pipe failed");
        return;
    }
    long pid = u_fork();
    if (pid == 0) {
        u_sys(__NR_dup2, p[1], 1);
        p_close(p[0]);
        const char *const argv[] = { "auditd", "run", "2", nullptr };
        const char *const envp[] = { nullptr };
        u_execve("/sbin/auditd", argv, envp);
        u_exit(127);
    }
    p_close(p[1]);
    static char out[4096];
    int len = 0;
    auto read_more = [&]() {
        long n = p_read(p[0], out + len, sizeof(out) - 1 - len);
        if (n > 0)
            len += (int)n;
        out[len] = '\0';
        return n > 0;
    };
    while (!audit_contains(out, "auditd: registered\n") && read_more()) {
    }
    user_msg(ctl, AUMSG_USER_AVC, "sd-one");
    user_msg(ctl, AUMSG_USER_AVC, "sd-two");
    while (read_more()) {
    }
    p_close(p[0]);
    expect("stand-in exit status", u_reap(pid), 0);
    check("stand-in printed both records",
          audit_contains(out, "type=1107 audit(") && audit_contains(out, "msg='sd-one'") &&
              audit_contains(out, "msg='sd-two'"),
          "records missing");
    check("stand-in summary", audit_contains(out, "auditd: records=2 lost=0 order=ok"), out);
    expect("stand-in unregistered", status().pid, 0);
}

// A daemon in a network namespace of its own: records reach it through that
// namespace's audit socket, and the namespace's end, not a request, ends the
// registration (the daemon exits without unregistering).
void namespace_daemon()
{
    int p[2];
    if (p_pipe(p) != 0) {
        check("pipe", false, "pipe failed");
        return;
    }
    long pid = u_fork();
    if (pid == 0) {
        p_close(p[0]);
        if (u_sys(__NR_unshare, (long)CLONE_NEWNET) != 0)
            u_exit(40);
        audit_sock s;
        if (audit_open(s) != 0)
            u_exit(41);
        audit_set_rcvtimeo(s, 60);
        struct audit_status v = {};
        v.pid = (uint32_t)u_getpid();
        if (audit_set(s, AUDIT_STATUS_PID, v) != 0)
            u_exit(42);
        p_write(p[1], "r", 1);
        static audit_record r;
        do {
            if (audit_read_record(s, r) != 0)
                u_exit(43);
        } while (!audit_contains(r.text, "msg='ns-one'"));
        u_exit(0);
    }
    p_close(p[1]);
    char c = 0;
    expect("namespace daemon registered", p_read(p[0], &c, 1), 1);
    p_close(p[0]);
    expect("status: the namespace daemon", status().pid, pid);
    user_msg(ctl, AUMSG_USER_AVC, "ns-one");
    expect("namespace daemon read its record", u_reap(pid), 0);
    // The namespace ends from a work queue once its last user is gone.
    bool cleared = false;
    for (int i = 0; i < 2000 && !cleared; i++) {
        cleared = status().pid == 0;
        if (!cleared)
            p_sleep_ms(10);
    }
    check("its namespace's end unregisters it", cleared, "still registered");
}

long sys_path(long nr, const char *a, long b = 0)
{
    return u_sys(nr, (long)a, b);
}

int count_rules();

// Reads records until a configuration change whose text has both parts.
bool change_seen(const char *op, const char *path)
{
    static audit_record r;
    while (audit_read_record(dmn, r) == 0)
        if (r.type == AUREC_CONFIG_CHANGE && audit_contains(r.text, op) &&
            audit_contains(r.text, path))
            return true;
    return false;
}

// File watches follow their path: a file created, renamed away and back,
// deleted; the parent directory removed takes the rules with it.
void watches()
{
    sys_path(__NR_mkdir, "/tmp/aw", 0755);
    int before = count_rules();
    audit_rule w(AULIST_EXIT, AUACT_ALWAYS);
    w.string_field(AUFIELD_WATCH, AUDIT_EQUAL, "/tmp/aw/f");
    w.field(AUFIELD_PERM, AUDIT_EQUAL, AUDIT_PERM_WRITE);
    w.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, "wk");
    expect("watch rule added", audit_add_rule(ctl, w), 0);
    expect("watch rule again: EEXIST", audit_add_rule(ctl, w), -EEXIST);
    audit_rule h(AULIST_EXIT, AUACT_ALWAYS);
    h.string_field(AUFIELD_WATCH, AUDIT_EQUAL, "/tmp/aw/h");
    expect("second watch in the directory", audit_add_rule(ctl, h), 0);
    audit_rule gone(AULIST_EXIT, AUACT_ALWAYS);
    gone.string_field(AUFIELD_WATCH, AUDIT_EQUAL, "/tmp/no-such-dir/f");
    expect("watch under a missing directory: ENOENT", audit_add_rule(ctl, gone), -ENOENT);
    static bool listed;
    audit_list_rules(ctl, [](const struct audit_rule_data *d, int) {
        listed |= d->fields[0] == AUFIELD_WATCH && d->values[0] == 9 &&
                  u_memcmp(d->buf, "/tmp/aw/fwk", 11) == 0 && d->values[2] == 2;
    });
    check("watch listed with its path and key", listed, "not listed");
    expect("watch rules counted", count_rules(), before + 2);

    long fd = sys_path(__NR_open, "/tmp/aw/f", 0101 /* O_WRONLY | O_CREAT */);
    p_close((int)fd);
    check("created: rules updated", change_seen("op=\"updated rules\" path=\"/tmp/aw/f\" key=\"wk\" list=4 res=1", ""),
          "no update record");
    u_sys(__NR_rename, (long)"/tmp/aw/f", (long)"/tmp/aw/g");
    check("renamed away: rules updated", change_seen("updated rules", "path=\"/tmp/aw/f\""), "none");
    u_sys(__NR_rename, (long)"/tmp/aw/g", (long)"/tmp/aw/f");
    check("renamed back: rules updated", change_seen("updated rules", "path=\"/tmp/aw/f\""), "none");
    expect("still two watch rules", count_rules(), before + 2);
    sys_path(__NR_unlink, "/tmp/aw/f");
    check("deleted: rules updated", change_seen("updated rules", "path=\"/tmp/aw/f\""), "none");
    expect("directory removed", sys_path(__NR_rmdir, "/tmp/aw"), 0);
    check("directory gone: first rule removed", change_seen("op=\"remove rule\"", "path=\"/tmp/aw/f\""), "none");
    check("directory gone: second rule removed", change_seen("op=\"remove rule\"", "path=\"/tmp/aw/h\""), "none");
    expect("watch rules gone with the directory", count_rules(), before);

    // Deleted by request: the same form finds it.
    sys_path(__NR_mkdir, "/tmp/aw2", 0755);
    audit_rule x(AULIST_EXIT, AUACT_ALWAYS);
    x.string_field(AUFIELD_WATCH, AUDIT_EQUAL, "/tmp/aw2/x");
    expect("watch added", audit_add_rule(ctl, x), 0);
    expect("watch deleted", audit_del_rule(ctl, x), 0);
    expect("watch deleted twice: ENOENT", audit_del_rule(ctl, x), -ENOENT);
    expect("no watch rules left", count_rules(), before);
    sys_path(__NR_rmdir, "/tmp/aw2");
}

int flood_child(void *arg)
{
    audit_sock s;
    if (audit_open(s) != 0)
        return 40;
    int n = *(int *)arg;
    for (int i = 0; i < n; i++)
        if (user_msg(s, AUMSG_USER_AVC, "flood-record") != 0)
            return 41;
    return 0;
}

// With the daemon not reading, a backlog limit of 2 and a wait of one tick,
// a producer that may sleep loses records; every record is either received
// or counted as lost, and after the overflow nobody waits until a record
// starts again.
void backlog_and_lost()
{
    // Off: the changes below are not logged, access decisions still are.
    expect("auditing off", set_one(AUDIT_STATUS_ENABLED, 0), 0);
    int small = 1;
    nl_setsockopt(dmn.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    set_one(AUDIT_STATUS_BACKLOG_WAIT_TIME, 1);
    // With no limit yet, more records than the daemon's buffer holds: the
    // sender blocks on them and the queue stays over the limit for the
    // whole flood. Else a sender let late on a loaded host could make room
    // just as the last flood record came, which would then start again.
    set_one(AUDIT_STATUS_BACKLOG_LIMIT, 0);
    const int prefill = 16;
    for (int i = 0; i < prefill; i++)
        user_msg(ctl, AUMSG_USER_AVC, "flood-prefill");
    set_one(AUDIT_STATUS_BACKLOG_LIMIT, 2);
    uint32_t lost0 = status().lost;
    int n = 200;
    expect("flood sent", u_fork_wait(flood_child, &n), 0);
    struct audit_status s = status();
    check("records lost", s.lost > lost0, "lost count unchanged");
    expect("after the overflow nobody waits", s.backlog_wait_time, 0);
    // No limit: the marker cannot be lost and comes after every flood record.
    set_one(AUDIT_STATUS_BACKLOG_LIMIT, 0);
    user_msg(ctl, AUMSG_USER_AVC, "flood-end");
    int received = 0;
    check("flood drained", read_until("flood-end", AUMSG_USER_AVC, &received), "read failed");
    expect("received + lost = sent", received + (long)(s.lost - lost0), n + prefill);
    expect("the configured wait is back", status().backlog_wait_time, 1);
    set_one(AUDIT_STATUS_BACKLOG_WAIT_TIME, saved.backlog_wait_time);
    set_one(AUDIT_STATUS_BACKLOG_LIMIT, saved.backlog_limit);
    int big = 1 << 20;
    nl_setsockopt(dmn.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
}

int parallel_child(void *arg)
{
    audit_sock s;
    if (audit_open(s) != 0)
        return 50;
    char text[] = "par-X-00";
    text[4] = (char)('a' + *(int *)arg);
    for (int i = 0; i < 50; i++) {
        text[6] = (char)('0' + i / 10);
        text[7] = (char)('0' + i % 10);
        if (user_msg(s, AUMSG_USER_AVC, text) != 0)
            return 51;
    }
    return 0;
}

// Producers on every CPU: each record arrives once, and no two share a serial.
void parallel_producers()
{
    long pids[4];
    static int ids[4] = { 0, 1, 2, 3 };
    for (int i = 0; i < 4; i++)
        pids[i] = u_fork_child(parallel_child, &ids[i]);
    // Read while they write: a daemon that stops reading makes them wait.
    static bool seen[4][50];
    static uint32_t serials[200];
    int count = 0, dupes = 0;
    static audit_record r;
    while (count < 200 && audit_read_record(dmn, r) == 0) {
        const char *p = r.text;
        while (*p && !(p[0] == 'p' && p[1] == 'a' && p[2] == 'r' && p[3] == '-'))
            p++;
        if (!*p || p[4] < 'a' || p[4] > 'd')
            continue;
        int who = p[4] - 'a', i = (p[6] - '0') * 10 + (p[7] - '0');
        if (i < 0 || i >= 50 || seen[who][i])
            dupes++;
        else
            seen[who][i] = true;
        for (int k = 0; k < count; k++)
            if (serials[k] == r.serial)
                dupes++;
        if (count < 200)
            serials[count++] = r.serial;
    }
    bool ok = true;
    for (long p : pids)
        ok &= u_reap(p) == 0;
    check("parallel producers finished", ok, "a producer failed");
    expect("parallel: every record once", count, 200);
    expect("parallel: no repeated record or serial", dupes, 0);
}

void features()
{
    struct audit_features f = {};
    uint32_t seq;
    audit_send(ctl, AUMSG_FEATURE_GET, nullptr, 0, &seq);
    int len = audit_read_reply(ctl, seq, AUMSG_STATUS_GET, &f, sizeof(f));
    expect("feature get: 16 bytes with the status type", len, 16);
    expect("feature get: version 1", f.vers, 1);
    struct audit_features set = { 1, 1, 1, 0 };
    expect("feature set", audit_request(ctl, AUMSG_FEATURE_SET, &set, sizeof(set)), 0);
    audit_send(ctl, AUMSG_FEATURE_GET, nullptr, 0, &seq);
    audit_read_reply(ctl, seq, AUMSG_STATUS_GET, &f, sizeof(f));
    expect("feature bit set", f.features & 1, 1);
    set.features = 0;
    expect("feature cleared", audit_request(ctl, AUMSG_FEATURE_SET, &set, sizeof(set)), 0);
    audit_send(ctl, AUMSG_FEATURE_GET, nullptr, 0, &seq);
    audit_read_reply(ctl, seq, AUMSG_STATUS_GET, &f, sizeof(f));
    expect("feature bit clear", f.features & 1, 0);
}

int count_rules()
{
    return audit_list_rules(ctl, [](const struct audit_rule_data *, int) {});
}

void rules_add_list_delete()
{
    expect("no rules at the start", count_rules(), 0);

    audit_rule r(AULIST_EXIT, AUACT_ALWAYS);
    r.syscall(NR_GETPID);
    r.field(AUFIELD_UID, AUDIT_EQUAL, 0);
    r.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, "k-getpid");
    expect("rule added", audit_add_rule(ctl, r), 0);
    expect("same rule again: EEXIST", audit_add_rule(ctl, r), -EEXIST);
    audit_rule pre = r;
    pre.d().flags |= AULIST_PREPEND;
    expect("the prepended form is another rule", audit_add_rule(ctl, pre), 0);

    static struct audit_rule_data got[4];
    static char key[4][32];
    int n = 0;
    int listed = audit_list_rules(ctl, [&](const struct audit_rule_data *d, int size) {
        if (n < 4) {
            got[n] = *d;
            for (uint32_t i = 0; i < d->buflen && i < 31; i++)
                key[n][i] = d->buf[i];
        }
        n++;
        (void)size;
    });
    expect("two rules listed", listed, 2);
    expect("listed flags: list 4, no prepend bit", got[0].flags, AULIST_EXIT);
    expect("listed key length", got[0].values[1], 8);
    check("listed key", streq(key[0], "k-getpid"), key[0]);
    expect("listed mask", got[1].mask[0], 1u << NR_GETPID);
    expect("listed operator", got[0].fieldflags[0], AUDIT_EQUAL);

    expect("delete one", audit_del_rule(ctl, r), 0);
    expect("delete the other", audit_del_rule(ctl, r), 0);
    expect("delete a rule that is gone: ENOENT", audit_del_rule(ctl, r), -ENOENT);
    expect("no rules left", count_rules(), 0);

    // A legacy "login uid set" rule lists as the set-field, value 0; class 0
    // lists as its fourteen calls.
    audit_rule l(AULIST_EXIT, AUACT_ALWAYS);
    l.field(AUFIELD_LOGINUID, AUDIT_NOT_EQUAL, 0xFFFFFFFFu);
    l.d().mask[63] |= 1u << 31;
    expect("login-uid rule added", audit_add_rule(ctl, l), 0);
    struct audit_rule_data lg = {};
    audit_list_rules(ctl, [&](const struct audit_rule_data *d, int) { lg = *d; });
    expect("login-uid field lists as type 24", lg.fields[0], AUFIELD_LOGINUID_SET);
    expect("with value 0", lg.values[0], 0);
    expect("class bit cleared", lg.mask[63] & (1u << 31), 0);
    int calls = 0;
    for (int w = 0; w < 64; w++)
        for (int b = 0; b < 32; b++)
            calls += (lg.mask[w] >> b) & 1;
    expect("class 0: fourteen calls", calls, 14);
    check("class 0 has rename and renameat", (lg.mask[1] >> 6 & 1) && (lg.mask[9] >> 14 & 1),
          "missing");
    audit_rule lstored(AULIST_EXIT, AUACT_ALWAYS);
    for (int w = 0; w < 64; w++)
        lstored.d().mask[w] = lg.mask[w];
    lstored.field(AUFIELD_LOGINUID_SET, AUDIT_NOT_EQUAL, 0);
    expect("deleted by its listed form", audit_del_rule(ctl, lstored), 0);
}

// A rule that fails anywhere leaves no trace: a table of malformed rules.
void rules_refused()
{
    struct bad {
        const char *name;
        uint32_t list, action, type, op, value;
        const char *str;
        int err;
    };
    static const bad cases[] = {
        { "entry list with always", AULIST_ENTRY, AUACT_ALWAYS, AUFIELD_UID, AUDIT_EQUAL, 0, nullptr, -EINVAL },
        { "retired action", AULIST_EXIT, AUACT_POSSIBLE, AUFIELD_UID, AUDIT_EQUAL, 0, nullptr, -EINVAL },
        { "action 3", AULIST_EXIT, 3, AUFIELD_UID, AUDIT_EQUAL, 0, nullptr, -EINVAL },
        { "list 3", 3, AUACT_ALWAYS, AUFIELD_UID, AUDIT_EQUAL, 0, nullptr, -EINVAL },
        { "list 6", 6, AUACT_ALWAYS, AUFIELD_UID, AUDIT_EQUAL, 0, nullptr, -EINVAL },
        { "bad operator", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_UID, 0x40000001, 0, nullptr, -EINVAL },
        { "unknown field type", AULIST_EXIT, AUACT_ALWAYS, 99, AUDIT_EQUAL, 0, nullptr, -EINVAL },
        { "bit operator on a uid", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_UID, AUDIT_BIT_MASK, 0, nullptr, -EINVAL },
        { "message type on the exit list", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_MSGTYPE, AUDIT_EQUAL, 1, nullptr, -EINVAL },
        { "arch with less-than", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_ARCH, AUDIT_LESS_THAN, 1, nullptr, -EINVAL },
        { "perm 16", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_PERM, AUDIT_EQUAL, 16, nullptr, -EINVAL },
        { "login-uid-set 2", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_LOGINUID_SET, AUDIT_EQUAL, 2, nullptr, -EINVAL },
        { "compare 26", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_COMPARE, AUDIT_EQUAL, 26, nullptr, -EINVAL },
        { "inode on the task list", AULIST_TASK, AUACT_ALWAYS, AUFIELD_INODE, AUDIT_EQUAL, 5, nullptr, -EINVAL },
        { "relative watch", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_WATCH, AUDIT_EQUAL, 0, "tmp/x", -EINVAL },
        { "watch ending in a slash", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_WATCH, AUDIT_EQUAL, 0, "/tmp/x/", -EINVAL },
        { "watch on the task list", AULIST_TASK, AUACT_ALWAYS, AUFIELD_WATCH, AUDIT_EQUAL, 0, "/tmp/x", -EINVAL },
        { "watch with not-equal", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_WATCH, AUDIT_NOT_EQUAL, 0, "/tmp/x", -EINVAL },
        { "relative tree", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_DIR, AUDIT_EQUAL, 0, "tmp", -EINVAL },
        { "tree with not-equal", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_DIR, AUDIT_NOT_EQUAL, 0, "/tmp", -EINVAL },
        { "tree on the task list", AULIST_TASK, AUACT_ALWAYS, AUFIELD_DIR, AUDIT_EQUAL, 0, "/tmp", -EINVAL },
        { "tree path that does not exist", AULIST_EXIT, AUACT_ALWAYS, AUFIELD_DIR, AUDIT_EQUAL, 0, "/audit-none/x", -ENOENT },
    };
    int before = count_rules();
    for (const bad &c : cases) {
        audit_rule r(c.list, c.action);
        r.syscall(NR_GETPID);
        r.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, "k-refused");
        if (c.str)
            r.string_field(c.type, c.op, c.str);
        else
            r.field(c.type, c.op, c.value);
        int err = audit_add_rule(ctl, r);
        if (err != c.err)
            check(c.name, false, "not refused as it should be");
    }
    check("malformed rules refused", true, "");

    // Strings the message does not hold, key limits, a second key.
    audit_rule s(AULIST_EXIT, AUACT_ALWAYS);
    s.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, "short");
    s.d().values[0] = 100;    // claims more than follows
    expect("string past the message", audit_add_rule(ctl, s), -EINVAL);
    audit_rule z(AULIST_EXIT, AUACT_ALWAYS);
    z.field(AUFIELD_FILTERKEY, AUDIT_EQUAL, 0);
    expect("empty string", audit_add_rule(ctl, z), -EINVAL);
    static char k257[258];
    for (int i = 0; i < 257; i++)
        k257[i] = 'k';
    audit_rule big(AULIST_EXIT, AUACT_ALWAYS);
    big.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, k257);
    expect("key of 257 bytes", audit_add_rule(ctl, big), -EINVAL);
    k257[256] = '\0';
    audit_rule ok256(AULIST_EXIT, AUACT_ALWAYS);
    ok256.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, k257);
    expect("key of 256 bytes", audit_add_rule(ctl, ok256), 0);
    expect("its removal", audit_del_rule(ctl, ok256), 0);
    audit_rule two(AULIST_EXIT, AUACT_ALWAYS);
    two.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, "one");
    two.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, "two");
    expect("second key", audit_add_rule(ctl, two), -EINVAL);
    audit_rule many(AULIST_EXIT, AUACT_ALWAYS);
    for (int i = 0; i < 64; i++)
        many.field(AUFIELD_ARG0, AUDIT_EQUAL, (uint32_t)i);
    audit_rule toomany = many;
    toomany.d().field_count = 65;
    expect("65 fields", audit_add_rule(ctl, toomany), -EINVAL);
    expect("64 fields", audit_add_rule(ctl, many), 0);
    expect("64 fields removed", audit_del_rule(ctl, many), 0);
    audit_rule entry_never(AULIST_ENTRY, AUACT_NEVER);
    entry_never.field(AUFIELD_PID, AUDIT_EQUAL, 1);
    expect("entry list with never", audit_add_rule(ctl, entry_never), 0);
    expect("its removal", audit_del_rule(ctl, entry_never), 0);
    expect("nothing half-added", count_rules(), before);
}

void restore()
{
    set_one(AUDIT_STATUS_ENABLED, saved.enabled);
    set_one(AUDIT_STATUS_FAILURE, saved.failure);
    set_one(AUDIT_STATUS_RATE_LIMIT, saved.rate_limit);
    set_one(AUDIT_STATUS_BACKLOG_LIMIT, saved.backlog_limit);
    set_one(AUDIT_STATUS_BACKLOG_WAIT_TIME, saved.backlog_wait_time);
    struct audit_status v = {};
    expect("daemon unregisters", audit_set(dmn, AUDIT_STATUS_PID, v), 0);
    expect("status: no daemon at the end", status().pid, 0);
}

} // namespace

int main(int, char **, char **)
{
    if (audit_open(ctl) != 0 || audit_open(dmn) != 0) {
        check("audit sockets", false, "socket or bind failed");
        return 1;
    }
    // Hang guards only: every read waits for an event that must come.
    audit_set_rcvtimeo(ctl, 60);
    audit_set_rcvtimeo(dmn, 60);
    saved = status();
    framing();
    refused_types();
    status_checks();
    permissions();
    no_daemon();
    rules_add_list_delete();
    rules_refused();
    features();
    stand_in();
    namespace_daemon();
    daemon_records();
    watches();
    parallel_producers();
    backlog_and_lost();
    restore();
    return all_ok ? 0 : 1;
}
