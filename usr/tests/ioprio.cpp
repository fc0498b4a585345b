// The I/O priority calls: values refused before any target is looked up,
// round trips for a process, its group and its user, the strongest value
// of a group, and the permission rules for another user's process and for
// the real-time class.
#include <tovra_user.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/ioprio.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

constexpr long NO_SUCH_PID = 999999;
constexpr long NO_TASKS_UID = 4242;
constexpr long OTHER_UID = 1000;
constexpr unsigned long CLONE_NEWUSER = 0x10000000;

long set(long which, long who, long prio)
{
    return u_sys(__NR_ioprio_set, which, who, prio);
}

long get(long which, long who)
{
    return u_sys(__NR_ioprio_get, which, who);
}

constexpr long V(long cls, long data)
{
    return IOPRIO_PRIO_VALUE(cls, data);
}

// Drops a capability from the effective and permitted sets.
bool drop_cap(int cap)
{
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct d[2];
    if (u_capget(&h, d))
        return false;
    d[0].effective &= ~(1U << cap);
    d[0].permitted &= ~(1U << cap);
    return u_capset(&h, d) == 0;
}

void values()
{
    // A process that never did I/O reports class none, level 4.
    check("fresh process", get(IOPRIO_WHO_PROCESS, 0), 4);

    struct {
        const char *what;
        long value;
        long want;
    } bad[] = {
        { "none with a level", V(IOPRIO_CLASS_NONE, 1), -EINVAL },
        { "best effort level 8", V(IOPRIO_CLASS_BE, 8), -EINVAL },
        { "real time level 8", V(IOPRIO_CLASS_RT, 8), -EINVAL },
        { "class 4", V(4, 0), -EINVAL },
        { "class 7", V(7, 0), -EINVAL },
        { "negative", -1, -EINVAL },
    };
    for (auto &b : bad)
        check(b.what, set(IOPRIO_WHO_PROCESS, 0, b.value), b.want);
    check("refused values change nothing", get(IOPRIO_WHO_PROCESS, 0), 4);

    // The checks come first: a bad value for a missing process is -EINVAL.
    check("bad value, missing pid", set(IOPRIO_WHO_PROCESS, NO_SUCH_PID, V(4, 0)), -EINVAL);
    check("bad which (set)", set(0, 0, V(IOPRIO_CLASS_BE, 0)), -EINVAL);
    check("bad which 4 (set)", set(4, 0, V(IOPRIO_CLASS_BE, 0)), -EINVAL);
    check("bad which (get)", get(0, 0), -EINVAL);
    check("missing pid (set)", set(IOPRIO_WHO_PROCESS, NO_SUCH_PID, V(IOPRIO_CLASS_BE, 1)), -ESRCH);
    check("missing pid (get)", get(IOPRIO_WHO_PROCESS, NO_SUCH_PID), -ESRCH);
    check("user without tasks (set)", set(IOPRIO_WHO_USER, NO_TASKS_UID, V(IOPRIO_CLASS_BE, 1)),
          -ESRCH);
    check("user without tasks (get)", get(IOPRIO_WHO_USER, NO_TASKS_UID), -ESRCH);

    struct {
        const char *what;
        long value;
    } trips[] = {
        { "best effort 3", V(IOPRIO_CLASS_BE, 3) },
        { "idle 8191", V(IOPRIO_CLASS_IDLE, 8191) },
        { "real time 5", V(IOPRIO_CLASS_RT, 5) },
        { "none 0", V(IOPRIO_CLASS_NONE, 0) },
        { "best effort 7", V(IOPRIO_CLASS_BE, 7) },
    };
    for (auto &t : trips) {
        check(t.what, set(IOPRIO_WHO_PROCESS, 0, t.value), 0);
        check(t.what, get(IOPRIO_WHO_PROCESS, 0), t.value);
        check(t.what, get(IOPRIO_WHO_PROCESS, u_getpid()), t.value);
    }
}

// The child runs in the parent's new group with its own value and asks
// for the group's: the strongest of the two.
long group_want;
long group_child_value;

int group_child(void *)
{
    bool ok = u_expect("child set", set(IOPRIO_WHO_PROCESS, 0, group_child_value), 0);
    ok &= u_expect("group best", get(IOPRIO_WHO_PGRP, 0), group_want);
    ok &= u_expect("group by id", get(IOPRIO_WHO_PGRP, u_getpgrp()), group_want);
    return ok ? 0 : 1;
}

void groups()
{
    check("own group", u_setpgid(0, 0), 0);
    struct {
        const char *what;
        long parent, child, want;
    } cases[] = {
        { "RT beats BE", V(IOPRIO_CLASS_BE, 2), V(IOPRIO_CLASS_RT, 5), V(IOPRIO_CLASS_RT, 5) },
        { "lower level wins", V(IOPRIO_CLASS_BE, 6), V(IOPRIO_CLASS_BE, 2), V(IOPRIO_CLASS_BE, 2) },
        { "BE beats idle", V(IOPRIO_CLASS_IDLE, 0), V(IOPRIO_CLASS_BE, 7), V(IOPRIO_CLASS_BE, 7) },
        { "none counts as BE", V(IOPRIO_CLASS_NONE, 0), V(IOPRIO_CLASS_BE, 4), V(IOPRIO_CLASS_NONE, 0) },
    };
    for (auto &c : cases) {
        check(c.what, set(IOPRIO_WHO_PROCESS, 0, c.parent), 0);
        group_child_value = c.child;
        group_want = c.want;
        check(c.what, u_fork_wait(group_child, nullptr), 0);
    }
    // Setting the group reaches the caller too.
    check("set group", set(IOPRIO_WHO_PGRP, 0, V(IOPRIO_CLASS_BE, 1)), 0);
    check("group value on self", get(IOPRIO_WHO_PROCESS, 0), V(IOPRIO_CLASS_BE, 1));
}

// Another user's process, without the right to change priorities.
int other_user(void *arg)
{
    long parent = (long)arg;
    if (u_setresuid(OTHER_UID, OTHER_UID, OTHER_UID))
        return 10;
    bool ok = true;
    ok &= u_expect("other user's process", set(IOPRIO_WHO_PROCESS, parent, V(IOPRIO_CLASS_BE, 4)),
                   -EPERM);
    ok &= u_expect("own process", set(IOPRIO_WHO_PROCESS, 0, V(IOPRIO_CLASS_BE, 4)), 0);
    // Real time needs the administration right, checked before the target.
    ok &= u_expect("real time, unprivileged", set(IOPRIO_WHO_PROCESS, 0, V(IOPRIO_CLASS_RT, 0)),
                   -EPERM);
    ok &= u_expect("real time, missing pid", set(IOPRIO_WHO_PROCESS, NO_SUCH_PID,
                                                 V(IOPRIO_CLASS_RT, 0)), -EPERM);
    // The caller's own user: only this process.
    ok &= u_expect("set own user", set(IOPRIO_WHO_USER, 0, V(IOPRIO_CLASS_BE, 6)), 0);
    ok &= u_expect("get own user", get(IOPRIO_WHO_USER, 0), V(IOPRIO_CLASS_BE, 6));
    ok &= u_expect("get user by id", get(IOPRIO_WHO_USER, OTHER_UID), V(IOPRIO_CLASS_BE, 6));
    ok &= u_expect("reading the parent is allowed", get(IOPRIO_WHO_PROCESS, parent),
                   V(IOPRIO_CLASS_BE, 1));
    return ok ? 0 : 1;
}

// Without the administration right only: real time is refused, the rest
// is not.
int no_admin(void *)
{
    if (!drop_cap(CAP_SYS_ADMIN))
        return 10;
    bool ok = true;
    ok &= u_expect("RT without admin", set(IOPRIO_WHO_PROCESS, 0, V(IOPRIO_CLASS_RT, 3)), -EPERM);
    ok &= u_expect("bad RT level without admin", set(IOPRIO_WHO_PROCESS, 0, V(IOPRIO_CLASS_RT, 9)),
                   -EPERM);
    ok &= u_expect("BE without admin", set(IOPRIO_WHO_PROCESS, 0, V(IOPRIO_CLASS_BE, 3)), 0);
    return ok ? 0 : 1;
}

// In a user namespace that maps no user yet, not even 0 names a user.
int unmapped_user(void *)
{
    if (u_sys(__NR_unshare, (long)CLONE_NEWUSER) != 0)
        return 10;
    bool ok = true;
    ok &= u_expect("own user, unmapped (set)", set(IOPRIO_WHO_USER, 0, V(IOPRIO_CLASS_BE, 2)),
                   -ESRCH);
    ok &= u_expect("own user, unmapped (get)", get(IOPRIO_WHO_USER, 0), -ESRCH);
    ok &= u_expect("own process, unmapped", set(IOPRIO_WHO_PROCESS, 0, V(IOPRIO_CLASS_BE, 2)), 0);
    return ok ? 0 : 1;
}

// A child inherits a priority whose class is set.
int inherited(void *)
{
    return u_expect("inherited", get(IOPRIO_WHO_PROCESS, 0), V(IOPRIO_CLASS_BE, 1)) ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    values();
    groups();
    check("fork copies the priority", u_fork_wait(inherited, nullptr), 0);
    check("other user (child)", u_fork_wait(other_user, (void *)u_getpid()), 0);
    check("no admin right (child)", u_fork_wait(no_admin, nullptr), 0);
    check("unmapped user (child)", u_fork_wait(unmapped_user, nullptr), 0);
    return all_ok ? 0 : 1;
}
