// In-kernel tests of Tessik: words and patterns (including patterns built
// for the worst case of a backtracking matcher), the policy lines, the
// bounded line buffer, the quota, activation and the modes of a domain
// against real opens, with writers on several CPUs.
#include <tovra/ktest.h>
#include <tovra/tessik.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/inet.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/syscalls.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/uaccess.h>
#include <tovra/rculist.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/un.h>
#include <uapi/tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/file.h>
#include "tessik_internal.h"
#include "../../kernel/ktest/uprog.h"

namespace {

// Both structures borrow the caller's strings, so nothing here is freed. The name field has to be
// set before tessik_fill_path_info runs, because that call works from the text already in the
// structure. The name comes first and the pattern second, here and in tessik_path_matches_pattern;
// swapped, the backslash sequences would be read as part of a name.
bool matches(const char *name, const char *pattern)
{
    struct tessik_path_info n{}, p{};
    n.name = name;
    p.name = pattern;
    tessik_fill_path_info(&n);
    tessik_fill_path_info(&p);
    return tessik_path_matches_pattern(&n, &p);
}

// A line parsed as a control file of the type with that selected domain.
int parse(int type, char *buf, struct tessik_domain_info **selected)
{
    // In a read section, as the control files parse: a namespace made for a
    // line's domain has no user until the domain is in, and the collector
    // would free it meanwhile.
    tessik_read_guard guard;
    // The stand-alone head has no buffers and is not on the list of open files. Type and selected
    // domain are the two fields that change how the line is parsed; the rest stays zero, as for a
    // file that has handled no line yet.
    struct tessik_io_buffer head{};
    head.type = type;
    head.selected = *selected;
    // The selection is copied back whether or not the line was accepted. A caller that must keep
    // its domain pointer therefore passes a copy of it, as the tests do with sel, and looks at the
    // original d afterwards.
    const int error = tessik_parse_policy(&head, buf);
    *selected = head.selected;
    return error;
}

// A line as the control files hand it over: a writable copy.
int line(int type, const char *text, struct tessik_domain_info **selected)
{
    // Run before each parse so that whichever test comes first finds the policy memory set up. It
    // is called again for each further line, so repeating it has to leave the existing policy
    // alone.
    tessik_mm_init();
    // Text past 511 characters is cut off by strlcpy without an error. Tests of longer lines go
    // through tessik_write_bytes, as the 5000-byte line further down does.
    char buf[512];
    strlcpy(buf, text, sizeof(buf));
    return parse(type, buf, selected);
}

// Counts the live records of a domain. With perm given, the operation bits of the last live record
// are left there, and each live record must then be a path record, since container_of does not
// look at the type. The bits are therefore meaningful for a domain holding one path record, which
// is how the tests use them.
unsigned int count_path_acls(const struct tessik_domain_info *d, u16 *perm)
{
    // A collector started by a writer's close may run meanwhile.
    tessik_read_guard guard;
    unsigned int n = 0;
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &d->acl_info_list, list) {
        // A deleted record stays linked until the collector removes it. Without this test a count
        // taken right after a delete line would still include the record.
        if (ptr->is_deleted)
            continue;
        n++;
        if (perm)
            *perm = container_of(ptr, struct tessik_path_acl, head)->perm;
    }
    return n;
}

// A domain-policy line that is just a domain name creates the domain, or finds it, and selects it;
// the selection is the result. Null means the line was refused, for example for lack of policy
// memory, which quota_refuses_additions relies on.
struct tessik_domain_info *make_domain(const char *name)
{
    tessik_mm_init();
    struct tessik_domain_info *d = nullptr;
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", name);
    if (parse(TESSIK_DOMAINPOLICY, buf, &d))
        return nullptr;
    return d;
}

// Other boots run the suite without the module's hooks: there the
// request an open makes is asked directly.
bool module_active()
{
    return ktest_booted_with("security=tessik");
}

// Only the module's hooks count a domain's credentials.
void set_domain(struct cred *c, void *d)
{
    // tessik_set_cred_domain also moves the user count from the old domain to the new one. A bare
    // store with the module active would leave the counts wrong, and the collector uses them to
    // decide whether a domain can go. Without the module nobody counts, so the pointer is simply
    // stored.
    if (module_active())
        tessik_set_cred_domain(c, static_cast<struct tessik_domain_info *>(d));
    else
        c->security = d;
}

// The current task runs in a domain for the guard's lifetime.
class in_domain {
public:
    // Credentials are replaced, not edited: a copy gets the new domain and commit_creds installs
    // it. When no copy can be allocated the task stays in its old domain, and the destructor then
    // puts back the value that was there anyway.
    explicit in_domain(struct tessik_domain_info *d)
    {
        struct cred *c = prepare_creds();
        // Read before commit_creds. Afterwards current_cred() would return the new credentials,
        // and the destructor would restore the test's domain instead of the caller's.
        old_ = current_cred()->security;
        if (c) {
            set_domain(c, d);
            commit_creds(c);
        }
    }
    ~in_domain()
    {
        struct cred *c = prepare_creds();
        if (c) {
            set_domain(c, old_);
            commit_creds(c);
        }
    }

private:
    // Guards may be nested, as the network test does with in and in2: each one remembers what it
    // replaced, and leaving the scopes in reverse order puts the domains back step by step.
    void *old_;
};

// Returns what an open by a task in domain d gives: 0 or a negative error. With the module active
// a real filp_open passes through the hook; otherwise the flags are turned into one operation and
// the permission check is called directly, so the same expectations hold in both kinds of boot.
long open_in(struct tessik_domain_info *d, const char *path, int flags)
{
    if (!module_active()) {
        struct tessik_path_info name{};
        name.name = path;
        tessik_fill_path_info(&name);
        // The access mode is looked at before O_APPEND: O_RDONLY asks for read, O_WRONLY |
        // O_APPEND for append and O_WRONLY alone for write. One operation is asked, so a
        // read-write open would be judged here as a write.
        int op = (flags & O_ACCMODE) == O_RDONLY ? TESSIK_TYPE_READ
                 : flags & O_APPEND              ? TESSIK_TYPE_APPEND
                                                 : TESSIK_TYPE_WRITE;
        return tessik_path_permission(d, op, &name);
    }
    in_domain in(d);
    struct file *f = filp_open(path, flags, 0600);
    if (IS_ERR(f))
        return PTR_ERR(f);
    filp_close(f, nullptr);
    return 0;
}

} // namespace

// Rows come in pairs that differ in one detail, so a failure shows which rule broke. For instance
// "\{\*\}" needs at least one whole component: "/usr/a/b/bin" matches "/usr/\{\*\}/bin" and
// "/usr/bin" does not. "\-" takes names away again: "\*\-\*.tmp" accepts "a.txt" and refuses
// "a.tmp".
KTEST(tessik, patterns_match_by_component)
{
    // Backslashes are doubled for the C compiler: "\\*" in a row is the two characters "\*" for
    // the matcher, and "a\\040b" is the six-character encoded name whose middle four characters
    // stand for one blank.
    static const struct {
        const char *name, *pattern;
        bool want;
    } cases[] = {
        {"/tmp/a", "/tmp/\\*", true},
        {"/tmp/", "/tmp/\\*", false},        // a directory never matches a file pattern
        {"/tmp/a/", "/tmp/\\*/", true},
        {"/tmp/a/b", "/tmp/\\*", false},      // "\*" stays inside one component
        {"/usr/a/bin", "/usr/\\{\\*\\}/bin", true},
        {"/usr/a/b/bin", "/usr/\\{\\*\\}/bin", true},
        {"/usr/bin", "/usr/\\{\\*\\}/bin", false},
        {"/usr/a/x/bin", "/usr/\\{\\a\\}/bin", true},
        {"/usr/a/xy/bin", "/usr/\\{\\a\\}/bin", false},
        {"/d/a.txt", "/d/\\*\\-\\*.tmp", true},
        {"/d/a.tmp", "/d/\\*\\-\\*.tmp", false},
        {"/d/ab", "/d/\\@", true},
        {"/d/a.b", "/d/\\@", false},
        {"/proc/12/status", "/proc/\\$/status", true},
        {"/proc//status", "/proc/\\$/status", false},
        {"/proc/1x/status", "/proc/\\$/status", false},
        {"/d/a\\040b", "/d/a\\?b", true},     // an encoded byte is one character
        {"/d/a\\040b", "/d/a\\040b", true},
        {"/d/a\\\\b", "/d/a\\?b", true},
        {"/d/ab", "/d/a\\?b", false},
        {"/d/f9", "/d/f\\x", true},
        {"/d/fg", "/d/f\\x", false},
        {"/d/x7A", "/d/x\\X", true},
        {"/d/x", "/d/x\\X", false},
        {"/d/3", "/d/\\+", true},
        {"/d/33", "/d/\\+", false},
        {"/d/abc", "/d/\\A", true},
        {"/d/ab1", "/d/\\A", false},
        {"/d/abc", "/d/a\\*\\*c", true},
        {"/d/abc", "/d/abc", true},
        {"/d/abd", "/d/abc", false},
    };
    for (const auto &c : cases)
        KEXPECT_EQ(matches(c.name, c.pattern), c.want, "%s against %s", c.name, c.pattern);
}

// A backtracking matcher tries every split of the name between the stars
// (and of the components between the repeats): these would not finish.
KTEST(tessik, worst_case_patterns_finish)
{
    // Both buffers start zeroed, so the memset and strcat calls below find a terminator without
    // one being written. The longest text built here is the 602-character name, well within 4096
    // bytes.
    char *name = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
    char *pattern = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
    KASSERT(name && pattern);

    strcpy(name, "/");
    // The name is "/" and 600 times "a"; the pattern is "/", 40 times "a\*" and a final "b". No
    // "b" occurs in the name, so a matcher that tries splits one after another would have to go
    // through every one of them before it could say no.
    memset(name + 1, 'a', 600);
    strcpy(pattern, "/");
    for (int i = 0; i < 40; i++)
        strcat(pattern, "a\\*");
    strcat(pattern, "b");
    KEXPECT(tessik_correct_word(pattern));
    KEXPECT(!matches(name, pattern));
    // Changing the last character to "a" keeps the pattern's shape and makes it match: it now asks
    // for 41 literal letters and the name has 600. This shows that the refusal above came from the
    // "b" and not from giving up on a long pattern.
    pattern[strlen(pattern) - 1] = 'a';
    KEXPECT(matches(name, pattern));

    // The same idea one level up, with components instead of characters. The name becomes 300
    // times "/a" and then "/c", the pattern 30 repeats and then "/b". The pattern buffer needs no
    // clearing, since the strcpy of an empty string below ends it at its first byte.
    memset(name, 0, 4096);
    for (int i = 0; i < 300; i++)
        strcat(name, "/a");
    strcat(name, "/c");
    strcpy(pattern, "");
    for (int i = 0; i < 30; i++)
        strcat(pattern, "/\\{\\*\\}");
    strcat(pattern, "/b");
    KEXPECT(tessik_correct_word(pattern));
    KEXPECT(!matches(name, pattern));
    // With "/b" at the end the match exists: the 30 repeats take at least one component each and
    // 300 are there to share out.
    name[strlen(name) - 1] = 'b';
    KEXPECT(matches(name, pattern));
    kfree(name);
    kfree(pattern);
}

// An escape is a backslash with three octal digits for one byte, or one of the known pattern
// letters. "\040" is a blank, which has to be encoded; "\377" is the largest byte, "\400" is
// beyond it, "\18" is not octal and "\q" is no pattern.
KTEST(tessik, words_refuse_bad_escapes_and_unbalanced_repeats)
{
    static const struct {
        const char *word;
        bool want;
    } cases[] = {
        {"/tmp/a\\040b", true},
        {"/tmp/a\\041b", false},      // '!' is written as itself
        {"/tmp/\\377", true},
        {"/tmp/\\400", false},
        {"/tmp/\\18", false},
        {"/tmp/\\q", false},
        {"/tmp/a\\", false},
        {"/tmp/a b", false},
        {"", false},
        {"/usr/\\{\\*\\}/bin", true},
        {"/usr/\\{\\*/bin", false},    // unbalanced
        {"/usr/\\*\\}/bin", false},
        {"/usr/x\\{\\*\\}/bin", false}, // not right after '/'
        {"/usr/\\{\\*\\}bin", false},   // not right before '/'
        {"/usr/\\{\\{\\*\\}\\}/bin", false},
    };
    for (const auto &c : cases)
        KEXPECT_EQ(tessik_correct_word(c.word), c.want, "%s", c.word);

    // A component past the matcher's bound is no word at all.
    char *word = static_cast<char *>(kzalloc(TESSIK_MAX_PIECE_TOKENS + 8, GFP_KERNEL));
    // The buffer has room for "/", the longest component, one character more and the terminator:
    // TESSIK_MAX_PIECE_TOKENS + 3 bytes of the + 8 allocated.
    KASSERT(word);
    word[0] = '/';
    memset(word + 1, 'a', TESSIK_MAX_PIECE_TOKENS);
    KEXPECT(tessik_correct_word(word));
    // This index is the first zero byte after the run. Filling it makes the component one token
    // longer than the limit, and the zero behind it still ends the string. So the limit itself is
    // accepted and limit plus one is refused.
    word[TESSIK_MAX_PIECE_TOKENS + 1] = 'a';
    KEXPECT(!tessik_correct_word(word));
    kfree(word);

    // A domain name starts with a namespace in angle brackets, and each further part begins with
    // "/". "<kernel> sbin" breaks the second rule, "kernel /a" the first.
    KEXPECT(tessik_correct_domain(reinterpret_cast<const unsigned char *>("<kernel> /sbin/init")));
    KEXPECT(!tessik_correct_domain(reinterpret_cast<const unsigned char *>("<kernel> sbin")));
    KEXPECT(!tessik_correct_domain(reinterpret_cast<const unsigned char *>("kernel /a")));

    // The text is an array and not a pointer to a literal because the line is rewritten in place.
    // Blanks, tabs and the newline at both ends go, and runs of them between words become one
    // blank.
    unsigned char text[] = "  file\t read   /x \n";
    tessik_normalize_line(text);
    KEXPECT(!strcmp(reinterpret_cast<char *>(text), "file read /x"), "%s", text);

    static const struct {
        const char *text;
        u8 type;
        unsigned long value;
    } numbers[] = {{"123", 1, 123}, {"0755", 2, 0755}, {"0x1F", 3, 0x1f}, {"x", 0, 0}};
    // The return value tells the notation: 1 for decimal, 2 for octal, 3 for hexadecimal and 0
    // when no number starts there. "0755" gives 2 and the value 493. The notation is kept because
    // policy lines print numbers back the way they were written.
    for (const auto &n : numbers) {
        unsigned long v = 0;
        char *cp = const_cast<char *>(n.text);
        KEXPECT_EQ(tessik_parse_ulong(&v, &cp), n.type, "%s", n.text);
        if (n.type)
            KEXPECT_EQ(v, n.value, "%s", n.text);
    }
}

KTEST(tessik, profile_lines_set_and_print_modes)
{
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_PROFILE, "7-CONFIG::file::open={ mode=enforcing }", &none), 0);
    const struct tessik_profile *p = tessik_kernel_namespace.profile_ptr[7];
    KASSERT(p);
    // One byte holds the mode together with both log choices. This value is printed further down
    // as mode=enforcing grant_log=yes reject_log=yes, although the line named only the mode.
    KEXPECT_EQ(p->config[TESSIK_MAC_FILE_OPEN], 0xFB);
    KEXPECT_EQ(line(TESSIK_PROFILE, "7-CONFIG={ mode=learning grant_log=no }", &none), 0);
    // The line without a "::" part changes the profile's default and leaves the entry for
    // file::open as it was, which the printed text below confirms. The unnamed reject_log comes
    // out as yes.
    KEXPECT_EQ(p->default_config, 0x41);
    KEXPECT_EQ(line(TESSIK_PROFILE, "7-CONFIG::network={ mode=permissive }", &none), 0);
    KEXPECT_EQ(line(TESSIK_PROFILE, "7-PREFERENCE={ max_audit_log=5 }", &none), 0);
    KEXPECT_EQ(p->pref[TESSIK_PREF_MAX_AUDIT_LOG], 5U);
    // A preference line changes the keys it names. The learning limit was not mentioned and keeps
    // its value of 2048, and both are printed together later.
    KEXPECT_EQ(p->pref[TESSIK_PREF_MAX_LEARNING_ENTRY], 2048U);
    KEXPECT_EQ(line(TESSIK_PROFILE, "7-COMMENT=seven", &none), 0);

    // Most of these lines have a well-formed half: "bind" exists but not under "file", "open"
    // exists but not under "network", and 256 is one past the last profile number. They must be
    // refused as a whole instead of being applied as far as they are understood.
    static const char *const bad[] = {
        "7-CONFIG::file::bind={ mode=enforcing }",
        "7-CONFIG::network::open={ mode=enforcing }",
        "7-CONFIG::files={ mode=enforcing }",
        "7-BOGUS=1", "256-COMMENT=x", "x-COMMENT=x", "7-CONFIG", "PROFILE_VERSION=x",
    };
    for (const char *b : bad)
        KEXPECT_EQ(line(TESSIK_PROFILE, b, &none), -EINVAL, "%s", b);
    // Slot 255 is the last one. It must still be empty after the line for 256, so a number out of
    // range is neither clamped to the last profile nor accepted there.
    KEXPECT(!tessik_kernel_namespace.profile_ptr[255], "a refused line makes no profile");
    // The number defines the profile before the key is read.
    KEXPECT_EQ(line(TESSIK_PROFILE, "250-NOVALUE", &none), -EINVAL);
    KEXPECT(tessik_kernel_namespace.profile_ptr[250], "a line without '=' still makes its profile");
    // Profile 7 already says enforcing for this operation, yet the answer is disabled, because
    // tessik_policy_loaded is still false. Without that rule a half-written policy would start to
    // refuse requests while it is being loaded.
    KEXPECT_EQ(tessik_get_mode(&tessik_kernel_namespace, 7, TESSIK_MAC_FILE_OPEN),
               TESSIK_CONFIG_DISABLED, "nothing is enforced before activation");

    struct tessik_text t;
    {
        // The printer walks the policy lists, so it has to run inside a read section or the
        // collector could free what it is looking at. The text it builds is a separate buffer and
        // can be searched after the section has ended.
        tessik_read_guard guard;
        tessik_print_profile(&t, &tessik_kernel_namespace);
    }
    KASSERT(!t.failed && t.buf);
    static const char *const want[] = {
        "7-COMMENT=seven\n",
        "7-PREFERENCE={ max_audit_log=5 max_learning_entry=2048 }\n",
        "7-CONFIG={ mode=learning grant_log=no reject_log=yes }\n",
        "7-CONFIG::file::open={ mode=enforcing grant_log=yes reject_log=yes }\n",
        "7-CONFIG::network={ mode=permissive grant_log=yes reject_log=yes }\n",
    };
    for (const char *w : want)
        KEXPECT(strstr(t.buf, w), "missing %s", w);
    kfree(t.buf);
}

KTEST(tessik, acl_lines_merge_and_refuse_bad_text)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/merge");
    KASSERT(d);
    // sel is a second pointer to the domain: line() writes the selection back through it, while d
    // stays fixed for the counts and comparisons.
    struct tessik_domain_info *sel = d;
    u16 perm = 0;
    // Three lines about /x end in one record. The repeated read changes nothing and "write/append"
    // adds two bits to the same record, so the count is 1 and the bits are read, write and append.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /x", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /x", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file write/append /x", &sel), 0);
    KEXPECT_EQ(count_path_acls(d, &perm), 1U);
    KEXPECT_EQ(perm, (1 << TESSIK_TYPE_READ) | (1 << TESSIK_TYPE_WRITE) | (1 << TESSIK_TYPE_APPEND));
    // A delete line clears just the operations it names: write and append go and the record lives
    // on with read. Clearing that last bit at the next delete marks the record deleted, and the
    // count drops to 0.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete file write/append /x", &sel), 0);
    KEXPECT_EQ(count_path_acls(d, &perm), 1U);
    KEXPECT_EQ(perm, 1 << TESSIK_TYPE_READ);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete file read /x", &sel), 0);
    KEXPECT_EQ(count_path_acls(d, nullptr), 0U);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete file read /never", &sel), -ENOENT);

    // One good record goes in before the bad lines so that the count afterwards can show both
    // possible mistakes: 2 if a refused line left something behind, 0 if it damaged what was
    // there.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /kept", &sel), 0);
    static const char *const bad[] = {
        "file read/create /x 0644",       // the leftover is no condition
        "file bogus /x", "file read", "file read /x\\{", "file read /a\\041",
        "files read /x", "network inet stream bind",
        "use_profile 256", "use_group x",
    };
    for (const char *b : bad)
        KEXPECT_NE(line(TESSIK_DOMAINPOLICY, b, &sel), 0, "%s", b);
    KEXPECT_EQ(count_path_acls(d, nullptr), 1U, "refused lines leave the policy intact");

    // A leading "delete" has no effect on use_profile: the line still sets profile 3. For
    // use_group the deletion names 9 while the domain uses 4, and 4 stays.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete use_profile 3", &sel), 0);
    KEXPECT_EQ(d->profile, 3);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_group 4", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete use_group 9", &sel), 0);
    KEXPECT_EQ(d->group, 4);

    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /x", &none), -EINVAL, "no domain selected");
    // "select" looks a domain up and does not create it, unlike a line with the bare name. The
    // lookup that follows makes sure the failed select left no domain behind.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "select <kernel> /ktest/absent", &none), -ENOENT);
    KEXPECT(!tessik_find_domain("<kernel> /ktest/absent"));
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "select <kernel> /ktest/merge", &none), 0);
    KEXPECT(none == d);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <kernel>", &none), -ENOENT, "the kernel's stays");

    // Namespaces whose names share a beginning stay apart.
    struct tessik_domain_info *ab = make_domain("<ab> /x");
    // The namespace runs up to the blank, so "<ab>c>" is a name of its own. A comparison that
    // stopped at the first ">" or after the shorter length would take it for "<ab>" and mix two
    // policies.
    struct tessik_domain_info *abc = make_domain("<ab>c> /x");
    KASSERT(ab && abc);
    KEXPECT(ab->ns != abc->ns);
    KEXPECT(!strcmp(abc->ns->name, "<ab>c>"));

    struct tessik_text t;
    {
        tessik_read_guard guard;
        tessik_print_domain_policy(&t);
    }
    KASSERT(!t.failed && t.buf);
    // The searched text spans the whole block, so the order is checked too: domain name, profile,
    // group, a blank line, the records and another blank line.
    KEXPECT(strstr(t.buf, "<kernel> /ktest/merge\nuse_profile 3\nuse_group 4\n\nfile read /kept\n\n"));
    kfree(t.buf);
}

// The pending line of a control file has a bound: a line past it is
// refused whole and no tail of it passes for a line of its own.
KTEST(tessik, control_file_lines_are_bounded)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/lines");
    KASSERT(d);
    struct tessik_io_buffer *head = tessik_open_buffer(TESSIK_DOMAINPOLICY, true, true);
    KASSERT(head);
    const char *sel = "select <kernel> /ktest/lines\n";
    KEXPECT_EQ(tessik_write_bytes(head, sel, strlen(sel)), (ssize_t)strlen(sel));
    KEXPECT(head->selected == d);

    // A 5000-byte line in two pieces is handled once, after its newline.
    char *big = static_cast<char *>(kzalloc(5001, GFP_KERNEL));
    // The extra byte keeps the buffer terminated after the newline at index 4999.
    KASSERT(big);
    // The start of the line fills indexes 0 to 10 and the loop the rest up to 4998. A "/" at each
    // multiple of ten keeps the components at nine characters, so the line is long but no single
    // component runs into the limit on tokens.
    strcpy(big, "file read /");
    for (int i = 11; i < 4999; i++)
        big[i] = i % 10 ? 'b' : '/';
    big[4999] = '\n';
    // The first 3000 bytes hold no newline, so they are kept as the pending line and no record
    // appears. The next 2000 bring the newline at byte 5000, and the joined line is handled once.
    KEXPECT_EQ(tessik_write_bytes(head, big, 3000), 3000);
    KEXPECT_EQ(count_path_acls(d, nullptr), 0U);
    KEXPECT_EQ(tessik_write_bytes(head, big + 3000, 2000), 2000);
    KEXPECT_EQ(count_path_acls(d, nullptr), 1U);
    kfree(big);

    constexpr size_t CHUNK = 4096;
    char *chunk = static_cast<char *>(kmalloc(CHUNK, GFP_KERNEL));
    KASSERT(chunk);
    const char *start = "file read /";
    KEXPECT_EQ(tessik_write_bytes(head, start, strlen(start)), (ssize_t)strlen(start));
    memset(chunk, 'c', CHUNK);
    ssize_t r = 0;
    // The loop would send 8192 bytes more than a line may hold, but ends at the first error. No
    // newline is ever sent, so the pending line grows until the limit is reached and -ENOMEM comes
    // back.
    for (size_t sent = 0; sent < TESSIK_MAX_LINE_LEN + 8192 && r >= 0; sent += CHUNK)
        r = tessik_write_bytes(head, chunk, CHUNK);
    KEXPECT_EQ(r, -ENOMEM);
    KEXPECT(head->writebuf_size <= TESSIK_MAX_LINE_LEN, "size %zu", head->writebuf_size);
    // The end of the refused line reads like a line of its own.
    const char *rest = "file read /tail\nfile read /after\n";
    // "file read /tail" still belongs to the refused line and is dropped up to its newline; "file
    // read /after" starts a new line and is handled. The dropped bytes count as written, so the
    // result is the full length.
    KEXPECT_EQ(tessik_write_bytes(head, rest, strlen(rest)), (ssize_t)strlen(rest));
    kfree(chunk);
    // The 5000-byte line and /after make two. The loop below also checks the names, because a
    // cut-off record "/ccc..." or "/tail" in place of a good one would give the same count.
    KEXPECT_EQ(count_path_acls(d, nullptr), 2U);
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &d->acl_info_list, list) {
        const char *n = container_of(ptr, struct tessik_path_acl, head)->name.filename->name;
        KEXPECT(strncmp(n, "/c", 2) && strcmp(n, "/tail"), "%.20s", n);
    }

    // Reads see the text however small the reader's pieces are.
    KEXPECT_EQ(tessik_fill_read(head), 0);
    KEXPECT(strstr(head->read.buf, "file read /after\n"));
    tessik_close_control(head);
}

namespace {

// Shared by the test, the hook that runs inside its write and the second writer thread. It lives
// on the test's stack, so the thread has to be stopped before the test returns.
struct whole_write {
    struct tessik_io_buffer *head;
    // Doubles as the mark that the hook has done its work: once it is set, later pieces of the
    // same write start no further thread.
    struct task_struct *second;
    atomic_t second_done;
    bool second_went_in;                // finished while the first was between pieces
    ssize_t second_result;
};
// The hook receives nothing but the control file's buffer, so it finds its context here. It is set
// before the hook is installed and cleared after the hook is removed.
struct whole_write *whole_write_now;

int second_writer(void *arg)
{
    auto *w = static_cast<struct whole_write *>(arg);
    // The text lies in kernel memory but is passed as a user pointer. Without the kernel address
    // limit the copy inside tessik_write_control would refuse the address.
    ktest_fs::kernel_ds ds;
    const char *text = "file read /ktest/whole-b\n";
    w->second_result = tessik_write_control(w->head, user_ptr<const char>((unsigned long)text), strlen(text));
    // Set after the result is stored, so whoever sees the flag can read the result. The thread
    // then waits to be stopped, which keeps its task valid for the later kthread_stop.
    atomic_set(&w->second_done, 1);
    return locking_ktest::wait_for_stop();
}

// After the first piece of the long write: a second thread writes to the
// same file, and runs until it waits for the file or is through.
void write_second_between_pieces(struct tessik_io_buffer *head)
{
    // Writes to other control files and the second writer's own pieces come through the same hook.
    // The buffer comparison filters out the former and the check of second the latter.
    struct whole_write *w = whole_write_now;
    if (!w || w->head != head || w->second)
        return;
    struct task_struct *t = kthread_run(second_writer, w, "tessik-w2");
    if (IS_ERR(t))
        return;
    w->second = t;
    // Either outcome settles the question. If the thread is asleep, it is waiting for io_sem,
    // which the first write holds; if it is done, its line went in between the pieces.
    locking_ktest::wait_until_blocked_or_done(t, &w->second_done);
    // Taken here, while the first write is still between two pieces. Later the flag becomes 1 in
    // any case, because the second write finishes once the first lets go of the file.
    w->second_went_in = atomic_read(&w->second_done);
}

} // namespace

// One write to a control file is one operation: a second thread's write
// to the same open file waits for it instead of landing inside its line.
KTEST(tessik, control_file_writes_are_whole)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/whole");
    KASSERT(d);
    struct tessik_io_buffer *head = tessik_open_buffer(TESSIK_DOMAINPOLICY, false, true);
    KASSERT(head);
    // A line that runs over the first piece a write copies.
    char *text = static_cast<char *>(kzalloc(512, GFP_KERNEL));
    KASSERT(text);
    // The fixed part is 52 characters long, followed by 300 letters and a newline: 353 bytes in
    // all. The zeroed 512-byte buffer ends the string.
    const int n = snprintf(text, 512, "select <kernel> /ktest/whole\nfile read /ktest/whole-");
    memset(text + n, 'a', 300);
    text[n + 300] = '\n';
    const size_t len = strlen(text);
    struct whole_write w{};
    w.head = head;
    atomic_set(&w.second_done, 0);
    whole_write_now = &w;
    WRITE_ONCE(tessik_write_piece_hook, write_second_between_pieces);
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(tessik_write_control(head, user_ptr<const char>((unsigned long)text), len), (ssize_t)len);
    }
    WRITE_ONCE(tessik_write_piece_hook, nullptr);
    whole_write_now = nullptr;
    KASSERT(w.second, "the write came in pieces and the second writer started");
    KEXPECT(!w.second_went_in, "a second write went in between the pieces of one write");
    // Stopping the thread also waits for it, so second_result can be read on the next line and w
    // can leave scope.
    KEXPECT_EQ(kthread_stop(w.second), 0);
    KEXPECT_EQ(w.second_result, (ssize_t)strlen("file read /ktest/whole-b\n"));
    // The second writer sent no select line. Its record still lands in this domain because both
    // threads write through one open file, and the selection made by the first write belongs to
    // that file.
    KEXPECT_EQ(count_path_acls(d, nullptr), 2U, "both lines whole");
    kfree(text);
    tessik_close_control(head);
}

namespace {
// The record whose printing triggers the deletion, the domain it is in and the result of the
// delete line. The hook takes no context of its own, so these have to be globals.
const struct tessik_acl_info *print_race_acl;
struct tessik_domain_info *print_race_domain;
int print_race_delete;

void delete_while_printing(const struct tessik_acl_info *acl)
{
    if (acl != print_race_acl)
        return;
    // Cleared before the delete line runs, so the hook acts once even if the record is printed
    // again.
    print_race_acl = nullptr;
    struct tessik_domain_info *sel = print_race_domain;
    // This runs inside the printer's read section, and line() opens another one; such sections may
    // nest. The deletion clears bits and marks the record, which does not need the readers to
    // leave first.
    print_race_delete = line(TESSIK_DOMAINPOLICY, "delete file read/write /ktest/printed", &sel);
}
} // namespace

// An ACL line is printed from one reading of its operations: a delete
// line clearing them meanwhile leaves the line as it was, never one
// without them.
KTEST(tessik, printed_acl_reads_its_operations_once)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/printed");
    KASSERT(d);
    struct tessik_domain_info *sel = d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read/write /ktest/printed", &sel), 0);
    KASSERT(!list_empty(&d->acl_info_list));
    print_race_domain = d;
    // The value 1 is no result of a delete line, which gives 0 or a negative error. Finding 0
    // later proves both that the hook ran and that the deletion succeeded.
    print_race_delete = 1;
    print_race_acl = list_first_entry(&d->acl_info_list, struct tessik_acl_info, list);
    WRITE_ONCE(tessik_print_entry_hook, delete_while_printing);
    struct tessik_text t;
    {
        tessik_read_guard guard;
        tessik_print_domain(&t, d);
    }
    WRITE_ONCE(tessik_print_entry_hook, nullptr);
    print_race_acl = nullptr;
    KEXPECT_EQ(print_race_delete, 0, "deleted while printed");
    KASSERT(!t.failed && t.buf);
    // Two things are checked: the complete line with both operations is there, and "file" is not
    // followed by two blanks, which is how a line with an emptied set of operations would look.
    KEXPECT(strstr(t.buf, "\nfile read/write /ktest/printed\n") && !strstr(t.buf, "file  "), "%s", t.buf);
    kfree(t.buf);
    KEXPECT_EQ(count_path_acls(d, nullptr), 0U);
}

// Policy memory past the quota refuses the line and keeps the policy.
// A select line picks the domain that later lines change and, for a
// reader, the only domain the next read shows; an unknown one selects none.
KTEST(tessik, select_lines_pick_one_domain)
{
    struct tessik_domain_info *a = make_domain("<kernel> /ktest/select-a");
    struct tessik_domain_info *b = make_domain("<kernel> /ktest/select-b");
    KASSERT(a && b);
    struct tessik_io_buffer *head = tessik_open_buffer(TESSIK_DOMAINPOLICY, true, true);
    KASSERT(head);
    // Goes through the pending-line code of an open file, so several lines can be sent in one call
    // and the selection stays with head between calls.
    auto write = [head](const char *text) { return tessik_write_bytes(head, text, strlen(text)); };
    // An empty string stands for a failed read, so the searches below can run on the result
    // without a null check.
    auto read = [head]() -> const char * { return tessik_fill_read(head) ? "" : head->read.buf; };
    char pid_line[48], pid_header[48];
    snprintf(pid_line, sizeof(pid_line), "select pid=%d\n", task_pid_vnr(current));
    snprintf(pid_header, sizeof(pid_header), "# select pid=%d\n<kernel> /ktest/select-b\n", task_pid_vnr(current));
    {
        // The task has to be in b while the line is written, because that is when the process ID
        // is turned into a domain. The read happens after the guard has ended and still shows b.
        in_domain in(b);
        KEXPECT_EQ(write(pid_line), (ssize_t)strlen(pid_line));
    }
    KEXPECT(head->selected == b);
    KEXPECT(!strncmp(read(), pid_header, strlen(pid_header)), "%s", head->read.buf);
    KEXPECT(!strstr(head->read.buf, "select-a"));

    KEXPECT(write("select domain=<kernel> /ktest/select-a\nfile read /select-one\n") > 0);
    KEXPECT(head->selected == a);
    const char *text = read();
    // The text begins with the select line itself behind "# ", then comes the chosen domain. A
    // tool can tell from it that it is looking at an extract.
    const char *a_header = "# select domain=<kernel> /ktest/select-a\n<kernel> /ktest/select-a\n";
    KEXPECT(!strncmp(text, a_header, strlen(a_header)), "%s", text);
    KEXPECT(strstr(text, "file read /select-one\n") && !strstr(text, "select-b"), "%s", text);
    KEXPECT_EQ(count_path_acls(a, nullptr), 1U);

    // Nothing selected: the header alone, and records go nowhere.
    static const char *const misses[] = {"select domain=<kernel> /ktest/select-none\n", "select Q=4000000000\n",
                                         "select pid=2147483647\n"};
    // A domain that does not exist, a question serial nobody is waiting on and a process ID
    // without a process. Each write still reports success; the miss shows in the empty selection
    // and in a read that holds nothing but the header.
    for (const char *miss : misses) {
        KEXPECT(write(miss) > 0);
        KEXPECT(!head->selected, "%s", miss);
        text = read();
        // The header is the line itself.
        KEXPECT(!strncmp(text, "# ", 2) && !strcmp(text + 2, miss), "%s", text);
    }
    // The record has no domain to go to. The write itself still counts its bytes, so the evidence
    // is in the counts: a keeps its one record and b stays empty.
    KEXPECT(write("file read /select-two\n") > 0);
    KEXPECT_EQ(count_path_acls(a, nullptr), 1U);
    KEXPECT_EQ(count_path_acls(b, nullptr), 0U);

    // A process in a deleted domain still shows it, marked.
    {
        // The task stays in b while b is deleted, so its process ID still leads to a domain that
        // the policy no longer lists.
        in_domain in(b);
        struct tessik_domain_info *none = nullptr;
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <kernel> /ktest/select-b", &none), 0);
        KEXPECT_EQ(write(pid_line), (ssize_t)strlen(pid_line));
    }
    KEXPECT(strstr(read(), "# This is a deleted domain.\n<kernel> /ktest/select-b\n"), "%s", head->read.buf);

    // "reset" shows every domain again.
    KEXPECT(write("reset\n") > 0);
    text = read();
    KEXPECT(strstr(text, "<kernel> /ktest/select-a\n") && !strstr(text, "# select"), "%s", text);

    // "select transition_only" lists only what steers an exec: the execute
    // operation of a path record and the manual transitions, in both files.
    KEXPECT(write("select domain=<kernel> /ktest/select-a\nfile execute/read /select-exec\n"
                  "file execute /select-exec2 task.uid=0\ntask manual_domain_transition <kernel> /ktest/select-b\n"
                  "network unix stream bind /select-sock\nreset\nselect transition_only\n") > 0);
    // "file execute/read /select-exec" shows up here as "file execute /select-exec". The read bit
    // is hidden from the listing and not removed: after the reset the full line is back.
    text = read();
    KEXPECT(strstr(text, "<kernel> /ktest/select-a\n") && strstr(text, "file execute /select-exec\n") &&
            strstr(text, "file execute /select-exec2 task.uid=0\n") &&
            strstr(text, "task manual_domain_transition <kernel> /ktest/select-b\n"), "%s", text);
    KEXPECT(!strstr(text, "select-one") && !strstr(text, "/read") && !strstr(text, "select-sock"), "%s", text);
    KEXPECT(write("reset\n") > 0);
    text = read();
    KEXPECT(strstr(text, "file execute/read /select-exec\n") && strstr(text, "file read /select-one\n"), "%s", text);
    tessik_close_control(head);

    // Group 201 and the names used here occur in no other test, so the listing can be searched for
    // them whatever else the shared exception policy holds.
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "acl_group 201 file execute/write /select-grp", &none), 0);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "acl_group 201 file read /select-grp2", &none), 0);
    // A transition rule of the case's own: the built-in ones exist only
    // where the module is active.
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "initialize_domain /select-init from any", &none), 0);
    struct tessik_io_buffer *ex = tessik_open_buffer(TESSIK_EXCEPTIONPOLICY, true, true);
    KASSERT(ex);
    KEXPECT(tessik_write_bytes(ex, "select transition_only\n", 23) == 23);
    text = tessik_fill_read(ex) ? "" : ex->read.buf;
    KEXPECT(strstr(text, "acl_group 201 file execute /select-grp\n") && !strstr(text, "select-grp2") &&
            strstr(text, "initialize_domain /select-init from any\n"), "%s", text);
    tessik_close_control(ex);
    // The exception policy is global to the namespace. A transition rule or group record left
    // behind would be there for the tests that run later.
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete initialize_domain /select-init from any", &none), 0);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete acl_group 201 file execute/write /select-grp", &none), 0);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete acl_group 201 file read /select-grp2", &none), 0);
}

KTEST(tessik, quota_refuses_additions)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/quota");
    KASSERT(d);
    struct tessik_domain_info *sel = d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /q/1", &sel), 0);
    struct tessik_domain_info *none = nullptr;
    char q[64];
    // The number on such a line sets the quota. Taking the present usage as the quota leaves no
    // room at all, so the next record needs memory that is refused while the existing policy
    // stays.
    snprintf(q, sizeof(q), "Memory used by policy: %u", tessik_memory_used[TESSIK_MEMORY_POLICY]);
    KEXPECT_EQ(line(TESSIK_STAT, q, &none), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /q/2", &sel), -ENOMEM);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /q/3", &sel), -ENOMEM, "one warning for both");
    KEXPECT(!make_domain("<kernel> /ktest/quota2"));
    // Zero means no limit: the very line that failed before is accepted afterwards, and the count
    // ends at 2, for /q/1 and /q/2.
    KEXPECT_EQ(line(TESSIK_STAT, "Memory used by policy: 0", &none), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /q/2", &sel), 0);
    KEXPECT_EQ(count_path_acls(d, nullptr), 2U);

    struct tessik_text t;
    {
        tessik_read_guard guard;
        tessik_print_stat(&t);
    }
    KASSERT(t.buf);
    KEXPECT(strstr(t.buf, "Memory used by policy:"));
    KEXPECT(strstr(t.buf, "Total memory used:"));
    kfree(t.buf);
}

// Quotas are written as they read back, in decimal; a line with anything
// else where the number ends leaves the quota as it was.
KTEST(tessik, stat_quotas_read_decimal_numbers_only)
{
    unsigned int saved[TESSIK_MAX_MEMORY_STAT];
    memcpy(saved, tessik_memory_quota, sizeof(saved));
    // A value that no row asks for, so an untouched quota can be told from one that was written.
    constexpr unsigned int KEEP = 777;
    const struct {
        // A leading zero does not mean octal here: "0644" is 644, not 420. 4294967295 is the
        // largest value that fits an unsigned int; one more is refused instead of wrapping to 0,
        // which would lift the limit.
        const char *text;
        int index;
        unsigned int want;
    } cases[] = {
        { "Memory used by audit log: 0644", TESSIK_MEMORY_AUDIT, 644 },
        { "Memory used by audit log: 0x20", TESSIK_MEMORY_AUDIT, KEEP },
        { "Memory used by audit log: 300 (Quota: 100)", TESSIK_MEMORY_AUDIT, KEEP },
        { "Memory used by audit log: 12k", TESSIK_MEMORY_AUDIT, KEEP },
        { "Memory used by audit log: 4294967296", TESSIK_MEMORY_AUDIT, KEEP },
        { "Memory used by audit log: 4294967295", TESSIK_MEMORY_AUDIT, 4294967295U },
        { "Memory used by query message: 2048", TESSIK_MEMORY_QUERY, 2048 },
        { "Memory used by query message: 0", TESSIK_MEMORY_QUERY, 0 },
    };
    struct tessik_domain_info *none = nullptr;
    for (auto &c : cases) {
        tessik_memory_quota[c.index] = KEEP;
        // The line returns 0 even when its number is ignored, so the quota itself has to be
        // compared to see what happened.
        KEXPECT_EQ(line(TESSIK_STAT, c.text, &none), 0, "%s", c.text);
        KEXPECT_EQ(tessik_memory_quota[c.index], c.want, "%s", c.text);
    }
    memcpy(tessik_memory_quota, saved, sizeof(saved));
}

// Activation refuses a policy it cannot run instead of stopping the
// machine; then each mode answers an open by its own rule.
KTEST(tessik, modes_answer_opens)
{
    // The checks of the profile version below expect a policy that is not active yet. An earlier
    // test that left it active would make them meaningless.
    KASSERT(!tessik_policy_loaded);
    struct tessik_domain_info *none = nullptr;
    struct file *f = filp_open("/tessik-ktest", O_CREAT | O_RDWR, 0600);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);

    static const char *const profiles[] = {
        "0-CONFIG={ mode=disabled }",
        "1-CONFIG={ mode=learning }",
        "2-CONFIG={ mode=permissive }",
        "3-CONFIG={ mode=enforcing }",
    };
    for (const char *p : profiles)
        KEXPECT_EQ(line(TESSIK_PROFILE, p, &none), 0);
    struct tessik_domain_info *dom[4];
    static const char *const names[] = {"<kernel> /ktest/disabled", "<kernel> /ktest/learning",
                                        "<kernel> /ktest/permissive", "<kernel> /ktest/enforcing"};
    // Domain i uses profile i, so the index in the opens table stands for disabled, learning,
    // permissive and enforcing in that order.
    for (int i = 0; i < 4; i++) {
        dom[i] = make_domain(names[i]);
        KASSERT(dom[i]);
        struct tessik_domain_info *sel = dom[i];
        char use[32];
        snprintf(use, sizeof(use), "use_profile %d", i);
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, use, &sel), 0);
    }

    KEXPECT_EQ(line(TESSIK_PROFILE, "PROFILE_VERSION=20100101", &none), 0);
    // Activation is refused for the wrong version and must leave tessik_policy_loaded false; with
    // the right version the same call succeeds. The refusal is an error code and the caller goes
    // on running.
    KEXPECT_EQ(tessik_check_profile(), -EINVAL);
    KEXPECT(!tessik_policy_loaded);
    KEXPECT_EQ(line(TESSIK_PROFILE, "PROFILE_VERSION=20110903", &none), 0);
    KEXPECT_EQ(tessik_check_profile(), 0);
    KASSERT(tessik_policy_loaded);
    KEXPECT(!tessik_manager(), "no manager is listed");

    const unsigned int enforcing_before = tessik_stat_updated[TESSIK_STAT_POLICY_ENFORCING];
    static const struct {
        int domain;
        long want;
    } opens[] = {{0, 0}, {1, 0}, {2, 0}, {3, -EPERM}};
    for (const auto &o : opens)
        KEXPECT_EQ(open_in(dom[o.domain], "/tessik-ktest", O_RDONLY), o.want, "%s", names[o.domain]);
    // Four opens were made and one of them was refused by enforcing, so this counter moves by
    // exactly one.
    KEXPECT_EQ(tessik_stat_updated[TESSIK_STAT_POLICY_ENFORCING], enforcing_before + 1);
    u16 perm = 0;
    KEXPECT_EQ(count_path_acls(dom[1], &perm), 1U, "learning adds the record");
    KEXPECT_EQ(perm, 1 << TESSIK_TYPE_READ);
    KEXPECT_EQ(count_path_acls(dom[2], nullptr), 0U, "permissive only counts");

    // A pattern grants reads; writes and appends are their own operations.
    struct tessik_domain_info *sel = dom[3];
    // The pattern covers /tessik-ktest for read and append. Of the three opens below the plain
    // write is therefore the one refused, which shows that append does not stand in for write.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read/append /tessik-\\*", &sel), 0);
    KEXPECT_EQ(open_in(dom[3], "/tessik-ktest", O_RDONLY), 0);
    KEXPECT_EQ(open_in(dom[3], "/tessik-ktest", O_WRONLY), -EPERM);
    KEXPECT_EQ(open_in(dom[3], "/tessik-ktest", O_WRONLY | O_APPEND), 0);
    // Execute has no open flags, so it is asked through the permission check directly in either
    // kind of boot.
    struct tessik_path_info exe{};
    exe.name = "/tessik-ktest";
    tessik_fill_path_info(&exe);
    KEXPECT_EQ(tessik_path_permission(dom[3], TESSIK_TYPE_EXECUTE, &exe), -EPERM);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file execute /tessik-ktest", &sel), 0);
    KEXPECT_EQ(tessik_path_permission(dom[3], TESSIK_TYPE_EXECUTE, &exe), 0);
    KEXPECT_EQ(tessik_path_permission(dom[0], TESSIK_TYPE_EXECUTE, &exe), 0);

    // The rest of the boot runs as before.
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// One copy is shared by the four writer threads and the test. The threads only read d; the two
// counters are atomic because all of them add to them.
struct adder {
    struct tessik_domain_info *d;
    atomic_t errors;
    atomic_t done;
};

int add_lines(void *arg)
{
    auto *a = static_cast<struct adder *>(arg);
    // Each thread writes 200 lines about 20 names, so every name is added ten times per thread and
    // forty times altogether. Twenty records at the end mean that no two threads added the same
    // one twice.
    for (int i = 0; i < 200; i++) {
        char buf[64];
        snprintf(buf, sizeof(buf), "file read /smp/%d", i % 20);
        // A fresh copy for each line, because parse() writes the selection back and the threads
        // must not share that pointer.
        struct tessik_domain_info *sel = a->d;
        if (parse(TESSIK_DOMAINPOLICY, buf, &sel))
            atomic_inc(&a->errors);
        if (i % 20 == 0)
            yield();
    }
    // Reports that the work is finished while the thread stays alive. Had it returned here, the
    // later kthread_stop could be given a task that no longer exists.
    atomic_inc(&a->done);
    while (!kthread_should_stop())
        schedule_timeout_uninterruptible(1);
    return 0;
}

} // namespace

// Writers on every CPU add the same records: each name and record exists once.
KTEST(tessik, concurrent_writers_share_records)
{
    struct adder a{};
    a.d = make_domain("<kernel> /ktest/smp");
    KASSERT(a.d);
    constexpr int N = 4;
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        t[i] = kthread_run(add_lines, &a, "tessik%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    while (atomic_read(&a.done) < N)
        schedule_timeout_uninterruptible(1);
    for (int i = 0; i < N; i++)
        kthread_stop(t[i]);
    KEXPECT_EQ(atomic_read(&a.errors), 0);
    KEXPECT_EQ(count_path_acls(a.d, nullptr), 20U);
    const struct tessik_path_info *n1 = tessik_get_name("/smp/3");
    const struct tessik_path_info *n2 = tessik_get_name("/smp/3");
    // Equal text gives the same shared entry, so the pointers can be compared. Each
    // tessik_get_name took one hold on it, hence the two puts.
    KEXPECT(n1 && n1 == n2);
    tessik_put_name(n1);
    tessik_put_name(n2);
}

// An exec leads into the child domain of the program, which inherits the
// profile: there the program's own open is judged (learned, or refused
// where the caller's rules would allow it); an enforcing domain without
// the execute rule refuses the exec.
KTEST(tessik, exec_transitions)
{
    if (!module_active())
        return;
    struct file *f = filp_open("/tessik-exec", O_CREAT | O_RDWR, 0600);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_PROFILE, "0-CONFIG={ mode=disabled }", &none), 0);
    KEXPECT_EQ(line(TESSIK_PROFILE, "1-CONFIG={ mode=learning }", &none), 0);
    KEXPECT_EQ(line(TESSIK_PROFILE, "3-CONFIG={ mode=enforcing }", &none), 0);
    // The environment check has a case of its own.
    KEXPECT_EQ(line(TESSIK_PROFILE, "1-CONFIG::misc={ mode=disabled }", &none), 0);
    KEXPECT_EQ(line(TESSIK_PROFILE, "3-CONFIG::misc={ mode=disabled }", &none), 0);
    struct tessik_domain_info *learn = make_domain("<kernel> /ktest/exec-learn");
    struct tessik_domain_info *refuse = make_domain("<kernel> /ktest/exec-refuse");
    struct tessik_domain_info *allow = make_domain("<kernel> /ktest/exec-allow");
    KASSERT(learn && refuse && allow);
    struct tessik_domain_info *sel = learn;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_profile 1", &sel), 0);
    sel = refuse;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_profile 3", &sel), 0);
    // This domain may read the program but has no execute rule. The refusal below therefore comes
    // from the missing execute permission and not from the file being out of reach altogether.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /bin/tessik", &sel), 0);
    sel = allow;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_profile 3", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read/execute /bin/tessik", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /tessik-exec", &sel), 0);
    KASSERT(tessik_check_profile() == 0);

    const char *const argv[] = {"tessik", "open", "/tessik-exec", nullptr};
    // The status is a wait status, so 3 << 8 means exit code 3: the program ran and its own open
    // failed. The exec was allowed, but the new child domain inherits profile 3 without inheriting
    // the rules, so the caller's rule for /tessik-exec does not help it.
    struct {
        struct tessik_domain_info *domain;
        int status;
    } runs[] = {{learn, 0}, {allow, 3 << 8}};
    for (const auto &run : runs) {
        in_domain in(run.domain);
        struct uprog_result r = uprog_run("tessik", argv, nullptr);
        KEXPECT_EQ(r.error, 0, "%s", run.domain->domainname->name);
        KEXPECT_EQ(r.status, run.status, "%s", run.domain->domainname->name);
    }
    // A child's name is the caller's name, a blank and the program's path. The learned open is
    // found in this domain and not in the caller's.
    struct tessik_domain_info *child = tessik_find_domain("<kernel> /ktest/exec-learn /bin/tessik");
    KASSERT(child);
    KEXPECT_EQ(child->profile, 1, "the child inherits the profile");
    u16 perm = 0;
    KEXPECT_EQ(count_path_acls(child, &perm), 1U, "the child learned its open");
    KEXPECT_EQ(perm, 1 << TESSIK_TYPE_READ);
    KEXPECT(tessik_find_domain("<kernel> /ktest/exec-allow /bin/tessik"));
    const unsigned int refusals = tessik_stat_updated[TESSIK_STAT_POLICY_ENFORCING];
    {
        in_domain in(refuse);
        struct uprog_result r = uprog_run("tessik", argv, nullptr);
        KEXPECT_NE(r.status, 0, "the exec fails in the starting thread");
    }
    // Exactly one refusal is counted for the exec, and no child domain is made for a program that
    // was not allowed to start.
    KEXPECT_EQ(tessik_stat_updated[TESSIK_STAT_POLICY_ENFORCING], refusals + 1);
    KEXPECT(!tessik_find_domain("<kernel> /ktest/exec-refuse /bin/tessik"));

    // A program started through a symbolic link enters the domain of the
    // name it was invoked by, not of the link's target.
    struct tessik_domain_info *linked = make_domain("<kernel> /ktest/exec-link");
    KASSERT(linked);
    sel = linked;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_profile 1", &sel), 0);
    {
        ktest_fs::kernel_ds ds;
        const long error = sys_symlink(as_user_ptr("/bin/tessik"), as_user_ptr("/bin/tessik-link"));
        KEXPECT_EQ(error, 0L);
    }
    {
        in_domain in(linked);
        struct uprog_result r = uprog_run("tessik-link", argv, nullptr);
        KEXPECT_EQ(r.error, 0);
        KEXPECT_EQ(r.status, 0);
    }
    {
        ktest_fs::kernel_ds ds;
        sys_unlink(as_user_ptr("/bin/tessik-link"));
    }
    // The invoked name /bin/tessik-link forms the child domain. The lookup after it checks that no
    // second domain was made for the link's target.
    KEXPECT(tessik_find_domain("<kernel> /ktest/exec-link /bin/tessik-link"));
    KEXPECT(!tessik_find_domain("<kernel> /ktest/exec-link /bin/tessik"));
    WRITE_ONCE(tessik_policy_loaded, false);
}

// The control files as a program writes and reads them (the program
// itself checks that they are absent without the module).
KTEST(tessik, control_files_from_a_program)
{
    uprog_ktest_program(__kt, "tessik");
}

namespace {

// The domain's printed policy after its header.
bool prints_line(struct tessik_text &t, const char *want)
{
    char buf[160];
    snprintf(buf, sizeof(buf), "\n%s\n", want);
    return t.buf && strstr(t.buf, buf);
}

// Takes a bare list head, so it serves a domain's records and an ACL group's alike, whatever their
// kind.
unsigned int count_acls(const struct list_head *list)
{
    tessik_read_guard guard;
    unsigned int n = 0;
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, list, list)
        n += !ptr->is_deleted;
    return n;
}

} // namespace

// Every ACL kind parses, prints back in its own syntax (numbers in their
// radix, equal bounds once) and refuses malformed operands whole.
KTEST(tessik, acl_kinds_print_back_and_refuse_bad_operands)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/kinds");
    KASSERT(d);
    struct tessik_domain_info *sel = d;
    // A null second column means the line comes back unchanged. Where it is set, the printer
    // normalises: operations in a fixed order whatever the input order, and equal bounds once.
    // "8-010" keeps both bounds although both are eight, because they are written in different
    // notations.
    static const struct {
        const char *in, *out;
    } good[] = {
        {"file link/rename /a /b\\*", nullptr},
        {"file pivot_root /new/ @roots", nullptr},
        {"file chown/chmod /f 0-0x1F", "file chmod/chown /f 0-0x1F"},
        {"file create/mkdir /d/\\* 0755", nullptr},
        {"file ioctl /dev/tty 0x5401-0x5401", "file ioctl /dev/tty 0x5401"},
        {"file chgrp /g 8-010", nullptr},
        {"file mkblock/mkchar /dev/\\* 0660 8 0-255", nullptr},
        {"file mount /dev/sda1 /mnt/ ext2 0x0", nullptr},
        {"network inet stream bind/connect 10.0.0.1-10.0.0.9 1024-65535", nullptr},
        {"network inet stream bind 10.0.0.1-10.0.0.1 80", "network inet stream bind 10.0.0.1 80"},
        {"network inet dgram send ::1 53", nullptr},
        {"network inet raw send 2001:db8::1-2001:db8::ff 0", nullptr},
        {"network inet seqpacket bind 0.0.0.0 0", nullptr},
        {"network inet stream listen @lan @ports", nullptr},
        {"network unix raw send \\000", nullptr},
        {"network unix stream listen/connect /tmp/sock", "network unix stream listen/connect /tmp/sock"},
        {"misc env LC_\\*", nullptr},
        {"task manual_domain_transition <kernel> /sbin/x /bin/sh", nullptr},
    };
    for (const auto &g : good)
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, g.in, &sel), 0, "%s", g.in);
    // Taken from the list and not from the length of the table, so that the checks below hold
    // however many records the good lines make after merging.
    const unsigned int kept = count_acls(&d->acl_info_list);

    static const char *const bad[] = {
        "file link /a", "file create /d", "file create /d 0755-0700", "file create /d 12x",
        "file mkchar /dev/c 0600 1", "file mount /dev/sda1 /mnt/ ext2", "file read @",
        "file chmod /f 0x", "file chmod /f 1-", "file link /a /b extra",
        "network inet stream bind 1.2.3.4 0-65536",
        "network inet stream bind 1.2.3.4 4294967296",      // wraps to 0 in a word
        "network inet stream bind 1.2.3.256 80", "network inet stream bind 10.0.0.9-10.0.0.1 80",
        "network inet stream bind 1.2.3.4-::1 80", "network inet stream frob 1.2.3.4 80",
        "network inet packet bind 1.2.3.4 80", "network inet stream bind 1.2.3.4",
        "network inet stream bind 1.2.3.4 80 extra", "network unix stream bind",
        "network unix seqpacket bind /a\\{", "network ipx stream bind /x",
        "misc env A=B", "misc env", "misc path X",
        "task manual_domain_transition /usr/bin/x", "task other <kernel>",
    };
    for (const char *b : bad)
        KEXPECT_NE(line(TESSIK_DOMAINPOLICY, b, &sel), 0, "%s", b);
    KEXPECT_EQ(count_acls(&d->acl_info_list), kept, "refused lines add nothing");

    // Lines of one kind on the same operands share a record.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "network inet dgram bind ::1 53", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "network inet dgram send 127.0.0.1 53", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete file mkblock /dev/\\* 0660 8 0-255", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete misc env LC_\\*", &sel), 0);
    KEXPECT_EQ(count_acls(&d->acl_info_list), kept);

    struct tessik_text t;
    {
        tessik_read_guard guard;
        tessik_print_domain_policy(&t);
    }
    KASSERT(!t.failed && t.buf);
    // The rows for mkblock, env and the send to ::1 were changed by the lines above, so they are
    // left out here and their new form is checked separately below.
    for (const auto &g : good) {
        if (strstr(g.in, "mkblock") || strstr(g.in, "misc env") || strstr(g.in, "dgram send ::1"))
            continue;
        KEXPECT(prints_line(t, g.out ? g.out : g.in), "missing %s", g.out ? g.out : g.in);
    }
    KEXPECT(prints_line(t, "file mkchar /dev/\\* 0660 8 0-255"));
    KEXPECT(prints_line(t, "network inet dgram bind/send ::1 53"));
    KEXPECT(prints_line(t, "network inet dgram send 127.0.0.1 53"));
    KEXPECT(!strstr(t.buf, "misc env LC_"));
    kfree(t.buf);
}

// Groups and ACL groups of the exception policy: lines parse per namespace,
// print back, refuse bad members, and decide real path requests.
KTEST(tessik, exception_groups_decide_requests)
{
    struct tessik_domain_info *none = nullptr;
    static const char *const good[] = {
        "path_group G /grp/\\*", "path_group G /other/a", "number_group N 0-0x10",
        "number_group N 077", "address_group A 10.0.0.0-10.0.0.255", "address_group A ::1",
        "acl_group 5 file read /acl5/\\*", "acl_group 5 network inet stream connect @A @N",
    };
    for (const char *g : good)
        KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, g, &none), 0, "%s", g);
    // The errors tell different failures apart: -EINVAL for a malformed line, -ENOENT for
    // something that does not exist, and -ENOMEM for a group name that cannot be turned into a
    // shared name, as with "\{". A namespace glued to the keyword, as in "<tx>path_group", also
    // gives -ENOENT.
    static const struct {
        const char *text;
        int error;
    } bad[] = {
        {"path_group G", -EINVAL}, {"path_group G /a/\\{", -EINVAL}, {"path_group G /a /b", -EINVAL},
        {"path_group \\{ /x", -ENOMEM}, {"number_group N @M", -EINVAL}, {"number_group N x", -EINVAL},
        {"address_group A @B", -EINVAL}, {"address_group A 1.2.3.4 x", -EINVAL},
        {"acl_group 256 file read /x", -EINVAL}, {"acl_group 5file read /x", -EINVAL},
        {"acl_group x file read /x", -EINVAL}, {"acl_group 5 file bogus /x", -EINVAL},
        {"delete path_group G /never", -ENOENT}, {"bogus", -EINVAL}, {"<tx>path_group G /x", -ENOENT},
    };
    for (const auto &b : bad)
        KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, b.text, &none), b.error, "%s", b.text);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "<tx> path_group G /tx/only", &none), 0);
    // By name as a writer finds it: a collector started by an earlier
    // case's close may be holding the namespace off the list.
    struct tessik_policy_namespace *tx = tessik_assign_namespace("<tx>");
    KASSERT(tx);
    KEXPECT(!list_empty(&tx->group_list[TESSIK_PATH_GROUP]));
    // The two good acl_group lines. The refused ones with 256, "5file", "x" and a bad operation
    // left nothing in group 5.
    KEXPECT_EQ(count_acls(&tessik_kernel_namespace.acl_group[5]), 2U);

    struct tessik_text t;
    {
        tessik_read_guard guard;
        tessik_print_exception(&t, &tessik_kernel_namespace);
    }
    KASSERT(!t.failed && t.buf);
    // Lines carry their namespace once namespaces are in use and leave it out otherwise. Which one
    // applies depends on the tests that ran before, so the expected text is built to fit.
    const char *prefix = tessik_namespace_enabled ? "<kernel> " : "";
    static const char *const want[] = {
        "path_group G /grp/\\*\n", "path_group G /other/a\n", "number_group N 0-0x10\n",
        "number_group N 077\n", "address_group A 10.0.0.0-10.0.0.255\n", "address_group A ::1\n",
        "acl_group 5 file read /acl5/\\*\n", "acl_group 5 network inet stream connect @A @N\n",
    };
    for (const char *w : want) {
        char buf[128];
        snprintf(buf, sizeof(buf), "%s%s", prefix, w);
        KEXPECT(strstr(t.buf, buf), "missing %s", buf);
    }
    KEXPECT(!strstr(t.buf, "/tx/only"), "another namespace's group stays there");
    kfree(t.buf);

    // An enforcing domain reads what its path group and its ACL group name.
    KEXPECT_EQ(line(TESSIK_PROFILE, "3-CONFIG={ mode=enforcing }", &none), 0);
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/groups");
    KASSERT(d);
    struct tessik_domain_info *sel = d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_profile 3", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read @G", &sel), 0);
    // Set directly instead of through tessik_check_profile, which would also judge the profiles of
    // the domains that other tests have left behind.
    WRITE_ONCE(tessik_policy_loaded, true);
    // /grp/a matches the pattern in group G and /other/a its second member. /acl5/x is granted by
    // ACL group 5, which the domain does not use yet, and /tx/only belongs to a group G in another
    // namespace.
    static const struct {
        const char *path;
        int want;
    } reads[] = {
        {"/grp/a", 0}, {"/other/a", 0}, {"/other/b", -EPERM}, {"/acl5/x", -EPERM}, {"/tx/only", -EPERM},
    };
    for (const auto &r : reads) {
        struct tessik_path_info p{};
        p.name = r.path;
        tessik_fill_path_info(&p);
        KEXPECT_EQ(tessik_path_permission(d, TESSIK_TYPE_READ, &p), r.want, "%s", r.path);
    }
    struct tessik_path_info p{};
    p.name = "/other/a";
    tessik_fill_path_info(&p);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete path_group G /other/a", &none), 0);
    // The domain's record "file read @G" is unchanged. The group is read at the time of the
    // request, so taking a member out has effect at once.
    KEXPECT_EQ(tessik_path_permission(d, TESSIK_TYPE_READ, &p), -EPERM, "a deleted member grants nothing");
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_group 5", &sel), 0);
    p.name = "/acl5/x";
    tessik_fill_path_info(&p);
    KEXPECT_EQ(tessik_path_permission(d, TESSIK_TYPE_READ, &p), 0, "the ACL group grants");
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// Names are looked up only under the policy mutex.
bool name_listed(const char *text)
{
    bool found = false;
    mutex_lock(&tessik_policy_lock);
    for (unsigned int i = 0; i < tessik_name_buckets() && !found; i++) {
        struct tessik_name *n;
        list_for_each_entry(n, tessik_name_bucket(i), head.list)
            found |= !strcmp(n->entry.name, text);
    }
    mutex_unlock(&tessik_policy_lock);
    return found;
}

bool domain_listed(const struct tessik_domain_info *d)
{
    // Compares addresses and does not look into d, so it can be asked about a domain the collector
    // may already have freed.
    tessik_read_guard guard;
    struct tessik_domain_info *p;
    list_for_each_entry_rcu(p, &tessik_domain_list, list)
        if (p == d)
            return true;
    return false;
}

bool group_listed(const char *text)
{
    tessik_read_guard guard;
    struct tessik_group *g;
    list_for_each_entry_rcu(g, &tessik_kernel_namespace.group_list[TESSIK_PATH_GROUP], head.list)
        if (!strcmp(g->group_name->name, text))
            return true;
    return false;
}

} // namespace

// Deleted records, the names and groups only they held and deleted domains
// are freed, and the policy memory returns to where it was; a domain a
// credential uses or an open writer selected stays until they let go.
KTEST(tessik, collector_frees_what_nobody_holds)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/gc");
    KASSERT(d);
    // Clears out what earlier tests left deleted, so that the memory figure taken next is a
    // baseline to which this test's own records can be compared.
    tessik_collect_entry();
    const unsigned int before = tessik_memory_used[TESSIK_MEMORY_POLICY];
    struct tessik_domain_info *sel = d, *none = nullptr;
    // Each line uses a name that occurs nowhere else. When its record goes, nothing holds the name
    // any longer, and the name table can be asked whether it went too.
    static const char *const lines[] = {
        "file read /gc/only-1", "network unix stream bind /gc/only-2", "file link @gc-group /gc/only-3",
        "misc env GC_ONLY_4", "file mkchar /gc/only-5 0600 1 3",
    };
    for (const char *l : lines)
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, l, &sel), 0, "%s", l);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "path_group gc-group /gc/member", &none), 0);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "acl_group 9 file read /gc/only-6", &none), 0);
    struct tessik_domain_info *gone = make_domain("<kernel> /ktest/gc-gone");
    KASSERT(gone);
    KEXPECT(tessik_memory_used[TESSIK_MEMORY_POLICY] > before);
    for (const char *l : lines) {
        char del[96];
        snprintf(del, sizeof(del), "delete %s", l);
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, del, &sel), 0, "%s", del);
    }
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete path_group gc-group /gc/member", &none), 0);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete acl_group 9 file read /gc/only-6", &none), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <kernel> /ktest/gc-gone", &none), 0);
    // Deleting a line does not free anything. The name is still in the table until the collector
    // has run, which is also what lets readers finish with a record they have already reached.
    KEXPECT(name_listed("/gc/only-1"), "deleting only marks");
    tessik_collect_entry();
    KEXPECT(list_empty(&d->acl_info_list));
    KEXPECT(list_empty(&tessik_kernel_namespace.acl_group[9]));
    KEXPECT(!domain_listed(gone));
    KEXPECT(!group_listed("gc-group"));
    static const char *const freed[] = {"/gc/only-1", "/gc/only-2", "/gc/only-3", "GC_ONLY_4", "/gc/only-5",
                                        "/gc/only-6", "/gc/member", "<kernel> /ktest/gc-gone"};
    for (const char *n : freed)
        KEXPECT(!name_listed(n), "%s", n);
    // The total has to be exactly the old one. A record, name, group or domain that was freed
    // without giving back its memory, or given back twice, would show here.
    KEXPECT_EQ(tessik_memory_used[TESSIK_MEMORY_POLICY], before);
    KEXPECT(name_listed("<kernel> /ktest/gc"), "a live domain keeps its name");

    // An open writer's selected domain stays until the file closes.
    struct tessik_io_buffer *head = tessik_open_buffer(TESSIK_DOMAINPOLICY, false, true);
    KASSERT(head);
    const char sel_line[] = "<kernel> /ktest/gc-selected\n";
    KEXPECT_EQ(tessik_write_bytes(head, sel_line, strlen(sel_line)), (ssize_t)strlen(sel_line));
    struct tessik_domain_info *selected = tessik_find_domain("<kernel> /ktest/gc-selected");
    KASSERT(selected && head->selected == selected);
    // The domain is deleted while head still points to it. Freed at this point, it would leave the
    // open file with a dangling selection for its next line.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <kernel> /ktest/gc-selected", &none), 0);
    tessik_collect_entry();
    KEXPECT(domain_listed(selected), "the writer still selects it");
    tessik_close_control(head);
    // Closing a writer starts a collector on its own. The direct run makes the result independent
    // of when that one gets to work.
    tessik_collect_entry();
    KEXPECT(!domain_listed(selected));

    // Only the module's hooks count credentials.
    if (!module_active())
        return;
    struct tessik_domain_info *used = make_domain("<kernel> /ktest/gc-used");
    KASSERT(used);
    struct cred *copy = nullptr;
    {
        in_domain guard(used);
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <kernel> /ktest/gc-used", &none), 0);
        tessik_collect_entry();
        KEXPECT(domain_listed(used), "a credential still uses it");
        // A second credential made from the current one counts as another user of the domain. It
        // outlives the guard, so the domain must still be there after the task has left it.
        copy = prepare_creds();
        KASSERT(copy);
    }
    // The credentials it rode on are freed after a grace period.
    synchronize_rcu();
    // synchronize_rcu waits for a grace period and rcu_barrier for the callbacks already queued,
    // which is where the old credentials are freed. Without the second wait the user count could
    // still be up when the collector looks.
    rcu_barrier();
    tessik_collect_entry();
    KEXPECT(domain_listed(used), "a copy of the credential still uses it");
    // Drops the last credential that names the domain. After the next two waits its user is gone
    // and the domain can be collected.
    abort_creds(copy);
    synchronize_rcu();
    rcu_barrier();
    tessik_collect_entry();
    KEXPECT(!domain_listed(used));
}

// A blank credential filled from the caller's (how a session keyring
// reaches the parent) keeps the caller's domain and holds it; left blank
// it would read as the kernel domain.
KTEST(tessik, a_transferred_credential_keeps_the_domain)
{
    if (!module_active())
        return;
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/transferred");
    KASSERT(d);
    in_domain in(d);
    // Read inside the guard, so the task's own credential is already included. The blank one must
    // add exactly one to it and take that one away when it is freed.
    const int users = atomic_read(&d->users);
    struct cred *blank = cred_alloc_blank();
    KASSERT(blank);
    security_transfer_creds(blank, current_cred());
    KEXPECT_EQ(blank->security, static_cast<void *>(d));
    KEXPECT_EQ(atomic_read(&d->users), users + 1);
    abort_creds(blank);
    synchronize_rcu();
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&d->users), users);
}

namespace {

// Shared by the reader threads and the test: passes tells the test that readers have been through
// the list, and bad collects anything they saw that they should not have.
struct gc_reader {
    struct tessik_domain_info *d;
    atomic_t passes;
    atomic_t bad;
};

int read_while_collected(void *arg)
{
    auto *r = static_cast<struct gc_reader *>(arg);
    struct tessik_path_info name{};
    name.name = "/gc-smp/1";
    tessik_fill_path_info(&name);
    // Each pass opens and closes a read section of its own. One long section around the loop would
    // keep the collector waiting for as long as the readers run.
    while (!kthread_should_stop()) {
        {
            tessik_read_guard guard;
            const int e = tessik_path_permission(r->d, TESSIK_TYPE_READ, &name);
            // Both 0 and -EPERM are right, depending on whether the rule for /gc-smp/1 is in place
            // at that moment. Another value would mean the check went wrong while records were
            // changing.
            if (e && e != -EPERM)
                atomic_inc(&r->bad);
            // Every record the reader can reach is whole.
            struct tessik_acl_info *ptr;
            list_for_each_entry_rcu(ptr, &r->d->acl_info_list, list)
                if (ptr->type != TESSIK_TYPE_PATH_ACL ||
                    !container_of(ptr, struct tessik_path_acl, head)->name.filename->name[0])
                    atomic_inc(&r->bad);
        }
        atomic_inc(&r->passes);
        yield();
    }
    return 0;
}

} // namespace

// Readers on every CPU walk a domain whose records are added, deleted and

// A namespace goes with the last thing that refers to it; its profile,
// a domain in it or an exception record keeps it.
KTEST(tessik, collector_frees_unused_namespaces)
{
    struct tessik_domain_info *none = nullptr;
    tessik_collect_entry();
    const unsigned int before = tessik_memory_used[TESSIK_MEMORY_POLICY];
    // One namespace for each thing that can hold it, and one with nothing. The last column says
    // whether it must survive the first run of the collector.
    static const struct {
        const char *name;
        const char *profile;                // a line of its profile, or none
        const char *exception;              // an exception line, or none
        const char *domain;                 // a domain kept in it, or none
        bool kept;
    } cases[] = {
        {"<gc-empty>", nullptr, nullptr, nullptr, false},
        {"<gc-profile>", "<gc-profile> 3-COMMENT=kept", nullptr, nullptr, true},
        {"<gc-exception>", nullptr, "<gc-exception> path_group gc-ns /gc-ns", nullptr, true},
        {"<gc-domain>", nullptr, nullptr, "<gc-domain> /bin/x", true},
    };
    for (const auto &c : cases) {
        KEXPECT(tessik_assign_namespace(c.name), "%s", c.name);
        if (c.profile)
            KEXPECT_EQ(line(TESSIK_PROFILE, c.profile, &none), 0, "%s", c.profile);
        if (c.exception)
            KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, c.exception, &none), 0, "%s", c.exception);
        if (c.domain)
            KEXPECT(make_domain(c.domain), "%s", c.domain);
    }
    // A deleted domain's namespace goes in the same run as the domain.
    KEXPECT(make_domain("<gc-gone> /bin/y"));
    // The domain and its namespace go in a single run, so the collector has to look at namespaces
    // after it has removed the domains in them.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <gc-gone> /bin/y", &none), 0);
    tessik_collect_entry();
    for (const auto &c : cases)
        KEXPECT_EQ(tessik_find_namespace(c.name, strlen(c.name)) != nullptr, c.kept, "%s", c.name);
    KEXPECT(!tessik_find_namespace("<gc-gone>", strlen("<gc-gone>")));
    // The kernel's namespace must be found even after a run that removes unused ones, and it has
    // to be the one object tessik_kernel_namespace refers to.
    KEXPECT(tessik_find_namespace("<kernel>", strlen("<kernel>")) == &tessik_kernel_namespace);
    // Without its exception record and its domain, only the profile's
    // namespace stays.
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete <gc-exception> path_group gc-ns /gc-ns", &none), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <gc-domain> /bin/x", &none), 0);
    tessik_collect_entry();
    KEXPECT(!tessik_find_namespace("<gc-exception>", strlen("<gc-exception>")));
    KEXPECT(!tessik_find_namespace("<gc-domain>", strlen("<gc-domain>")));
    const struct tessik_policy_namespace *kept = tessik_find_namespace("<gc-profile>", strlen("<gc-profile>"));
    // The total stays above the starting value because the surviving namespace and its profile
    // still occupy policy memory.
    KEXPECT(kept && tessik_memory_used[TESSIK_MEMORY_POLICY] > before);
}

namespace {

int collect_and_complete(void *done)
{
    tessik_collect_entry();
    // Signals that the collection is over and then waits to be stopped, so the test can stop the
    // thread after the completion without its task having vanished.
    complete((struct completion *)done);
    return wait_for_stop();
}

// Counts instead of searching, because a lookup returns the first match and would hide a second
// namespace of the same name.
unsigned int namespaces_named(const char *name)
{
    tessik_read_guard guard;
    unsigned int n = 0;
    struct tessik_policy_namespace *ns;
    list_for_each_entry_rcu(ns, &tessik_namespace_list, namespace_list)
        n += !strcmp(ns->name, name);
    return n;
}

} // namespace

// A writer that found an unused namespace adds to it while the collector,
// having taken it off the list, waits for the writers' read sections; a
// second writer of the same name meanwhile gets that namespace back, not a
// new one: two of one name would split the policy between them.
KTEST(tessik, a_namespace_being_collected_is_taken_back_by_its_name)
{
    tessik_collect_entry();
    static const char name[] = "<gc-revived>";
    struct completion done;
    init_completion(&done);
    struct task_struct *gc;
    struct tessik_policy_namespace *first, *second;
    {
        tessik_read_guard guard;
        first = tessik_assign_namespace(name);
        KASSERT(first);
        // Started while the test is inside a read section. The collector can take the namespace
        // off the list but cannot get past its wait for readers, so the moment in between lasts as
        // long as the test needs it.
        gc = kthread_run(collect_and_complete, &done, "tessik-gc-rv");
        KASSERT(!IS_ERR(gc));
        // The collector is waiting for this section once the namespace is
        // off the list.
        KASSERT(sleep_until([] { return !tessik_find_namespace(name, strlen(name)); }, 60));
        // The name is not on the list now. A lookup of the list alone would miss it and make a
        // second namespace, and the rule added to the first would then belong to a policy nobody
        // finds.
        second = tessik_assign_namespace(name);
        char rule[] = "path_group gc-rv /gc-rv";
        // The record makes the namespace used again. When the section ends, the collector has to
        // see this and leave the namespace in place instead of freeing it.
        KEXPECT_EQ(tessik_write_exception(first, rule, false), 0);
    }
    wait_for_completion(&done);
    kthread_stop(gc);
    KEXPECT(second == first, "a second namespace of the name was made");
    KEXPECT_EQ(namespaces_named(name), 1U);
    KEXPECT(tessik_find_namespace(name, strlen(name)) == first);
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete <gc-revived> path_group gc-rv /gc-rv", &none), 0);
    tessik_collect_entry();
    KEXPECT_EQ(namespaces_named(name), 0U);
}

// collected meanwhile.
KTEST(tessik, collector_waits_for_readers_on_all_cpus)
{
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_PROFILE, "3-CONFIG={ mode=enforcing }", &none), 0);
    struct gc_reader r{};
    r.d = make_domain("<kernel> /ktest/gc-smp");
    KASSERT(r.d);
    struct tessik_domain_info *sel = r.d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "use_profile 3", &sel), 0);
    WRITE_ONCE(tessik_policy_loaded, true);
    constexpr int N = 4;
    struct task_struct *t[N];
    for (int i = 0; i < N; i++) {
        t[i] = kthread_run(read_while_collected, &r, "tessik-gc%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    for (int round = 0; round < 40; round++) {
        // Remembered so that the round can wait until the pass counter has moved on by the number
        // of threads, which keeps the collector and the readers running against each other.
        const int seen = atomic_read(&r.passes);
        char buf[48];
        for (int i = 0; i < 4; i++) {
            // Four lines over three names: round 0 uses 0, 1, 2 and 0 again. So /gc-smp/1, the
            // name the readers ask for, is added and removed in every round, and the repeated name
            // exercises the merge.
            snprintf(buf, sizeof(buf), "file read /gc-smp/%d", (round + i) % 3);
            KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, buf, &sel), 0);
        }
        for (int i = 0; i < 4; i++) {
            snprintf(buf, sizeof(buf), "delete file read /gc-smp/%d", (round + i) % 3);
            // The result is not checked. The fourth deletion names a record that the first has
            // already deleted, so an error is expected there.
            line(TESSIK_DOMAINPOLICY, buf, &sel);
        }
        tessik_collect_entry();
        // Readers ran in between.
        while (atomic_read(&r.passes) < seen + N)
            yield();
    }
    for (int i = 0; i < N; i++)
        kthread_stop(t[i]);
    WRITE_ONCE(tessik_policy_loaded, false);
    KEXPECT_EQ(atomic_read(&r.bad), 0);
    // The last round deleted the three names and then ran the collector, so nothing may be left on
    // the list.
    KEXPECT(list_empty(&r.d->acl_info_list));
}

// Once a policy is active only a listed manager (by domain name; the
// kernel threads here have no executable) changes it, and only as root
// unless non-root managers are allowed.
KTEST(tessik, managers_guard_an_active_policy)
{
    struct tessik_domain_info *none = nullptr;
    struct tessik_domain_info *mgr = make_domain("<kernel> /ktest/manager");
    struct tessik_domain_info *other = make_domain("<kernel> /ktest/not-manager");
    KASSERT(mgr && other);
    KEXPECT_EQ(line(TESSIK_MANAGER, "<kernel> /ktest/manager", &none), 0);
    KEXPECT_EQ(line(TESSIK_MANAGER, "/sbin/tessik-tool", &none), 0);
    // Each entry is a domain name when it starts with a namespace and a program path otherwise;
    // all three fail the rules for such names. The printed list below must not contain them.
    static const char *const bad[] = {"/a\\{", "<kernel> bad", "<kernel> /x\\{"};
    for (const char *b : bad)
        KEXPECT_EQ(line(TESSIK_MANAGER, b, &none), -EINVAL, "%s", b);
    struct tessik_text t;
    {
        tessik_read_guard guard;
        tessik_print_manager(&t);
    }
    KASSERT(!t.failed && t.buf);
    KEXPECT(strstr(t.buf, "<kernel> /ktest/manager\n") && strstr(t.buf, "/sbin/tessik-tool\n"));
    KEXPECT(!strstr(t.buf, "bad") && !strstr(t.buf, "manage_by_non_root"));
    kfree(t.buf);

    WRITE_ONCE(tessik_policy_loaded, true);
    {
        in_domain guard(mgr);
        KEXPECT(tessik_manager(), "a listed domain manages");
    }
    {
        in_domain guard(other);
        KEXPECT(!tessik_manager(), "an unlisted one does not");
    }
    KEXPECT_EQ(line(TESSIK_MANAGER, "delete <kernel> /ktest/manager", &none), 0);
    {
        in_domain guard(mgr);
        KEXPECT(!tessik_manager(), "a deleted manager does not");
        // line() goes straight to the parser, without the check for managers that a write to a
        // control file makes. That is why the list can be changed here by a task that is no
        // manager at this moment.
        KEXPECT_EQ(line(TESSIK_MANAGER, "<kernel> /ktest/manager", &none), 0);
        KEXPECT(tessik_manager());
        // A user other than root is refused unless non-root managers are on.
        struct cred *c = prepare_creds();
        KASSERT(c);
        // Without the module (the run of every suite) no hook copies the
        // domain into a new credential.
        if (!c->security)
            c->security = mgr;
        // Changes a private copy and not the task's own credentials. The domain is still the
        // listed one, so the user ID is the single reason left for refusing.
        c->euid = KUIDT_INIT(1000);
        const struct cred *old = override_creds(c);
        KEXPECT(!tessik_manager(), "not root");
        KEXPECT_EQ(line(TESSIK_MANAGER, "manage_by_non_root", &none), 0);
        KEXPECT(tessik_manager(), "non-root managers allowed");
        KEXPECT_EQ(line(TESSIK_MANAGER, "delete manage_by_non_root", &none), 0);
        // The task stops using the copy before its reference is dropped. The setting for non-root
        // managers has been taken back just before, since it applies to the whole system and not
        // to this test.
        revert_creds(old);
        put_cred(c);
    }
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

int self_domain(const char *name)
{
    // The transition takes a writable string, so the constant name is copied. Names longer than
    // 127 characters would be cut.
    char buf[128];
    strlcpy(buf, name, sizeof(buf));
    return tessik_self_domain_transition(buf);
}

} // namespace

// A task enters another domain by name only when its own domain lists that
// exact transition; its credentials then ride on the new domain.
KTEST(tessik, self_domain_takes_listed_transitions)
{
    if (!module_active())
        return;
    struct tessik_domain_info *src = make_domain("<kernel> /ktest/self");
    KASSERT(src);
    struct tessik_domain_info *sel = src;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "task manual_domain_transition <kernel> /ktest/self /next", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "task manual_domain_transition <kernel> /ktest/self /gone", &sel), 0);
    // Only a task of another user may take this one.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "task manual_domain_transition <kernel> /ktest/self /uid task.uid=1000", &sel),
               0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "task manual_domain_transition <kernel> /ktest/self /bad task.uid", &sel),
               -EINVAL);
    {
        struct tessik_text t;
        {
            tessik_read_guard guard;
            tessik_print_domain_policy(&t);
        }
        KEXPECT(t.buf && strstr(t.buf, "task manual_domain_transition <kernel> /ktest/self /uid task.uid=1000\n"));
        kfree(t.buf);
    }
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete task manual_domain_transition <kernel> /ktest/self /gone", &sel),
               0);
    in_domain guard(src);
    // Each row misses the listed transition in its own way: no domain name at all, a name never
    // listed, one whose record was deleted, one that merely starts like a listed name, the
    // caller's own name, one whose condition asks for user 1000, and one whose line was refused.
    static const struct {
        const char *name;
        int want;
    } cases[] = {
        {"bad", -EINVAL},
        {"<kernel> /ktest/self /other", -EPERM},
        {"<kernel> /ktest/self /gone", -EPERM},
        {"<kernel> /ktest/self /next/more", -EPERM},
        {"<kernel> /ktest/self", -EPERM},
        {"<kernel> /ktest/self /uid", -EPERM},
        {"<kernel> /ktest/self /bad", -EPERM},
    };
    for (const auto &c : cases) {
        KEXPECT_EQ(self_domain(c.name), c.want, "%s", c.name);
        // A refused transition must leave the task where it was, so the domain is checked after
        // each row and not just the error.
        KEXPECT(tessik_current_domain() == src, "%s leaves the domain", c.name);
    }
    const int src_users = atomic_read(&src->users);
    KEXPECT_EQ(self_domain("<kernel> /ktest/self /next"), 0);
    struct tessik_domain_info *next = tessik_find_domain("<kernel> /ktest/self /next");
    // The target domain did not exist before; the successful transition has made it.
    KASSERT(next);
    KEXPECT(tessik_current_domain() == next);
    KEXPECT(atomic_read(&next->users) >= 1);
    // The old credentials go after a grace period.
    synchronize_rcu();
    rcu_barrier();
    // The credential that stood for the task in src was replaced by one in the new domain. Once it
    // has been freed, src has one user less.
    KEXPECT_EQ(atomic_read(&src->users), src_users - 1);
}

namespace {

// An open audit or query file as the module's readers see it.
class control_file {
public:
    // Opened for reading and writing. For the query file an open buffer also counts as an
    // observer, so the lifetime of this object decides whether questions are asked at all.
    explicit control_file(int type) : head_(tessik_open_buffer(type, true, true)) {}
    ~control_file() { close(); }
    // May be called twice: the supervisor closes the file early in one case and the destructor
    // closes it again. Clearing the pointer turns the second call into nothing.
    void close()
    {
        if (head_)
            tessik_close_control(head_);
        head_ = nullptr;
    }
    bool ok() const { return head_; }
    // The next record or question, or none.
    const char *next()
    {
        // Marks the text in the buffer as fully handed out. The readers queue the next record or
        // question only when nothing of the last is pending, so without this the same text would
        // come back again.
        head_->read_pos = head_->read.len;
        if (type() == TESSIK_AUDIT)
            tessik_read_log(head_);
        else
            tessik_read_query(head_);
        // The result points into the buffer and is good until the next call, which puts another
        // record in its place.
        return head_->read.len ? head_->read.buf : nullptr;
    }
    ssize_t write(const char *text) { return tessik_write_bytes(head_, text, strlen(text)); }
    // What a read would hand out now, or none.
    const char *pending() const { return head_->read.len ? head_->read.buf : nullptr; }

private:
    int type() const { return head_->type; }
    struct tessik_io_buffer *head_;
};

void drain_audit()
{
    // Reads and throws away the queued records, so that a test counts the records it causes
    // itself. If the file cannot be opened, nothing is drained.
    control_file audit(TESSIK_AUDIT);
    while (audit.ok() && audit.next())
        ;
}

// A domain of its own profile (a number the earlier cases leave alone).
struct tessik_domain_info *domain_with(const char *name, unsigned int profile, const char *config)
{
    struct tessik_domain_info *none = nullptr;
    char buf[160];
    // The profile is written before the domain refers to it. A null result means that one of the
    // three steps was refused, and the callers check for it.
    snprintf(buf, sizeof(buf), "%u-CONFIG=%s", profile, config);
    if (line(TESSIK_PROFILE, buf, &none))
        return nullptr;
    struct tessik_domain_info *d = make_domain(name);
    if (!d)
        return nullptr;
    snprintf(buf, sizeof(buf), "use_profile %u", profile);
    struct tessik_domain_info *sel = d;
    return line(TESSIK_DOMAINPOLICY, buf, &sel) ? nullptr : d;
}

long ask_read(struct tessik_domain_info *d, const char *path)
{
    // The domain is an argument, so the task need not be in it. Conditions on the caller, such as
    // task.uid, are still read from the current task, which is why the condition test changes its
    // user ID around this call.
    struct tessik_path_info name{};
    name.name = path;
    tessik_fill_path_info(&name);
    tessik_read_guard guard;
    return tessik_path_permission(d, TESSIK_TYPE_READ, &name);
}

} // namespace

// A refusal and a grant leave records of the profile's choice; the queue
// holds at most max_audit_log unread records and makes room as one is read.
KTEST(tessik, audit_log_keeps_bounded_records)
{
    struct tessik_domain_info *d =
        domain_with("<kernel> /ktest/audit", 10, "{ mode=enforcing grant_log=no reject_log=yes }");
    KASSERT(d);
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_PROFILE, "10-PREFERENCE={ max_audit_log=3 }", &none), 0);
    struct tessik_domain_info *sel = d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /audit/ok", &sel), 0);
    WRITE_ONCE(tessik_policy_loaded, true);
    drain_audit();
    // With grant_log=no the allowed read leaves no record and the counter stays at 0. The refusal
    // after it leaves one, because reject_log is yes.
    KEXPECT_EQ(ask_read(d, "/audit/ok"), 0);
    KEXPECT_EQ(tessik_log_count, 0U, "grants are not logged here");
    KEXPECT_EQ(ask_read(d, "/audit/no"), -EPERM);
    {
        control_file audit(TESSIK_AUDIT);
        KASSERT(audit.ok());
        const char *rec = audit.next();
        KASSERT(rec);
        KEXPECT(rec[0] == '#' && strstr(rec, "# profile=10 mode=enforcing granted=no (global-pid="), "%s", rec);
        KEXPECT(strstr(rec, " task={ pid=") && strstr(rec, " uid=0 gid=0 euid=0 "), "%s", rec);
        // The record's last lines are the domain's name and the request, spelled as a policy line.
        // The same text can be fed back as a rule.
        KEXPECT(strstr(rec, "}\n<kernel> /ktest/audit\nfile read /audit/no\n"), "%s", rec);
        KEXPECT(!audit.next());
    }
    // The first three refusals fill the queue to its limit of 3, and the fourth and fifth are
    // dropped. The refusals themselves are still answered with -EPERM, whether or not there is
    // room to record them.
    for (int i = 0; i < 5; i++)
        KEXPECT_EQ(ask_read(d, "/audit/no"), -EPERM);
    KEXPECT_EQ(tessik_log_count, 3U, "the fourth unread record is dropped");
    KEXPECT_NE(tessik_memory_used[TESSIK_MEMORY_AUDIT], 0U);
    {
        control_file audit(TESSIK_AUDIT);
        KEXPECT(audit.next());
    }
    // Reading one record takes it off the queue, so 3 becomes 2, and the next refusal brings it
    // back to 3.
    KEXPECT_EQ(tessik_log_count, 2U);
    KEXPECT_EQ(ask_read(d, "/audit/no"), -EPERM);
    KEXPECT_EQ(tessik_log_count, 3U, "reading made room");
    drain_audit();
    KEXPECT_EQ(tessik_memory_used[TESSIK_MEMORY_AUDIT], 0U, "every record was uncharged");
    // The two choices change places. Now the refusal leaves nothing and the grant one record, so
    // the second call to next() has to come back empty.
    KEXPECT_EQ(line(TESSIK_PROFILE, "10-CONFIG={ mode=enforcing grant_log=yes reject_log=no }", &none), 0);
    KEXPECT_EQ(ask_read(d, "/audit/no"), -EPERM);
    KEXPECT_EQ(ask_read(d, "/audit/ok"), 0);
    {
        control_file audit(TESSIK_AUDIT);
        const char *rec = audit.next();
        KEXPECT(rec && strstr(rec, "granted=yes") && strstr(rec, "\nfile read /audit/ok\n"));
        KEXPECT(!audit.next());
    }
    WRITE_ONCE(tessik_policy_loaded, false);
}

// Learning adds what was refused until the domain holds max_learning_entry
// permissions; then it warns once and only logs.
KTEST(tessik, learning_stops_at_the_quota)
{
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/learn-quota", 11, "{ mode=learning }");
    KASSERT(d);
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_PROFILE, "11-PREFERENCE={ max_learning_entry=2 }", &none), 0);
    WRITE_ONCE(tessik_policy_loaded, true);
    drain_audit();
    ktest_console_capture cap;
    // With room for two entries, /lq/a and /lq/b are learned, and /lq/c and /lq/d are not. All
    // four reads return 0, since learning does not refuse even when it can no longer add.
    static const char *const paths[] = {"/lq/a", "/lq/b", "/lq/c", "/lq/d"};
    for (const char *p : paths)
        KEXPECT_EQ(ask_read(d, p), 0, "%s", p);
    const char *out = cap.finish();
    KEXPECT_EQ(count_path_acls(d, nullptr), 2U);
    KEXPECT(d->flags[TESSIK_DIF_QUOTA_WARNED]);
    const char *warning = "WARNING: Domain '<kernel> /ktest/learn-quota' has too many ACLs to hold.";
    const char *first = strstr(out, warning);
    // The search for a second warning starts one character after the first, so it cannot find the
    // same one again.
    KEXPECT(first && !strstr(first + 1, warning), "the warning is printed once");
    unsigned int quota_records = 0, learned = 0;
    {
        control_file audit(TESSIK_AUDIT);
        while (const char *rec = audit.next()) {
            quota_records += strstr(rec, "\n<kernel> /ktest/learn-quota\nquota_exceeded\n") != nullptr;
            learned += strstr(rec, "mode=learning granted=no") != nullptr;
        }
    }
    KEXPECT_EQ(quota_records, 1U);
    // Each of the four reads leaves a record, and the notice about the quota is a record with the
    // same mode and grant words. That makes five, one of which is the quota_exceeded record
    // counted separately.
    KEXPECT_EQ(learned, 5U, "four refusals and the quota record");
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

struct second_learner {
    struct tessik_domain_info *d;
    struct task_struct *task;
    atomic_t done;
};
// The pause calls a function without arguments and the thread gets none either, so both find the
// shared state through this pointer.
struct second_learner *learner;

int learn_second(void *)
{
    ask_read(learner->d, "/lq2/b");
    atomic_set(&learner->done, 1);
    return locking_ktest::wait_for_stop();
}

// The first learner found room for one entry: a second one goes through
// now, or waits for the first to add its entry.
void learn_second_meanwhile()
{
    // Runs inside the first learner, after it found room and before it adds its entry, with
    // tessik_learning_lock held. The second learner must then be stuck on that lock; without it,
    // it would count the same free place and add a second entry.
    learner->task = kthread_run(learn_second, nullptr, "tessik-learn");
    if (!IS_ERR(learner->task))
        locking_ktest::wait_until_blocked_on_or_done(learner->task, &tessik_learning_lock.lock, &learner->done);
}

} // namespace

// Two learners at once with room for one entry: the second counts the
// entries after the first added its own, and learns nothing.
KTEST(tessik, learners_at_once_keep_the_quota)
{
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/learn-race", 29, "{ mode=learning }");
    KASSERT(d);
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_PROFILE, "29-PREFERENCE={ max_learning_entry=1 }", &none), 0);
    WRITE_ONCE(tessik_policy_loaded, true);
    struct second_learner second{};
    second.d = d;
    learner = &second;
    // The function is put in place before the task is named, because naming the task is what arms
    // the pause.
    tessik_learn_pause.fn = learn_second_meanwhile;
    // Naming the current task keeps the second learner, which is another thread, from pausing as
    // well.
    WRITE_ONCE(tessik_learn_pause.task, current);
    KEXPECT_EQ(ask_read(d, "/lq2/a"), 0);
    KEXPECT(!READ_ONCE(tessik_learn_pause.task), "the first learner paused");
    WRITE_ONCE(tessik_learn_pause.task, nullptr);
    KASSERT(!IS_ERR_OR_NULL(second.task));
    // Waits for the second learner to finish. Its state lives on this stack, and the count below
    // is final only when both have learned.
    kthread_stop(second.task);
    KEXPECT(atomic_read(&second.done));
    KEXPECT_EQ(count_path_acls(d, nullptr), 1U, "one entry within the quota");
    drain_audit();
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// A supervisor thread: answers each question with the next answer of its
// script and remembers the questions' first lines.
struct supervisor {
    control_file *query;
    const unsigned int *answers;
    unsigned int count;
    // Stands for a supervisor that goes away: the last question gets no answer and the file is
    // closed instead.
    bool close_instead;                 // close the file at the last question
    char seen[4][16];
    atomic_t asked;
};

int supervise(void *arg)
{
    auto *s = static_cast<struct supervisor *>(arg);
    // The index moves on only when a question has been dealt with. A wake-up without a question to
    // read goes round again, so the script of answers stays in step with the questions.
    for (unsigned int i = 0; i < s->count;) {
        wait_event_interruptible(tessik_query_wait, tessik_poll_query() || kthread_should_stop());
        if (kthread_should_stop())
            break;
        const char *q = s->query->next();
        if (!q)
            continue;
        unsigned int serial, retry;
        // A question starts with "Q", its serial, a dash and the retry count. The serial has to be
        // sent back in the answer; the retry count is kept for the test.
        if (sscanf(q, "Q%u-%u", &serial, &retry) != 2)
            break;
        snprintf(s->seen[i], sizeof(s->seen[i]), "%u-%u", serial, retry);
        atomic_inc(&s->asked);
        if (s->close_instead && i + 1 == s->count) {
            // Closing drops the last observer while the question is still waiting, and this must
            // end the wait with a refusal. The test would otherwise have nobody left to answer it.
            s->query->close();
            i++;
            continue;
        }
        char answer[32];
        snprintf(answer, sizeof(answer), "A%u=%u\n", serial, s->answers[i]);
        s->query->write(answer);
        i++;
    }
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

long supervised_read(struct supervisor *s, struct tessik_domain_info *d, const char *path)
{
    struct task_struct *t = kthread_run(supervise, s, "tessik-sv");
    if (IS_ERR(t))
        return PTR_ERR(t);
    // Asked from the test's own thread, which sleeps in the check until the supervisor answers or
    // goes away. The supervisor is stopped afterwards, so its notes can be read without a lock.
    const long ret = ask_read(d, path);
    kthread_stop(t);
    return ret;
}

} // namespace

// An enforcing domain asks the supervisor: "retry" repeats the check with
// the retry count in the next question, "allow" passes, anything else and
// the loss of the last observer refuse; without an observer nothing asks.
KTEST(tessik, supervisor_answers_queries)
{
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/query", 12, "{ mode=enforcing }");
    KASSERT(d);
    // Answers are written through tessik_write_bytes, which accepts them from a manager once the
    // policy is active. The thread runs in the kernel domain, so that domain is listed for the
    // length of the test.
    struct tessik_domain_info *none = nullptr;
    // The supervisor thread runs in the kernel domain.
    KEXPECT_EQ(line(TESSIK_MANAGER, "<kernel>", &none), 0);
    WRITE_ONCE(tessik_policy_loaded, true);
    KEXPECT_EQ(ask_read(d, "/query/x"), -EPERM, "no observer");

    // 1 allows, 2 refuses and 3 asks for another try. In the first run the answer 3 makes the
    // check repeat and ask again, and 1 then lets it pass, so two questions are seen. 257 has the
    // same low byte as 1 and must still refuse.
    static const unsigned int retry_allow[] = {3, 1};
    static const unsigned int deny[] = {2};
    static const unsigned int none_answer[] = {0};
    static const unsigned int wrapping[] = {257};   // would read as "allow" in a byte
    static const struct {
        const unsigned int *answers;
        unsigned int count;
        bool close;
        long want;
    } runs[] = {
        {retry_allow, 2, false, 0},
        {deny, 1, false, -EPERM},
        {wrapping, 1, false, -EPERM},
        {none_answer, 1, true, -EPERM},
    };
    for (const auto &run : runs) {
        control_file query(TESSIK_QUERY);
        KASSERT(query.ok());
        struct supervisor s{};
        s.query = &query;
        s.answers = run.answers;
        s.count = run.count;
        s.close_instead = run.close;
        KEXPECT_EQ(supervised_read(&s, d, "/query/x"), run.want);
        KEXPECT_EQ(atomic_read(&s.asked), static_cast<int>(run.count));
        if (run.count == 2) {
            unsigned int s0, r0, s1, r1;
            KASSERT(sscanf(s.seen[0], "%u-%u", &s0, &r0) == 2 && sscanf(s.seen[1], "%u-%u", &s1, &r1) == 2);
            // The first question shows 0 retries and the second 1, under the next serial number. A
            // supervisor can tell a repeated question from a new one by this.
            KEXPECT_EQ(r0, 0U);
            KEXPECT_EQ(s1, s0 + 1, "the retry is a new question");
            KEXPECT_EQ(r1, 1U, "that counts the retry");
        }
    }
    // Each run closed its file, so no observer is left over, and the memory of the questions has
    // been given back, the unanswered one included.
    KEXPECT_EQ(atomic_read(&tessik_query_observers), 0);
    KEXPECT_EQ(tessik_memory_used[TESSIK_MEMORY_QUERY], 0U);
    {
        // Bad answers are refused without harm.
        static const char *const bad[] = {"A", "Ax=1", "A1", "A1=1x", "Q1=1", "A99999=3"};
        // The last row is well formed and merely names a question nobody is waiting on, so it
        // gives 0. The others are malformed in the letter, the serial or the answer and give
        // -EINVAL.
        for (const char *b : bad)
            KEXPECT_EQ(tessik_write_answer(const_cast<char *>(b)), b[0] == 'A' && b[1] == '9' ? 0 : -EINVAL,
                       "%s", b);
    }
    KEXPECT_EQ(line(TESSIK_MANAGER, "delete <kernel>", &none), 0);
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// Allows the questions before the exec's (the first program run mounts
// proc), answers the exec's with "retry" after adding an aggregator and
// closes the query file: the last observer's close wakes the question at
// once, and a question after the retry finds no observer and is refused.
int aggregate_then_retry(void *arg)
{
    auto *query = static_cast<control_file *>(arg);
    while (!kthread_should_stop()) {
        wait_event_interruptible(tessik_query_wait, tessik_poll_query() || kthread_should_stop());
        const char *q = kthread_should_stop() ? nullptr : query->next();
        unsigned int serial;
        if (!q || sscanf(q, "Q%u-", &serial) != 1)
            continue;
        // Other questions may arrive first and get a plain "allow". The exec is recognised by the
        // program's real name, since the aggregator that renames it does not exist until this
        // question comes.
        const bool exec = strstr(q, "\nfile execute /bin/tessik\n");
        if (exec) {
            struct tessik_domain_info *none = nullptr;
            // Added before the answer is written. The waiting check starts again as soon as it has
            // the answer, and would otherwise look at the aggregators too early.
            line(TESSIK_EXCEPTIONPOLICY, "aggregator /bin/tessik /ktest/agg-retry", &none);
        }
        char answer[32];
        snprintf(answer, sizeof(answer), "A%u=%u\n", serial, exec ? 3 : 1);
        query->write(answer);
        if (exec)
            break;
    }
    query->close();
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

// An exec the supervisor asks to retry looks at the aggregators again: the
// one added before the answer names the program the domain may execute.
KTEST(tessik, exec_retry_aggregates_again)
{
    if (!module_active())
        return;
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/agg-retry-from", 28, "{ mode=enforcing }");
    KASSERT(d);
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_PROFILE, "28-CONFIG::misc={ mode=disabled }", &none), 0);
    struct tessik_domain_info *sel = d;
    // The rule names the aggregated path and not /bin/tessik, so the first check fails and asks.
    // It can succeed on the second try only if the program's name is worked out again.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file execute /ktest/agg-retry", &sel), 0);
    KEXPECT_EQ(line(TESSIK_MANAGER, "<kernel>", &none), 0);
    WRITE_ONCE(tessik_policy_loaded, true);
    {
        control_file query(TESSIK_QUERY);
        KASSERT(query.ok());
        struct task_struct *t = kthread_run(aggregate_then_retry, &query, "tessik-sv");
        KASSERT(!IS_ERR(t));
        const char *const argv[] = {"tessik", "open", "/tessik-agg-retry", nullptr};
        {
            in_domain in(d);
            // The result of the program is not looked at: its own requests run in a new enforcing
            // domain without rules. What counts is whether the child domain of the aggregated name
            // exists.
            uprog_run("tessik", argv, nullptr);
        }
        kthread_stop(t);
    }
    KEXPECT(tessik_find_domain("<kernel> /ktest/agg-retry-from /ktest/agg-retry"),
            "the retried check took the aggregated name");
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete aggregator /bin/tessik /ktest/agg-retry", &none), 0);
    KEXPECT_EQ(line(TESSIK_MANAGER, "delete <kernel>", &none), 0);
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// A request from user space (the checks pass kernel services).
class user_ds {
public:
    // Saves the address limit and sets the one of user space, because the socket checks skip
    // requests made under the kernel's limit. The destructor restores the saved value, even if the
    // limit was changed again in between.
    user_ds() : old_(get_fs()) { set_fs(USER_DS); }
    ~user_ds() { set_fs(old_); }

private:
    mm_segment_t old_;
};

enum net_op { NET_BIND, NET_LISTEN, NET_CONNECT, NET_SENDMSG };

// One request and its expected answer. An address is text for the IP families and raw bytes for
// AF_UNIX, where the last number is the length of the name; a name may start with a zero byte, so
// its length cannot be measured.
struct net_case {
    int family, type, proto;
    net_op op;
    const char *address;                // IP text, or the UNIX name bytes
    int len_or_port;                    // UNIX name length, or the port
    long want;
};

// Builds the address and runs the hook on a fresh socket of the kind;
// given_family, when set, replaces the address's family field.
long net_request(const struct net_case &c, bool kernel = false, int given_family = -1)
{
    struct socket *sock = nullptr;
    int error = sock_create(c.family, c.type, c.proto, &sock);
    if (error)
        return 1000 + error;            // never a hook's answer
    // Zeroed and larger than the address types used here, so the address can be built byte by byte
    // and later given to the hook as whichever type the family asks for.
    u8 addr[128] = {};
    int len = 0;
    if (c.family == AF_UNIX) {
        auto *un = reinterpret_cast<struct sockaddr_un *>(addr);
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, c.address, c.len_or_port);
        // The family field takes two bytes and the name follows. "/tmp/tessik.sock" has 16
        // characters and is passed with its terminator as 17, which makes a length of 19.
        len = 2 + c.len_or_port;
    } else {
        const bool v6 = c.family == AF_INET6;
        reinterpret_cast<struct sockaddr *>(addr)->sa_family = c.family;
        // The port lies in bytes 2 and 3 for IPv4 and IPv6 alike, high byte first: 53 becomes 0
        // and 53.
        addr[2] = c.len_or_port >> 8;
        addr[3] = c.len_or_port & 0xff;
        // The address starts at byte 4 in sockaddr_in and at byte 8 in sockaddr_in6, where the
        // flow information comes before it.
        u8 *ip = addr + (v6 ? 8 : 4);
        if (!(v6 ? in6_pton(c.address, -1, ip, -1, nullptr) : in4_pton(c.address, -1, ip, -1, nullptr)))
            return 2000;
        len = v6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    }
    auto *sa = reinterpret_cast<struct sockaddr *>(addr);
    // Done last, so that the address is laid out for the socket's own family and just the field
    // that names the family disagrees with it.
    if (given_family >= 0)
        sa->sa_family = given_family;
    long ret;
    {
        user_ds ds;
        if (kernel)
            set_fs(KERNEL_DS);
        struct msghdr msg{};
        msg.msg_name = sa;
        msg.msg_namelen = len;
        switch (c.op) {
        case NET_BIND:
            ret = tessik_socket_bind(sock, sa, len);
            break;
        case NET_LISTEN:
            ret = tessik_socket_listen(sock, 1);
            break;
        case NET_CONNECT:
            ret = tessik_socket_connect(sock, sa, len);
            break;
        default:
            ret = tessik_socket_sendmsg(sock, &msg, 1);
            break;
        }
    }
    sock_release(sock);
    return ret;
}

// Counts the live records of one kind. The domains here may also learn other requests, so a plain
// total would not show whether the socket request was learned.
unsigned int count_kind(const struct tessik_domain_info *d, u8 type)
{
    tessik_read_guard guard;
    unsigned int n = 0;
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &d->acl_info_list, list)
        n += !ptr->is_deleted && ptr->type == type;
    return n;
}

} // namespace

// Binds, listens, connects and sends against the "network" records: the
// socket type and operation pick the record, a datagram connect is a send,
// addresses match by range or group, UNIX names by pattern.
KTEST(tessik, network_checks_follow_the_records)
{
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/net", 13, "{ mode=enforcing }");
    KASSERT(d);
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "address_group TNET 192.168.1.1", &none), 0);
    static const char *const rules[] = {
        "network inet dgram bind 0.0.0.0 53",
        "network inet stream connect 10.0.0.0-10.0.0.255 80-90",
        "network inet dgram send @TNET 53",
        "network inet dgram bind ::1 53",
        "network inet raw send 10.0.0.1 1",
        "network unix stream bind \\000foo",
        "network unix dgram send /tmp/tessik.sock",
        "network unix stream listen anonymous",
    };
    struct tessik_domain_info *sel = d;
    for (const char *r : rules)
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, r, &sel), 0, "%s", r);
    static const struct net_case cases[] = {
        {AF_INET, SOCK_DGRAM, 0, NET_BIND, "0.0.0.0", 53, 0},
        {AF_INET, SOCK_STREAM, 0, NET_BIND, "0.0.0.0", 53, -EPERM},
        {AF_INET, SOCK_DGRAM, 0, NET_BIND, "0.0.0.0", 54, -EPERM},
        {AF_INET, SOCK_STREAM, 0, NET_CONNECT, "10.0.0.7", 85, 0},
        {AF_INET, SOCK_STREAM, 0, NET_CONNECT, "10.0.1.7", 85, -EPERM},
        {AF_INET, SOCK_STREAM, 0, NET_CONNECT, "10.0.0.7", 91, -EPERM},
        {AF_INET, SOCK_DGRAM, 0, NET_CONNECT, "192.168.1.1", 53, 0},
        {AF_INET, SOCK_DGRAM, 0, NET_SENDMSG, "192.168.1.1", 53, 0},
        {AF_INET, SOCK_DGRAM, 0, NET_SENDMSG, "192.168.1.2", 53, -EPERM},
        {AF_INET, SOCK_DGRAM, 0, NET_CONNECT, "10.0.0.7", 85, -EPERM},
        {AF_INET6, SOCK_DGRAM, 0, NET_BIND, "::1", 53, 0},
        {AF_INET6, SOCK_DGRAM, 0, NET_BIND, "::2", 53, -EPERM},
        {AF_INET, SOCK_RAW, IPPROTO_ICMP, NET_SENDMSG, "10.0.0.1", 0, 0},
        {AF_INET, SOCK_RAW, IPPROTO_ICMP, NET_SENDMSG, "10.0.0.2", 0, -EPERM},
        {AF_UNIX, SOCK_STREAM, 0, NET_BIND, "\0foo", 4, 0},
        {AF_UNIX, SOCK_STREAM, 0, NET_BIND, "\0bar", 4, -EPERM},
        {AF_UNIX, SOCK_DGRAM, 0, NET_SENDMSG, "/tmp/tessik.sock", 17, 0},
        {AF_UNIX, SOCK_DGRAM, 0, NET_CONNECT, "/tmp/tessik.sock", 17, 0},
        {AF_UNIX, SOCK_DGRAM, 0, NET_BIND, "/tmp/tessik.sock", 17, -EPERM},
        {AF_UNIX, SOCK_STREAM, 0, NET_LISTEN, "", 0, 0},
    };
    WRITE_ONCE(tessik_policy_loaded, true);
    {
        in_domain in(d);
        for (const auto &c : cases)
            KEXPECT_EQ(net_request(c), c.want, "family %d type %d op %d %s %d", c.family, c.type, c.op,
                       c.address[0] ? c.address : "\\0...", c.len_or_port);
        // Short addresses and kernel services are not checked.
        KEXPECT_EQ(net_request({AF_INET, SOCK_STREAM, 0, NET_BIND, "0.0.0.0", 53, 0}, true), 0);
        // An address the IP protocols read as their own family whatever its
        // family field says is checked as that family; a family-0 connect
        // is a disconnect and names no address, nor does a family-0 IPv6
        // datagram send (it goes to the connected peer).
        static const struct {
            struct net_case c;
            int given_family;
        } other_family[] = {
            {{AF_INET, SOCK_DGRAM, 0, NET_SENDMSG, "192.168.1.1", 53, 0}, AF_UNSPEC},
            {{AF_INET, SOCK_DGRAM, 0, NET_SENDMSG, "192.168.1.2", 53, -EPERM}, AF_UNSPEC},
            {{AF_INET, SOCK_RAW, IPPROTO_ICMP, NET_SENDMSG, "10.0.0.2", 0, -EPERM}, AF_UNSPEC},
            {{AF_INET, SOCK_DGRAM, 0, NET_BIND, "0.0.0.0", 53, 0}, AF_UNSPEC},
            {{AF_INET, SOCK_STREAM, 0, NET_BIND, "0.0.0.0", 53, -EPERM}, AF_UNSPEC},
            {{AF_INET, SOCK_RAW, IPPROTO_ICMP, NET_BIND, "10.0.0.2", 0, -EPERM}, AF_UNIX},
            {{AF_INET, SOCK_DGRAM, 0, NET_CONNECT, "10.0.0.7", 85, 0}, AF_UNSPEC},
            {{AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, NET_SENDMSG, "::1", 0, -EPERM}, AF_UNSPEC},
            {{AF_INET6, SOCK_DGRAM, 0, NET_SENDMSG, "::2", 53, 0}, AF_UNSPEC},
        };
        for (const auto &o : other_family)
            KEXPECT_EQ(net_request(o.c, false, o.given_family), o.c.want, "family %d type %d op %d %s as family %d",
                       o.c.family, o.c.type, o.c.op, o.c.address, o.given_family);
        struct socket *sock = nullptr;
        KASSERT(!sock_create(AF_INET, SOCK_STREAM, 0, &sock));
        struct sockaddr_in sin{};
        sin.sin_family = AF_INET;
        {
            user_ds ds;
            // Eight bytes are fewer than the 16 of a sockaddr_in, so the hook passes the request
            // on and leaves the bad length to the protocol. With the full length the same address
            // is checked, and a stream bind to port 0 has no rule.
            KEXPECT_EQ(tessik_socket_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), 8), 0);
            KEXPECT_EQ(tessik_socket_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), -EPERM);
        }
        sock_release(sock);
    }

    // The same refusal in each mode, and its audit record.
    struct tessik_domain_info *modes[] = {
        domain_with("<kernel> /ktest/net-off", 14, "{ mode=disabled }"),
        domain_with("<kernel> /ktest/net-learn", 15, "{ mode=learning }"),
        domain_with("<kernel> /ktest/net-perm", 16, "{ mode=permissive }"),
    };
    for (auto *m : modes)
        KASSERT(m);
    drain_audit();
    const unsigned int permissive = tessik_stat_updated[TESSIK_STAT_POLICY_PERMISSIVE];
    static const struct net_case refused = {AF_INET, SOCK_STREAM, 0, NET_BIND, "0.0.0.0", 53, 0};
    for (auto *m : modes) {
        in_domain in(m);
        // The request is the same in the three domains and succeeds in each. They differ in what
        // they leave behind: nothing when disabled, a record in the policy when learning, and a
        // higher counter when permissive.
        KEXPECT_EQ(net_request(refused), 0, "%s", m->domainname->name);
    }
    KEXPECT_EQ(tessik_stat_updated[TESSIK_STAT_POLICY_PERMISSIVE], permissive + 1);
    KEXPECT_EQ(count_kind(modes[1], TESSIK_TYPE_INET_ACL), 1U, "learning adds the record");
    KEXPECT_EQ(count_kind(modes[2], TESSIK_TYPE_INET_ACL), 0U);
    {
        in_domain in(modes[1]);
        // Asked a second time in the learning domain. The record from the first time now grants
        // it, so no second one is added, but the audit log gets an entry for the grant.
        KEXPECT_EQ(net_request(refused), 0);
        KEXPECT_EQ(count_kind(modes[1], TESSIK_TYPE_INET_ACL), 1U, "the learned record grants it");
        // Entered while the task is still in the learning domain; the inner guard ends first and
        // hands the task back to it. The refused request leaves the audit entry in which the zero
        // byte of the name is written as "\000".
        in_domain in2(d);
        KEXPECT_EQ(net_request({AF_UNIX, SOCK_STREAM, 0, NET_BIND, "\0bar", 4, 0}), -EPERM);
    }
    unsigned int learned = 0, enforced = 0, disabled = 0;
    {
        control_file audit(TESSIK_AUDIT);
        while (const char *rec = audit.next()) {
            learned += strstr(rec, "/ktest/net-learn\nnetwork inet stream bind 0.0.0.0 53\n") != nullptr;
            enforced += strstr(rec, "/ktest/net\nnetwork unix stream bind \\000bar\n") != nullptr;
            disabled += strstr(rec, "/ktest/net-off\n") != nullptr;
        }
    }
    KEXPECT_EQ(learned, 2U, "the refusal and the grant after learning");
    KEXPECT_EQ(enforced, 1U);
    KEXPECT_EQ(disabled, 0U);
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

using ktest_fs::kernel_ds;

long do_rename() { return sys_rename(as_user_ptr("/tessik-fa"), as_user_ptr("/tessik-fb")); }
long do_mkdir() { return sys_mkdir(as_user_ptr("/tessik-fd"), 0750); }
long do_chmod() { return sys_chmod(as_user_ptr("/tessik-ff"), 0640); }
// The group is given as -1, which leaves it alone, so one request is made, for the owner, and no
// chgrp appears.
long do_chown() { return sys_chown(as_user_ptr("/tessik-ff"), 7, -1); }
// The device number has the major in the upper part and the minor in the low byte: (1 << 8) | 3 is
// major 1, minor 3, which the audit line shows as "1 3".
long do_mkchar() { return sys_mknod(as_user_ptr("/tessik-fc"), S_IFCHR | 0600, (1 << 8) | 3); }
long do_mkfifo() { return sys_mknod(as_user_ptr("/tessik-fp"), S_IFIFO | 0600, 0); }
long do_truncate() { return sys_truncate(as_user_ptr("/tessik-ff"), 0); }
long do_unappend()
{
    const long fd = sys_open(as_user_ptr("/tessik-ff"), O_WRONLY | O_APPEND, 0);
    if (fd < 0)
        return 1000 + fd;
    // Setting the flags to 0 clears O_APPEND. From then on the descriptor could overwrite the
    // file, so the domain needs the write permission and not just the append it was opened with.
    const long ret = sys_fcntl(fd, F_SETFL, 0);
    sys_close(fd);
    return ret;
}
long do_rmdir() { return sys_rmdir(as_user_ptr("/tessik-fb")); }
long do_unlink() { return sys_unlink(as_user_ptr("/tessik-ff")); }

} // namespace

// Each file hook names its request as the records spell it: a renamed
// directory's names end in "/", numbers print in their radix, a device's
// number splits into major and minor, clearing append asks for writes.
KTEST(tessik, file_hooks_name_each_request)
{
    if (!module_active())
        return;
    KASSERT(ktest_fs::ensure_dir("/tessik-fa") == 0);
    struct file *f = filp_open("/tessik-ff", O_CREAT | O_RDWR, 0600);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/files", 17, "{ mode=enforcing }");
    KASSERT(d);
    struct tessik_domain_info *sel = d;
    // do_unappend opens the file for appending before it clears the flag. This rule lets the open
    // through, so that the refusal seen is the one for the change of flags.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file append /tessik-ff", &sel), 0);
    // The order matters in the second pass, where the calls succeed: the rename makes the
    // directory that rmdir removes, and the unlink comes last because chmod, chown, truncate and
    // the append case need the file.
    static const struct {
        long (*run)();
        const char *request;            // the audit record's operation line
    } cases[] = {
        {do_rename, "file rename /tessik-fa/ /tessik-fb/"},
        {do_mkdir, "file mkdir /tessik-fd/ 0750"},
        {do_chmod, "file chmod /tessik-ff 0640"},
        {do_chown, "file chown /tessik-ff 7"},
        {do_mkchar, "file mkchar /tessik-fc 0600 1 3"},
        {do_mkfifo, "file mkfifo /tessik-fp 0600"},
        {do_truncate, "file truncate /tessik-ff"},
        {do_unappend, "file write /tessik-ff"},
        {do_rmdir, "file rmdir /tessik-fb/"},
        {do_unlink, "file unlink /tessik-ff"},
    };
    WRITE_ONCE(tessik_policy_loaded, true);
    drain_audit();
    {
        in_domain in(d);
        kernel_ds ds;
        // Refused first (rmdir: the rename did not happen, so no entry).
        for (const auto &c : cases) {
            if (c.run == do_rmdir)
                continue;
            // The call is refused and must leave exactly one refusal with the expected line. The
            // audit file is opened per row and read to its end, so the next row starts with an
            // empty log.
            KEXPECT_EQ(c.run(), -EPERM, "%s", c.request);
            char want[96];
            snprintf(want, sizeof(want), "\n<kernel> /ktest/files\n%s\n", c.request);
            // Grants of the opens on the way are logged as well.
            control_file audit(TESSIK_AUDIT);
            unsigned int refusals = 0;
            while (const char *rec = audit.next())
                refusals += strstr(rec, "granted=no") && strstr(rec, want);
            KEXPECT_EQ(refusals, 1U, "%s", c.request);
        }
        // The operation line itself is the rule that grants it.
        for (const auto &c : cases) {
            struct tessik_domain_info *s = d;
            // The text that the audit log showed is now written as a policy line, and the same
            // call goes through. So the names in the log and in the rules follow one spelling.
            KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, c.request, &s), 0, "%s", c.request);
            KEXPECT_EQ(c.run(), 0, "%s", c.request);
        }
    }
    WRITE_ONCE(tessik_policy_loaded, false);
    kernel_ds ds;
    // Runs after the test has left its domain and the policy is off. The other names are gone
    // already: /tessik-fa was renamed, and the rmdir and unlink rows removed the rest.
    sys_rmdir(as_user_ptr("/tessik-fd"));
    sys_unlink(as_user_ptr("/tessik-fc"));
    sys_unlink(as_user_ptr("/tessik-fp"));
}

namespace {

unsigned int read_acls(const struct tessik_domain_info *d, const char *name)
{
    tessik_read_guard guard;
    unsigned int n = 0;
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &d->acl_info_list, list) {
        if (ptr->is_deleted || ptr->type != TESSIK_TYPE_PATH_ACL)
            continue;
        const auto *acl = container_of(ptr, struct tessik_path_acl, head);
        // The name is tested for null because a record may refer to a path group instead of a
        // single path, as "file read @G" does.
        n += (acl->perm & (1 << TESSIK_TYPE_READ)) && acl->name.filename && !strcmp(acl->name.filename->name, name);
    }
    return n;
}

} // namespace

// The exception policy's transition lines parse and print back; on exec an
// aggregator renames the program, "keep" stays, "initialize" starts under
// the namespace root unless a "no_" line for the caller's last program
// says otherwise, and "reset" to an undefined root refuses the exec.
KTEST(tessik, transition_controls_steer_exec)
{
    struct tessik_domain_info *none = nullptr;
    // A refused addition and the deletion of the same text differ: a bad name gives -ENOMEM when
    // it should be stored and -ENOENT when it should be found. An aggregator's target has to be a
    // plain name, so the pattern "/b/\*" is refused there.
    static const struct {
        const char *text;
        int error;
    } lines[] = {
        {"aggregator /bin/tess\\* /ktest/agg", 0},
        {"aggregator /a /b/\\*", -ENOMEM},
        {"delete aggregator /a /b/\\*", -ENOENT},
        {"aggregator /a", -EINVAL},
        {"aggregator /a /b /c", -EINVAL},
        {"keep_domain <kernel> /ktest/tr-keep", 0},
        {"keep_domain any from <kernel> /ktest/tr-keep", 0},
        {"initialize_domain /bin/tessik from <kernel> /ktest/tr-init", 0},
        {"reset_domain /bin/tessik from <kernel> /ktest/tr-reset", 0},
        {"no_initialize_domain /bin/tessik from /ktest/tr-noinit", 0},
        {"initialize_domain /bin/tessik from <kernel> /ktest/tr-noinit", 0},
        {"initialize_domain bad", -EINVAL},
        {"keep_domain /a from \\{", -ENOMEM},
        {"delete keep_domain /a from \\{", -ENOENT},
    };
    for (const auto &l : lines)
        KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, l.text, &none), l.error, "%s", l.text);
    {
        struct tessik_text t;
        {
            tessik_read_guard guard;
            tessik_print_exception(&t, &tessik_kernel_namespace);
        }
        KASSERT(t.buf);
        const char *keep = "keep_domain any from <kernel> /ktest/tr-keep\n";
        // "keep_domain X" and "keep_domain any from X" say the same thing. Both were accepted
        // above, and the text must still hold the line once.
        const char *first = strstr(t.buf, keep);
        KEXPECT(first && !strstr(first + 1, keep), "one control for both spellings");
        KEXPECT(strstr(t.buf, "aggregator /bin/tess\\* /ktest/agg\n"));
        KEXPECT(strstr(t.buf, "no_initialize_domain /bin/tessik from /ktest/tr-noinit\n"));
        // The built-in policy of a boot that chose the module.
        KEXPECT(!module_active() || (strstr(t.buf, "initialize_domain /sbin/modprobe from any\n") &&
                                     strstr(t.buf, "initialize_domain /sbin/hotplug from any\n")));
        kfree(t.buf);
    }
    struct file *f = filp_open("/tessik-tr", O_CREAT | O_RDWR, 0600);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    if (!module_active()) {
        // Only the hooks run an exec's transition.
        for (const auto &l : lines) {
            char del[96];
            snprintf(del, sizeof(del), "delete %s", l.text);
            line(TESSIK_EXCEPTIONPOLICY, del, &none);
        }
        return;
    }
    static const char *const names[] = {"<kernel> /ktest/tr-agg", "<kernel> /ktest/tr-keep",
                                        "<kernel> /ktest/tr-init", "<kernel> /ktest/tr-noinit",
                                        "<kernel> /ktest/tr-reset"};
    struct tessik_domain_info *dom[5];
    for (int i = 0; i < 5; i++) {
        // The five domains share a learning profile, so the program's open is not refused but
        // recorded. The domain in which the record turns up is the one the exec led to.
        dom[i] = domain_with(names[i], 18, "{ mode=learning }");
        KASSERT(dom[i]);
    }
    WRITE_ONCE(tessik_policy_loaded, true);
    const char *const argv[] = {"tessik", "open", "/tessik-tr", nullptr};
    ktest_console_capture cap;
    struct uprog_result runs[5];
    for (int i = 0; i < 5; i++) {
        in_domain in(dom[i]);
        runs[i] = uprog_run("tessik", argv, nullptr);
        // The aggregator is needed for the first run alone. Left in place, it would give the
        // program another name in the runs after it, and the controls written for /bin/tessik
        // would no longer apply.
        if (i == 0)
            KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete aggregator /bin/tess\\* /ktest/agg", &none), 0);
    }
    const char *out = cap.finish();
    for (int i = 0; i < 4; i++)
        KEXPECT(runs[i].error == 0 && runs[i].status == 0, "%s: %d %d", names[i], runs[i].error, runs[i].status);
    // "reset" asks for the root of a namespace named after the program, which does not exist. The
    // exec fails and says so, instead of running the program in some other domain.
    KEXPECT(runs[4].error || runs[4].status, "the reset has no domain to enter");
    KEXPECT(strstr(out, "ERROR: Domain '</bin/tessik>' not ready."));

    struct tessik_domain_info *agg = tessik_find_domain("<kernel> /ktest/tr-agg /ktest/agg");
    KEXPECT(agg && read_acls(agg, "/tessik-tr") == 1, "the aggregated name is the child");
    KEXPECT(!tessik_find_domain("<kernel> /ktest/tr-agg /bin/tessik"));
    // The record is in the caller's own domain, so no transition took place; the next line
    // confirms that no child was made.
    KEXPECT_EQ(read_acls(dom[1], "/tessik-tr"), 1U, "keep: the caller itself opened");
    KEXPECT(!tessik_find_domain("<kernel> /ktest/tr-keep /bin/tessik"));
    struct tessik_domain_info *init = tessik_find_domain("<kernel> /bin/tessik");
    KEXPECT(init && read_acls(init, "/tessik-tr") == 1, "initialize: under the root");
    // The domain also has an "initialize" line for this program. The "no_" line wins over it, so
    // the program enters the ordinary child of its caller.
    struct tessik_domain_info *noinit = tessik_find_domain("<kernel> /ktest/tr-noinit /bin/tessik");
    KEXPECT(noinit && read_acls(noinit, "/tessik-tr") == 1, "no_initialize: the plain child");
    KEXPECT(!tessik_find_domain("<kernel> /ktest/tr-reset /bin/tessik"));
    WRITE_ONCE(tessik_policy_loaded, false);
    // The control files' program fills a domain of that name itself.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <kernel> /bin/tessik", &none), 0);
    for (const auto &l : lines) {
        char del[96];
        snprintf(del, sizeof(del), "delete %s", l.text);
        line(TESSIK_EXCEPTIONPOLICY, del, &none);
    }
}

namespace {

// The search goes on one character after each match. The text to look for must not be empty: an
// empty string is found at each step, and the search would run past the end.
unsigned int occurrences(const char *text, const char *what)
{
    unsigned int n = 0;
    for (const char *p = text; (p = strstr(p, what)); p++)
        n++;
    return n;
}

} // namespace

// The trigger's exec runs the loader once it exists, then activates what
// it wrote; while it is missing each trigger exec says so and goes on.
KTEST(tessik, loader_runs_at_the_trigger)
{
    if (!module_active())
        return;
    KASSERT(!tessik_policy_loaded);
    struct tessik_domain_info *none = nullptr;
    // Every domain so far needs its profile for the activation.
    for (unsigned int p = 0; p < 20; p++) {
        if (tessik_kernel_namespace.profile_ptr[p])
            continue;
        char buf[48];
        snprintf(buf, sizeof(buf), "%u-CONFIG={ mode=disabled }", p);
        KEXPECT_EQ(line(TESSIK_PROFILE, buf, &none), 0);
    }
    const char *const trigger = tessik_trigger;
    // The test program takes the part of the trigger, so that an ordinary run starts the loading.
    // The real trigger is put back as soon as the runs are over.
    tessik_trigger = "/bin/tessik";
    const char *const argv[] = {"tessik", "open", "/", nullptr};
    ktest_console_capture cap;
    // Two runs without a loader: both programs run normally, the policy stays inactive and the
    // message about the missing loader appears twice.
    for (int i = 0; i < 2; i++)
        KEXPECT_EQ(uprog_run("tessik", argv, nullptr).status, 0);
    KEXPECT(!tessik_policy_loaded);
    {
        kernel_ds ds;
        sys_mkdir(as_user_ptr("/sbin"), 0755);
        // The loader's name now exists and leads to the test program. That it really ran as the
        // loader is shown by the comment it wrote into profile 0, checked at the end.
        KEXPECT_EQ(sys_symlink(as_user_ptr("/bin/tessik"), as_user_ptr("/sbin/tessik-init")), 0);
    }
    // Two more runs: the first calls the loader and activates the policy, the second finds it
    // active and does neither. Hence one "Calling" and one "activated" message for two runs.
    for (int i = 0; i < 2; i++)
        KEXPECT_EQ(uprog_run("tessik", argv, nullptr).status, 0);
    const char *out = cap.finish();
    tessik_trigger = trigger;
    KEXPECT_EQ(occurrences(out, "Not activating Mandatory Access Control as /sbin/tessik-init does not exist."), 2U);
    KEXPECT_EQ(occurrences(out, "Calling /sbin/tessik-init to load policy. Please wait."), 1U);
    KEXPECT_EQ(occurrences(out, "Mandatory Access Control activated."), 1U);
    KEXPECT(tessik_policy_loaded);
    const struct tessik_profile *p0 = tessik_kernel_namespace.profile_ptr[0];
    KEXPECT(p0 && p0->comment && !strcmp(p0->comment->name, "written by the loader"),
            "%s", p0 && p0->comment ? p0->comment->name : "no comment");
    WRITE_ONCE(tessik_policy_loaded, false);
    // The exec after the activation entered the program's child domain.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete <kernel> /bin/tessik", &none), 0);
    kernel_ds ds;
    sys_unlink(as_user_ptr("/sbin/tessik-init"));
}

namespace {

// Gives the condition record of a domain's path record, or null if there is none. The pointer is
// used after the read section has ended, so it may be compared with another or with null, but not
// followed.
const struct tessik_condition *cond_of(const struct tessik_domain_info *d, const char *name)
{
    tessik_read_guard guard;
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &d->acl_info_list, list) {
        if (ptr->is_deleted || ptr->type != TESSIK_TYPE_PATH_ACL)
            continue;
        const auto *acl = container_of(ptr, struct tessik_path_acl, head);
        if (acl->name.filename && !strcmp(acl->name.filename->name, name))
            return ptr->cond;
    }
    return nullptr;
}

// The current task with another user ID for the guard's lifetime.
class as_uid {
public:
    explicit as_uid(uid_t uid) : c_(prepare_creds())
    {
        if (!c_)
            return;
        // User, effective and file system user IDs change together, so a condition on any of them
        // sees the new user. The group IDs stay as they were.
        c_->uid = c_->euid = c_->fsuid = KUIDT_INIT(uid);
        old_ = override_creds(c_);
    }
    ~as_uid()
    {
        if (!c_)
            return;
        // The override ends before the reference to the copy is dropped, so the task is not left
        // running on credentials that may be freed.
        revert_creds(old_);
        put_cred(c_);
    }

private:
    struct cred *c_;
    const struct cred *old_ = nullptr;
};

} // namespace

// Conditions after an ACL: parsed, printed back, shared when equal, and
// deciding by the caller's IDs and numbers; grant_log overrides the
// profile; a preference needs a pure execute record and leads the exec.
KTEST(tessik, conditions_decide_and_lead)
{
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "number_group CU 0", &none), 0);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "path_group EXE /bin/tessik", &none), 0);
    struct tessik_domain_info *d =
        domain_with("<kernel> /ktest/cond", 19, "{ mode=enforcing grant_log=no reject_log=no }");
    KASSERT(d);
    static const struct {
        const char *text;
        int error;
    } lines[] = {
        {"file read /c/a task.uid=0", 0},
        {"file read /c/b task.uid!=0-99", 0},
        {"file read /c/c owner_read=0400", 0},
        {"file read /c/d owner_execute=setuid", 0},
        {"file read /c/e task.uid=@CU", 0},
        {"file read /c/f grant_log=yes", 0},
        {"file read /c/g task.uid=0", 0},
        {"file execute /c/x keep", 0},
        {"file execute /c/y <kernel> /ktest/other task.euid=0 grant_log=no", 0},
        {"file read /c/h grant_log=yes grant_log=no", -EINVAL},
        {"file read /etc/passwd keep", -EINVAL},
        {"file read/execute /c/i keep", -EINVAL},
        {"file read /c/j task.uid", -EINVAL},
        {"file read /c/j =0", -EINVAL},
        {"file read /c/j task.uid==0", -EINVAL},
        {"file read /c/j @CU=0", -EINVAL},
        {"file read /c/j grant_log=maybe", -EINVAL},
        {"file read /c/j grant_log!=yes", -EINVAL},
        {"file read /c/j task.uid=", -EINVAL},
        {"file read /c/j bogus=1", -EINVAL},
        {"file execute /c/j <bad", -EINVAL},
        {"file read /c/o path1.uid=0 path2.parent.perm=owner_read symlink.target=\"t\\*\"", 0},
        {"file read /c/j path1.uid=symlink.target", -EINVAL},
        {"file read /c/k exec.argv[0]=\"tessik\"", 0},
        {"file read /c/l exec.argc=1", 0},
        {"file read /c/m exec.argv[1]!=\"-x\" exec.envp[\"MY\\*\"]=NULL exec.envp[\"H\"]!=\"\"", 0},
        {"file read /c/n exec.realpath=@EXE exec.realpath!=\"/bin/\\*\"", 0},
        {"file read /c/j exec.argv[x]=\"a\"", -EINVAL},
        {"file read /c/j exec.argv[]=\"a\"", -EINVAL},
        {"file read /c/j exec.argv[1=\"a\"", -EINVAL},
        {"file read /c/j exec.argv[99999999999]=\"a\"", -EINVAL},
        {"file read /c/j exec.argv[1]=a", -EINVAL},
        {"file read /c/j exec.argv[1]=\"a", -EINVAL},
        {"file read /c/j exec.argv[1]=NULL", -EINVAL},
        {"file read /c/j exec.envp[FOO]=\"x\"", -EINVAL},
        {"file read /c/j exec.envp[\"\"]=NULL", -EINVAL},
        {"file read /c/j exec.envp[\"A\"]=\"\\q\"", -EINVAL},
        {"file read /c/j exec.realpath=/bin/x", -EINVAL},
        {"file read /c/p exec.realpath!=\"\" symlink.target=\"\"", 0},
        {"file read /c/j exec.realpath=@", -EINVAL},
        {"file read /c/j task.uid=exec.realpath", -EINVAL},
        {"file read /c/j exec.realpath=task.uid", -EINVAL},
    };
    struct tessik_domain_info *sel = d;
    for (const auto &l : lines)
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, l.text, &sel), l.error, "%s", l.text);
    KEXPECT(cond_of(d, "/c/a") && cond_of(d, "/c/a") == cond_of(d, "/c/g"), "equal conditions are shared");
    // The refused lines about /c/j share this one name. If one of them had been taken, a record
    // with a condition would be found under it.
    KEXPECT(!cond_of(d, "/c/j"));
    {
        struct tessik_text t;
        {
            tessik_read_guard guard;
            tessik_print_domain_policy(&t);
        }
        KASSERT(t.buf);
        static const char *const printed[] = {
            "file read /c/b task.uid!=0-99\n",
            "file read /c/c owner_read=0400\n",
            "file read /c/e task.uid=@CU\n",
            "file read /c/f grant_log=yes\n",
            "file execute /c/y <kernel> /ktest/other task.euid=0 grant_log=no\n",
            "file read /c/m exec.argv[1]!=\"-x\" exec.envp[\"MY\\*\"]=NULL exec.envp[\"H\"]!=\"\"\n",
            "file read /c/n exec.realpath=@EXE exec.realpath!=\"/bin/\\*\"\n",
            "file read /c/o path1.uid=0 path2.parent.perm=owner_read symlink.target=\"t\\*\"\n",
            "file read /c/p exec.realpath!=\"\" symlink.target=\"\"\n",
        };
        for (const char *p : printed)
            KEXPECT(strstr(t.buf, p), "%s", p);
        kfree(t.buf);
    }
    // The uid rows test both sides of a bound: "!=0-99" refuses user 0 and grants user 1000, and
    // group CU holds just 0, so user 5 fails. owner_read is the constant 0400 and equals it, while
    // owner_execute and setuid are different bits and do not.
    static const struct {
        const char *path;
        uid_t uid;
        long want;
    } asks[] = {
        {"/c/a", 0, 0}, {"/c/a", 1000, -EPERM}, {"/c/b", 0, -EPERM}, {"/c/b", 1000, 0},
        {"/c/c", 0, 0}, {"/c/d", 0, -EPERM},    {"/c/e", 0, 0},      {"/c/e", 5, -EPERM},
        // Exec conditions never hold outside an exec.
        {"/c/k", 0, -EPERM}, {"/c/l", 0, -EPERM}, {"/c/m", 0, -EPERM}, {"/c/n", 0, -EPERM},
    };
    WRITE_ONCE(tessik_policy_loaded, true);
    drain_audit();
    for (const auto &a : asks) {
        as_uid who(a.uid);
        KEXPECT_EQ(ask_read(d, a.path), a.want, "%s as %u", a.path, a.uid);
    }
    // grant_log and reject_log are both off in the profile, so the twelve requests leave nothing.
    // The next read meets the record with grant_log=yes, which overrides the profile for this one
    // grant.
    KEXPECT_EQ(tessik_log_count, 0U, "the profile logs nothing");
    KEXPECT_EQ(ask_read(d, "/c/f"), 0);
    KEXPECT_EQ(tessik_log_count, 1U, "the record's grant_log asks for it");
    drain_audit();

    // "parent" leads the exec back into the caller's parent domain.
    struct tessik_domain_info *parent = domain_with("<kernel> /ktest/pref", 18, "{ mode=learning }");
    struct tessik_domain_info *child = domain_with("<kernel> /ktest/pref /child", 18, "{ mode=learning }");
    KASSERT(parent && child);
    sel = child;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file execute /bin/tessik parent", &sel), 0);
    struct file *f = filp_open("/tessik-pref", O_CREAT | O_RDWR, 0600);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    if (module_active()) {
        const char *const argv[] = {"tessik", "open", "/tessik-pref", nullptr};
        in_domain in(child);
        struct uprog_result r = uprog_run("tessik", argv, nullptr);
        KEXPECT(r.error == 0 && r.status == 0, "%d %d", r.error, r.status);
        // The open is recorded in the parent, so the program ran there. Without the preference it
        // would have entered a child of /child, and the line below makes sure that domain was not
        // created.
        KEXPECT_EQ(read_acls(parent, "/tessik-pref"), 1U, "the parent ran the program");
        KEXPECT(!tessik_find_domain("<kernel> /ktest/pref /child /bin/tessik"));
    }
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// The names of the domain's "misc env" records, blank-separated.
void env_names(const struct tessik_domain_info *d, char *buf, size_t size)
{
    // The names come out in list order, which is the order in which they were learned. strlcat
    // cuts a list that is too long for the buffer, and the comparison would then fail and print
    // what fitted.
    tessik_read_guard guard;
    buf[0] = '\0';
    struct tessik_acl_info *ptr;
    list_for_each_entry_rcu(ptr, &d->acl_info_list, list) {
        if (ptr->is_deleted || ptr->type != TESSIK_TYPE_ENV_ACL)
            continue;
        strlcat(buf, container_of(ptr, struct tessik_env_acl, head)->env->name, size);
        strlcat(buf, " ", size);
    }
}

} // namespace

// The new program's environment names are checked in the domain it
// enters: learning records each, enforcing refuses the exec at the first
// name no "misc env" record allows.
KTEST(tessik, exec_checks_the_environment)
{
    if (!module_active())
        return;
    struct tessik_domain_info *learn = domain_with("<kernel> /ktest/env-learn", 18, "{ mode=learning }");
    struct tessik_domain_info *strict = domain_with("<kernel> /ktest/env", 20, "{ mode=enforcing }");
    struct tessik_domain_info *child = domain_with("<kernel> /ktest/env /bin/tessik", 20, "{ mode=enforcing }");
    KASSERT(learn && strict && child);
    struct tessik_domain_info *sel = strict;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file execute /bin/tessik", &sel), 0);
    sel = child;
    // The child may do what the program needs except take the variable HOME: it reads "/" and has
    // UPROG, the first of the two variables. The refusal in the next run therefore comes from the
    // second name.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "misc env UPROG", &sel), 0);
    WRITE_ONCE(tessik_policy_loaded, true);
    const char *const argv[] = {"tessik", "open", "/", nullptr};
    {
        in_domain in(learn);
        KEXPECT_EQ(uprog_run("tessik", argv, nullptr).status, 0);
    }
    struct tessik_domain_info *learned = tessik_find_domain("<kernel> /ktest/env-learn /bin/tessik");
    char names[64] = "";
    if (learned)
        env_names(learned, names, sizeof(names));
    KEXPECT(!strcmp(names, "UPROG HOME "), "learned: %s", names);
    const unsigned int refusals = tessik_stat_updated[TESSIK_STAT_POLICY_ENFORCING];
    {
        in_domain in(strict);
        struct uprog_result r = uprog_run("tessik", argv, nullptr);
        KEXPECT(r.error || r.status, "HOME is not allowed");
    }
    // The counter moves by one for the whole exec: the check stops at the first variable that is
    // not allowed.
    KEXPECT_EQ(tessik_stat_updated[TESSIK_STAT_POLICY_ENFORCING], refusals + 1, "one refusal stops it");
    sel = child;
    // The pattern covers HOME. With it the same exec from the same domain succeeds.
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "misc env H\\*", &sel), 0);
    {
        in_domain in(strict);
        struct uprog_result r = uprog_run("tessik", argv, nullptr);
        KEXPECT(r.error == 0 && r.status == 0, "%d %d", r.error, r.status);
    }
    WRITE_ONCE(tessik_policy_loaded, false);
}

// Conditions on the exec's arguments, environment and program decide the
// execute record; the program runs with argv "tessik open /" and the
// environment "UPROG=1 HOME=/".
KTEST(tessik, exec_conditions_read_the_new_program)
{
    if (!module_active())
        return;
    struct tessik_domain_info *none = nullptr;
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "path_group EXEC_BIN /bin/\\*", &none), 0);
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/execcond", 20, "{ mode=enforcing }");
    // The child learns instead of enforcing, so the program's variables and its open cannot fail
    // there. Whether the run succeeds then depends on the execute record's condition alone.
    struct tessik_domain_info *child = domain_with("<kernel> /ktest/execcond /bin/tessik", 18, "{ mode=learning }");
    KASSERT(d && child);
    // For something that is absent, "=" fails and "!=" holds: there is no sixth argument, so
    // exec.argv[5]="-x" refuses and exec.argv[5]!="-x" grants. MYVAR behaves the same way, and
    // comparing with NULL asks whether the variable exists.
    static const struct {
        const char *cond;
        bool runs;
    } cases[] = {
        {"exec.argc=3", true},
        {"exec.argc=2", false},
        {"exec.envc=2 exec.argc=1-5", true},
        {"exec.envc!=2", false},
        {"exec.argv[0]=\"tessik\" exec.argv[1]=\"open\" exec.argv[2]=\"/\"", true},
        {"exec.argv[1]=\"o\\*\"", true},
        {"exec.argv[1]!=\"open\"", false},
        {"exec.argv[1]=\"open\" exec.argv[2]=\"-x\"", false},
        {"exec.argv[5]!=\"-x\"", true},
        {"exec.argv[5]=\"-x\"", false},
        {"exec.envp[\"UPROG\"]!=NULL", true},
        {"exec.envp[\"UPROG\"]=NULL", false},
        {"exec.envp[\"MYVAR\"]=NULL", true},
        {"exec.envp[\"MYVAR\"]!=NULL", false},
        {"exec.envp[\"HOME\"]=\"/\"", true},
        {"exec.envp[\"HOME\"]!=\"/\"", false},
        {"exec.envp[\"H\\*\"]=\"\\*/\"", true},
        {"exec.envp[\"MYVAR\"]=\"x\"", false},
        {"exec.envp[\"MYVAR\"]!=\"x\"", true},
        {"exec.realpath=\"/bin/tessik\"", true},
        {"exec.realpath!=\"/bin/tessik\"", false},
        {"exec.realpath=@EXEC_BIN", true},
        {"exec.realpath!=@EXEC_BIN", false},
    };
    const char *const argv[] = {"tessik", "open", "/", nullptr};
    WRITE_ONCE(tessik_policy_loaded, true);
    char text[160];
    for (const auto &c : cases) {
        struct tessik_domain_info *sel = d;
        snprintf(text, sizeof(text), "file execute /bin/tessik %s", c.cond);
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, text, &sel), 0, "%s", text);
        struct uprog_result r;
        {
            in_domain in(d);
            r = uprog_run("tessik", argv, nullptr);
        }
        KEXPECT_EQ(r.error == 0 && r.status == 0, c.runs, "%s: %d %d", c.cond, r.error, r.status);
        // The record is removed before the next row. Two execute records for one program would
        // both be tried, and the more generous one would hide the other's refusal.
        snprintf(text, sizeof(text), "delete file execute /bin/tessik %s", c.cond);
        sel = d;
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, text, &sel), 0, "%s", text);
    }
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// Compares length and bytes, because the text is passed with a length. 17 is the length of
// "/tessik-forbidden", so no other string encoded during the symlink call is made to fail.
bool fail_forbidden_target(const char *str, int len)
{
    return len == 17 && !memcmp(str, "/tessik-forbidden", 17);
}

} // namespace

// Conditions on the objects' attributes (the file's and its directory's
// inode) and on a made symlink's target.
KTEST(tessik, object_conditions_read_the_inodes)
{
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/attr", 20, "{ mode=enforcing }");
    KASSERT(d);
    struct file *f = filp_open("/tessik-attr", O_CREAT | O_RDWR, 0640);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    struct path p;
    // The lookup holds the file's dentry and mount until path_put. The check below works on this
    // path directly, without an open, so it runs in a boot without the module too.
    KASSERT(!kern_path("/tessik-attr", 0, &p));
    const umode_t mode = p.dentry->d_inode->i_mode & 07777;
    // For permissions "=" asks whether the bit is set, with the name on either side: the file's
    // owner may read, and others may not write. path1.uid=owner_read compares user 0 with the
    // number 0400 and fails. An open has no second path and no symlink target, so conditions on
    // them fail with "=" and with "!=" alike.
    static const struct {
        const char *cond;
        int want;
    } cases[] = {
        {"path1.uid=0 path1.gid=0 path1.type=file", 0},
        {"path1.uid=1", -EPERM},
        {"path1.type=directory", -EPERM},
        {"path1.parent.uid=0 path1.parent.perm=owner_write", 0},
        {"path1.perm=owner_read path1.perm!=owner_execute", 0},
        {"path1.perm=others_write", -EPERM},
        {"owner_read=path1.perm", 0},
        {"path1.uid=owner_read", -EPERM},
        {"path1.ino!=path1.parent.ino path1.parent.perm=owner_execute", 0},
        {"path1.ino=path1.parent.ino", -EPERM},
        {"path1.dev_major=0 path1.dev_minor=0", 0},
        {"path2.uid=0", -EPERM},
        {"path2.parent.uid!=0", -EPERM},
        {"symlink.target=\"\\*\"", -EPERM},
    };
    char text[160];
    WRITE_ONCE(tessik_policy_loaded, true);
    for (const auto &c : cases) {
        struct tessik_domain_info *sel = d;
        snprintf(text, sizeof(text), "file read /tessik-attr %s", c.cond);
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, text, &sel), 0, "%s", text);
        KEXPECT_EQ(tessik_check_open_permission(d, &p, O_RDONLY), c.want, "%s (mode 0%o)", c.cond, mode);
        snprintf(text, sizeof(text), "delete file read /tessik-attr %s", c.cond);
        sel = d;
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, text, &sel), 0, "%s", text);
    }
    WRITE_ONCE(tessik_policy_loaded, false);
    path_put(&p);
    {
        kernel_ds ds;
        sys_unlink(as_user_ptr("/tessik-attr"));
    }
    if (!module_active())
        return;
    // The symlink hook hands over the target it is asked to make.
    struct tessik_domain_info *sel = d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file symlink /tessik-sl symlink.target=\"/tessik-t\\*\"", &sel), 0);
    static const struct {
        const char *target;
        long want;
    } links[] = {{"/tessik-target", 0}, {"/elsewhere", -EPERM}};
    WRITE_ONCE(tessik_policy_loaded, true);
    for (const auto &l : links) {
        kernel_ds ds;
        long error;
        {
            in_domain in(d);
            error = sys_symlink(as_user_ptr(l.target), as_user_ptr("/tessik-sl"));
        }
        KEXPECT_EQ(error, l.want, "%s", l.target);
        // Outside the guard, so the removal is not judged by the enforcing domain, which has no
        // unlink rule. After a refused symlink there is nothing to remove, and the error is of no
        // interest.
        sys_unlink(as_user_ptr("/tessik-sl"));
    }
    // A target that cannot be encoded fails the request: read as no target
    // it would meet the negated record.
    sel = d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file symlink /tessik-sl symlink.target!=\"/tessik-forbidden\"", &sel), 0);
    static const struct {
        bool encode_fails;
        long want;
    } forbidden[] = {{false, -EPERM}, {true, -ENOMEM}};
    // The target is the forbidden one both times. When it can be read, it fails the "!=" condition
    // and gives -EPERM; when its encoding fails, the request ends with -ENOMEM.
    for (const auto &f : forbidden) {
        kernel_ds ds;
        long error;
        {
            in_domain in(d);
            if (f.encode_fails)
                WRITE_ONCE(tessik_encode_fails_hook, fail_forbidden_target);
            error = sys_symlink(as_user_ptr("/tessik-forbidden"), as_user_ptr("/tessik-sl"));
            // The hook is removed right after the one call it is meant for, while the task is
            // still in the domain, so that the cleanup and later rows encode normally.
            WRITE_ONCE(tessik_encode_fails_hook, nullptr);
        }
        KEXPECT_EQ(error, f.want, "encoding %s", f.encode_fails ? "fails" : "works");
        sys_unlink(as_user_ptr("/tessik-sl"));
    }
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// Whether some record of the audit log holds every one of the texts.
bool audit_has(const char *const *texts, size_t n)
{
    // Reads the log to its end even after a match, so the queue is empty afterwards. The texts
    // must all occur in one record; spread over several records they do not count.
    control_file audit(TESSIK_AUDIT);
    bool found = false;
    while (const char *rec = audit.next()) {
        bool all = true;
        for (size_t i = 0; i < n && all; i++)
            all = strstr(rec, texts[i]);
        found |= all;
    }
    return found;
}

bool policy_has(const char *text)
{
    struct tessik_text t;
    {
        tessik_read_guard guard;
        tessik_print_domain_policy(&t);
    }
    // The text is null when nothing was printed or the buffer could not be allocated. Both count
    // as not found, and kfree accepts null.
    const bool found = t.buf && strstr(t.buf, text);
    kfree(t.buf);
    return found;
}

} // namespace

// A record names the objects' attributes, the exec's program and strings
// and a symlink's target; learning keeps the program, the first argument
// and the target as conditions.
KTEST(tessik, records_name_objects_and_learning_keeps_them)
{
    struct tessik_domain_info *d =
        domain_with("<kernel> /ktest/rec", 27, "{ mode=learning grant_log=no reject_log=yes }");
    KASSERT(d);
    struct file *f = filp_open("/tessik-rec", O_CREAT | O_RDWR, 0640);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
    struct path p;
    KASSERT(!kern_path("/tessik-rec", 0, &p));
    WRITE_ONCE(tessik_policy_loaded, true);
    drain_audit();
    KEXPECT_EQ(tessik_check_open_permission(d, &p, O_RDONLY), 0);
    path_put(&p);
    static const char *const open_texts[] = {
        " path1={ uid=0 gid=0 ino=", " perm=0640 type=file }", " path1.parent={ uid=0 gid=0 ino=",
        "\nfile read /tessik-rec\n",
    };
    KEXPECT(audit_has(open_texts, ARRAY_SIZE(open_texts)));
    // The newline right after the path is part of the search: a learned condition would stand
    // between them.
    KEXPECT(policy_has("file read /tessik-rec\n"), "an open learns no conditions");
    {
        kernel_ds ds;
        sys_unlink(as_user_ptr("/tessik-rec"));
    }
    if (module_active()) {
        drain_audit();
        const char *const argv[] = {"tessik", "open", "/", nullptr};
        {
            in_domain in(d);
            uprog_run("tessik", argv, nullptr);
        }
        static const char *const exec_texts[] = {
            " exec={ realpath=\"/bin/tessik\" argc=3 envc=2 argv[]={ \"tessik\" \"open\" \"/\" } envp[]={ "
            "\"UPROG=1\" \"HOME=/\" } }",
            "\nfile execute /bin/tessik\n",
        };
        KEXPECT(audit_has(exec_texts, ARRAY_SIZE(exec_texts)));
        // Of what the record shows, the program's real path and the first argument become
        // conditions. The other arguments and the environment are left out, so the learned rule
        // also fits a later run with other arguments.
        KEXPECT(policy_has("file execute /bin/tessik exec.realpath=\"/bin/tessik\" exec.argv[0]=\"tessik\"\n"));
        drain_audit();
        kernel_ds ds;
        {
            in_domain in(d);
            KEXPECT_EQ(sys_symlink(as_user_ptr("/tessik-t3"), as_user_ptr("/tessik-sl3")), 0);
        }
        sys_unlink(as_user_ptr("/tessik-sl3"));
        static const char *const link_texts[] = {" symlink.target=\"/tessik-t3\"\n", "\nfile symlink /tessik-sl3\n"};
        KEXPECT(audit_has(link_texts, ARRAY_SIZE(link_texts)));
        KEXPECT(policy_has("file symlink /tessik-sl3 symlink.target=\"/tessik-t3\"\n"));
    }
    drain_audit();
    WRITE_ONCE(tessik_policy_loaded, false);
}

// A mount names its device, directory, type word and remaining flags; its
// own faults (a missing source, mixed propagation flags, an unknown type)
// are errors in every enabled mode.
KTEST(tessik, mount_check_names_its_request)
{
    KASSERT(ktest_fs::ensure_dir("/tessik-m") == 0);
    struct path dir;
    KASSERT(kern_path("/tessik-m", LOOKUP_FOLLOW, &dir) == 0);
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/mount", 21, "{ mode=enforcing }");
    struct tessik_domain_info *perm = domain_with("<kernel> /ktest/mount-perm", 22, "{ mode=permissive }");
    struct tessik_domain_info *off = domain_with("<kernel> /ktest/mount-off", 23, "{ mode=disabled }");
    KASSERT(d && perm && off);
    // The first three rows fail for reasons of their own, so enforcing and permissive give the
    // same error and no request is named. In the others the request is well formed and only
    // enforcing refuses it. The record for 0xC0ED0000 shows the flags as 0x0, so those bits are
    // not taken for mount flags.
    static const struct {
        const char *dev, *type;
        unsigned long flags;
        long enforcing, permissive;
        const char *request;
    } cases[] = {
        {"/tessik-none", nullptr, MS_BIND, -ENOENT, -ENOENT, nullptr},
        {nullptr, nullptr, MS_SHARED | MS_PRIVATE, -EINVAL, -EINVAL, nullptr},
        {"none", "nosuchfs", 0, -ENODEV, -ENODEV, nullptr},
        {"none", "tmpfs", 0xC0ED0000UL, -EPERM, 0, "file mount none /tessik-m/ tmpfs 0x0"},
        {"/", nullptr, MS_BIND, -EPERM, 0, "file mount / /tessik-m/ --bind 0x0"},
        {nullptr, nullptr, MS_REMOUNT | 0x1, -EPERM, 0, "file mount <NULL> /tessik-m/ --remount 0x1"},
    };
    WRITE_ONCE(tessik_policy_loaded, true);
    drain_audit();
    for (const auto &c : cases) {
        long got[3];
        struct tessik_domain_info *doms[] = {d, perm, off};
        for (int i = 0; i < 3; i++) {
            in_domain in(doms[i]);
            got[i] = tessik_sb_mount(c.dev, &dir, c.type, c.flags, nullptr);
        }
        KEXPECT_EQ(got[0], c.enforcing, "%s %s %#lx", c.dev, c.type, c.flags);
        KEXPECT_EQ(got[1], c.permissive, "%s %s %#lx", c.dev, c.type, c.flags);
        // A disabled profile returns 0 even for the faulty rows. The check does not look at them
        // at all and leaves the error to the mount itself.
        KEXPECT_EQ(got[2], 0, "disabled");
        if (!c.request)
            continue;
        char want[96];
        snprintf(want, sizeof(want), "\n<kernel> /ktest/mount\n%s\n", c.request);
        unsigned int found = 0;
        {
            control_file audit(TESSIK_AUDIT);
            // The searched text has a newline right after the domain's name, so the records of
            // /ktest/mount-perm, whose name starts the same way, are not counted.
            while (const char *rec = audit.next())
                found += strstr(rec, want) != nullptr;
        }
        KEXPECT_EQ(found, 1U, "%s", c.request);
        struct tessik_domain_info *sel = d;
        KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, c.request, &sel), 0, "%s", c.request);
        in_domain in(d);
        // The request line taken from the audit log is now a rule, and the same mount passes. Here
        // too the printed form and the accepted form have to agree.
        KEXPECT_EQ(tessik_sb_mount(c.dev, &dir, c.type, c.flags, nullptr), 0, "%s", c.request);
    }
    WRITE_ONCE(tessik_policy_loaded, false);
    path_put(&dir);
}

// ".process_status" answers each written process ID once with its profile
// and domain; unknown or malformed IDs give nothing.
KTEST(tessik, process_status_names_the_domain)
{
    struct tessik_domain_info *d = domain_with("<kernel> /ktest/status", 24, "{ mode=disabled }");
    KASSERT(d);
    in_domain in(d);
    const pid_t pid = task_tgid_vnr(current);
    char want[64];
    // The answer is the process ID, the profile number and the domain's name, compared as a whole;
    // it ends without a newline.
    snprintf(want, sizeof(want), "%d 24 <kernel> /ktest/status", pid);
    control_file status(TESSIK_PROCESS_STATUS);
    KASSERT(status.ok());
    char text[48];
    static const char *const forms[] = {"%d\n", "global-pid %d\n"};
    for (const char *form : forms) {
        snprintf(text, sizeof(text), form, pid);
        KEXPECT_EQ(status.write(text), static_cast<ssize_t>(strlen(text)));
        KEXPECT(status.pending() && !strcmp(status.pending(), want), "%s: %s", text,
                status.pending() ? status.pending() : "nothing");
    }
    static const char *const none[] = {"999999\n", "x\n", "1x\n", "global-pid\n", "-1\n"};
    for (const char *n : none) {
        // The write reports its full length even when the ID is unknown or malformed. The pending
        // text must be empty as well: an answer left over from the earlier question would be taken
        // for this one's.
        KEXPECT_EQ(status.write(n), static_cast<ssize_t>(strlen(n)));
        KEXPECT(!status.pending(), "%s", n);
    }
    // Asking changes nothing: a process that manages nothing may ask once
    // the policy is active.
    WRITE_ONCE(tessik_policy_loaded, true);
    KEXPECT(!tessik_manager());
    snprintf(text, sizeof(text), "%d\n", pid);
    KEXPECT_EQ(status.write(text), static_cast<ssize_t>(strlen(text)));
    KEXPECT(status.pending() && !strcmp(status.pending(), want), "%s",
            status.pending() ? status.pending() : "nothing");
    WRITE_ONCE(tessik_policy_loaded, false);
}

namespace {

// Leaves the name that was found in got, so a failure can print it. A path without a name gives
// "(none)", which matches none of the wanted names.
bool named(const struct path *path, const char *want, char *got, size_t size)
{
    char *name = tessik_realpath_from_path(path);
    strlcpy(got, name ? name : "(none)", size);
    kfree(name);
    return !strcmp(got, want);
}

} // namespace

// Objects without a path of their own: sockets by family, type and
// protocol, pipes by their generated name, proc files by the type and the
// caller's own directory as "/self".
// The caller's own proc directory becomes "/self", which is longer than
// "/N/" for a pid of up to three digits: the name must have room before it.
KTEST(tessik, proc_self_needs_room_before_the_name)
{
    // "/self" has five characters. "/1" has two, so the name must have three free bytes before it:
    // offsets 0 and 2 fail and 3 works. "/42" needs two and "/1234" none; "/1234567" is longer,
    // and the name starts later instead. "/12" and "/1x" merely begin with the digit of process 1
    // and stay as they are.
    static const struct {
        unsigned int offset;            // where the name starts in the buffer
        const char *name;
        pid_t tgid;
        const char *want;               // none: no room, the name is refused
    } cases[] = {
        {0, "/1/status", 1, nullptr},
        {2, "/1/status", 1, nullptr},
        {3, "/1/status", 1, "/self/status"},
        {0, "/42/fd/", 42, nullptr},
        {2, "/42/fd/", 42, "/self/fd/"},
        {0, "/1234/x", 1234, "/self/x"},
        {0, "/1234567/x", 1234567, "/self/x"},
        {0, "/12/status", 1, "/12/status"},
        {0, "/1x/status", 1, "/1x/status"},
    };
    for (const auto &c : cases) {
        // Guard bytes before the buffer show a write past its start.
        char area[8 + 32];
        memset(area, '#', sizeof(area));
        char *buf = area + 8;
        strcpy(buf + c.offset, c.name);
        // The buffer passed in starts eight bytes into area, so a start moved too far to the left
        // lands on the "#" bytes. They are checked in the refused cases too.
        char *got = tessik_proc_self(buf, buf + c.offset, c.tgid);
        for (int i = 0; i < 8; i++)
            KEXPECT_EQ(area[i], '#', "%s at %u", c.name, c.offset);
        if (!c.want) {
            KEXPECT(got == ERR_PTR(-ENAMETOOLONG), "%s at %u", c.name, c.offset);
            continue;
        }
        KASSERT(!IS_ERR(got));
        KEXPECT(got >= buf && !strcmp(got, c.want), "%s at %u: %s", c.name, c.offset, got);
    }
}

KTEST(tessik, pseudo_objects_get_local_names)
{
    char got[96];
    struct socket *sock = nullptr;
    KASSERT(!sock_create(AF_UNIX, SOCK_STREAM, 0, &sock));
    struct file *sf = sock_alloc_file(sock, 0, nullptr);
    if (IS_ERR(sf)) {
        // The file did not take over the socket, so it has to be released here before the
        // assertion ends the test. After a success fput lets go of both.
        sock_release(sock);
        KASSERT(!IS_ERR(sf));
    }
    KEXPECT(named(&sf->f_path, "socket:[family=1:type=1:protocol=0]", got, sizeof(got)), "%s", got);
    fput(sf);
    struct file *pipe[2];
    KASSERT(!create_pipe_files(pipe, 0));
    // The number in a pipe's name is not known beforehand, so the result of the comparison is
    // ignored and just the beginning of the name is checked.
    named(&pipe[0]->f_path, "", got, sizeof(got));
    KEXPECT(!strncmp(got, "pipe:[", 6), "%s", got);
    fput(pipe[0]);
    fput(pipe[1]);
    ktest_fs::mounted_fs proc("/tessik-proc", "proc");
    KASSERT(proc.ok());
    struct path p;
    // "self" is a link to the caller's own numbered directory, and the lookup follows it. The name
    // is therefore built from "/N/status" and has to be turned back into "/self/status"; the place
    // where proc is mounted does not appear.
    KASSERT(!kern_path("/tessik-proc/self/status", LOOKUP_FOLLOW, &p));
    KEXPECT(named(&p, "proc:/self/status", got, sizeof(got)), "%s", got);
    path_put(&p);
    KASSERT(!kern_path("/", LOOKUP_FOLLOW, &p));
    KEXPECT(named(&p, "/", got, sizeof(got)), "%s", got);
    path_put(&p);
    // A kernel thread's fput leaves the final work for later. Running it now makes sure the socket
    // and the pipe are really gone before the test ends.
    flush_delayed_fput();
}

namespace {

struct collector_run {
    atomic_t done;
};

int collect_once(void *arg)
{
    tessik_collect_entry();
    // Set once the collector has returned. The test reads it inside its read section, where it
    // must still be 0.
    atomic_set(&static_cast<struct collector_run *>(arg)->done, 1);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

// The collector does not free a deleted record while a reader's section
// is open: it sleeps until the section ends.
KTEST(tessik, collector_waits_for_an_open_reader)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/gc-wait");
    KASSERT(d);
    struct tessik_domain_info *sel = d;
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /gc-wait/x", &sel), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete file read /gc-wait/x", &sel), 0);
    struct collector_run run{};
    struct task_struct *t;
    {
        // Opened before the collector thread is started, so the collector is sure to meet a reader
        // that was there first.
        tessik_read_guard reader;
        t = kthread_run(collect_once, &run, "tessik-gcw");
        KASSERT(!IS_ERR(t));
        // Until it is done or asleep off its CPU (in the wait for this
        // reader).
        for (;;) {
            if (atomic_read(&run.done))
                break;
            const long state = READ_ONCE(t->state);
            // The state alone may be seen while the thread is still on its way to sleep or is
            // about to run on. wait_task_inactive confirms that it has left its CPU in that very
            // state.
            if (state != TASK_RUNNING && wait_task_inactive(t, state))
                break;
            yield();
        }
        KEXPECT_EQ(atomic_read(&run.done), 0, "the collector finished under an open reader");
    }
    while (!atomic_read(&run.done))
        schedule_timeout_uninterruptible(1);
    kthread_stop(t);
    KEXPECT(list_empty(&d->acl_info_list), "freed once the reader left");
}

namespace {

// Shared by the collector thread, the writers and the test. stop ends the collector, and writers
// counts down to 0 as the writers finish.
struct charge_race {
    struct tessik_domain_info *d;
    atomic_t stop;
    atomic_t writers;
    atomic_t errors;
};

int collect_until_stopped(void *arg)
{
    auto *c = static_cast<struct charge_race *>(arg);
    // Collections run back to back for as long as the writers work, so that records are freed
    // while others are being added on other CPUs.
    while (!atomic_read(&c->stop))
        tessik_collect_entry();
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

int add_and_delete(void *arg)
{
    auto *c = static_cast<struct charge_race *>(arg);
    // Each writer is bound to its own CPU, so the number does not change and gives it names that
    // no other writer uses. Its delete line therefore finds the record it has just added.
    const unsigned int me = smp_processor_id();
    for (int i = 0; i < 300; i++) {
        char buf[64];
        struct tessik_domain_info *sel = c->d;
        snprintf(buf, sizeof(buf), "file read /ktest/charge/%u/%d", me, i);
        if (parse(TESSIK_DOMAINPOLICY, buf, &sel))
            atomic_inc(&c->errors);
        snprintf(buf, sizeof(buf), "delete file read /ktest/charge/%u/%d", me, i);
        if (parse(TESSIK_DOMAINPOLICY, buf, &sel))
            atomic_inc(&c->errors);
    }
    atomic_dec(&c->writers);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

// Records added and deleted on every CPU while the collector frees them:
// once all are gone the policy memory is what it was before.
KTEST(tessik, collector_gives_back_every_charge)
{
    static struct charge_race c;
    c.d = make_domain("<kernel> /ktest/charge");
    KASSERT(c.d);
    atomic_set(&c.stop, 0);
    atomic_set(&c.errors, 0);
    tessik_collect_entry();
    const unsigned int before = READ_ONCE(tessik_memory_used[TESSIK_MEMORY_POLICY]);
    // At most four writers, the size of the array, and fewer on a smaller machine.
    const unsigned int cpus = min_t(unsigned int, num_online_cpus(), 4);
    struct task_struct *gc = kthread_create(collect_until_stopped, &c, "tessik-chgc");
    KASSERT(!IS_ERR(gc));
    kthread_bind(gc, 0);
    struct task_struct *w[4];
    atomic_set(&c.writers, cpus);
    for (unsigned int i = 0; i < cpus; i++) {
        w[i] = kthread_create(add_and_delete, &c, "tessik-chw/%u", i);
        KASSERT(!IS_ERR(w[i]));
        // The collector sits on CPU 0. With four CPUs the writers go to 1, 2, 3 and 0, so one of
        // them shares the CPU with the collector; with a single CPU they all meet there. The
        // threads are created asleep, since binding has to happen before they run.
        kthread_bind(w[i], cpus > 1 ? (i + 1) % cpus : 0);
    }
    wake_up_process(gc);
    for (unsigned int i = 0; i < cpus; i++)
        wake_up_process(w[i]);
    while (atomic_read(&c.writers))
        schedule_timeout_uninterruptible(1);
    // The collector is stopped after the writers have finished. What its last round missed is
    // taken by the direct run below, so the list and the memory figure are final.
    atomic_set(&c.stop, 1);
    kthread_stop(gc);
    for (unsigned int i = 0; i < cpus; i++)
        kthread_stop(w[i]);
    tessik_collect_entry();
    KEXPECT_EQ(atomic_read(&c.errors), 0);
    KEXPECT(list_empty(&c.d->acl_info_list));
    KEXPECT_EQ(READ_ONCE(tessik_memory_used[TESSIK_MEMORY_POLICY]), before);
}

namespace {

struct stat_race {
    struct completion go;
    atomic_t done;
};

constexpr unsigned int STAT_ROUNDS = 100000;

int count_refusals(void *data)
{
    auto *r = static_cast<struct stat_race *>(data);
    // The threads wait at one gate and start counting together. Started one after another, the
    // first could be done before the last begins, and their updates would hardly meet.
    wait_for_completion(&r->go);
    for (unsigned int i = 0; i < STAT_ROUNDS; i++)
        tessik_update_stat(TESSIK_STAT_POLICY_PERMISSIVE);
    atomic_inc(&r->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Refused requests are counted from every CPU at once, outside any lock of
// the policy: none may be lost.
KTEST(tessik, refusals_counted_on_every_cpu_at_once_all_count)
{
    static struct stat_race r;
    init_completion(&r.go);
    atomic_set(&r.done, 0);
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int i, int) {
        return kthread_create(count_refusals, &r, "tessik-stat/%d", i);
    });
    KASSERT(n > 0);
    // Taken before the threads are woken, since other tests have already moved this counter.
    const unsigned int before = READ_ONCE(tessik_stat_updated[TESSIK_STAT_POLICY_PERMISSIVE]);
    locking_ktest::wake_all(tasks, n);
    complete_all(&r.go);
    KASSERT(sleep_until([&] { return atomic_read(&r.done) == n; }, 120, 10));
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    // The difference is unsigned, so it is right even if the counter wraps in between. With eight
    // threads it has to be 800000; an update that reads and writes back separately would come out
    // lower.
    KEXPECT_EQ(READ_ONCE(tessik_stat_updated[TESSIK_STAT_POLICY_PERMISSIVE]) - before,
               (unsigned int)n * STAT_ROUNDS);
    KEXPECT(READ_ONCE(tessik_stat_modified[TESSIK_STAT_POLICY_PERMISSIVE]) != 0);
}

// A group that only a deleted record's condition held goes in the same
// run as the record: conditions are let go before the groups are looked at.
KTEST(tessik, collector_frees_a_group_a_freed_condition_held_in_one_run)
{
    struct tessik_domain_info *d = make_domain("<kernel> /ktest/gc-cond");
    KASSERT(d);
    tessik_collect_entry();
    const unsigned int before = tessik_memory_used[TESSIK_MEMORY_POLICY];
    struct tessik_domain_info *sel = d, *none = nullptr;
    // The group loses its member and the record is deleted, so at the end the deleted record's
    // condition is the last thing that refers to the group. Record, condition and group have to be
    // let go in that order.
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "path_group gc-cond-group /gc/cond-member", &none), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "file read /gc/cond exec.realpath=@gc-cond-group", &sel), 0);
    KEXPECT_EQ(line(TESSIK_EXCEPTIONPOLICY, "delete path_group gc-cond-group /gc/cond-member", &none), 0);
    KEXPECT_EQ(line(TESSIK_DOMAINPOLICY, "delete file read /gc/cond exec.realpath=@gc-cond-group", &sel), 0);
    tessik_collect_entry();
    KEXPECT(list_empty(&d->acl_info_list));
    KEXPECT(!group_listed("gc-cond-group"), "the group waits for another run");
    KEXPECT_EQ(tessik_memory_used[TESSIK_MEMORY_POLICY], before);
}

namespace {

// Two open control files: the collector's walk meets `first` closed while
// it looked at it and frees it; `second` closes right then.
struct walk_race {
    // Shared by the test, the walking thread and the hook that runs in that thread. second_users
    // is -1 until the hook has looked.
    struct tessik_io_buffer *first, *second;
    int second_users;       // the second buffer's holders when the first went
    bool second_closed;
    bool used;
    atomic_t done;
};
walk_race wr;

void close_second_while_first_is_freed(const void *dropped)
{
    // The hook is called for each buffer the walk lets go of. It acts for the first file and just
    // once.
    if (dropped != wr.first || wr.second_users >= 0)
        return;
    // One holder is the opening of the file itself and the other is the walk, so 2 is expected. A
    // count of 1 would mean that the walk is about to step to a buffer it does not hold.
    wr.second_users = READ_ONCE(wr.second->users);
    // Closed with nobody else holding it, it would be freed under the walk.
    if (wr.second_users > 1) {
        tessik_close_control(wr.second);
        wr.second_closed = true;
    }
}

int walk_open_files(void *)
{
    // Its address belongs to no policy element, so no file can be found to select it and the walk
    // has to go through the whole list.
    static const int unrelated = 0;
    wr.used = tessik_gc::selected_by_a_file(&unrelated);
    atomic_set(&wr.done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// While the collector frees a control file that closed as it looked at
// it, the next file in its walk closes too: the walk holds that next
// buffer before it lets go of the list, so the close leaves the buffer to
// the walk instead of freeing it under the walk's feet.
KTEST(tessik, collector_walk_holds_the_next_file_while_it_frees_a_closed_one)
{
    wr = {};
    wr.second_users = -1;
    wr.second = tessik_open_buffer(TESSIK_DOMAINPOLICY, true, false);
    KASSERT(wr.second);
    wr.first = tessik_open_buffer(TESSIK_DOMAINPOLICY, true, false);    // walked first
    KASSERT(wr.first);
    struct mutex *first_sem = &wr.first->io_sem;
    // The walk needs io_sem to look into a buffer. Holding it stops the walk at the first file,
    // with its hold on the buffer already taken.
    mutex_lock(first_sem);
    struct task_struct *t = ktest_kthread_run_here(walk_open_files, nullptr, "kt-tessik-walk");
    KASSERT(!IS_ERR(t));
    locking_ktest::wait_until_blocked_on_or_done(t, &first_sem->lock, &wr.done);
    KEXPECT(!atomic_read(&wr.done), "the walk did not wait for the first file");
    // The test gives up its hold while the walk still has one. The buffer, and the mutex in it
    // that is unlocked below, therefore stay valid until the walk lets go.
    tessik_close_control(wr.first);     // held by the walk: not freed yet
    WRITE_ONCE(tessik_gc_buffer_dropped_hook, close_second_while_first_is_freed);
    mutex_unlock(first_sem);
    KEXPECT(sleep_until([] { return atomic_read(&wr.done) != 0; }, 60));
    WRITE_ONCE(tessik_gc_buffer_dropped_hook, nullptr);
    kthread_stop(t);
    KEXPECT_EQ(wr.second_users, 2, "the next file was not held while the closed one was freed");
    KEXPECT(!wr.used);
    // When the hook did not close the second file, it is still open and is closed here, so the
    // test leaves no control file behind on either path.
    if (!wr.second_closed)
        tessik_close_control(wr.second);
}

namespace {

int warn_oom_twice(void *)
{
    // Two failures in a row in one process. The places have different names, so the console text
    // shows which of the two was reported.
    tessik_warn_oom("ktest_first_place");
    tessik_warn_oom("ktest_second_place");
    return 0;
}

} // namespace

// An allocation that fails is reported once per process in a row; before
// the policy is loaded it is the initialisation's failure as well, which
// the boot survives.
KTEST(tessik, out_of_memory_is_reported_once_per_process)
{
    static const struct {
        bool loaded;
        bool init_failed;
    } rows[] = { { false, true }, { true, false } };
    // Both rows change the global flag, so its value is saved here and put back after the last
    // row.
    const bool saved = READ_ONCE(tessik_policy_loaded);
    for (const auto &r : rows) {
        WRITE_ONCE(tessik_policy_loaded, r.loaded);
        struct ktest_thread_end end;
        const char *text;
        {
            ktest_console_capture cap;
            // A new thread for each row, so that it counts as a new process: reported from the
            // test's own task, the second row's failure would follow the first row's and stay
            // silent.
            KASSERT(ktest_run_in_thread(warn_oom_twice, nullptr, "kt_tessik_oom", &end) == 0);
            text = cap.finish();
        }
        KEXPECT(end.returned);
        KEXPECT(strstr(text, "ERROR: Out of memory at ktest_first_place."), "loaded %d", r.loaded);
        KEXPECT(!strstr(text, "ktest_second_place"), "a second report in a row, loaded %d", r.loaded);
        // The message about the failed initialisation belongs to the time before the policy is
        // loaded: it is expected in the first row and must be missing in the second.
        KEXPECT_EQ(strstr(text, "MAC Initialization failed.") != nullptr, r.init_failed,
                   "loaded %d", r.loaded);
    }
    WRITE_ONCE(tessik_policy_loaded, saved);
}
