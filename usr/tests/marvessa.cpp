// Marvessa from user space: the archive's profiles are loaded through
// /sys/kernel/security/marvessa/.load and listed; children exec this
// program under a profile taken at exec ("exec NAME" in
// /proc/self/attr/exec) and try opens, links, renames, hats and a change of
// profile, while the parent replaces and removes the profile under them;
// the denials come to the parent, as audit daemon, with their exact text.
// Run by the module's in-kernel suite in the boots that chose it.
#include <tovra_user.h>
#include <tovra_user_audit.h>
#include <tovra_user_pipes.h>

namespace {

constexpr long EACCES_ = 13, EEXIST_ = 17, EBUSY_ = 16, ENOENT_ = 2;
constexpr int WUNTRACED_ = 2;
const char ctl[] = "/sys/kernel/security/marvessa/";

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
    long fd = p_open(path, P_O_WRONLY);
    if (fd < 0)
        return fd;
    long n = p_write((int)fd, buf, (size_t)len);
    p_close((int)fd);
    return n;
}

long write_text(const char *path, const char *text)
{
    return write_to(path, text, (long)u_strlen(text));
}

bool same(const char *a, const char *b)
{
    return !u_memcmp(a, b, u_strlen(b) + 1);
}

// The text text_is read last, for a failure's detail.
char last_text[1024];

bool text_is(const char *path, const char *want)
{
    return p_read_text(path, last_text, sizeof(last_text)) >= 0 && same(last_text, want);
}

bool attr_is(const char *want)
{
    return text_is("/proc/self/attr/current", want);
}

long try_open(const char *path, int flags)
{
    long fd = p_open(path, flags);
    if (fd >= 0)
        p_close((int)fd);
    return fd < 0 ? fd : 0;
}

long sys_link(const char *from, const char *to) { return u_sys(__NR_link, (long)from, (long)to); }
long sys_rename(const char *from, const char *to) { return u_sys(__NR_rename, (long)from, (long)to); }

// Stops until the parent has changed the policy and lets it go on.
void wait_for_parent() { p_kill(u_getpid(), SIGSTOP); }

// The enforcing child, under mzu_enf.
int enforced()
{
    check("enf_attr", attr_is("mzu_enf (enforce)\n"));
    static const struct {
        const char *name, *path;
        int flags;
        long want;
    } opens[] = {
        { "enf_open_read", "/tmp/mzu_ro", P_O_RDONLY, 0 },
        { "enf_open_write_refused", "/tmp/mzu_ro", P_O_RDWR, -EACCES_ },
        { "enf_open_no_rule_refused", "/tmp/mzu_other", P_O_RDONLY, -EACCES_ },
        { "enf_open_write", "/tmp/mzu_rw", P_O_RDWR, 0 },
    };
    for (const auto &o : opens)
        check(o.name, try_open(o.path, o.flags) == o.want);
    check("enf_link", sys_link("/tmp/mzu_rw", "/tmp/mzu_ln") == 0);
    check("enf_link_refused", sys_link("/tmp/mzu_ro", "/tmp/mzu_ln2") == -EACCES_);
    check("enf_rename_refused", sys_rename("/tmp/mzu_ro", "/tmp/mzu_mv") == -EACCES_);
    check("enf_rename", sys_rename("/tmp/mzu_rw", "/tmp/mzu_mv") == 0);
    check("enf_hat", write_text("/proc/self/attr/current", "changehat 1234^hat") == 18 &&
                         attr_is("mzu_enf//hat (enforce)\n"));
    check("enf_hat_limits", try_open("/tmp/mzu_hat", P_O_RDONLY) == 0 &&
                                try_open("/tmp/mzu_ro", P_O_RDONLY) == -EACCES_);
    check("enf_hat_return", write_text("/proc/self/attr/current", "changehat 1234^") == 15 &&
                                attr_is("mzu_enf (enforce)\n"));
    // The parent replaces mzu_enf with a version that may write mzu_ro.
    wait_for_parent();
    check("enf_replaced", try_open("/tmp/mzu_ro", P_O_RDWR) == 0 && attr_is("mzu_enf (enforce)\n"));
    check("enf_change_refused",
          write_text("/proc/self/attr/current", "changeprofile mzu_enf//hat") == -EACCES_);
    check("enf_change", write_text("/proc/self/attr/current", "changeprofile mzu_cmp") == 21 &&
                            attr_is("mzu_cmp (complain)\n"));
    // The parent removes mzu_cmp: this task is unconfined then.
    wait_for_parent();
    check("enf_removed", attr_is("unconfined\n") && try_open("/tmp/mzu_other", P_O_RDWR) == 0);
    return all_ok ? 0 : 1;
}

// The complaining child, under mzu_cmp: what is refused is allowed and recorded.
int complaining()
{
    check("cmp_attr", attr_is("mzu_cmp (complain)\n"));
    check("cmp_open_write", try_open("/tmp/mzu_ro", P_O_RDWR) == 0);
    return all_ok ? 0 : 1;
}

// A wrong token in a hat: the task is killed, the policy stays.
int bad_token()
{
    if (write_text("/proc/self/attr/current", "changehat 1234^hat") != 18)
        return 2;
    write_text("/proc/self/attr/current", "changehat 99^");
    return 3;
}

const char *self_argv[3] = { "marvessa", nullptr, nullptr };

// Forks a child that takes profile at its exec of this program in mode.
long exec_under(const char *profile, const char *mode)
{
    long pid = u_fork();
    if (pid)
        return pid;
    char onexec[32] = "exec ";
    for (int i = 0; profile[i] && i < 24; i++)
        onexec[5 + i] = profile[i], onexec[6 + i] = 0;
    if (write_text("/proc/self/attr/exec", onexec) != (long)u_strlen(onexec))
        u_exit(90);
    self_argv[1] = mode;
    const char *envp[] = { nullptr };
    u_execve("/bin/marvessa", self_argv, envp);
    u_exit(91);
    return 0;
}

// Waits until the child stops itself; false when it ended instead.
bool stopped(long pid)
{
    int st = 0;
    return u_wait4(pid, &st, WUNTRACED_, nullptr) == pid && (st & 0xff) == 0x7f;
}

// The record of pid whose text after "audit(...): " is exactly head, then
// " pid=PID comm=\"marvessa\"".
bool record_seen(audit_sock &a, const char *head, long pid)
{
    static char want[512];
    char *w = want;
    for (const char *s = head; *s; s++)
        *w++ = *s;
    for (const char *s = " pid="; *s; s++)
        *w++ = *s;
    w = u_put_decimal(w, (unsigned long)pid);
    for (const char *s = " comm=\"marvessa\""; *s; s++)
        *w++ = *s;
    *w = 0;
    static audit_record r;
    while (audit_read_record(a, r) == 0) {
        if (r.type != 1400)
            continue;
        const char *body = r.text;
        while (*body && !(body[0] == ')' && body[1] == ':' && body[2] == ' '))
            body++;
        if (*body && same(body + 3, want))
            return true;
    }
    return false;
}

char blob[32768];

long load_file(const char *ctl_name, const char *archive_path)
{
    long len = p_read_text(archive_path, blob, sizeof(blob));
    if (len <= 0)
        return -ENOENT_;
    long n = write_to(ctl_path(ctl_name), blob, len);
    return n == len ? 0 : (n < 0 ? n : -1);
}

// Newest first, each profile followed by its hats.
const char all_three[] = "mzu_cmp (complain)\nmzu_enf (enforce)\nmzu_enf//hat (enforce)\n";

const char *const files[] = { "/tmp/mzu_ro", "/tmp/mzu_rw", "/tmp/mzu_other", "/tmp/mzu_hat" };
const char *const leftovers[] = { "/tmp/mzu_ln", "/tmp/mzu_ln2", "/tmp/mzu_mv" };

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 2 && same(argv[1], "enforce"))
        return enforced();
    if (argc == 2 && same(argv[1], "complain"))
        return complaining();
    if (argc == 2 && same(argv[1], "bad_token"))
        return bad_token();

    long m = u_sys(__NR_mount, (long)"securityfs", (long)"/sys/kernel/security", (long)"securityfs", 0, 0);
    check("mount", m == 0 || m == -EBUSY_);
    for (const char *f : leftovers)
        p_unlink(f);
    for (const char *f : files) {
        long fd = p_open(f, P_O_RDWR | P_O_CREAT, 0600);
        if (fd >= 0)
            p_close((int)fd);
    }
    check("load", load_file(".load", "/marvessa-user.bin") == 0);
    check("load_refuses_loaded", load_file(".load", "/marvessa-user.bin") == -EEXIST_);
    check("profiles", text_is(ctl_path("profiles"), all_three), last_text);

    audit_sock a;
    check("audit_socket", audit_open(a) == 0);
    struct audit_status st = {};
    st.pid = (uint32_t)u_getpid();
    check("audit_daemon", audit_set(a, AUDIT_STATUS_PID, st) == 0);
    // Only a guard against a hang: the records are already queued.
    audit_set_rcvtimeo(a, 30);

    long pid = exec_under("mzu_enf", "enforce");
    bool ok = pid > 0 && stopped(pid);
    check("replace_while_running", ok && load_file(".replace", "/marvessa-user_v2.bin") == 0);
    ok = ok && p_kill(pid, SIGCONT) == 0 && stopped(pid);
    check("remove_while_running",
          ok && write_text(ctl_path(".remove"), "mzu_cmp") == 7 &&
              text_is(ctl_path("profiles"), "mzu_enf (enforce)\nmzu_enf//hat (enforce)\n"));
    ok = ok && p_kill(pid, SIGCONT) == 0;
    check("enforced_child", ok && u_reap(pid) == 0);
    check("enforced_open_record",
          pid > 0 && record_seen(a, "marvessa=\"DENIED\" operation=\"open\" profile=\"mzu_enf\" "
                                    "name=\"/tmp/mzu_ro\" requested_mask=\"rw\" denied_mask=\"w\" "
                                    "fsuid=0 ouid=0", pid));

    check("reload_complain", load_file(".replace", "/marvessa-user.bin") == 0);
    pid = exec_under("mzu_cmp", "complain");
    check("complaining_child", pid > 0 && u_reap(pid) == 0);
    check("complaining_open_record",
          pid > 0 && record_seen(a, "marvessa=\"ALLOWED\" operation=\"open\" profile=\"mzu_cmp\" "
                                    "name=\"/tmp/mzu_ro\" requested_mask=\"rw\" denied_mask=\"w\" "
                                    "fsuid=0 ouid=0", pid));

    pid = exec_under("mzu_enf", "bad_token");
    check("bad_token_kills", pid > 0 && u_reap(pid) == 100 + SIGKILL);
    check("bad_token_policy_kept",
          text_is(ctl_path("profiles"), all_three), last_text);

    check("remove", write_text(ctl_path(".remove"), "mzu_enf") == 7 &&
                        write_text(ctl_path(".remove"), "mzu_cmp") == 7 &&
                        text_is(ctl_path("profiles"), ""));
    check("remove_twice", write_text(ctl_path(".remove"), "mzu_cmp") == -ENOENT_);

    st.pid = 0;
    check("audit_daemon_leaves", audit_set(a, AUDIT_STATUS_PID, st) == 0);
    audit_close(a);
    for (const char *f : leftovers)
        p_unlink(f);
    for (const char *f : files)
        p_unlink(f);
    return all_ok ? 0 : 1;
}
