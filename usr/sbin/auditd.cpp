// /sbin/auditd for the test images: a small audit daemon and control tool.
//   auditd run COUNT        register, print "auditd: registered", then print
//                           COUNT records as "type=T TEXT", check that each
//                           record's length field is its text length and that
//                           the events' serials increase, unregister and print
//                           "auditd: records=N lost=L order=ok|bad"
//   auditd status           print the status block
//   auditd list             print the rules: "rule list=L action=A fields=N"
//   auditd add NR [KEY]     add (or delete) an exit rule for system call NR
//   auditd delete NR [KEY]
// Exit status 0 on success, 1 when a request or a check failed, 2 for usage.
#include <tovra_user_audit.h>

namespace {

long parse(const char *s)
{
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return v;
}

void field(const char *name, long v)
{
    u_puts(name);
    u_puts("=");
    u_putnum(v);
}

int run(audit_sock &a, long count)
{
    struct audit_status v = {};
    v.pid = (uint32_t)u_getpid();
    if (audit_set(a, AUDIT_STATUS_PID, v) != 0)
        return 1;
    struct audit_status before = {};
    audit_sock ctl;
    if (audit_open(ctl) != 0 || audit_get_status(ctl, before) != 0)
        return 1;
    u_puts("auditd: registered\n");
    static audit_record r;
    uint32_t last = 0;
    bool order = true;
    long n = 0;
    for (; n < count; n++) {
        if (audit_read_record(a, r) != 0)
            break;
        // Records of one event share a serial; a new event has a larger one.
        order &= r.serial != 0 && r.serial >= last && r.len == r.datagram - NLMSG_HDRLEN;
        last = r.serial;
        field("type", r.type);
        u_puts(" ");
        u_puts(r.text);
        u_puts("\n");
    }
    struct audit_status after = {};
    audit_get_status(ctl, after);
    v.pid = 0;
    int err = audit_set(a, AUDIT_STATUS_PID, v);
    u_puts("auditd: ");
    field("records", n);
    u_puts(" ");
    field("lost", (long)(after.lost - before.lost));
    u_puts(order ? " order=ok\n" : " order=bad\n");
    return err == 0 && n == count && order ? 0 : 1;
}

int status(audit_sock &a)
{
    struct audit_status s = {};
    if (audit_get_status(a, s) != 0)
        return 1;
    field("enabled", s.enabled);
    u_puts(" ");
    field("failure", s.failure);
    u_puts(" ");
    field("pid", s.pid);
    u_puts(" ");
    field("rate_limit", s.rate_limit);
    u_puts(" ");
    field("backlog_limit", s.backlog_limit);
    u_puts(" ");
    field("lost", s.lost);
    u_puts(" ");
    field("backlog", s.backlog);
    u_puts(" ");
    field("backlog_wait_time", s.backlog_wait_time);
    u_puts("\n");
    return 0;
}

int list(audit_sock &a)
{
    int n = audit_list_rules(a, [](const struct audit_rule_data *d, int) {
        u_puts("rule ");
        field("list", d->flags);
        u_puts(" ");
        field("action", d->action);
        u_puts(" ");
        field("fields", d->field_count);
        u_puts("\n");
    });
    return n < 0 ? 1 : 0;
}

int change(audit_sock &a, bool add, long nr, const char *key)
{
    if (nr < 0 || nr >= 2032)
        return 2;
    audit_rule r(AULIST_EXIT, AUACT_ALWAYS);
    r.syscall((unsigned)nr);
    if (key)
        r.string_field(AUFIELD_FILTERKEY, AUDIT_EQUAL, key);
    int err = add ? audit_add_rule(a, r) : audit_del_rule(a, r);
    if (err) {
        u_puts("auditd: ");
        field("error", err);
        u_puts("\n");
    }
    return err ? 1 : 0;
}

bool is(const char *a, const char *b) { return streq(a, b); }

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc < 2)
        return 2;
    audit_sock a;
    if (audit_open(a) != 0)
        return 1;
    const char *cmd = argv[1];
    if (is(cmd, "run") && argc == 3)
        return run(a, parse(argv[2]));
    if (is(cmd, "status") && argc == 2)
        return status(a);
    if (is(cmd, "list") && argc == 2)
        return list(a);
    if ((is(cmd, "add") || is(cmd, "delete")) && (argc == 3 || argc == 4))
        return change(a, is(cmd, "add"), parse(argv[2]), argc == 4 ? argv[3] : nullptr);
    return 2;
}
