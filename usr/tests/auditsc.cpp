// System-call auditing seen by an audit daemon: this program registers as
// the daemon, adds rules, lets children make calls and reads the records
// they produce. Exit and success fields, rule priority, the daemon never
// audited, the permission field on open, restart codes seen as EINTR,
// path and working-directory records, program arguments in hex and split
// over chunks, a refused ptrace attach with its target, IPC and message
// queue records, signal targets, the login uid and session with their
// records, and terminal input records through a pseudo-terminal.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_audit.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/audit.h>
#include <uapi/tovra/mqueue.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/filter.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/seccomp.h>

// Cases add rules through the control socket, have forked children make the calls, and then drain
// the records socket into one shared array that the search helpers scan by record type and text. A
// numbered marker message ends each drain, so a case must reap its children before it collects.
// Each collection overwrites the array, so a record pointer is good only until the next one. Both
// sockets must be open and the process registered before the first case runs, and a case leaves no
// rule of its own behind, because a leftover rule would add records to the cases after it.
P_DEFINE_RESTORER;

namespace {

// Positive errno numbers. Raw system calls and audit requests report failure as a negated errno,
// so the cases compare with -ENOENT_ and -EPERM_.
constexpr int ENOENT_ = 2, EPERM_ = 1;
constexpr int AUREC_TTY = 1319;
extern "C" void *memcpy(void *d, const void *s, size_t n);
extern "C" void *memset(void *d, int c, size_t n);

// ---- Strings ----

bool has(const char *text, const char *word) { return p_contains(text, word); }

// Returns a pointer to the ending zero, so that the next put_str or put_num can continue there.
// There is no bound: the caller sizes the buffer for the whole chain.
char *put_str(char *out, const char *s)
{
    while (*s)
        *out++ = *s++;
    *out = 0;
    return out;
}

// Same contract as put_str: it returns the new end of the text and keeps it zero-terminated. For
// -2 it writes the minus sign, then the digits of 2.
char *put_num(char *out, long v)
{
    if (v < 0) {
        *out++ = '-';
        v = -v;
    }
    out = u_put_decimal(out, (unsigned long)v);
    *out = 0;
    return out;
}

// The value after "key=" in text, up to the next blank, into out.
bool field(const char *text, const char *key, char *out, size_t n)
{
    size_t k = u_strlen(key);
    for (const char *p = text; *p; p++) {
        // The key must start the text or follow a blank, which keeps it from matching the tail of
        // a longer key. In "old-auid=4294967295 auid=1000" the key "auid" skips the first place,
        // where a '-' stands before it, and yields 1000.
        if ((p == text || p[-1] == ' ') && u_memcmp(p, key, k) == 0 && p[k] == '=') {
            const char *v = p + k + 1;
            size_t i = 0;
            // A value longer than the buffer is cut to n - 1 characters, so n must be at least 1
            // to leave room for the zero. When the key is missing, out is left untouched.
            while (v[i] && v[i] != ' ' && i + 1 < n) {
                out[i] = v[i];
                i++;
            }
            out[i] = 0;
            return true;
        }
    }
    return false;
}

// ---- The daemon's sockets ----

audit_sock records_sock;    // registered: records arrive here
// Rule changes, markers and tree requests go out here, so their replies need not be picked out of
// the record stream on records_sock.
audit_sock control;         // requests and their acknowledgements

// Just enabled and pid are filled in and the rest of the status is zero, so the mask must select
// no other field.
long set_status(audit_sock &a, uint32_t mask, uint32_t enabled, uint32_t pid)
{
    struct audit_status s = {};
    s.enabled = enabled;
    s.pid = pid;
    return audit_set(a, mask, s);
}

// A rule: its list, action, calls and fields (a string field takes str).
struct rfield {
    // A type of 0 ends a rule's field list. When str is set it is sent as the value and val is
    // ignored.
    uint32_t type, op, val;
    const char *str;
};
// Entries left out of an initializer are zero, which marks an unused call slot or the end of the
// fields. A rule written with {} for its fields therefore matches its calls unconditionally. There
// is room for four calls; a case that needs a fifth adds a second rule.
struct rule {
    uint32_t list, action;
    int calls[4];
    rfield f[4];
};

// One static buffer, rebuilt from scratch by every change_rule, so nothing of the previous request
// is carried over.
audit_rule wire_rule(0, 0);

// Adding and deleting build the request from the same description. The kernel finds the rule to
// delete by comparing contents, so a case must pass the rule unchanged to get it removed. The
// result is 0 or a negated errno.
long change_rule(int type, const rule &r)
{
    audit_rule &w = wire_rule;
    w = audit_rule(r.list, r.action);
    // Zero slots are padding and are skipped, which also means that call number 0 cannot be
    // expressed here.
    for (int c : r.calls)
        if (c > 0)
            w.syscall((unsigned)c);
    for (const rfield &f : r.f) {
        // The first empty field ends the list; fields after a gap would be dropped.
        if (!f.type)
            break;
        if (f.str)
            w.string_field(f.type, f.op, f.str);
        else
            w.field(f.type, f.op, f.val);
    }
    // Every type other than AUMSG_RULE_ADD is treated as a deletion.
    return type == AUMSG_RULE_ADD ? audit_add_rule(control, w) : audit_del_rule(control, w);
}

// ---- Records ----

constexpr int MAX_RECORDS = 96;
// The serial is what ties the records of one event together; in_event relies on it.
struct record {
    int type;
    uint32_t serial;
    char text[1200];
};
// Filled by collect from index 0 each time. Pointers returned by find and in_event point into this
// array and show other records after the next collection.
record records[MAX_RECORDS];
int nrecords;

// Collects the records produced before this call, up to a marker message
// this daemon sends itself: everything the finished children produced has
// been queued before it.
bool collect()
{
    // The number makes each marker unique, so a marker left over from a failed collection cannot
    // end a later one. While waiting for "auditsc-mark-12", an old "auditsc-mark-1" does not
    // contain the whole text and is stored like any other record.
    static int marks;
    char text[32];
    put_num(put_str(text, "auditsc-mark-"), ++marks);
    // The length includes the ending zero. If the request fails, the records of the previous
    // collection are still in place, so callers have to look at the result.
    if (audit_request(control, AUMSG_USER, text, (int)u_strlen(text) + 1) != 0)
        return false;
    nrecords = 0;
    static audit_record r;
    for (;;) {
        // A failed read, for instance when the receive timeout set in main runs out, gives up with
        // whatever was stored so far.
        if (audit_read_record(records_sock, r) != 0)
            return false;
        if (r.type == AUMSG_USER && has(r.text, text))
            return true;
        // With the array full, reading goes on and the surplus is dropped: the marker must still
        // be reached, or the unread records would show up in the next collection.
        if (nrecords == MAX_RECORDS)
            continue;
        record &rec = records[nrecords++];
        rec.type = r.type;
        rec.serial = r.serial;
        size_t n = 0;
        // At most 1199 characters are kept. A word further along in a long record cannot be found
        // by the searches.
        for (; r.text[n] && n + 1 < sizeof(rec.text); n++)
            rec.text[n] = r.text[n];
        rec.text[n] = 0;
    }
}

// The i-th record of a type whose text has every word (NULL-ended list).
const record *find(int type, const char *w1, const char *w2 = nullptr, const char *w3 = nullptr,
                   int nth = 0)
{
    // Words are plain substrings and a null word accepts everything. Where a number must end
    // exactly, the caller puts the following blank or quote into the word, as in "a1=40 ".
    for (int i = 0; i < nrecords; i++) {
        const record &r = records[i];
        if (r.type != type || (w1 && !has(r.text, w1)) || (w2 && !has(r.text, w2)) ||
            (w3 && !has(r.text, w3)))
            continue;
        // nth goes down only for records that passed all the tests above, so nth = 2 skips two
        // matches and returns the third.
        if (nth-- == 0)
            return &r;
    }
    return nullptr;
}

int count(int type, const char *w1 = nullptr, const char *w2 = nullptr)
{
    int n = 0;
    // Asks for match 0, 1, 2 and so on until find has none left; the first missing index is the
    // count.
    while (find(type, w1, w2, nullptr, n))
        n++;
    return n;
}

// The records of the event of r (same serial), of one type.
const record *in_event(const record *r, int type, const char *word = nullptr, int nth = 0)
{
    // Accepting null lets a case pass the result of find straight in: a missing first record then
    // makes the check fail instead of crashing the program.
    if (!r)
        return nullptr;
    for (int i = 0; i < nrecords; i++) {
        // The countdown stands last in the condition, so it is reached only by records of the
        // right type, serial and word.
        if (records[i].type == type && records[i].serial == r->serial &&
            (!word || has(records[i].text, word)) && nth-- == 0)
            return &records[i];
    }
    return nullptr;
}

// Runs fn in a child (which gets an audit context: auditing is on) and
// collects what it produced.
bool in_child(int (*fn)(void *), void *arg = nullptr)
{
    long pid = u_fork_child(fn, arg);
    // Reaping comes before collecting: once the child has ended, its records are queued ahead of
    // the marker that collect sends.
    int rc = u_reap(pid);
    // collect is called first so that the queue is drained even if the child failed; otherwise its
    // records would leak into the next case.
    return collect() && rc == 0;
}

// Builds the word a SYSCALL record carries, such as "syscall=5" for 5. The 24-byte buffers of the
// callers hold the 8 fixed characters, up to 11 for an int, and the zero.
void syscall_word(char *out, int nr) { put_num(put_str(out, "syscall="), nr); }

// ---- Cases ----

int chdir_calls(void *)
{
    // The results are ignored on purpose: the first call has to fail and the second has to
    // succeed, and the records are what gets judged.
    u_sys(__NR_chdir, (long)"/auditsc-none");
    u_sys(__NR_chdir, (long)"/");
    return 0;
}

// Both rules cover chdir, but the first also demands an exit value of -2, sent as the unsigned
// 32-bit number 4294967294. The failed call matches both rules and the successful one just the
// second, so the key in each record tells which rule spoke.
void exit_field_and_priority()
{
    // Failed chdir only, then two rules of which only the first may speak.
    rule enoent = { AULIST_EXIT, AUACT_ALWAYS, { __NR_chdir },
                    { { AUFIELD_EXIT, AUDIT_EQUAL, (uint32_t)-ENOENT_, nullptr },
                      { AUFIELD_FILTERKEY, AUDIT_EQUAL, 0, "first" } } };
    rule any = { AULIST_EXIT, AUACT_ALWAYS, { __NR_chdir },
                 { { AUFIELD_FILTERKEY, AUDIT_EQUAL, 0, "second" } } };
    // The order of these two additions is what is being tested. Added the other way round, the
    // rule without an exit field would come first and put its key on both calls.
    expect("exit rule added", change_rule(AUMSG_RULE_ADD, enoent), 0);
    expect("later rule added", change_rule(AUMSG_RULE_ADD, any), 0);
    check("child ran", in_child(chdir_calls), "child or collection failed");

    char sc[24];
    syscall_word(sc, __NR_chdir);
    const record *fail = find(AUREC_SYSCALL, sc, "exit=-2");
    check("failed call recorded with exit=-2", fail, "no SYSCALL record");
    check("the earlier rule's key wins", fail && has(fail->text, "key=\"first\""),
          fail ? fail->text : "none");
    check("success=no on the failure", fail && has(fail->text, "success=no"), "");
    const record *ok = find(AUREC_SYSCALL, sc, "exit=0");
    check("the success falls to the later rule", ok && has(ok->text, "key=\"second\""),
          ok ? ok->text : "none");
    check("path record of the failed name",
          in_event(fail, AUREC_PATH, "name=\"/auditsc-none\"") != nullptr, "no PATH");
    check("working directory record", in_event(fail, AUREC_CWD, "cwd=") != nullptr, "no CWD");
    // All three companions are looked up by the serial of the failed call, so records of the
    // successful chdir cannot satisfy these checks.
    check("event ends with EOE", in_event(fail, AUREC_END_OF_EVENT) != nullptr, "no EOE");

    // The daemon's own calls are never recorded by rules.
    u_sys(__NR_chdir, (long)"/auditsc-none");
    // No child is involved, so collect is called directly. It replaces the stored records: fail
    // and ok must not be used from here on.
    collect();
    expect("the daemon is not audited", count(AUREC_SYSCALL, sc), 0);

    // The rules stay loaded until here, because with them gone the count of zero would prove
    // nothing.
    expect("exit rule deleted", change_rule(AUMSG_RULE_DEL, enoent), 0);
    expect("later rule deleted", change_rule(AUMSG_RULE_DEL, any), 0);
}

// A failure is not reported here; it shows later, when a stat or a child's open of the path fails.
// An existing file is left with its contents, as no truncation is asked for.
void make_file(const char *path)
{
    long fd = p_open(path, P_O_WRONLY | P_O_CREAT, 0644);
    if (fd >= 0)
        p_close((int)fd);
}

int open_two(void *)
{
    const char *paths[] = { "/tmp/auditsc-watched", "/tmp/auditsc-other" };
    for (const char *path : paths) {
        long fd = p_open(path, P_O_RDONLY);
        // Both opens must succeed, otherwise a count of one record could simply mean that the
        // other file was missing.
        if (fd < 0)
            return 1;
        p_close((int)fd);
    }
    return 0;
}

int rename_one(void *)
{
    return u_sys(__NR_rename, (long)"/tmp/auditsc-dir/a", (long)"/tmp/auditsc-dir/b") == 0 ? 0 : 1;
}

void inode_rule_and_rename()
{
    make_file("/tmp/auditsc-watched");
    make_file("/tmp/auditsc-other");
    // The files must exist before the rule is built, since the rule holds the inode number taken
    // from this stat.
    struct stat64 st = {};
    expect("watched file stat", u_sys(__NR_stat64, (long)"/tmp/auditsc-watched", (long)&st), 0);
    // An inode rule sits in the inode hash and is matched per collected name.
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_open },
               { { AUFIELD_INODE, AUDIT_EQUAL, st.__st_ino, nullptr } } };
    expect("inode rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    check("child ran", in_child(open_two), "");
    char sc[24];
    syscall_word(sc, __NR_open);
    // The child opened two files with the same call, so a count of 1 shows that the inode made the
    // difference.
    expect("only the file of that inode", count(AUREC_SYSCALL, sc), 1);
    char ino[24];
    put_num(put_str(ino, "inode="), (long)st.__st_ino);
    check("its path record", find(AUREC_PATH, "name=\"/tmp/auditsc-watched\"", ino), "");
    expect("inode rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
    p_unlink("/tmp/auditsc-watched");
    p_unlink("/tmp/auditsc-other");

    // A rename reports both parents, the child deleted and the one created.
    p_mkdir("/tmp/auditsc-dir", 0755);
    make_file("/tmp/auditsc-dir/a");
    rule rn = { AULIST_EXIT, AUACT_ALWAYS, { __NR_rename }, {} };
    expect("rename rule added", change_rule(AUMSG_RULE_ADD, rn), 0);
    check("rename child ran", in_child(rename_one), "");
    syscall_word(sc, __NR_rename);
    const record *c = find(AUREC_SYSCALL, sc, "success=yes");
    check("rename recorded", c, "");
    // Four is two parents, the deleted name and the created name. Both names lie in the same
    // directory here, yet it is reported once for each.
    check("four names", c && has(c->text, "items=4"), c ? c->text : "");
    expect("two parents", count(AUREC_PATH, "nametype=PARENT"), 2);
    // The name may be recorded relative to its parent or as the full path, and either form is
    // accepted. The closing quote in the word keeps longer names from matching.
    check("the old name deleted", find(AUREC_PATH, "name=\"a\"", "nametype=DELETE") ||
          find(AUREC_PATH, "/tmp/auditsc-dir/a\"", "nametype=DELETE"), "");
    check("the new name created", find(AUREC_PATH, "name=\"b\"", "nametype=CREATE") ||
          find(AUREC_PATH, "/tmp/auditsc-dir/b\"", "nametype=CREATE"), "");
    expect("rename rule deleted", change_rule(AUMSG_RULE_DEL, rn), 0);
    p_unlink("/tmp/auditsc-dir/b");
    p_rmdir("/tmp/auditsc-dir");
}

int open_watched(void *)
{
    const char *paths[] = { "/tmp/auditsc-w/f", "/tmp/auditsc-w/g" };
    for (const char *path : paths) {
        long fd = p_open(path, P_O_RDONLY);
        // A missing file is no error: g does not exist in the first run, nor after the directory
        // has been made anew.
        if (fd >= 0)
            p_close((int)fd);
    }
    return 0;
}

// A watch follows its path: the file renamed away is no longer watched,
// a new file of that name is; removing the directory removes the rule.
void watch_rule_follows_the_path()
{
    p_mkdir("/tmp/auditsc-w", 0755);
    make_file("/tmp/auditsc-w/f");
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_open },
               { { AUFIELD_WATCH, AUDIT_EQUAL, 0, "/tmp/auditsc-w/f" },
                 { AUFIELD_FILTERKEY, AUDIT_EQUAL, 0, "watched" } } };
    expect("watch rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    check("child ran", in_child(open_watched), "");
    // g does not exist yet, so the one record is for f.
    expect("the watched file's open recorded", count(AUREC_SYSCALL, "key=\"watched\""), 1);

    u_sys(__NR_rename, (long)"/tmp/auditsc-w/f", (long)"/tmp/auditsc-w/g");
    // Now g is the inode that was watched and f is a new one. The child opens both, so a single
    // record naming f shows that the rule moved to the new file. The open made here leaves no
    // record, because this process is the daemon.
    make_file("/tmp/auditsc-w/f");
    check("child ran after the rename", in_child(open_watched), "");
    const record *c = find(AUREC_SYSCALL, "key=\"watched\"");
    expect("only the new file of the path", count(AUREC_SYSCALL, "key=\"watched\""), 1);
    check("its name", in_event(c, AUREC_PATH, "name=\"/tmp/auditsc-w/f\""), "");

    // The directory can be removed only when empty. It is then made again with the same file, so
    // that a rule still loaded would have something to match.
    p_unlink("/tmp/auditsc-w/f");
    p_unlink("/tmp/auditsc-w/g");
    p_rmdir("/tmp/auditsc-w");
    p_mkdir("/tmp/auditsc-w", 0755);
    make_file("/tmp/auditsc-w/f");
    check("child ran after the directory went", in_child(open_watched), "");
    expect("the rule went with the directory", count(AUREC_SYSCALL, "key=\"watched\""), 0);
    // The failed deletion confirms that the rule is no longer loaded, and it stands in for the
    // usual cleanup at the end of a case.
    expect("nothing left to delete", change_rule(AUMSG_RULE_DEL, r), -ENOENT_);
    p_unlink("/tmp/auditsc-w/f");
    p_rmdir("/tmp/auditsc-w");
}

int open_modes(void *)
{
    const int modes[] = { P_O_RDONLY, P_O_WRONLY, P_O_RDWR };
    for (int m : modes) {
        // P_O_CREAT lets the first open make the file, and it is the 40 hex that permission_field
        // looks for in a1, plus 0, 1 or 2 for the access mode.
        long fd = p_open("/tmp/auditsc-perm", m | P_O_CREAT, 0600);
        if (fd >= 0)
            p_close((int)fd);
    }
    return 0;
}

void permission_field()
{
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_open },
               { { AUFIELD_PERM, AUDIT_EQUAL, AUDIT_PERM_READ, nullptr } } };
    expect("read permission rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    check("child ran", in_child(open_modes), "child or collection failed");
    char sc[24];
    syscall_word(sc, __NR_open);
    // a1 is the open flags in hex: read-only 40, write-only 41, read-write 42.
    check("read-only open matches", find(AUREC_SYSCALL, sc, "a1=40 "), "");
    // The blank after the number makes the match exact; without it "a1=42" would also accept a
    // longer value such as 420.
    check("read-write open matches", find(AUREC_SYSCALL, sc, "a1=42 "), "");
    check("write-only open does not", !find(AUREC_SYSCALL, sc, "a1=41 "), "");
    expect("read permission rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
    p_unlink("/tmp/auditsc-perm");
}

// Has to exist although it does nothing: by default SIGUSR1 would kill the child, and if ignored
// it would not interrupt pause.
void on_signal(int) {}

int pause_once(void *)
{
    // The handler is in place before the call, so a parent that sees the child in pause can send
    // the signal at once.
    p_handle(SIGUSR1, on_signal);
    u_sys(__NR_pause);
    return 0;
}

void restart_codes_are_eintr()
{
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_pause }, {} };
    expect("pause rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    // in_child does not fit here, because the signal has to be sent between the fork and the reap.
    long pid = u_fork_child(pause_once, nullptr);
    // Waits until the child is really inside pause. A signal sent earlier would be handled before
    // the call, and pause would then sleep with nothing left to wake it.
    while (!u_in_syscall(pid, __NR_pause))
        u_sys(__NR_sched_yield);
    p_kill(pid, SIGUSR1);
    int rc = u_reap(pid);
    check("child ran", collect() && rc == 0, "");
    char sc[24];
    syscall_word(sc, __NR_pause);
    const record *r1 = find(AUREC_SYSCALL, sc);
    // EINTR is 4. Inside the kernel an interrupted pause carries a restart code, which must not
    // reach the record.
    check("an interrupted pause exits with -4", r1 && has(r1->text, "exit=-4"),
          r1 ? r1->text : "none");
    expect("pause rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
}

// Room for 10000 letters and the ending zero, which is there because static storage starts out
// zeroed.
char long_arg[10001];

int exec_args(void *)
{
    for (int i = 0; i < 10000; i++)
        long_arg[i] = (char)('a' + i % 26);
    // The middle argument holds a control character, so it cannot be recorded in quotes. Its bytes
    // are 61, 0A and 62, hence a1=610A62 in the check. The long one repeats the alphabet, so its
    // first chunk begins with abc.
    const char *argv[] = { "/bin/hello", "a\nb", long_arg, nullptr };
    const char *envp[] = { nullptr };
    // On success this does not return, so the 1 below is the exit status of a failed exec.
    u_sys(__NR_execve, (long)"/bin/hello", (long)argv, (long)envp);
    return 1;
}

void exec_records()
{
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_execve }, {} };
    expect("execve rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    long pid = u_fork();
    if (pid == 0) {
        // hello's output is not ours to judge.
        p_close(1);
        p_close(2);
        u_exit(exec_args(nullptr));
    }
    // After the exec this is the exit status of /bin/hello itself.
    int rc = u_reap(pid);
    check("exec'd child ran", collect() && rc == 0, "");
    const record *ex = find(AUREC_EXECVE, "argc=3");
    check("program arguments record", ex, "no EXECVE record");
    check("first argument quoted", ex && has(ex->text, "a0=\"/bin/hello\""), "");
    check("newline argument in hex", ex && has(ex->text, "a1=610A62"), ex ? ex->text : "");
    // An argument too long for one record is announced by its full length and then follows in
    // numbered pieces, a2[0], a2[1] and so on, spread over several records of the same type.
    check("long argument announced", find(AUREC_EXECVE, "a2_len=10000"), "");
    check("long argument in two chunks", find(AUREC_EXECVE, "a2[0]=\"abc") &&
          find(AUREC_EXECVE, "a2[1]="), "");
    check("over two records", count(AUREC_EXECVE) >= 2, "");
    char sc[24];
    syscall_word(sc, __NR_execve);
    check("in one event with the call", in_event(ex, AUREC_SYSCALL, sc), "");
    expect("execve rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
}

int attach_init(void *)
{
    // Nobody attaches to the first process.
    long r = u_sys(__NR_ptrace, 16 /* PTRACE_ATTACH */, 1, 0, 0);
    // Just the exact refusal passes; a successful attach or another error fails the case as well.
    return r == -EPERM_ ? 0 : 1;
}

void ptrace_target()
{
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_ptrace }, {} };
    expect("ptrace rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    check("attach refused", in_child(attach_init), "");
    char sc[24];
    syscall_word(sc, __NR_ptrace);
    const record *c = find(AUREC_SYSCALL, sc, "success=no");
    check("refused attach recorded", c, "");
    // The target record is searched in the event of the refused call. The blank after the 1 keeps
    // pids such as 12 from matching.
    check("its target is pid 1", in_event(c, AUREC_TARGET_PID, "opid=1 "), "");
    expect("ptrace rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
}

// One kill of a process group of three: three targets in one call.
int kill_three(void *)
{
    long kids[3];
    // k refers into the array, so the first pass has stored kids[0] before setpgid uses it. With
    // pids 100, 101 and 102 the calls are (100, 100), (101, 100) and (102, 100): the first child
    // leads the group and the others join it.
    for (long &k : kids) {
        k = u_fork();
        if (k == 0) {
            u_sys(__NR_pause);
            u_exit(0);
        }
        u_setpgid(k, kids[0]);
    }
    for (long k : kids)
        while (!u_in_syscall(k, __NR_pause))
            u_sys(__NR_sched_yield);
    // A negative pid addresses the whole group with one call. The caller is not a member, so it
    // survives to reap the children and return a result.
    long r = p_kill(-kids[0], SIGKILL);
    for (long k : kids)
        u_reap(k);
    return r == 0 ? 0 : 1;
}

void signal_targets()
{
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_kill }, {} };
    expect("kill rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    check("child ran", in_child(kill_three), "");
    char sc[24];
    syscall_word(sc, __NR_kill);
    const record *k = find(AUREC_SYSCALL, sc);
    // Three processes were signalled, but by a single call, so there is one SYSCALL record. Index
    // 2 must then exist among its target records and index 3 must not, which means exactly three.
    expect("one kill recorded", count(AUREC_SYSCALL, sc), 1);
    // The first target in the call's own fields, the others in a block.
    check("three targets in its event", in_event(k, AUREC_TARGET_PID, "ocomm=", 2) &&
          !in_event(k, AUREC_TARGET_PID, "ocomm=", 3), "");
    expect("kill rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
}

// The layout that msgctl reads when IPC_64 is given: 36 bytes of permissions followed by 13 words,
// of which just the queue's byte limit is set here.
struct u_msqid_ds {
    struct {
        int32_t key;
        uint32_t uid, gid, cuid, cgid;
        uint16_t mode, pad1, seq, pad2;
        uint32_t unused1, unused2;
    } perm;
    uint32_t rest[13];
};

int ipc_calls(void *)
{
    constexpr int IPC_PRIVATE_ = 0, IPC_SET_ = 1, IPC_RMID_ = 0, IPC_64 = 0x100;
    constexpr int MSGGET = 13, MSGCTL = 14;
    // __NR_ipc is one entry for all System V calls and its first argument picks the operation. In
    // 01600 the leading 01000 is the create flag and 0600 the mode that the object record shows.
    long id = u_sys(__NR_ipc, MSGGET, IPC_PRIVATE_, 01600, 0, 0, 0);
    if (id < 0)
        return 1;
    u_msqid_ds ds = {};
    ds.perm.uid = 0;
    ds.perm.gid = 0;
    ds.perm.mode = 0640;
    ds.rest[8] = 4096;      // msg_qbytes
    u_sys(__NR_ipc, MSGCTL, id, IPC_SET_ | IPC_64, 0, (long)&ds, 0);
    // A System V queue outlives its process, so it has to be removed explicitly; the same goes for
    // the shared memory segment below.
    u_sys(__NR_ipc, MSGCTL, id, IPC_RMID_ | IPC_64, 0, 0, 0);
    // SHM_LOCK names its segment: mode 0606 only before the lock, which
    // adds SHM_LOCKED (02000) for the removal's record.
    constexpr int SHMGET = 23, SHMCTL = 24, SHM_LOCK_ = 11;
    long shm = u_sys(__NR_ipc, SHMGET, IPC_PRIVATE_, 4096, 01606, 0, 0);
    if (shm < 0)
        return 3;
    u_sys(__NR_ipc, SHMCTL, shm, SHM_LOCK_, 0, 0, 0);
    u_sys(__NR_ipc, SHMCTL, shm, IPC_RMID_, 0, 0, 0);

    struct mq_attr a = {};
    a.mq_maxmsg = 4;
    a.mq_msgsize = 32;
    long q = u_sys(__NR_mq_open, (long)"auditsc", P_O_RDWR | P_O_CREAT, 0600, (long)&a);
    if (q < 0)
        return 2;
    u_sys(__NR_mq_timedsend, q, (long)"hi", 2, 3, 0);
    // Priorities end at 32767, so this is the lowest value that is refused.
    u_sys(__NR_mq_timedsend, q, (long)"no", 2, 32768, 0);     // refused before its record
    // Opened without the create flag and without attributes: the record is expected to show
    // oflag=0x2 and zero limits.
    long q2 = u_sys(__NR_mq_open, (long)"auditsc", P_O_RDWR, 0, 0);
    if (q2 >= 0)
        p_close((int)q2);
    // A null notification cancels a registration instead of making one, which is why the record
    // has sigev_signo=0.
    u_sys(__NR_mq_notify, q, 0);
    struct mq_attr old = {};
    u_sys(__NR_mq_getsetattr, q, (long)&a, (long)&old);
    p_close((int)q);
    // The name would keep the queue alive after the last close, so it is unlinked too.
    u_sys(__NR_mq_unlink, (long)"auditsc");
    return 0;
}

void ipc_records()
{
    rule r = { AULIST_EXIT, AUACT_ALWAYS,
               { __NR_ipc, __NR_mq_open, __NR_mq_timedsend, __NR_mq_notify }, {} };
    // A separate rule because the four call slots of the first one are taken.
    rule r2 = { AULIST_EXIT, AUACT_ALWAYS, { __NR_mq_getsetattr }, {} };
    expect("ipc rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    expect("getsetattr rule added", change_rule(AUMSG_RULE_ADD, r2), 0);
    check("child ran", in_child(ipc_calls), "");
    check("IPC object record", find(AUREC_IPC, "ouid=0 ogid=0 mode=0600"),
          count(AUREC_IPC) ? "wrong text" : "none");
    // The limit is recorded in hex: the 4096 set by the child appears as 1000.
    check("new permissions record", find(AUREC_IPC_SET_PERM, "qbytes=1000", "mode=0640"), "");
    check("queue open record", find(AUREC_MQ_OPEN, "mode=0600", "mq_maxmsg=4 mq_msgsize=32"),
          "");
    check("an open without O_CREAT has its record too", find(AUREC_MQ_OPEN, "oflag=0x2 ", "mq_maxmsg=0"),
          "");
    check("send record", find(AUREC_MQ_SENDRECV, "msg_len=2 msg_prio=3"), "");
    check("no send record for a priority out of range", !find(AUREC_MQ_SENDRECV, "msg_prio=32768"),
          "");
    check("SHM_LOCK's object record", find(AUREC_IPC, "mode=0606"), "");
    // The mode has the file type in front of the permissions: 0100000 for a regular file plus
    // 0600. The same value identifies the queue in the next check, where the send has a descriptor
    // but no name to report.
    check("an open of the queue names its inode", find(AUREC_PATH, "name=\"auditsc\"",
          "mode=0100600", "nametype=NORMAL"), "");
    check("the send names the queue's inode", find(AUREC_PATH, "name=(null)", "mode=0100600"),
          "");
    check("notify record without a notification", find(AUREC_MQ_NOTIFY, "sigev_signo=0"), "");
    check("attribute record", find(AUREC_MQ_GETSETATTR, "mq_maxmsg=4"), "");
    expect("ipc rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
    expect("getsetattr rule deleted", change_rule(AUMSG_RULE_DEL, r2), 0);
}

// Children that end by a signal that dumps core: with no core file (the
// limit is 0) the abnormal-end record is still written, except for SIGQUIT.
int die_by(void *arg)
{
    // Both the soft and the hard limit are zero, so no core file is written.
    long rl[2] = { 0, 0 };
    u_sys(__NR_setrlimit, 4 /* RLIMIT_CORE */, (long)rl);
    u_sys(__NR_kill, u_getpid(), (long)arg);
    return 1;
}

// No rule is added, as abnormal-end records do not depend on one. Both children land in the same
// collection and are told apart by pid.
void core_dump_records()
{
    long segv = u_fork_child(die_by, (void *)11);
    long quit = u_fork_child(die_by, (void *)3);
    int rs = u_reap(segv), rq = u_reap(quit);
    // u_reap is expected to give 100 plus the signal for a killed child: 111 for SIGSEGV (11) and
    // 103 for SIGQUIT (3).
    check("children died by their signals", collect() && rs == 111 && rq == 103, "");
    char pid[24];
    put_num(put_str(pid, "pid="), segv);
    check("SIGSEGV leaves an abnormal end", find(AUREC_ABNORMAL_END, pid, "sig=11"), "");
    put_num(put_str(pid, "pid="), quit);
    check("SIGQUIT does not", !find(AUREC_ABNORMAL_END, pid), "");
}

// A filter that fails getpgrp with errno 5 and allows every other call.
int seccomp_errno(void *)
{
    // The load at offset 0 fetches the call number. On a match the jump goes 0 instructions ahead,
    // to the errno return; otherwise it skips 1 and reaches the allow. The child needs that allow
    // even to exit.
    struct sock_filter insns[4] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getpgrp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 5),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog f = { 4, insns };
    // Installing a filter without first setting no_new_privs takes privilege, so the test has to
    // run with it.
    if (u_sys(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, (long)&f) != 0)
        return 1;
    return u_sys(__NR_getpgrp) == -5 ? 0 : 2;
}

void seccomp_record()
{
    // Any loaded rule makes contexts non-dummy; seccomp records stand alone.
    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_uname }, {} };
    expect("unrelated rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    check("filtered child ran", in_child(seccomp_errno), "");
    char sc[24];
    syscall_word(sc, __NR_getpgrp);
    const record *c = find(AUREC_SECCOMP, sc, "sig=0");
    check("seccomp record of the refused call", c, "");
    // The code is the action alone; the errno 5 in the low bits of the filter's return value is
    // not part of it.
    check("with its action", c && has(c->text, "code=0x50000"), c ? c->text : "");
    expect("unrelated rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
}

// The value of a login uid or session that was not set: -1 read as an unsigned 32-bit number.
constexpr unsigned long UNSET = 4294967295UL;

// Reads leading decimal digits and returns 0 on failure or when there are none. The callers expect
// nonzero values, so a failed read counts as a wrong answer.
unsigned long read_num(const char *path)
{
    char buf[32] = {};
    if (p_read_text(path, buf, sizeof(buf)) <= 0)
        return 0;
    unsigned long v = 0;
    for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (unsigned long)(*p - '0');
    return v;
}

int loginuid_steps(void *)
{
    int bad = 0;
    // Each step sets its own bit, so a result of 4 means that writing 1000 failed. The test itself
    // must be started without a login uid, which the child inherits. The setting is made in the
    // child, so the test process keeps its unset state.
    bad |= read_num("/proc/self/loginuid") != UNSET;
    bad |= (read_num("/proc/self/sessionid") != UNSET) << 1;
    bad |= (p_write_text("/proc/self/loginuid", "1000") < 0) << 2;
    bad |= (read_num("/proc/self/loginuid") != 1000) << 3;
    unsigned long ses = read_num("/proc/self/sessionid");
    bad |= (ses == 0 || ses == UNSET) << 4;
    // A child inherits both.
    long kid = u_fork();
    if (kid == 0)
        u_exit(read_num("/proc/self/loginuid") == 1000 && read_num("/proc/self/sessionid") == ses
                   ? 0 : 1);
    bad |= (u_reap(kid) != 0) << 5;
    // Without CAP_AUDIT_CONTROL a set login uid stays.
    struct { uint32_t version; int pid; } hdr = { 0x20080522, 0 };
    struct { uint32_t eff, perm, inh; } data[2] = {};
    // All three sets are zero, so every capability is dropped. It has to come after the first
    // write to loginuid and before the second, which must be refused.
    bad |= (u_capset(&hdr, data) != 0) << 6;
    bad |= (p_write_text("/proc/self/loginuid", "2000") != -EPERM_) << 7;
    bad |= (read_num("/proc/self/loginuid") != 1000) << 8;
    return bad;
}

void loginuid_and_session()
{
    // Forked and reaped by hand so that the failure mask is reported by itself, apart from the
    // result of the collection.
    long pid = u_fork_child(loginuid_steps, nullptr);
    int rc = u_reap(pid);
    expect("login uid steps (bit mask of failures)", rc, 0);
    check("records collected", collect(), "");
    const record *set = find(AUREC_LOGIN, "old-auid=4294967295 auid=1000", "res=1");
    check("login record of the first set", set, "");
    check("refused change logged with res=0", find(AUREC_LOGIN, "old-auid=1000", "res=0"), "");
    char ses[16];
    check("the new session in the record", set && field(set->text, "ses", ses, sizeof(ses)) &&
          ses[0] != '4', "");
}

int tty_session(void *arg)
{
    // A non-null argument asks for input typed with echo off to be logged too; tty_input runs the
    // session once each way.
    bool log_passwd = arg != nullptr;
    // Switch terminal auditing on for this process.
    audit_sock a;
    struct audit_tty_status st = { 1, log_passwd ? 1u : 0u };
    // The request acts on the process that sends it, so the child opens its own socket instead of
    // leaving this to the parent.
    bool set = audit_open(a) == 0 && audit_request(a, AUMSG_TTY_SET, &st, sizeof(st)) == 0;
    audit_close(a);
    if (!set)
        return 1;
    t_pty p;
    if (t_open_pty(&p, T_O_NOCTTY) < 0)
        return 2;
    char buf[64];
    // A typed line, read in canonical mode with echo on.
    p_write(p.master, "hello\n", 6);
    // In canonical mode a read returns once the line is complete: five letters and the newline
    // make 6.
    if (t_read_timeout(p.slave, buf, sizeof(buf), T_PATIENCE_MS) != 6)
        return 3;
    // A password: echo off.
    struct termios t;
    t_tcgetattr(p.slave, &t);
    // Canonical mode stays on and just echo is cleared, which is the state taken for password
    // entry.
    t.c_lflag &= ~(unsigned)ECHO;
    t_tcsetattr(p.slave, TCSANOW, &t);
    p_write(p.master, "secret\n", 7);
    if (t_read_timeout(p.slave, buf, sizeof(buf), T_PATIENCE_MS) != 7)
        return 4;
    // What the master reads is never recorded.
    p_write(p.slave, "out", 3);
    t_read_timeout(p.master, buf, sizeof(buf), T_PATIENCE_MS);
    t_close_pty(&p);
    return 0;
}

void tty_input()
{
    check("tty child ran", in_child(tty_session), "");
    // The newline makes the record use hex: 68 65 6C 6C 6F for hello and 0A for the line end.
    check("typed line recorded", find(AUREC_TTY, "tty pid=", "data=68656C6C6F0A"),
          count(AUREC_TTY) ? records[0].text : "no TTY record");
    check("its command name", find(AUREC_TTY, "comm=\"auditsc\""), "");
    check("password not recorded", !find(AUREC_TTY, "data=7365637265740A"), "");
    // The master also reads the echo: no record may hold "out" anywhere.
    check("master reads not recorded", !find(AUREC_TTY, "6F7574"), "");
    // The second run replaces the stored records, so the checks for the first run have to stand
    // above it.
    check("tty child with passwords ran", in_child(tty_session, (void *)1), "");
    check("password recorded when asked", find(AUREC_TTY, "data=7365637265740A"), "");
}

// ---- Tree rules ----

long mount_fs(const char *src, const char *dir, const char *type, unsigned long flags)
{
    return u_sys(__NR_mount, (long)src, (long)dir, (long)type, (long)flags, 0);
}

constexpr unsigned long MS_BIND_ = 4096;

int open_arg(void *arg)
{
    long fd = p_open((const char *)arg, P_O_RDONLY);
    if (fd < 0)
        return 1;
    p_close((int)fd);
    return 0;
}

int rmdir_arg(void *arg)
{
    return p_rmdir((const char *)arg) == 0 ? 0 : 1;
}

// Whether a child's open of each path is recorded under the rule's key.
struct tree_case {
    const char *path;
    int hits;
};

void expect_tree_hits(const char *stage, const tree_case *cases, int n, const char *key)
{
    for (int i = 0; i < n; i++) {
        const tree_case &c = cases[i];
        // One child per path, so that the count belongs to this path alone.
        bool ran = in_child(open_arg, (void *)c.path);
        int got = count(AUREC_SYSCALL, key);
        // A failed open is a failure even where no hits are expected; otherwise a missing file
        // would pass as a path outside the tree. Matches that are right are not reported.
        if (!ran || got != c.hits) {
            char why[160];
            char *o = put_str(why, stage);
            o = put_str(o, ": ");
            o = put_str(o, c.path);
            o = put_str(o, ran ? " hits=" : " (open failed) hits=");
            put_num(o, got);
            check("tree rule matches", false, why);
        }
    }
}

// The message is two 32-bit lengths followed by both paths without ending zeros. For
// "/tmp/auditsc-o" twice the lengths are 14 and 14, the second path starts at byte 22 and the
// total is 36. The two paths together must fit in 248 bytes.
long tree_equiv(const char *old_path, const char *new_path)
{
    static char buf[256];
    uint32_t sizes[2] = { (uint32_t)u_strlen(old_path), (uint32_t)u_strlen(new_path) };
    memcpy(buf, sizes, sizeof(sizes));
    memcpy(buf + sizeof(sizes), old_path, sizes[0]);
    memcpy(buf + sizeof(sizes) + sizes[0], new_path, sizes[1]);
    return audit_request(control, AUMSG_TREE_EQUIV, buf, (int)(sizeof(sizes) + sizes[0] + sizes[1]));
}

// A directory-tree rule covers the mounts under its path, follows the
// directories moved in and out, takes in mounts added later by an
// equivalence request, lets go of unmounted ones on a trim, and goes with
// its directory.
void tree_rules()
{
    const char *dirs[] = { "/tmp/auditsc-t", "/tmp/auditsc-t/sub", "/tmp/auditsc-t/m",
                           "/tmp/auditsc-t/data", "/tmp/auditsc-t/late", "/tmp/auditsc-o",
                           "/tmp/auditsc-o/b", "/tmp/auditsc-o/in" };
    // Parents are listed before their subdirectories, as each mkdir needs its parent to exist.
    for (const char *d : dirs)
        p_mkdir(d, 0755);
    expect("tmpfs under the tree", mount_fs("none", "/tmp/auditsc-t/m", "tmpfs", 0), 0);
    expect("bind mount under the tree", mount_fs("/tmp/auditsc-o/b", "/tmp/auditsc-t/data",
                                                  nullptr, MS_BIND_), 0);
    // The files are made after the mounts, so that z lands on the tmpfs instead of being hidden
    // under it. x is made in the bind's source and is also reachable as data/x.
    const char *files[] = { "/tmp/auditsc-t/f", "/tmp/auditsc-t/sub/s", "/tmp/auditsc-t/m/z",
                            "/tmp/auditsc-o/b/x", "/tmp/auditsc-o/y", "/tmp/auditsc-o/in/i" };
    for (const char *f : files)
        make_file(f);

    rule r = { AULIST_EXIT, AUACT_ALWAYS, { __NR_open },
               { { AUFIELD_DIR, AUDIT_EQUAL, 0, "/tmp/auditsc-t" },
                 { AUFIELD_FILTERKEY, AUDIT_EQUAL, 0, "tree" } } };
    // The mounts must already be in place, because the rule takes in those it finds under its path
    // when it is added.
    expect("tree rule added", change_rule(AUMSG_RULE_ADD, r), 0);
    const char *key = "key=\"tree\"";
    static const tree_case mounted[] = {
        { "/tmp/auditsc-t/f", 1 }, { "/tmp/auditsc-t/sub/s", 1 }, { "/tmp/auditsc-t/m/z", 1 },
        { "/tmp/auditsc-t/data/x", 1 },
        // The bind mount's root is this directory: it is in the tree by either name.
        { "/tmp/auditsc-o/b/x", 1 }, { "/tmp/auditsc-o/y", 0 },
    };
    expect_tree_hits("mounted", mounted, 6, key);

    expect("directory moved out", u_sys(__NR_rename, (long)"/tmp/auditsc-t/sub",
                                        (long)"/tmp/auditsc-o/sub"), 0);
    expect("directory moved in", u_sys(__NR_rename, (long)"/tmp/auditsc-o/in",
                                       (long)"/tmp/auditsc-t/in"), 0);
    // The expected hits follow the move: s has left the tree and i has entered it.
    static const tree_case renamed[] = { { "/tmp/auditsc-o/sub/s", 0 }, { "/tmp/auditsc-t/in/i", 1 } };
    expect_tree_hits("renamed", renamed, 2, key);

    // A mount made after the rule is outside it until made equivalent.
    expect("late tmpfs", mount_fs("none", "/tmp/auditsc-t/late", "tmpfs", 0), 0);
    make_file("/tmp/auditsc-t/late/w");
    static const tree_case late_before[] = { { "/tmp/auditsc-t/late/w", 0 } };
    expect_tree_hits("late mount", late_before, 1, key);
    // Accepted although no tree holds the path, and it must change nothing: y is still expected to
    // have no hits afterwards.
    expect("equivalence outside every tree", tree_equiv("/tmp/auditsc-o", "/tmp/auditsc-o"), 0);
    expect("late mount made equivalent", tree_equiv("/tmp/auditsc-t/late", "/tmp/auditsc-t/late"), 0);
    static const tree_case late_after[] = { { "/tmp/auditsc-t/late/w", 1 }, { "/tmp/auditsc-o/y", 0 } };
    expect_tree_hits("equivalent", late_after, 2, key);

    // An unmounted bind leaves its root tagged until the trim.
    expect("bind unmounted", u_sys(__NR_umount2, (long)"/tmp/auditsc-t/data", 0), 0);
    // With the bind gone, x is opened by its own path, which lies outside the rule's directory.
    static const tree_case untrimmed[] = { { "/tmp/auditsc-o/b/x", 1 } };
    expect_tree_hits("before the trim", untrimmed, 1, key);
    expect("trim", audit_request(control, AUMSG_TREE_TRIM, nullptr, 0), 0);
    static const tree_case trimmed[] = {
        { "/tmp/auditsc-o/b/x", 0 }, { "/tmp/auditsc-t/f", 1 }, { "/tmp/auditsc-t/m/z", 1 },
        { "/tmp/auditsc-t/late/w", 1 },
    };
    expect_tree_hits("trimmed", trimmed, 4, key);
    expect("tmpfs unmounted", u_sys(__NR_umount2, (long)"/tmp/auditsc-t/m", 0), 0);
    expect("late tmpfs unmounted", u_sys(__NR_umount2, (long)"/tmp/auditsc-t/late", 0), 0);
    static const tree_case unmounted[] = { { "/tmp/auditsc-t/f", 1 } };
    expect_tree_hits("unmounted", unmounted, 1, key);

    // Rules of one path share the tree: either goes alone.
    rule r2 = r, r3 = r;
    // Slot 1 is the key, so the three rules differ in nothing else and each one's records can be
    // counted separately.
    r2.f[1].str = "tree2";
    r3.f[1].str = "tree3";
    expect("second rule of the path", change_rule(AUMSG_RULE_ADD, r2), 0);
    expect("first rule deleted", change_rule(AUMSG_RULE_DEL, r), 0);
    static const tree_case shared[] = { { "/tmp/auditsc-t/f", 1 } };
    expect_tree_hits("second rule alone", shared, 1, "key=\"tree2\"");
    expect_tree_hits("first rule gone", shared, 0, key);
    expect("third rule of the path", change_rule(AUMSG_RULE_ADD, r3), 0);

    // The root removed inside an audited call: both rules go at its end.
    const char *gone[] = { "/tmp/auditsc-t/f", "/tmp/auditsc-t/in/i" };
    for (const char *f : gone)
        p_unlink(f);
    // sub is not listed because it was moved to the other directory, while in was moved here. The
    // root must be empty before the child can remove it.
    const char *subdirs[] = { "/tmp/auditsc-t/in", "/tmp/auditsc-t/m", "/tmp/auditsc-t/data",
                              "/tmp/auditsc-t/late" };
    for (const char *d : subdirs)
        p_rmdir(d);
    check("tree root removed by a child", in_child(rmdir_arg, (void *)"/tmp/auditsc-t"), "");
    const char *keys[] = { "key=\"tree2\"", "key=\"tree3\"" };
    // Each rule has to leave its own removal record, found by its key.
    for (const char *k : keys)
        check("rule removed with the directory",
              find(AUREC_CONFIG_CHANGE, "op=\"remove rule\" dir=\"/tmp/auditsc-t\"", k, "res=1"),
              k);
    expect("second rule already gone", change_rule(AUMSG_RULE_DEL, r2), -ENOENT_);
    expect("third rule already gone", change_rule(AUMSG_RULE_DEL, r3), -ENOENT_);
    p_mkdir("/tmp/auditsc-t", 0755);
    make_file("/tmp/auditsc-t/f");
    // The word has no closing quote, so it matches tree, tree2 and tree3 alike.
    expect_tree_hits("a new directory of the name", shared, 0, "key=\"tree");

    p_unlink("/tmp/auditsc-t/f");
    p_rmdir("/tmp/auditsc-t");
    const char *rest[] = { "/tmp/auditsc-o/sub/s", "/tmp/auditsc-o/b/x", "/tmp/auditsc-o/y" };
    for (const char *f : rest)
        p_unlink(f);
    // Subdirectories come before their parent, which has to be empty by then.
    const char *rest_dirs[] = { "/tmp/auditsc-o/sub", "/tmp/auditsc-o/b", "/tmp/auditsc-o" };
    for (const char *d : rest_dirs)
        p_rmdir(d);
}

} // namespace

int main(int, char **, char **)
{
    bool open = audit_open(records_sock) == 0 && audit_open(control) == 0;
    check("audit sockets", open, "socket failed");
    // Without both sockets no case can run, so this failure ends the program. Later failures are
    // noted and the remaining cases still run.
    if (!open)
        return 1;
    // A hang guard only: every wait below is for a record that must come.
    audit_set_rcvtimeo(records_sock, 120);
    audit_set_rcvtimeo(control, 120);
    // The records socket registers: it is the daemon's.
    expect("registered as the daemon", set_status(records_sock, AUDIT_STATUS_ENABLED |
           AUDIT_STATUS_PID, 1, (uint32_t)u_getpid()), 0);

    // The cases run one at a time because they share the record array and the kernel's rule list.
    exit_field_and_priority();
    permission_field();
    inode_rule_and_rename();
    watch_rule_follows_the_path();
    restart_codes_are_eintr();
    exec_records();
    ptrace_target();
    signal_targets();
    ipc_records();
    loginuid_and_session();
    core_dump_records();
    seccomp_record();
    tty_input();
    tree_rules();

    // Clears the daemon pid and switches auditing off, so that the kernel is not left pointing at
    // a process that has ended.
    expect("unregistered and off", set_status(control, AUDIT_STATUS_ENABLED | AUDIT_STATUS_PID, 0, 0),
           0);
    return all_ok ? 0 : 1;
}
