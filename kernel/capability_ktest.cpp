// In-kernel tests of the capability checks and rules: which credentials
// hold which capability in which namespace, the capset and prctl rules, the
// user-ID fix-ups, and the scheduler's and mapping checks built on them.
#include <tovra/ktest.h>
#include <tovra/kthread.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <uapi/tovra/prctl.h>
#include "../security/cred_sandbox_ktest.h"

namespace {

// The test task's PF_SUPERPRIV comes back as it was.
class superpriv_saved {
public:
    // Clears the flag as well as saving it, so a later test of PF_SUPERPRIV shows only what
    // happened since this object was built. had_ holds the masked bit itself, either 0 or
    // PF_SUPERPRIV.
    superpriv_saved() : had_(current->flags & PF_SUPERPRIV) { current->flags &= ~PF_SUPERPRIV; }
    ~superpriv_saved()
    {
        // Puts back this one bit only. Writing back a whole saved word would undo other flag
        // changes made in the meantime.
        current->flags = (current->flags & ~PF_SUPERPRIV) | had_;
    }

private:
    unsigned int had_;
};

// Builds a credential on the stack from a plain copy of init_cred, with the four user IDs alike
// and permitted equal to effective. Group IDs, secure bits, bounding and inheritable sets stay as
// in init_cred. No reference is taken on ns, so the namespace must outlive the record.
struct cred make_cred(struct user_namespace *ns, uid_t euid, kernel_cap_t effective)
{
    struct cred c = init_cred;
    c.user_ns = ns;
    c.uid = c.euid = c.suid = c.fsuid = KUIDT_INIT(euid);
    c.cap_effective = c.cap_permitted = effective;
    return c;
}

} // namespace

KTEST(capability, capable_follows_the_effective_set)
{
    // Both words of the set, and their edges.
    const int caps[] = { CAP_CHOWN, CAP_SYS_ADMIN, CAP_SETFCAP, CAP_MAC_OVERRIDE, CAP_LAST_CAP };
    for (int cap : caps) {
        // Built anew for each capability, so the flag starts clear every time. Declared before the
        // sandbox, it is destroyed after it, and so also covers the sandbox's own clean-up.
        superpriv_saved flags;
        // Lowers the bit in the effective set alone. The permitted set is left as it was, so a
        // check that looked there by mistake would not see the drop.
        cred_sandbox sandbox([cap](struct cred *c) { cap_lower(c->cap_effective, cap); });
        KASSERT(sandbox.ok());
        KEXPECT(!capable(cap), "cap %d", cap);
        // Has to come before the capable(other) call below, which sets the flag on success.
        KEXPECT(!(current->flags & PF_SUPERPRIV), "a refusal records privilege: cap %d", cap);
        // capable() goes through current_cred(), has_capability() through __task_cred(). Both
        // routes must see the lowered bit.
        KEXPECT(!has_capability(current, cap), "cap %d", cap);
        // The control must be a capability that is still held: CAP_KILL, or CAP_CHOWN if CAP_KILL
        // is the one lowered. Its success shows that the refusal above came from the single
        // missing bit.
        int other = cap == CAP_KILL ? CAP_CHOWN : CAP_KILL;
        KEXPECT(capable(other), "cap %d", other);
        KEXPECT(current->flags & PF_SUPERPRIV, "a grant records privilege");
        KEXPECT(has_capability_noaudit(current, other));
    }
}

KTEST(capability, namespaces_decide_across_levels)
{
    // The chain is init_user_ns, child, grandchild. Only parent, level and owner are filled in and
    // the rest stays zero, so these objects serve for permission checks and not as full
    // namespaces.
    struct user_namespace child = {};
    child.parent = &init_user_ns;
    child.level = 1;
    child.owner = KUIDT_INIT(1000);
    struct user_namespace grandchild = {};
    grandchild.parent = &child;
    grandchild.level = 2;
    grandchild.owner = KUIDT_INIT(2000);

    struct ns_case {
        const char *what;
        // The namespace the credential belongs to; target below is the one in which the capability
        // is asked for.
        struct user_namespace *cred_ns;
        uid_t euid;
        bool full;                      // full effective set, else empty
        struct user_namespace *target;
        int want;
    } cases[] = {
        { "owner of the child, no bits", &init_user_ns, 1000, false, &child, 0 },
        { "not the owner, no bits", &init_user_ns, 1001, false, &child, -EPERM },
        { "owner of an ancestor", &init_user_ns, 1000, false, &grandchild, 0 },
        { "owner of the grandchild outside the child", &init_user_ns, 2000, false, &grandchild, -EPERM },
        { "full set in the parent", &init_user_ns, 1001, true, &child, 0 },
        { "full set inside, initial target", &child, 0, true, &init_user_ns, -EPERM },
        { "full set inside, own namespace", &child, 0, true, &child, 0 },
        { "no bits inside, own namespace", &child, 0, false, &child, -EPERM },
        { "full set inside, grandchild", &child, 0, true, &grandchild, 0 },
        { "owner of the grandchild inside the child", &child, 2000, false, &grandchild, 0 },
        { "grandchild credential, child target", &grandchild, 0, true, &child, -EPERM },
    };
    // Two rules meet in the table. A full set counts in its own namespace and those below it, not
    // above. An owner counts only when the credential sits in the parent of the owned namespace.
    // So from init_user_ns, user 1000 reaches the grandchild by owning child, but user 2000 does
    // not, since the grandchild's parent is child; the same user 2000 inside child does.
    for (const auto &c : cases) {
        struct cred cred = make_cred(c.cred_ns, c.euid, c.full ? CAP_FULL_SET : CAP_EMPTY_SET);
        KEXPECT_EQ(cap_capable(&cred, c.target, CAP_SYS_ADMIN, SECURITY_CAP_AUDIT), c.want,
                   "%s", c.what);
        // The same question through the hook layer and without audit must give the same answer as
        // the direct call.
        KEXPECT_EQ(security_capable_noaudit(&cred, c.target, CAP_SYS_ADMIN), c.want, "%s", c.what);
    }
}

KTEST(capability, capset_rules)
{
    struct capset_case {
        const char *what;
        bool setpcap;                   // the caller holds CAP_SETPCAP
        kernel_cap_t effective, inheritable, permitted;
        int want;
    };
    // The old record: permitted {chown, kill}, inheritable {setuid},
    // bounding set without CAP_SYS_ADMIN.
    struct cred old = init_cred;
    old.cap_permitted = caps_of(CAP_CHOWN, CAP_KILL);
    old.cap_inheritable = caps_of(CAP_SETUID);
    // With CAP_SYS_ADMIN alone missing here, the bounding-set case can fail for one reason only:
    // its caller does hold CAP_SETPCAP.
    old.cap_bset = CAP_FULL_SET;
    cap_lower(old.cap_bset, CAP_SYS_ADMIN);

    const capset_case cases[] = {
        { "drop to a subset", false, caps_of(CAP_CHOWN), caps_of(CAP_SETUID, CAP_KILL),
          caps_of(CAP_CHOWN, CAP_KILL), 0 },
        { "permitted grows", false, caps_of(), caps_of(), caps_of(CAP_CHOWN, CAP_NET_RAW), -EPERM },
        { "effective beyond the new permitted", false, caps_of(CAP_KILL), caps_of(),
          caps_of(CAP_CHOWN), -EPERM },
        { "inheritable grows without setpcap", false, caps_of(), caps_of(CAP_NET_RAW), caps_of(),
          -EPERM },
        { "inheritable grows with setpcap", true, caps_of(), caps_of(CAP_NET_RAW), caps_of(), 0 },
        { "inheritable beyond the bounding set", true, caps_of(), caps_of(CAP_SYS_ADMIN),
          caps_of(), -EPERM },
        { "upper word beyond permitted", false, caps_of(), caps_of(), caps_of(CAP_MAC_ADMIN),
          -EPERM },
    };
    for (const auto &c : cases) {
        // CAP_SETPCAP is looked for in the running task's credentials, so it is set up in the
        // sandbox and not in old. The first case needs no such right: its new inheritable set
        // {setuid, kill} adds kill, which old already has in its permitted set {chown, kill}.
        // CAP_NET_RAW is in neither old set, so adding it takes the right.
        cred_sandbox sandbox([&c](struct cred *cr) {
            if (!c.setpcap)
                cap_lower(cr->cap_effective, CAP_SETPCAP);
        });
        KASSERT(sandbox.ok());
        // Starts as a copy of old, as a freshly prepared record would. After a refusal the
        // permitted set can then be compared with old to show that nothing was written.
        struct cred new_cred = old;
        KEXPECT_EQ(security_capset(&new_cred, &old, &c.effective, &c.inheritable, &c.permitted),
                   c.want, "%s", c.what);
        if (c.want == 0) {
            KEXPECT(cap_eq(new_cred.cap_effective, c.effective), "%s", c.what);
            KEXPECT(cap_eq(new_cred.cap_inheritable, c.inheritable), "%s", c.what);
            KEXPECT(cap_eq(new_cred.cap_permitted, c.permitted), "%s", c.what);
        } else {
            KEXPECT(cap_eq(new_cred.cap_permitted, old.cap_permitted), "%s: changed", c.what);
        }
    }
}

KTEST(capability, prctl_options_in_sequence)
{
    struct step {
        int option;
        unsigned long arg2;
        int want;
    };
    struct scenario {
        const char *what;
        bool setpcap;
        // Unused entries are zero, and option 0 ends the run. The longest list has nine steps; a
        // list of ten would end at the array's bound, and an eleventh would not compile.
        step steps[10];
    };
    const scenario scenarios[] = {
        { "bounding set", true, {
            { PR_CAPBSET_READ, CAP_SYS_ADMIN, 1 },
            { PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0 },
            { PR_CAPBSET_READ, CAP_SYS_ADMIN, 0 },
            { PR_CAPBSET_READ, CAP_BLOCK_SUSPEND, 1 },
            { PR_CAPBSET_READ, 37, -EINVAL },
            { PR_CAPBSET_READ, ~0UL, -EINVAL },
            { PR_CAPBSET_DROP, 37, -EINVAL },
        } },
        { "without setpcap", false, {
            { PR_CAPBSET_DROP, CAP_SYS_ADMIN, -EPERM },
            { PR_CAPBSET_READ, CAP_SYS_ADMIN, 1 },
            { PR_SET_SECUREBITS, SECBIT_KEEP_CAPS, -EPERM },
            { PR_GET_SECUREBITS, 0, 0 },
        } },
        { "secure bits and their locks", true, {
            { PR_SET_SECUREBITS, 0x40, -EPERM },
            { PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED, 0 },
            { PR_GET_SECUREBITS, 0, SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED },
            { PR_GET_KEEPCAPS, 0, 1 },
            { PR_SET_KEEPCAPS, 0, -EPERM },
            { PR_SET_SECUREBITS, SECBIT_KEEP_CAPS_LOCKED, -EPERM },     // locked value
            { PR_SET_SECUREBITS, SECBIT_KEEP_CAPS, -EPERM },            // clears a lock
            { PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NOROOT, 0 },
            { PR_GET_SECUREBITS, 0, SECBIT_KEEP_CAPS | SECBIT_KEEP_CAPS_LOCKED | SECBIT_NOROOT },
        } },
        { "keep capabilities", false, {
            { PR_SET_KEEPCAPS, 2, -EINVAL },
            { PR_SET_KEEPCAPS, 1, 0 },
            { PR_GET_KEEPCAPS, 0, 1 },
            { PR_SET_KEEPCAPS, 0, 0 },
            { PR_GET_KEEPCAPS, 0, 0 },
            { 1000, 0, -ENOSYS },
        } },
    };
    for (const auto &s : scenarios) {
        // One sandbox serves a whole scenario, because later steps depend on earlier ones:
        // CAP_SYS_ADMIN reads 1, is dropped, then reads 0. In the lock scenario, once
        // SECBIT_KEEP_CAPS and its lock are set, leaving out either bit is refused, while adding
        // SECBIT_NOROOT passes because both stay.
        cred_sandbox sandbox([&s](struct cred *c) {
            if (!s.setpcap)
                cap_lower(c->cap_effective, CAP_SETPCAP);
        });
        KASSERT(sandbox.ok());
        for (const step &st : s.steps) {
            if (!st.option)
                break;
            KEXPECT_EQ(security_task_prctl(st.option, st.arg2, 0, 0, 0), st.want,
                       "%s: option %d arg %#lx", s.what, st.option, st.arg2);
        }
        // After all the steps the task must still have one record behind both pointers. An option
        // that replaced only one of them would show here.
        KEXPECT_EQ(current->cred, current->real_cred, "%s", s.what);
    }
}

KTEST(capability, user_id_changes_fix_up_capabilities)
{
    // Mixes two kinds on purpose. CAP_CHOWN and CAP_DAC_OVERRIDE follow the file-system user ID,
    // CAP_SYS_ADMIN does not. When fsuid goes from 0 to 1000, effective must therefore shrink from
    // P to CAP_SYS_ADMIN alone, and on the way back the other two return from permitted.
    const kernel_cap_t P = caps_of(CAP_SYS_ADMIN, CAP_CHOWN, CAP_DAC_OVERRIDE);
    struct ids {
        uid_t uid, euid, suid, fsuid;
    };
    // Each row gives the IDs before and after, and the sets expected afterwards. For the saved-ID
    // row, euid goes from 0 to 1000, which empties effective, but suid is still 0, so permitted
    // stays P.
    struct fixup_case {
        const char *what;
        int flags;
        unsigned securebits;            // of the caller
        ids old_ids, new_ids;
        kernel_cap_t eff_before;        // the new record's effective set before the fix-up
        int want;
        kernel_cap_t perm_after, eff_after;
    };
    const fixup_case cases[] = {
        { "root leaves all three IDs", SECURITY_SETID_RES, 0, { 0, 0, 0, 0 },
          { 1000, 1000, 1000, 1000 }, P, 0, CAP_EMPTY_SET, CAP_EMPTY_SET },
        { "root leaves with keep-capabilities", SECURITY_SETID_RES, SECBIT_KEEP_CAPS,
          { 0, 0, 0, 0 }, { 1000, 1000, 1000, 1000 }, P, 0, P, CAP_EMPTY_SET },
        { "saved ID stays root", SECURITY_SETID_RE, 0, { 1000, 0, 0, 0 },
          { 1000, 1000, 0, 0 }, P, 0, P, CAP_EMPTY_SET },
        { "effective ID becomes root", SECURITY_SETID_ID, 0, { 1000, 1000, 0, 1000 },
          { 1000, 0, 0, 1000 }, CAP_EMPTY_SET, 0, P, P },
        { "file-system ID leaves root", SECURITY_SETID_FS, 0, { 0, 0, 0, 0 },
          { 0, 0, 0, 1000 }, P, 0, P, caps_of(CAP_SYS_ADMIN) },
        { "file-system ID becomes root", SECURITY_SETID_FS, 0, { 1000, 1000, 1000, 1000 },
          { 1000, 1000, 1000, 0 }, caps_of(CAP_SYS_ADMIN), 0, P, P },
        { "no fix-up bit", SECURITY_SETID_RES, SECBIT_NO_SETUID_FIXUP, { 0, 0, 0, 0 },
          { 1000, 1000, 1000, 1000 }, P, 0, P, P },
        { "unknown kind", 3, 0, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, P, -EINVAL, P, P },
    };
    for (const auto &c : cases) {
        // The secure bits go into the running task's credentials; old and new_cred keep those of
        // init_cred.
        cred_sandbox sandbox([&c](struct cred *cr) { cr->securebits = c.securebits; });
        KASSERT(sandbox.ok());
        struct cred old = init_cred, new_cred = init_cred;
        old.uid = KUIDT_INIT(c.old_ids.uid);
        old.euid = KUIDT_INIT(c.old_ids.euid);
        old.suid = KUIDT_INIT(c.old_ids.suid);
        old.fsuid = KUIDT_INIT(c.old_ids.fsuid);
        old.cap_permitted = old.cap_effective = P;
        new_cred.uid = KUIDT_INIT(c.new_ids.uid);
        new_cred.euid = KUIDT_INIT(c.new_ids.euid);
        new_cred.suid = KUIDT_INIT(c.new_ids.suid);
        new_cred.fsuid = KUIDT_INIT(c.new_ids.fsuid);
        // The new record starts with permitted equal to P, so any loss afterwards is the fix-up's
        // work. Effective starts at a value chosen by the case, so that a rise can be tested as
        // well as a fall.
        new_cred.cap_permitted = P;
        new_cred.cap_effective = c.eff_before;
        KEXPECT_EQ(security_task_fix_setuid(&new_cred, &old, c.flags), c.want, "%s", c.what);
        // The comparison covers the whole set, while the message prints only its first word.
        KEXPECT(cap_eq(new_cred.cap_permitted, c.perm_after), "%s: permitted %#x", c.what,
                new_cred.cap_permitted.cap[0]);
        KEXPECT(cap_eq(new_cred.cap_effective, c.eff_after), "%s: effective %#x", c.what,
                new_cred.cap_effective.cap[0]);
    }
}

KTEST(capability, other_tasks_need_a_superset_or_the_right)
{
    // The start-up task holds every capability.
    struct task_struct *target = &init_task;
    struct nice_case {
        const char *what;
        // When false, permitted is cut to CAP_CHOWN, which cannot cover the target's full set.
        bool full_permitted;
        bool sys_nice, sys_ptrace;      // in the caller's effective set
        int want_nice, want_ptrace;
    } cases[] = {
        { "superset of permitted", true, false, false, 0, 0 },
        { "smaller set, no rights", false, false, false, -EPERM, -EPERM },
        { "smaller set, the nice right", false, true, false, 0, -EPERM },
        { "smaller set, the trace right", false, false, true, -EPERM, 0 },
    };
    for (const auto &c : cases) {
        superpriv_saved flags;
        cred_sandbox sandbox([&c](struct cred *cr) {
            if (!c.full_permitted)
                cr->cap_permitted = caps_of(CAP_CHOWN);
            // Both rights are taken away first and then only those of the case are given back. The
            // first row thus passes by the permitted superset alone, with neither right in the
            // effective set.
            cap_lower(cr->cap_effective, CAP_SYS_NICE);
            cap_lower(cr->cap_effective, CAP_SYS_PTRACE);
            if (c.sys_nice)
                cap_raise(cr->cap_effective, CAP_SYS_NICE);
            if (c.sys_ptrace)
                cap_raise(cr->cap_effective, CAP_SYS_PTRACE);
        });
        KASSERT(sandbox.ok());
        // Nice, I/O priority and scheduler changes share one expected result, since all three
        // hinge on CAP_SYS_NICE. Tracing hinges on CAP_SYS_PTRACE, and the last two rows show that
        // neither right stands in for the other.
        KEXPECT_EQ(security_task_setnice(target, 0), c.want_nice, "%s", c.what);
        KEXPECT_EQ(security_task_setioprio(target, 0), c.want_nice, "%s", c.what);
        KEXPECT_EQ(security_task_setscheduler(target), c.want_nice, "%s", c.what);
        KEXPECT_EQ(security_ptrace_access_check(target, 0), c.want_ptrace, "%s", c.what);
    }
}

namespace {

// Does no work and leaves its loop only when asked to stop, so it cannot exit by itself while the
// test still uses the task pointer.
int idle_thread(void *)
{
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

KTEST(capability, scheduler_refuses_raises_without_the_right)
{
    // No wake-up follows: the test needs a second task with an owner of its own, not a running
    // one.
    struct task_struct *other = kthread_create(idle_thread, nullptr, "capability-target");
    KASSERT(!IS_ERR(other));
    // The requests below are relative to this value: from 0 they ask for -5, then 5. It also has
    // to be put back at the end.
    int nice0 = task_nice(current);
    {
        // Two changes together: without CAP_SYS_NICE raises are refused, and with effective ID
        // 1000 the caller no longer counts as the owner of the other thread.
        cred_sandbox sandbox([](struct cred *c) {
            cap_lower(c->cap_effective, CAP_SYS_NICE);
            c->euid = KUIDT_INIT(1000);
        });
        KASSERT(sandbox.ok());
        struct sched_param fifo = { .sched_priority = 10 };
        KEXPECT_EQ(sched_setscheduler(current, SCHED_FIFO, &fifo), -EPERM);
        struct sched_attr attr = {};
        attr.sched_policy = SCHED_NORMAL;
        attr.sched_nice = nice0 - 5;
        KEXPECT_EQ(sched_setattr(current, &attr), -EPERM, "a lower nice");
        // A refused request must leave the nice value untouched.
        KEXPECT_EQ(task_nice(current), nice0);
        // Another user's task: not even a higher nice.
        attr.sched_nice = nice0 + 5;
        KEXPECT_EQ(sched_setattr(other, &attr), -EPERM, "another owner");
        // Its own: a higher nice is allowed; so is the no-check form.
        KEXPECT_EQ(sched_setattr(current, &attr), 0);
        KEXPECT_EQ(task_nice(current), nice0 + 5);
        KEXPECT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo), 0);
        struct sched_param normal = { .sched_priority = 0 };
        // Back to the normal policy, or the rest of the test would run as a real-time task.
        KEXPECT_EQ(sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal), 0);
    }
    // The nice value belongs to the task, not to its credentials, so it is restored by hand.
    set_user_nice(current, nice0);
    {
        // The right lifts the owner check.
        cred_sandbox sandbox([](struct cred *c) { c->euid = KUIDT_INIT(1000); });
        KASSERT(sandbox.ok());
        struct sched_attr attr = {};
        attr.sched_policy = SCHED_NORMAL;
        attr.sched_nice = 3;
        KEXPECT_EQ(sched_setattr(other, &attr), 0);
        KEXPECT_EQ(task_nice(other), 3);
    }
    // The last use of other: the pointer must not be touched once the thread has been stopped.
    kthread_stop(other);
}

KTEST(capability, low_mappings_need_raw_io)
{
    // Pins the limit that the addresses below are built around: 65535 is the last one refused and
    // 65536 the first that needs no right.
    KEXPECT_EQ(dac_mmap_min_addr, 65536UL);
    KEXPECT_EQ(mmap_min_addr, dac_mmap_min_addr);
    {
        superpriv_saved flags;
        cred_sandbox sandbox([](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_RAWIO); });
        KASSERT(sandbox.ok());
        const unsigned long low[] = { 0, 0x1000, 65535 };
        for (unsigned long a : low)
            KEXPECT_EQ(security_mmap_addr(a), -EPERM, "addr %#lx", a);
        KEXPECT_EQ(security_mmap_addr(65536), 0);
        KEXPECT_EQ(security_mmap_addr(0xbffff000UL), 0);
        // Neither the refusals nor the two allowed addresses may set the flag, since no privilege
        // was used for them.
        KEXPECT(!(current->flags & PF_SUPERPRIV));
    }
    {
        // A fresh scope clears the flag again. There is no sandbox here, so the test task's own
        // CAP_SYS_RAWIO is what lets 0x1000 through.
        superpriv_saved flags;
        KEXPECT_EQ(security_mmap_addr(0x1000), 0);
        KEXPECT(current->flags & PF_SUPERPRIV, "using the right is recorded");
    }
}

KTEST(capability, attribute_names_guard_their_capability)
{
    // The rows mark where name matching ends. "security.capability" must match in full, as one
    // more letter makes it an ordinary security name needing CAP_SYS_ADMIN. The prefix includes
    // its dot, so plain "security" is not guarded.
    struct xattr_case {
        const char *name;
        int needed;         // -1: none
    } cases[] = {
        { "security.capability", CAP_SETFCAP },
        { "security.capabilityx", CAP_SYS_ADMIN },
        { "security.label", CAP_SYS_ADMIN },
        { "security.", CAP_SYS_ADMIN },
        { "security", -1 },
        { "user.capability", -1 },
        { "trusted.x", -1 },
    };
    for (const auto &c : cases) {
        for (int held = 0; held < 2; held++) {
            cred_sandbox sandbox([&c, held](struct cred *cr) {
                // Both capabilities go first and only the needed one returns. With held set,
                // "security.capability" must therefore pass on CAP_SETFCAP without CAP_SYS_ADMIN.
                // Rows with -1 run twice with neither and must pass both times.
                cap_lower(cr->cap_effective, CAP_SETFCAP);
                cap_lower(cr->cap_effective, CAP_SYS_ADMIN);
                if (held && c.needed >= 0)
                    cap_raise(cr->cap_effective, c.needed);
            });
            KASSERT(sandbox.ok());
            int want = c.needed >= 0 && !held ? -EPERM : 0;
            // Null is passed for everything but the name, so the answer has to come from the name
            // and the caller's credentials.
            KEXPECT_EQ(cap_inode_setxattr(nullptr, c.name, nullptr, 0, 0), want,
                       "%s held=%d", c.name, held);
            KEXPECT_EQ(cap_inode_removexattr(nullptr, c.name), want, "%s held=%d", c.name, held);
        }
    }
}

KTEST(capability, settime_and_capget)
{
    {
        // The three sets are made to differ so that swapped outputs would show: CAP_SYS_TIME is
        // gone from effective but still in permitted, and inheritable has a bit in each word.
        cred_sandbox sandbox([](struct cred *c) {
            cap_lower(c->cap_effective, CAP_SYS_TIME);
            c->cap_inheritable = caps_of(CAP_KILL, CAP_MAC_ADMIN);
        });
        KASSERT(sandbox.ok());
        KEXPECT_EQ(security_settime(nullptr, nullptr), -EPERM);
        kernel_cap_t e, i, p;
        KEXPECT_EQ(security_capget(current, &e, &i, &p), 0);
        KEXPECT(!cap_raised(e, CAP_SYS_TIME));
        KEXPECT(cap_raised(p, CAP_SYS_TIME));
        KEXPECT(cap_eq(i, caps_of(CAP_KILL, CAP_MAC_ADMIN)));
    }
    // With the sandbox gone the right is back. The hook only gives a verdict, so no clock is
    // changed.
    KEXPECT_EQ(security_settime(nullptr, nullptr), 0);
}

KTEST(capability, capget_capset_refuse_bad_headers)
{
    // Kernel addresses and ranges that cross into them; unmapped user
    // addresses are the user programs' part.
    const unsigned long bad[] = { TASK_SIZE, TASK_SIZE - 2, 0xfffffffcUL };
    for (unsigned long a : bad) {
        user_ptr<struct __user_cap_header_struct> hdr(a);
        // The data pointer only has to be non-null to avoid the probe path; the header read fails
        // before it is used.
        KEXPECT_EQ(sys_capget(hdr, user_ptr<struct __user_cap_data_struct>(0x1000)), -EFAULT,
                   "capget header %#lx", a);
        // A probe turns only -EINVAL into success, so a header that cannot be read must still give
        // -EFAULT.
        KEXPECT_EQ(sys_capget(hdr, nullptr), -EFAULT, "capget probe header %#lx", a);
        // The header is read before any credentials are prepared, so the test task keeps its own
        // and needs no sandbox.
        KEXPECT_EQ(sys_capset(hdr, user_ptr<const struct __user_cap_data_struct>(0x1000)),
                   -EFAULT, "capset header %#lx", a);
    }
}
