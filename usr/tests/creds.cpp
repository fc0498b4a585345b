// The set*id rules as one table run for user and for group IDs (real,
// effective, saved and file-system IDs; with and without the capability;
// a refusal changes nothing), the 16-bit calls, the supplementary group
// calls and the priority calls. Every case runs in a child of its own,
// since dropping root is for good.
#include <tovra_user.h>
#include <uapi/tovra/resource.h>

namespace {

// Each row of id_cases is run once through uid_ops and once through gid_ops, with id_table
// starting a child that reaches the row's IDs, makes one call and reads the result back. The
// children cannot reach the parent's all_ok, so they collect results in a local flag and hand back
// a status, which the parent compares with 0 through check(). groups() and priority() make many of
// their calls in the main process itself, which must therefore still be root when they start. They
// fork only for the parts that give up root or change the process group.
bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

constexpr long NONE = -1;          // "unchanged" in the set calls
// Passed as a user pointer where -EFAULT is expected, both for calls that write their result and
// for setgroups, which reads its list.
constexpr long KERNEL_ADDR = 0xc0000000L;

enum class call { id, re, res, fs };

// A row holds for user and group IDs alike, so it names no system call, only the kind of call.
struct id_case {
    const char *name;
    bool privileged;               // starts as root; else from r/e/s below without capabilities
    uint32_t r, e, s;              // the starting IDs (file-system ID = effective)
    call what;
    // The arguments: id and fs use only a, re uses a and b, res uses all three. Unused ones are 0.
    long a, b, c;
    long ret;                      // for fs: the old file-system ID returned
    uint32_t r2, e2, s2, fs2;      // the IDs afterwards
};

// The re rows pin down when the saved ID moves. From 1000/1001/1002, setting e to 1002, which is
// not the real ID, makes the saved ID 1002. Setting e to 1000, the real ID, leaves it at 1002.
// Setting r to 1001 makes it 1001, the effective ID. In the id, re and res rows fs2 equals e2,
// since the file-system ID follows the effective one.
const id_case id_cases[] = {
    // One ID.
    { "set one ID, privileged: all four", true, 0, 0, 0, call::id, 1000, 0, 0, 0, 1000, 1000, 1000, 1000 },
    { "set one ID to the saved one", false, 1000, 1001, 1002, call::id, 1002, 0, 0, 0, 1000, 1002, 1002, 1002 },
    { "set one ID to the real one", false, 1000, 1001, 1002, call::id, 1000, 0, 0, 0, 1000, 1000, 1002, 1000 },
    { "set one ID to the effective one: refused", false, 1000, 1001, 1002, call::id, 1001, 0, 0, -EPERM, 1000, 1001, 1002, 1001 },
    { "set one ID to another: refused", false, 1000, 1001, 1002, call::id, 1003, 0, 0, -EPERM, 1000, 1001, 1002, 1001 },
    { "set one ID to -1: invalid", true, 0, 0, 0, call::id, NONE, 0, 0, -EINVAL, 0, 0, 0, 0 },
    // Real and effective.
    { "set r/e, privileged", true, 0, 0, 0, call::re, 1000, 1001, 0, 0, 1000, 1001, 1001, 1001 },
    { "set e to the real one: saved unchanged", false, 1000, 1001, 1002, call::re, NONE, 1000, 0, 0, 1000, 1000, 1002, 1000 },
    { "set e to the saved one: saved follows", false, 1000, 1001, 1002, call::re, NONE, 1002, 0, 0, 1000, 1002, 1002, 1002 },
    { "set r to the effective one", false, 1000, 1001, 1002, call::re, 1001, NONE, 0, 0, 1001, 1001, 1001, 1001 },
    { "set r to the saved one: refused", false, 1000, 1001, 1002, call::re, 1002, NONE, 0, -EPERM, 1000, 1001, 1002, 1001 },
    { "set e to another: refused", false, 1000, 1001, 1002, call::re, NONE, 1003, 0, -EPERM, 1000, 1001, 1002, 1001 },
    { "set r allowed, e refused: nothing changes", false, 1000, 1001, 1002, call::re, 1001, 1003, 0, -EPERM, 1000, 1001, 1002, 1001 },
    { "set r/e both unchanged", false, 1000, 1001, 1002, call::re, NONE, NONE, 0, 0, 1000, 1001, 1002, 1001 },
    // Real, effective and saved.
    { "set r/e/s, privileged", true, 0, 0, 0, call::res, 5, 6, 7, 0, 5, 6, 7, 6 },
    { "permute r/e/s", false, 1000, 1001, 1002, call::res, 1002, 1000, 1001, 0, 1002, 1000, 1001, 1000 },
    { "set only e", false, 1000, 1001, 1002, call::res, NONE, 1002, NONE, 0, 1000, 1002, 1002, 1002 },
    { "set s to another: refused", false, 1000, 1001, 1002, call::res, 1001, 1000, 1003, -EPERM, 1000, 1001, 1002, 1001 },
    { "set r to another: refused", false, 1000, 1001, 1002, call::res, 1003, NONE, NONE, -EPERM, 1000, 1001, 1002, 1001 },
    // File-system ID: always the old one back.
    { "set fs to the saved one", false, 1000, 1001, 1002, call::fs, 1002, 0, 0, 1001, 1000, 1001, 1002, 1002 },
    { "set fs to the real one", false, 1000, 1001, 1002, call::fs, 1000, 0, 0, 1001, 1000, 1001, 1002, 1000 },
    { "set fs to another: unchanged", false, 1000, 1001, 1002, call::fs, 1003, 0, 0, 1001, 1000, 1001, 1002, 1001 },
    { "set fs to -1: only reads", false, 1000, 1001, 1002, call::fs, NONE, 0, 0, 1001, 1000, 1001, 1002, 1001 },
    { "set fs, privileged", true, 0, 0, 0, call::fs, 4321, 0, 0, 0, 0, 0, 0, 4321 },
};

struct id_ops {
    const char *what;
    long set_one, set_re, set_res, set_fs;      // system-call numbers
    long (*setres)(long, long, long);
    long (*getres)(uint32_t *, uint32_t *, uint32_t *);
};

const id_ops uid_ops = { "uid", __NR_setuid32, __NR_setreuid32, __NR_setresuid32, __NR_setfsuid32,
                         u_setresuid, u_getresuid };
// run_id_case recognises a group run by the address of this object, so it must be passed by
// reference and not copied.
const id_ops gid_ops = { "gid", __NR_setgid32, __NR_setregid32, __NR_setresgid32, __NR_setfsgid32,
                         u_setresgid, u_getresgid };

// Packs both pointers into the single argument that u_fork_wait hands to the child.
struct id_run {
    const id_ops *ops;
    const id_case *c;
};

// In the child: reaches the starting IDs, makes the call, reads back.
// 0 if every check passed.
int run_id_case(void *arg)
{
    auto *run = (const id_run *)arg;
    const id_ops &ops = *run->ops;
    const id_case &c = *run->c;
    // Privileged rows need no setup: they begin with the root IDs the test was started with, which
    // is why their r, e and s are 0.
    if (!c.privileged) {
        // For user IDs this call also drops the capabilities, as no ID stays 0. Group IDs have to
        // be set first, while the child is still root, because afterwards arbitrary ones would be
        // refused. The results 10 and 11 tell a failed setup from a failed check, which gives 1.
        if (ops.setres(c.r, c.e, c.s) != 0)
            return 10;
        // Group cases drop the capabilities by leaving root afterwards.
        if (&ops == &gid_ops && u_setresuid(1000, 1000, 1000) != 0)
            return 11;
    }
    long ret;
    switch (c.what) {
    case call::id: ret = u_sys(ops.set_one, c.a); break;
    case call::re: ret = u_sys(ops.set_re, c.a, c.b); break;
    case call::res: ret = u_sys(ops.set_res, c.a, c.b, c.c); break;
    // The fs calls return the previous ID and no error, so a refusal shows only in the later read:
    // asking for 1003 returns 1001, and the ID is still 1001 afterwards.
    default: ret = u_sys(ops.set_fs, c.a); break;
    }
    uint32_t r = 0, e = 0, s = 0;
    long got = ops.getres(&r, &e, &s);
    // No call just reads the file-system ID. Setting it to -1, which is not a valid ID, changes
    // nothing and returns the current one.
    long fs = u_sys(ops.set_fs, NONE);
    bool ok = u_expect(c.name, ret, c.ret);
    // The chain stops at the first mismatch, so later IDs are not compared after it. A failed
    // read-back fails the case before the zeroed variables are looked at.
    ok &= got == 0 && u_expect("  real", r, c.r2) && u_expect("  effective", e, c.e2) &&
          u_expect("  saved", s, c.s2) && u_expect("  file system", fs, c.fs2);
    return ok ? 0 : 1;
}

void id_table(const id_ops &ops)
{
    // A new child for each row keeps the IDs one row leaves behind from reaching the next.
    for (const id_case &c : id_cases) {
        id_run run = { &ops, &c };
        int status = u_fork_wait(run_id_case, &run);
        if (status != 0) {
            // The row names are the same in both runs, so a failure is prefixed with "uid" or
            // "gid". The check below gets a nonzero status and so records the failure in all_ok.
            u_puts(ops.what);
            u_puts(": ");
            check(c.name, status, 0);
        }
    }
}

int privilege_is_gone_for_good(void *)
{
    // Called as root, this sets the real, effective and saved IDs together. No 0 is left to switch
    // back to, and the refusals below depend on that.
    bool ok = u_expect("root leaves", u_sys(__NR_setuid32, 1000), 0);
    ok &= u_expect("and cannot come back", u_sys(__NR_setuid32, 0), -EPERM);
    ok &= u_expect("nor set groups", u_setgroups(0, nullptr), -EPERM);
    ok &= u_expect("nor another group", u_sys(__NR_setgid32, 5), -EPERM);
    // One element serves for all the good pointers, as the values written are not looked at.
    uint32_t buf[1];
    ok &= u_expect("bad pointer for getresuid", u_getresuid((uint32_t *)KERNEL_ADDR, buf, buf), -EFAULT);
    ok &= u_expect("bad last pointer for getresgid", u_getresgid(buf, buf, (uint32_t *)KERNEL_ADDR), -EFAULT);
    return ok ? 0 : 1;
}

// 16-bit calls: -1 widens, large IDs narrow to the overflow ID (65534).
int sixteen_bit(void *)
{
    bool ok = u_expect("setuid16(0xFFFF) is setuid(-1)", u_sys(__NR_setuid, 0xFFFF), -EINVAL);
    ok &= u_expect("setreuid16 both unchanged", u_sys(__NR_setreuid, 0xFFFF, 0xFFFF), 0);
    // The groups come before the user: once setresuid has given up root, a change to 70000 would
    // be refused.
    ok &= u_expect("setresgid to 70000", u_setresgid(70000, 70001, 5), 0);
    ok &= u_expect("setresuid to 70000", u_setresuid(70000, 70000, 70000), 0);
    // 70000 does not fit in 16 bits. Plain truncation would give 70000 - 65536 = 4464, so 65534
    // shows that the ID was replaced and not cut.
    ok &= u_expect("getuid16 of 70000", u_sys(__NR_getuid), 65534);
    ok &= u_expect("geteuid16 of 70000", u_sys(__NR_geteuid), 65534);
    ok &= u_expect("getuid32 of 70000", u_getuid(), 70000);
    ok &= u_expect("getgid16 of 70000", u_sys(__NR_getgid), 65534);
    ok &= u_expect("getegid16 of 70001", u_sys(__NR_getegid), 65534);
    uint16_t r = 0, e = 0, s = 0;
    ok &= u_expect("getresgid16", u_sys(__NR_getresgid, (long)&r, (long)&e, (long)&s), 0);
    ok &= u_expect("  real narrowed", r, 65534) && u_expect("  saved fits", s, 5);
    // The child is no longer root here. 5 is accepted because it is the saved group ID, while
    // 0xFFFF leaves the real and saved IDs as they are.
    ok &= u_expect("setresgid16 with 0xFFFF unchanged", u_sys(__NR_setresgid, 0xFFFF, 5, 0xFFFF), 0);
    ok &= u_expect("getresgid16 after", u_sys(__NR_getresgid, (long)&r, (long)&e, (long)&s), 0);
    ok &= u_expect("  effective now 5", e, 5) && u_expect("  real kept", r, 65534);
    ok &= u_expect("getresuid16 bad pointer", u_sys(__NR_getresuid, (long)&r, KERNEL_ADDR, (long)&s), -EFAULT);
    return ok ? 0 : 1;
}

int groups_unprivileged(void *)
{
    const uint32_t g[2] = { 1, 2 };
    bool ok = u_expect("setgroups", u_setgroups(2, g), 0);
    ok &= u_expect("drop root", u_setresuid(1000, 1000, 1000), 0);
    // Success would shorten the list to one entry, so the count of 2 below shows that the refusal
    // left it alone.
    ok &= u_expect("setgroups without CAP_SETGID", u_setgroups(1, g), -EPERM);
    ok &= u_expect("the list stays", u_getgroups(0, nullptr), 2);
    return ok ? 0 : 1;
}

void groups()
{
    uint32_t buf[8] = {};
    // The duplicate 10 must survive, and 0x80000001 would sort first if the IDs were compared as
    // signed numbers.
    const uint32_t unsorted[] = { 30, 0x80000001U, 10, 20, 10 };
    check("setgroups 5", u_setgroups(5, unsorted), 0);
    check("getgroups(0, null) counts", u_getgroups(0, nullptr), 5);
    check("getgroups with too small a size", u_getgroups(4, buf), -EINVAL);
    check("getgroups negative size", u_getgroups(-1, buf), -EINVAL);
    check("getgroups", u_getgroups(8, buf), 5);
    const uint32_t sorted[] = { 10, 10, 20, 30, 0x80000001U };
    check("ascending, as unsigned", u_memcmp(buf, sorted, sizeof(sorted)), 0);
    check("getgroups to a bad pointer", u_getgroups(8, (uint32_t *)KERNEL_ADDR), -EFAULT);

    const uint32_t with_invalid[] = { 1, 0xffffffffU };
    check("setgroups with an unmapped ID", u_setgroups(2, with_invalid), -EINVAL);
    check("setgroups from a bad pointer", u_setgroups(2, (const uint32_t *)KERNEL_ADDR), -EFAULT);
    // One more than the largest list, set further down. The array has only five entries, so the
    // count itself has to be what is refused.
    check("setgroups 65537", u_setgroups(65537, unsorted), -EINVAL);
    check("setgroups negative", u_setgroups(-1, unsorted), -EINVAL);
    check("refusals keep the list", u_getgroups(0, nullptr), 5);

    // The largest list, written in descending order.
    const long n = 65536;
    auto *big = (uint32_t *)u_mmap(nullptr, n * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    // A failed mmap returns a small negative error number. Testing the sign alone would not do,
    // since a valid address in the upper half of a 32-bit space is negative as a long too.
    if ((long)big < 0 && (long)big > -4096) {
        check("mmap for 65536 groups", (long)big, 0);
        return;
    }
    // Descending from 3 * 65536 = 196608 to 3, with no duplicates, so the sorted list has exactly
    // one right order: entry i must be 3 * (i + 1).
    for (long i = 0; i < n; i++)
        big[i] = (uint32_t)(3 * (n - i));
    check("setgroups 65536", u_setgroups(n, big), 0);
    // Cleared so that the comparison below can pass only on values getgroups wrote.
    for (long i = 0; i < n; i++)
        big[i] = 0;
    check("getgroups 65536", u_getgroups(n, big), n);
    bool asc = true;
    for (long i = 0; i < n; i++)
        asc &= big[i] == (uint32_t)(3 * (i + 1));
    check("65536 groups come back sorted", asc, 1);
    u_munmap(big, n * 4);

    // 16-bit entries: 0xFFFF is -1 (invalid), a large ID narrows.
    const uint16_t g16_bad[] = { 5, 0xFFFF };
    check("setgroups16 with 0xFFFF", u_sys(__NR_setgroups, 2, (long)g16_bad), -EINVAL);
    // Sorting puts 7 before 70000, so the 16-bit read below finds the small ID at index 0 and the
    // narrowed one at index 1.
    const uint32_t g32[] = { 70000, 7 };
    check("setgroups with a large ID", u_setgroups(2, g32), 0);
    uint16_t g16[4] = {};
    check("getgroups16", u_sys(__NR_getgroups, 4, (long)g16), 2);
    check("  small ID", g16[0], 7);
    check("  large ID narrowed", g16[1], 65534);
    const uint16_t g16_ok[] = { 9, 8 };
    check("setgroups16", u_sys(__NR_setgroups, 2, (long)g16_ok), 0);
    check("read back 32-bit", u_getgroups(8, buf), 2);
    check("  sorted", buf[0] == 8 && buf[1] == 9, 1);
    // Also leaves the main process without supplementary groups for what follows.
    check("setgroups 0", u_setgroups(0, nullptr), 0);
    check("no groups", u_getgroups(0, nullptr), 0);

    check("setgroups without the capability", u_fork_wait(groups_unprivileged, nullptr), 0);
}

int priority_unprivileged(void *)
{
    bool ok = u_expect("drop root", u_setresuid(1000, 1000, 1000), 0);
    ok &= u_expect("raise own nice", u_setpriority(PRIO_PROCESS, 0, 5), 0);
    // getpriority returns 20 - nice, which keeps results apart from negative error numbers: nice 5
    // reads 15. The child relies on inheriting nice 0.
    ok &= u_expect("  seen", u_getpriority(PRIO_PROCESS, 0), 15);
    ok &= u_expect("lower it without the right", u_setpriority(PRIO_PROCESS, 0, 2), -EACCES);
    ok &= u_expect("  unchanged", u_getpriority(PRIO_PROCESS, 0), 15);
    // The parent still runs as root, so its user differs from the caller's, which is now 1000.
    ok &= u_expect("renice root's parent", u_setpriority(PRIO_PROCESS, u_getppid(), 5), -EPERM);
    ok &= u_expect("user 0 is the caller's real user", u_setpriority(PRIO_USER, 0, 6), 0);
    ok &= u_expect("  seen", u_getpriority(PRIO_PROCESS, 0), 14);
    ok &= u_expect("own user by number", u_setpriority(PRIO_USER, 1000, 7), 0);
    // A query by user returns the highest value among that user's processes. 20 - 7 = 13 therefore
    // supposes that no other process of user 1000 has a lower nice value.
    ok &= u_expect("  seen by user", u_getpriority(PRIO_USER, 1000), 13);
    return ok ? 0 : 1;
}

int priority_groups(void *)
{
    // Without a group of its own, the child would renice the parent's group as well. Its group
    // number is now its pid, which the query by number uses.
    bool ok = u_expect("own group", u_setpgid(0, 0), 0);
    ok &= u_expect("renice the group", u_setpriority(PRIO_PGRP, 0, 3), 0);
    ok &= u_expect("  seen by process", u_getpriority(PRIO_PROCESS, 0), 17);
    ok &= u_expect("  seen by group number", u_getpriority(PRIO_PGRP, u_getpid()), 17);
    // Makes this child a process of user 4242. The parent's checks that 4242 has no processes must
    // therefore run before this child is started.
    ok &= u_expect("user of no process", u_setresuid(4242, 4242, 0), 0);
    ok &= u_expect("  getpriority by its uid", u_getpriority(PRIO_USER, 4242), 17);
    return ok ? 0 : 1;
}

void priority()
{
    check("nice 0 reads 20", u_getpriority(PRIO_PROCESS, 0), 20);
    check("nice 40 clamps to 19", u_setpriority(PRIO_PROCESS, 0, 40), 0);
    check("  reads 1", u_getpriority(PRIO_PROCESS, 0), 1);
    // -100 becomes -20, which reads 20 + 20 = 40. Going below the current nice value needs the
    // privilege the main process still has.
    check("nice -100 clamps to -20", u_setpriority(PRIO_PROCESS, u_getpid(), -100), 0);
    check("  reads 40", u_getpriority(PRIO_PROCESS, 0), 40);
    // The children forked below inherit this value, and their expected readings of 15 and 17 count
    // from nice 0.
    check("back to 0", u_setpriority(PRIO_PROCESS, 0, 0), 0);
    // -1 and 3 lie just outside the valid range, 0 to 2.
    const int bad_which[] = { -1, 3, 1000 };
    for (int w : bad_which) {
        check("setpriority bad which", u_setpriority(w, 0, 0), -EINVAL);
        check("getpriority bad which", u_getpriority(w, 0), -EINVAL);
    }
    check("setpriority of no process", u_setpriority(PRIO_PROCESS, 999999, 0), -ESRCH);
    check("getpriority of no process", u_getpriority(PRIO_PROCESS, 999999), -ESRCH);
    check("setpriority of no group", u_setpriority(PRIO_PGRP, 999999, 0), -ESRCH);
    check("setpriority of a user with no processes", u_setpriority(PRIO_USER, 4242, 0), -ESRCH);
    check("getpriority of a user with no processes", u_getpriority(PRIO_USER, 4242), -ESRCH);
    check("unprivileged rules", u_fork_wait(priority_unprivileged, nullptr), 0);
    check("groups and users", u_fork_wait(priority_groups, nullptr), 0);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    id_table(uid_ops);
    id_table(gid_ops);
    check("privilege is gone for good", u_fork_wait(privilege_is_gone_for_good, nullptr), 0);
    check("16-bit calls", u_fork_wait(sixteen_bit, nullptr), 0);
    // Runs in this process, which is still root because the cases before it gave up their IDs in
    // children.
    groups();
    priority();
    return all_ok ? 0 : 1;
}
