// The type-enforcement module's control file system from user space: it
// is mounted on /sys/fs/setovra, the test policy of the archive is loaded
// through "load", the task's context is read from /proc/self/attr/current;
// enforcing, a child moved to user_t is refused a control file with
// -EACCES and its denial comes as a type-1400 record naming its pid and
// command; permissive, the same write succeeds and is still recorded.
// Run by the module's in-kernel suite in the boots that chose it.
#include <tovra_user.h>
#include <tovra_user_audit.h>

namespace {

constexpr long EACCES_ = 13;
constexpr long EBUSY_ = 16;
constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1;
const char ctl[] = "/sys/fs/setovra/";

bool all_ok = true;

void check(const char *name, bool ok, const char *detail = "")
{
    u_report(name, ok, ok ? "" : detail);
    all_ok &= ok;
}

const char *ctl_path(const char *name)
{
    static char path[96];
    char *p = path;
    for (const char *s = ctl; *s; s++)
        *p++ = *s;
    for (const char *s = name; *s; s++)
        *p++ = *s;
    *p = 0;
    return path;
}

long write_to(const char *path, const void *buf, long len)
{
    long fd = u_sys(__NR_open, (long)path, O_WRONLY_, 0);
    if (fd < 0)
        return fd;
    long n = u_write((int)fd, buf, (size_t)len);
    u_sys(__NR_close, fd);
    return n;
}

long read_from(const char *path, char *buf, long cap)
{
    long fd = u_sys(__NR_open, (long)path, O_RDONLY_, 0);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long n = u_sys(__NR_read, fd, (long)(buf + len), cap - 1 - len);
        if (n <= 0)
            break;
        len += n;
    }
    buf[len] = 0;
    u_sys(__NR_close, fd);
    return len;
}

bool text_is(const char *path, const char *want)
{
    char buf[128];
    if (read_from(path, buf, sizeof(buf)) < 0)
        return false;
    return !u_memcmp(buf, want, u_strlen(want) + 1);
}

void put_num(char *out, long v)
{
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = tmp[--n];
    *out = 0;
}

const char user_ctx[] = "system_u:system_r:user_t";

// The child: moves to user_t, then asks to set checkreqprot. Exit 0 when
// the write gave `want`, 2 when the move failed, 1 otherwise.
int as_user(void *arg)
{
    long want = (long)arg;
    if (write_to("/proc/self/attr/current", user_ctx, sizeof(user_ctx) - 1) != (long)sizeof(user_ctx) - 1)
        return 2;
    if (!text_is("/proc/self/attr/current", user_ctx))
        return 2;
    return write_to(ctl_path("checkreqprot"), "1", 1) == want ? 0 : 1;
}

// Waits for the child's denial of setcheckreqprot among the records.
bool denial_seen(audit_sock &a, long pid)
{
    char want_pid[32] = " pid=";
    put_num(want_pid + 5, pid);
    static audit_record r;
    while (audit_read_record(a, r) == 0) {
        if (r.type != 1400)
            continue;
        if (audit_contains(r.text, "avc:  denied  { setcheckreqprot } for ") &&
            audit_contains(r.text, want_pid) && audit_contains(r.text, "comm=\"setovra\"") &&
            audit_contains(r.text, "tcontext=system_u:object_r:security_t tclass=security"))
            return true;
    }
    return false;
}

char image[65536];

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    long m = u_sys(__NR_mount, (long)"setovrafs", (long)"/sys/fs/setovra", (long)"setovrafs", 0, 0);
    check("mount", m == 0 || m == -EBUSY_);
    check("policyvers", text_is(ctl_path("policyvers"), "29"));

    long len = read_from("/setovra-test.pol", image, sizeof(image));
    check("policy_in_the_archive", len > 0);
    check("load", write_to(ctl_path("load"), image, len) == len);
    check("class_of_the_policy", text_is(ctl_path("class/security/index"), "3"));
    check("own_context", text_is("/proc/self/attr/current", "system_u:system_r:kernel_t"));

    audit_sock a;
    check("audit_socket", audit_open(a) == 0);
    struct audit_status st = {};
    st.pid = (uint32_t)u_getpid();
    check("audit_daemon", audit_set(a, AUDIT_STATUS_PID, st) == 0);
    // Only a guard against a hang: the records are already queued.
    audit_set_rcvtimeo(a, 30);

    check("enforcing", write_to(ctl_path("enforce"), "1", 1) == 1 && text_is(ctl_path("enforce"), "1"));
    long pid = u_fork_child(as_user, (void *)-EACCES_);
    check("enforcing_user_t_refused", pid > 0 && u_reap(pid) == 0);
    check("enforcing_denial_recorded", pid > 0 && denial_seen(a, pid));

    check("permissive", write_to(ctl_path("enforce"), "0", 1) == 1 && text_is(ctl_path("enforce"), "0"));
    pid = u_fork_child(as_user, (void *)1);
    check("permissive_user_t_allowed", pid > 0 && u_reap(pid) == 0);
    check("permissive_denial_recorded", pid > 0 && denial_seen(a, pid));

    st.pid = 0;
    check("audit_daemon_leaves", audit_set(a, AUDIT_STATUS_PID, st) == 0);
    audit_close(a);
    u_sys(__NR_umount2, (long)"/sys/fs/setovra", 0);
    return all_ok ? 0 : 1;
}
