// In-kernel tests of the control-group file system: the mount-option
// parser (a table of option strings over a registry with a stand-in
// controller in the empty module slot, and in the cpuset slot when no
// cpuset is built, so that every rule about named controllers runs whatever
// controllers this build has), and control files a controller registers at
// run time, with each kind of handler.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/cgroup.h>
#include <tovra/cgroup_fs.h>
#include <tovra/errno.h>
#include <tovra/namei.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/delay.h>
#include <tovra/rcupdate.h>
#include <tovra/stat.h>

namespace {

struct cgroup_subsys_state *stand_in_alloc(struct cgroup_subsys_state *)
{
    return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
}

void stand_in_free(struct cgroup_subsys_state *) {}

// The id places this entry at the bit that KT tests, and the name is what the option strings use.
// The unset disabled field starts at zero, so the controller counts as enabled until a test sets
// it.
struct cgroup_subsys ktctl_subsys = {
    .css_alloc = stand_in_alloc,
    .css_free = stand_in_free,
    .subsys_id = net_prio_subsys_id,
    .name = "ktctl",
};

struct cgroup_subsys cpuset_stand_in = {
    .css_alloc = stand_in_alloc,
    .css_free = stand_in_free,
    .subsys_id = cpuset_subsys_id,
    .name = "cpuset",
};

// Installs the stand-ins in empty slots under cgroup_mutex for the life
// of the object; the parser reads nothing else of them.
struct stand_ins {
    // True only when the constructor filled the cpuset slot. Without it the destructor would clear
    // the entry of a cpuset that is really built.
    bool own_cpuset = false;
    stand_ins()
    {
        // The mutex stays held until the destructor runs, so nothing inside the object's scope may
        // take cgroup_mutex itself.
        mutex_lock(&cgroup_mutex);
        if (!cgroup_subsys[cpuset_subsys_id]) {
            cgroup_subsys[cpuset_subsys_id] = &cpuset_stand_in;
            own_cpuset = true;
        }
        // This slot must be empty beforehand: the destructor puts back nullptr, not an earlier
        // value.
        cgroup_subsys[net_prio_subsys_id] = &ktctl_subsys;
    }
    ~stand_ins()
    {
        cgroup_subsys[net_prio_subsys_id] = nullptr;
        if (own_cpuset)
            cgroup_subsys[cpuset_subsys_id] = nullptr;
        mutex_unlock(&cgroup_mutex);
    }
    // Builds the mask from the live table, so the expected result of "all" follows the build. With
    // only slots 0 and 3 filled and enabled, it is 1 | 8 = 9. The caller already holds
    // cgroup_mutex through this object.
    unsigned long enabled_mask() const
    {
        unsigned long m = 0;
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            if (cgroup_subsys[i] && !cgroup_subsys[i]->disabled)
                m |= 1UL << i;
        }
        return m;
    }
};

constexpr unsigned long KT = 1UL << net_prio_subsys_id;
constexpr unsigned long CS = 1UL << cpuset_subsys_id;
// A marker in the table of rows, never compared with a parsed mask: the loop replaces it with
// enabled_mask().
constexpr unsigned long ALL = ~0UL;     // every enabled controller

} // namespace

KTEST(cgroup_fs, mount_options_parse_by_the_rules)
{
    // Fields left out of a row are zero, so a refused string needs only its text and error. A row
    // such as "none,name=x" spells out the zeros and the null agent to reach the none column.
    struct row {
        const char *opts;
        int ret;
        unsigned long mask;
        unsigned long flags;
        const char *name;
        const char *agent;
        bool none;
        bool clone;
    } rows[] = {
        { "", -EINVAL },
        { ",", -EINVAL },
        { "ktctl,", -EINVAL },
        { "ktctl", 0, KT },
        { "ktctl,cpuset", 0, KT | CS },
        { "all", 0, ALL },
        { "all,ktctl", -EINVAL },
        { "ktctl,all", -EINVAL },
        { "none,ktctl", -EINVAL },
        { "ktctl,none", -EINVAL },
        { "none", -EINVAL },
        { "none,name=x", 0, 0, 0, "x", nullptr, true },
        { "name=x", 0, 0, 0, "x" },
        { "name=x,ktctl", 0, KT, 0, "x" },
        { "name=", -EINVAL },
        { "name=a,name=b", -EINVAL },
        { "name=a:b", -EINVAL },
        { "name=A-z.0_9", 0, 0, 0, "A-z.0_9" },
        { "nosuch", -ENOENT },
        { "ktctl,nosuch", -ENOENT },
        { "noprefix,cpuset", 0, CS, CGRP_ROOT_NOPREFIX },
        { "noprefix,ktctl", -EINVAL },
        { "noprefix,cpuset,ktctl", -EINVAL },
        { "noprefix,name=n", 0, 0, CGRP_ROOT_NOPREFIX, "n" },
        { "xattr,ktctl", 0, KT, CGRP_ROOT_XATTR },
        { "clone_children,ktctl", 0, KT, 0, nullptr, nullptr, false, true },
        { "ktctl,release_agent=/sbin/a", 0, KT, 0, nullptr, "/sbin/a" },
        { "release_agent=/a,release_agent=/a,ktctl", -EINVAL },
        { "__DEVEL__sane_behavior,ktctl", 0, KT, CGRP_ROOT_SANE_BEHAVIOR },
        { "__DEVEL__sane_behavior,noprefix,cpuset", -EINVAL },
        { "__DEVEL__sane_behavior,clone_children,ktctl", -EINVAL },
    };
    stand_ins s;
    for (const row &r : rows) {
        // The rows point to string literals, so the parser is handed a writable copy.
        char text[96];
        strlcpy(text, r.opts, sizeof(text));
        struct cgroup_sb_opts o;
        int ret = parse_cgroupfs_options(text, &o);
        KEXPECT_EQ(ret, r.ret, "\"%s\"", r.opts);
        // The fields are compared only when the parser succeeded and was meant to. A wrong return
        // value has already been reported above.
        if (!ret && !r.ret) {
            unsigned long want = r.mask == ALL ? s.enabled_mask() : r.mask;
            KEXPECT_EQ(o.subsys_mask, want, "\"%s\"", r.opts);
            KEXPECT_EQ(o.flags, r.flags, "\"%s\"", r.opts);
            KEXPECT_EQ(o.none, r.none, "\"%s\"", r.opts);
            KEXPECT_EQ(o.cpuset_clone_children, r.clone, "\"%s\"", r.opts);
            // Both names must be null or both set, and strcmp runs only in the second case. If "x"
            // is wanted and o.name is null, the first comparison is already false and strcmp is
            // not reached.
            KEXPECT(!r.name == !o.name && (!r.name || !strcmp(r.name, o.name)), "\"%s\" name %s",
                    r.opts, o.name ? o.name : "(none)");
            KEXPECT(!r.agent == !o.release_agent &&
                        (!r.agent || !strcmp(r.agent, o.release_agent)),
                    "\"%s\"", r.opts);
        }
        // This runs for refused strings too, and o is not initialised here, so the parser has to
        // leave both pointers null or owned by the caller even when it fails.
        kfree(o.name);
        kfree(o.release_agent);
    }

    // A disabled controller cannot be named; "all" and the default leave it out.
    ktctl_subsys.disabled = 1;
    char t1[] = "ktctl";
    struct cgroup_sb_opts o;
    // A disabled controller gives the same error as the unknown name "nosuch".
    KEXPECT_EQ(parse_cgroupfs_options(t1, &o), -ENOENT);
    char t2[] = "all";
    KEXPECT_EQ(parse_cgroupfs_options(t2, &o), 0);
    KEXPECT_EQ(o.subsys_mask & KT, 0UL);
    // The object is static and shared by every test that uses stand_ins, so the flag must be put
    // back or later strings naming ktctl would be refused.
    ktctl_subsys.disabled = 0;
}

// Over-long values are accepted with a return of 0 and shortened, not refused.
KTEST(cgroup_fs, long_names_and_agents_are_cut_to_their_fields)
{
    stand_ins s;
    static char text[PATH_MAX + 64];
    char *p = text;
    p += strlen(strcpy(p, "ktctl,name="));
    memset(p, 'n', 100);
    p += 100;
    p += strlen(strcpy(p, ",release_agent=/"));
    memset(p, 'a', PATH_MAX);
    p[PATH_MAX] = '\0';
    struct cgroup_sb_opts o;
    KEXPECT_EQ(parse_cgroupfs_options(text, &o), 0);
    // One byte of the field goes to the terminator, hence the minus one. A null name counts as
    // length 0, so it shows up as a mismatch and strlen is not called on it.
    KEXPECT_EQ(o.name ? strlen(o.name) : 0, (size_t)MAX_CGROUP_ROOT_NAMELEN - 1);
    KEXPECT_EQ(o.release_agent ? strlen(o.release_agent) : 0, (size_t)PATH_MAX - 1);
    kfree(o.name);
    kfree(o.release_agent);
}

// ---- Control files registered at run time -----------------------------------

namespace {

// The handlers store what the core passes them here. The test reads these directly as well as
// through the files, which checks the parsing of a write apart from the formatting of a read.
u64 ktv_value;
s64 kts_value;
char ktstr_text[16];
unsigned int trigger_event;
int trigger_calls;

u64 ktv_read(struct cgroup_subsys_state *, struct cftype *) { return ktv_value; }
int ktv_write(struct cgroup_subsys_state *, struct cftype *, u64 v)
{
    ktv_value = v;
    return 0;
}
s64 kts_read(struct cgroup_subsys_state *, struct cftype *) { return kts_value; }
int kts_write(struct cgroup_subsys_state *, struct cftype *, s64 v)
{
    kts_value = v;
    return 0;
}
int ktstr_write(struct cgroup_subsys_state *, struct cftype *, const char *text)
{
    strlcpy(ktstr_text, text, sizeof(ktstr_text));
    return 0;
}
// Only the entry's private number arrives here, not the text that was written.
int kt_trigger(struct cgroup_subsys_state *, unsigned int event)
{
    trigger_event = event;
    trigger_calls++;
    return 0;
}

// The empty entry ends the table. Where no mode is given, the test expects one derived from the
// handlers: 0444 for reading, 0200 for writing, 0644 for both and 0 for neither.
struct cftype run_time_files[] = {
    { .name = "ktv", .read_u64 = ktv_read, .write_u64 = ktv_write },
    { .name = "kts", .read_s64 = kts_read, .write_s64 = kts_write },
    { .name = "ktstr", .max_write_len = 8, .write_string = ktstr_write },
    { .name = "kttrig", .private_ = 7, .trigger = kt_trigger },
    { .name = "ktnp", .mode = 0222, .flags = CFTYPE_NO_PREFIX, .write_string = ktstr_write },
    { .name = "ktroot", .flags = CFTYPE_ONLY_ON_ROOT, .read_u64 = ktv_read },
    { .name = "ktchild", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = ktv_read },
    { .name = "ktnone" },
    {},
};

struct cftype never_registered[] = {
    { .name = "ktnever", .read_u64 = ktv_read },
    {},
};

// The mode of the file at path, or -1 when it is missing.
int mode_of(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return -1;
    int mode = p.dentry->d_inode->i_mode;
    path_put(&p);
    return mode;
}

// An enabled built-in controller that no hierarchy holds.
struct cgroup_subsys *free_controller()
{
    mutex_guard g(&cgroup_mutex);
    for (int i = 0; i < CGROUP_BUILTIN_SUBSYS_COUNT; i++) {
        struct cgroup_subsys *ss = cgroup_subsys[i];
        if (ss && !ss->disabled && ss->root == &cgroup_dummy_root)
            return ss;
    }
    return nullptr;
}

} // namespace

KTEST(cgroup_fs, control_files_registered_at_run_time_come_and_go_in_every_group)
{
    struct cgroup_subsys *ss = free_controller();
    KASSERT(ss, "every built-in controller is bound or none is built");
    KASSERT(ktest_fs::ensure_dir("/ktcgfs") == 0);
    char opts[40];
    // The controller's name is the whole option string, so the mount binds that controller alone.
    strlcpy(opts, ss->name, sizeof(opts));
    KASSERT(ktest_fs::mount_with_data("cgroup", "/ktcgfs", "cgroup", 0, opts) == 0);
    KEXPECT_EQ(ktest_fs::make_dir("/ktcgfs/c1"), 0);

    // One group exists before this call and one is made after it, so the files must be added to
    // existing directories and also appear in new ones.
    KEXPECT_EQ(cgroup_add_cftypes(ss, run_time_files), 0);
    KEXPECT_EQ(ktest_fs::make_dir("/ktcgfs/c2"), 0, "a group made after the registration");
    struct {
        const char *file;
        int top_mode;       // -1: absent
        int child_mode;
    } files[] = {
        { "ktv", S_IFREG | 0644, S_IFREG | 0644 },
        { "kts", S_IFREG | 0644, S_IFREG | 0644 },
        { "ktstr", S_IFREG | 0200, S_IFREG | 0200 },
        { "kttrig", S_IFREG | 0200, S_IFREG | 0200 },
        { "ktroot", S_IFREG | 0444, -1 },
        { "ktchild", -1, S_IFREG | 0444 },
        { "ktnone", S_IFREG, S_IFREG },
    };
    const char *const dirs[] = { "/ktcgfs", "/ktcgfs/c1", "/ktcgfs/c2" };
    char path[96];
    for (auto &f : files) {
        for (const char *dir : dirs) {
            snprintf(path, sizeof(path), "%s/%s.%s", dir, ss->name, f.file);
            // strcmp is nonzero for every directory but the mount point, so c1 and c2 both take
            // child_mode. For ktroot that means 0444 at the top and -1 in the two groups.
            int want = strcmp(dir, "/ktcgfs") ? f.child_mode : f.top_mode;
            KEXPECT_EQ(mode_of(path), want, "%s", path);
        }
    }
    KEXPECT_EQ(mode_of("/ktcgfs/ktnp"), S_IFREG | 0222, "no prefix, the entry's own mode");
    KEXPECT_EQ(mode_of("/ktcgfs/c1/ktnp"), S_IFREG | 0222);

    // The core's handling of each kind of handler.
    char buf[64];
    // Each call overwrites the shared path buffer, so a returned pointer is good only until the
    // next call.
    auto at = [&](const char *file) {
        snprintf(path, sizeof(path), "/ktcgfs/c1/%s.%s", ss->name, file);
        return path;
    };
    KEXPECT_EQ(ktest_fs::write_text(at("ktv"), "0x10\n"), 5, "automatic base");
    KEXPECT_EQ(ktv_value, 16ULL);
    KEXPECT_EQ(ktest_fs::write_text(at("ktv"), "-1"), -EINVAL, "negative to an unsigned file");
    // This is 2^64, one more than a u64 can hold, so the error is for range and not for syntax.
    KEXPECT_EQ(ktest_fs::write_text(at("ktv"), "18446744073709551616"), -ERANGE);
    KEXPECT_EQ(ktv_value, 16ULL, "refused writes change nothing");
    KEXPECT_EQ(ktest_fs::read_text(at("ktv"), buf, sizeof(buf)), 3);
    KEXPECT(!strcmp(buf, "16\n"), "%s", buf);
    // 012 in octal is 1 * 8 + 2 = 10, and the sign makes it -10.
    KEXPECT_EQ(ktest_fs::write_text(at("kts"), "-012"), 4, "octal by its leading zero");
    KEXPECT_EQ(kts_value, -10LL);
    KEXPECT_EQ(ktest_fs::read_text(at("kts"), buf, sizeof(buf)), 4);
    KEXPECT(!strcmp(buf, "-10\n"), "%s", buf);
    // The return value counts all 7 bytes written, including the white space that the handler
    // never sees.
    KEXPECT_EQ(ktest_fs::write_text(at("ktstr"), " \tab c\n"), 7, "under the 8-byte limit");
    KEXPECT(!strcmp(ktstr_text, "ab c"), "white space stripped: \"%s\"", ktstr_text);
    KEXPECT_EQ(ktest_fs::write_text(at("ktstr"), "12345678"), -E2BIG, "the limit itself");
    KEXPECT_EQ(ktest_fs::write_text(at("kttrig"), "anything"), 8);
    KEXPECT_EQ(trigger_calls, 1);
    KEXPECT_EQ(trigger_event, 7U, "the entry's private value");
    KEXPECT_EQ(ktest_fs::read_text(at("ktnone"), buf, sizeof(buf)), -EINVAL, "nothing to show");
    KEXPECT_EQ(ktest_fs::write_text(at("ktnone"), "1"), -EINVAL, "nothing to write to");

    // The files are withdrawn while the hierarchy is still mounted and its groups exist, so they
    // must vanish from live directories.
    KEXPECT_EQ(cgroup_rm_cftypes(run_time_files), 0);
    for (auto &f : files) {
        for (const char *dir : dirs) {
            snprintf(path, sizeof(path), "%s/%s.%s", dir, ss->name, f.file);
            KEXPECT_EQ(mode_of(path), -1, "%s after removal", path);
        }
    }
    KEXPECT_EQ(mode_of("/ktcgfs/c2/ktnp"), -1);
    KEXPECT_EQ(cgroup_rm_cftypes(run_time_files), -ENOENT, "removed twice");
    KEXPECT_EQ(cgroup_rm_cftypes(never_registered), -ENOENT, "never registered");

    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktcgfs/c1")), 0);
        KEXPECT_EQ(sys_rmdir(as_user_ptr("/ktcgfs/c2")), 0);
    }
    // Final releases of files closed earlier may be deferred, and one still pending would keep the
    // mount busy for the unmount below.
    flush_delayed_fput();
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(sys_umount(as_user_ptr(const_cast<char *>("/ktcgfs")), 0), 0);
    }
    // The controller is free again once the hierarchy's last cgroup is freed.
    for (int i = 0; i < 50 && READ_ONCE(ss->root) != &cgroup_dummy_root; i++) {
        // RCU callbacks can queue work and that work can queue further callbacks, so a single pass
        // may not be enough. The loop makes at most 50 rounds, with at least 10 ms of sleep in
        // each.
        rcu_barrier();
        flush_workqueue(cgroup_destroy_wq);
        msleep(10);
    }
    // Running out of rounds is not an error in the loop itself; it is reported here.
    KEXPECT(ss->root == &cgroup_dummy_root, "%s still bound", ss->name);
}
