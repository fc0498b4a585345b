// The pathname module's control files from user space: profile,
// domain-policy and exception-policy lines written in pieces read back as
// policy text, refused lines (unknown keywords, unbalanced patterns, bad
// group members, a line past the bound) leave it intact, the version, stat,
// self-domain and process-status files answer, audit records end with
// their NUL and answers to no question are ignored. Without the module the directory is
// absent. "tessik open PATH" only opens PATH for reading: exit 0 when it
// opened, 3 when it was refused, 4 on any other error. Started as
// ".../tessik-init" it is the policy loader: it writes one profile comment
// and exits 0 when the write took.
#include <tovra_user.h>

namespace {

constexpr long EPERM_ = 1;
constexpr long ENOENT_ = 2;
constexpr long ENOMEM_ = 12;
constexpr long EINVAL_ = 22;
constexpr int O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2;
const char dir[] = "/sys/kernel/security/tessik";

bool all_ok = true;

void check(const char *name, bool ok, const char *detail = "")
{
    u_report(name, ok, ok ? "" : detail);
    all_ok &= ok;
}

long open_file(const char *name, int flags)
{
    char path[96];
    char *p = path;
    for (const char *s = dir; *s; s++)
        *p++ = *s;
    *p++ = '/';
    for (const char *s = name; *s; s++)
        *p++ = *s;
    *p = 0;
    return u_sys(__NR_open, (long)path, flags, 0);
}

long write_text(long fd, const char *text)
{
    return u_write(fd, text, u_strlen(text));
}

// Reads the whole file in pieces of `piece` bytes.
long read_all(const char *name, char *buf, long size, long piece)
{
    long fd = open_file(name, O_RDONLY_);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long n = u_sys(__NR_read, fd, (long)(buf + len), piece < size - 1 - len ? piece : size - 1 - len);
        if (n <= 0)
            break;
        len += n;
    }
    buf[len] = 0;
    u_sys(__NR_close, fd);
    return len;
}

bool contains(const char *text, const char *want)
{
    const long n = u_strlen(want);
    for (const char *t = text; *t; t++)
        if (!u_memcmp(t, want, n))
            return true;
    return false;
}

char text[16384], small[16384];
char big[70000];

} // namespace

int main(int argc, char **argv, char **)
{
    const long len0 = argc ? u_strlen(argv[0]) : 0;
    if (len0 >= 11 && !u_memcmp(argv[0] + len0 - 11, "tessik-init", 11)) {
        u_sys(__NR_mount, (long)"securityfs", (long)"/sys/kernel/security", (long)"securityfs", 0, 0);
        const long pf = open_file("profile", O_WRONLY_);
        const char *line = "0-COMMENT=written by the loader\n";
        const bool ok = pf >= 0 && write_text(pf, line) == (long)u_strlen(line);
        u_sys(__NR_close, pf);
        return ok ? 0 : 1;
    }
    if (argc == 3 && !u_memcmp(argv[1], "open", 5)) {
        long r = u_sys(__NR_open, (long)argv[2], O_RDONLY_, 0);
        return r >= 0 ? 0 : r == -EPERM_ ? 3 : 4;
    }
    u_sys(__NR_mount, (long)"securityfs", (long)"/sys/kernel/security", (long)"securityfs", 0, 0);
    long fd = open_file("domain_policy", O_RDWR_);
    if (fd == -ENOENT_) {
        check("tessik_absent_without_the_module", open_file("profile", O_RDONLY_) == -ENOENT_);
        return all_ok ? 0 : 1;
    }
    check("domain_policy_opens", fd >= 0);
    if (fd < 0)
        return 1;

    long pf = open_file("profile", O_WRONLY_);
    const char *profile = "5-COMMENT=from user space\n5-CONFIG::file::bogus={ mode=enforcing }\n5-CONFIG::file={ mode=permissive }\n";
    check("profile_lines_take_the_whole_write", write_text(pf, profile) == (long)u_strlen(profile));
    u_sys(__NR_close, pf);
    read_all("profile", text, sizeof(text), 4096);
    check("profile_reads_back", contains(text, "5-COMMENT=from user space\n") &&
                                    contains(text, "5-CONFIG::file={ mode=permissive grant_log=yes reject_log=yes }\n"));
    check("unknown_profile_key_is_refused", !contains(text, "bogus"));

    // A line in two writes is one line; refused lines are skipped.
    const char *a = "<kernel> /bin/tessik\nuse_profile 5\nfile read/wri";
    const char *b = "te /tmp/\\*\nfile frobnicate /x\nfile read /usr/\\{\\*/bin\nnetwork bogus\n"
                    "file read /etc/\\@.conf\n";
    check("first_piece", write_text(fd, a) == (long)u_strlen(a));
    check("second_piece", write_text(fd, b) == (long)u_strlen(b));

    // A line past the bound is refused whole, its end included.
    const char *start = "file read /";
    write_text(fd, start);
    for (unsigned i = 0; i < sizeof(big); i++)
        big[i] = i % 100 ? 'z' : '/';
    check("overlong_line_refused", u_write(fd, big, sizeof(big)) == -ENOMEM_);
    const char *tail = "file read /tail\nfile execute /bin/tessik\n";
    check("after_overlong", write_text(fd, tail) == (long)u_strlen(tail));
    u_sys(__NR_close, fd);

    long whole = read_all("domain_policy", text, sizeof(text), 8192);
    long bytewise = read_all("domain_policy", small, sizeof(small), 1);
    check("one_byte_reads_give_the_same_text", whole > 0 && whole == bytewise && !u_memcmp(text, small, whole));
    check("domain_reads_back",
          contains(text, "<kernel> /bin/tessik\nuse_profile 5\nuse_group 0\n\n"
                         "file read/write /tmp/\\*\nfile read /etc/\\@.conf\nfile execute /bin/tessik\n\n"));
    check("refused_lines_leave_nothing", !contains(text, "frobnicate") && !contains(text, "/usr/") &&
                                             !contains(text, "/tail") && !contains(text, "zzz"));

    // Groups and ACL groups of the exception policy; a bad member is refused.
    long ef = open_file("exception_policy", O_WRONLY_);
    const char *ex = "path_group USER /home/\\*/\\*\npath_group USER /a/\\{\n"
                     "acl_group 2 network inet stream connect 127.0.0.1 80\nnumber_group P 0x10-0x20\nbogus line\n";
    check("exception_lines_take_the_whole_write", write_text(ef, ex) == (long)u_strlen(ex));
    u_sys(__NR_close, ef);
    read_all("exception_policy", text, sizeof(text), 7);
    check("exception_reads_back", contains(text, "path_group USER /home/\\*/\\*\n") &&
                                      contains(text, "acl_group 2 network inet stream connect 127.0.0.1 80\n") &&
                                      contains(text, "number_group P 0x10-0x20\n"));
    check("bad_exception_lines_leave_nothing", !contains(text, "/a/") && !contains(text, "bogus"));

    // The caller's own domain, and no way into one its domain does not list.
    read_all("self_domain", text, sizeof(text), 5);
    check("self_domain_reads_the_domain", !u_memcmp(text, "<kernel>", 8));
    long sf = open_file("self_domain", O_WRONLY_);
    check("self_domain_refuses_unlisted", write_text(sf, "<kernel> /nowhere") == -EPERM_);
    check("self_domain_refuses_bad_names", write_text(sf, "nowhere") == -EINVAL_);
    u_sys(__NR_close, sf);

    // The process-status file names this process's domain once per line.
    long ps = open_file(".process_status", O_RDWR_);
    char num[16];
    int n = 0;
    for (long pid = u_getpid(), div = 1000000000; div; div /= 10)
        if (pid / div || n || div == 1)
            num[n++] = '0' + (pid / div) % 10;
    num[n] = '\n';
    check("process_status_takes_a_pid", u_write(ps, num, n + 1) == n + 1);
    long got = u_sys(__NR_read, ps, (long)text, 3);
    long rest = got > 0 ? u_sys(__NR_read, ps, (long)(text + got), sizeof(text) - 1 - got) : 0;
    text[got > 0 ? got + (rest > 0 ? rest : 0) : 0] = 0;
    check("process_status_reads_in_pieces", got == 3 && rest > 0 && !u_memcmp(text, num, n) &&
                                                contains(text, " <kernel>"));
    check("process_status_once_per_line", u_sys(__NR_read, ps, (long)small, 8) == 0);
    u_write(ps, num, n + 1);
    long once = u_sys(__NR_read, ps, (long)small, sizeof(small) - 1);
    small[once > 0 ? once : 0] = 0;
    check("process_status_pieces_join_up", once > 3 && got + rest == once && !u_memcmp(text, small, once));
    u_sys(__NR_close, ps);
    // A record of the audit file ends with its NUL; answers to no question
    // are taken and ignored.
    long af = open_file("audit", O_RDONLY_);
    got = u_sys(__NR_read, af, (long)text, sizeof(text));
    check("audit_reads_whole_records", got == 0 || (got > 0 && text[got - 1] == 0 && text[0] == '#'));
    u_sys(__NR_close, af);
    long qf = open_file("query", O_RDWR_);
    check("query_ignores_unknown_answers", write_text(qf, "A999999=1\n") == 10);
    u_sys(__NR_close, qf);

    read_all("version", text, sizeof(text), 64);
    check("version", contains(text, "2.5.0"));
    read_all("stat", text, sizeof(text), 64);
    check("stat", contains(text, "Policy update:") && contains(text, "Total memory used:"));
    return all_ok ? 0 : 1;
}
