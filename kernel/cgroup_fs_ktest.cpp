// In-kernel tests of the control-group file system's mount-option parser:
// a table of option strings over a registry with a stand-in controller in
// the empty module slot (and in the cpuset slot when no cpuset is built),
// so that every rule about named controllers runs whatever controllers
// this build has.
#include <tovra/ktest.h>
#include <tovra/cgroup.h>
#include <tovra/cgroup_fs.h>
#include <tovra/errno.h>
#include <tovra/namei.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

struct cgroup_subsys_state *stand_in_alloc(struct cgroup_subsys_state *)
{
    return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
}

void stand_in_free(struct cgroup_subsys_state *) {}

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
    bool own_cpuset = false;
    stand_ins()
    {
        mutex_lock(&cgroup_mutex);
        if (!cgroup_subsys[cpuset_subsys_id]) {
            cgroup_subsys[cpuset_subsys_id] = &cpuset_stand_in;
            own_cpuset = true;
        }
        cgroup_subsys[net_prio_subsys_id] = &ktctl_subsys;
    }
    ~stand_ins()
    {
        cgroup_subsys[net_prio_subsys_id] = nullptr;
        if (own_cpuset)
            cgroup_subsys[cpuset_subsys_id] = nullptr;
        mutex_unlock(&cgroup_mutex);
    }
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
constexpr unsigned long ALL = ~0UL;     // every enabled controller

} // namespace

KTEST(cgroup_fs, mount_options_parse_by_the_rules)
{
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
        char text[96];
        strlcpy(text, r.opts, sizeof(text));
        struct cgroup_sb_opts o;
        int ret = parse_cgroupfs_options(text, &o);
        KEXPECT_EQ(ret, r.ret, "\"%s\"", r.opts);
        if (!ret && !r.ret) {
            unsigned long want = r.mask == ALL ? s.enabled_mask() : r.mask;
            KEXPECT_EQ(o.subsys_mask, want, "\"%s\"", r.opts);
            KEXPECT_EQ(o.flags, r.flags, "\"%s\"", r.opts);
            KEXPECT_EQ(o.none, r.none, "\"%s\"", r.opts);
            KEXPECT_EQ(o.cpuset_clone_children, r.clone, "\"%s\"", r.opts);
            KEXPECT(!r.name == !o.name && (!r.name || !strcmp(r.name, o.name)), "\"%s\" name %s",
                    r.opts, o.name ? o.name : "(none)");
            KEXPECT(!r.agent == !o.release_agent &&
                        (!r.agent || !strcmp(r.agent, o.release_agent)),
                    "\"%s\"", r.opts);
        }
        kfree(o.name);
        kfree(o.release_agent);
    }

    // A disabled controller cannot be named; "all" and the default leave it out.
    ktctl_subsys.disabled = 1;
    char t1[] = "ktctl";
    struct cgroup_sb_opts o;
    KEXPECT_EQ(parse_cgroupfs_options(t1, &o), -ENOENT);
    char t2[] = "all";
    KEXPECT_EQ(parse_cgroupfs_options(t2, &o), 0);
    KEXPECT_EQ(o.subsys_mask & KT, 0UL);
    ktctl_subsys.disabled = 0;
}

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
    KEXPECT_EQ(o.name ? strlen(o.name) : 0, (size_t)MAX_CGROUP_ROOT_NAMELEN - 1);
    KEXPECT_EQ(o.release_agent ? strlen(o.release_agent) : 0, (size_t)PATH_MAX - 1);
    kfree(o.name);
    kfree(o.release_agent);
}
