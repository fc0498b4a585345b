// The device controller from a process: rules written to devices.allow and
// devices.deny decide what the tasks of a group may open and create, a
// child never holds more than its parent, a denial travels down, and bad
// or unprivileged writes are refused without changing the list.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_cgroup.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/stat.h>

namespace {

// Builds small trees of groups under ROOT, writes rules into them, and moves this very process in
// and out to see what open and mknod then return. Each scenario makes its own groups, changes them
// with rule, compares the resulting list with list_is, and puts its probes between enter and
// leave. Results are raw: a byte count for an accepted write, -1 (EPERM) for a refusal and -22
// (EINVAL) for a malformed or impossible one. Scenarios remove their nested groups themselves;
// main removes the top ones and unmounts.
constexpr const char *ROOT = "/tmp/cgdev";
// Nodes of our own: the memory devices null (1:3) and zero (1:5).
constexpr const char *NULL_NODE = "/tmp/cgdev-null";
constexpr const char *ZERO_NODE = "/tmp/cgdev-zero";

long sys_open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long sys_mknod(const char *p, int mode, unsigned dev) { return u_sys(__NR_mknod, (long)p, mode, (long)dev); }
long sys_unlink(const char *p) { return u_sys(__NR_unlink, (long)p); }
long sys_mkdir(const char *p) { return u_sys(__NR_mkdir, (long)p, 0755); }
long sys_rmdir(const char *p) { return u_sys(__NR_rmdir, (long)p); }

// The low 8 bits of minor stay at the bottom, major starts at bit 8, and the rest of minor moves
// up to bit 20: 8:1 gives 0x801, and 8:300 gives 0x10082c.
unsigned dev(unsigned major, unsigned minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// The result of opening, with any descriptor closed again.
long try_open(const char *path, int flags)
{
    long fd = sys_open(path, flags);
    if (fd >= 0) {
        u_sys(__NR_close, fd);
        return 0;
    }
    return fd;
}

// A node that was made is removed at once, so the next attempt can use the same path without
// failing because it exists.
long try_mknod(const char *path, int type, unsigned major, unsigned minor)
{
    long r = sys_mknod(path, type | 0600, dev(major, minor));
    if (r == 0)
        sys_unlink(path);
    return r;
}

// ROOT/group/file in buf.
const char *at(char *buf, const char *group, const char *file)
{
    // An empty group means ROOT itself and an empty file leaves the slash out: "b/c" with
    // "devices.list" gives /tmp/cgdev/b/c/devices.list, "a" with "" gives /tmp/cgdev/a. The length
    // is not checked, so buf must hold the whole path.
    char *p = buf;
    for (const char *s = ROOT; *s;)
        *p++ = *s++;
    if (*group) {
        *p++ = '/';
        for (const char *s = group; *s;)
            *p++ = *s++;
    }
    if (*file) {
        *p++ = '/';
        for (const char *s = file; *s;)
            *p++ = *s++;
    }
    *p = 0;
    return buf;
}

// An accepted rule returns its length, which is why callers expect 7 for "c 1:3 r".
long rule(const char *group, const char *file, const char *text)
{
    char path[128];
    return cg_write(at(path, group, file), text);
}

void list_is(const char *name, const char *group, const char *want)
{
    char path[128], buf[256];
    long n = cg_read(at(path, group, "devices.list"), buf, sizeof(buf));
    check(name, n >= 0 && cg_same(buf, want), n < 0 ? "list unreadable" : buf);
}

void enter(const char *group)
{
    char path[128];
    expect("move into the group", cg_move(at(path, group, ""), 0) > 0, 1);
}

// Needed before a group is removed, since one that still holds a task cannot be, and before probes
// meant to run without its rules.
void leave()
{
    expect("move back to the top group", cg_move(ROOT, 0) > 0, 1);
}

// Clears only the effective bit, which is what counts for privilege. It is called in a forked
// child, so the parent can go on writing rules.
bool drop_sys_admin()
{
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct d[2];
    if (u_capget(&h, d))
        return false;
    d[0].effective &= ~(1U << CAP_SYS_ADMIN);
    return u_capset(&h, d) == 0;
}

// Returns 2 if the capability could not be dropped, 1 if one of the writes was not refused with
// -1, and 0 if all three were. The rules are well formed, so lack of privilege is the cause under
// test.
int unprivileged_writer(void *)
{
    if (!drop_sys_admin())
        return 2;
    long deny = rule("a", "devices.deny", "c 1:5 r");
    long allow = rule("a", "devices.allow", "c 1:3 r");
    long whole = rule("a", "devices.deny", "a");
    return deny == -1 && allow == -1 && whole == -1 ? 0 : 1;
}

// An allow-by-default group denying reading /dev/null.
void denial_in_allowing_group()
{
    list_is("top group allows all", "", "a *:* rwm\n");
    expect("mkdir a", sys_mkdir("/tmp/cgdev/a"), 0);
    list_is("a child starts as its parent", "a", "a *:* rwm\n");
    expect("deny c 1:3 r", rule("a", "devices.deny", "c 1:3 r"), 7);
    // In a group that allows by default, the list shows only the default, not its exceptions; the
    // denial can be seen only by opening the node.
    list_is("the list still allows all", "a", "a *:* rwm\n");
    enter("a");
    expect("reading /dev/null refused", try_open(NULL_NODE, O_RDONLY), -1);
    expect("read-write /dev/null refused", try_open(NULL_NODE, O_RDWR), -1);
    expect("writing /dev/null allowed", try_open(NULL_NODE, O_WRONLY), 0);
    expect("reading /dev/zero allowed", try_open(ZERO_NODE, O_RDONLY), 0);
    leave();
    expect("reading /dev/null allowed again outside", try_open(NULL_NODE, O_RDONLY), 0);

    // Malformed rules change nothing: the group still refuses and allows as before.
    const char *bad[] = { "c 1:3 x", "c 1 3 r", "c 1:3", "z 1:3 r", "c 4294967296:3 r",
                          "c 123456789012:3 r", "c -1:3 r", "b 1:3r" };
    // Each text goes to both files and also names its check. 4294967296 is 2^32, which would wrap
    // to major 0 if it were cut to 32 bits.
    for (const char *b : bad) {
        expect(b, rule("a", "devices.allow", b), -22);
        expect(b, rule("a", "devices.deny", b), -22);
    }
    // At most three access letters are read, so the trailing x is ignored though all 10 bytes
    // count as written. The group now denies r, w and m; lifting w and m next leaves r denied.
    expect("c 1:3 rwmx is read as rwm", rule("a", "devices.deny", "c 1:3 rwmx"), 10);
    expect("lift the write denial", rule("a", "devices.allow", "c 1:3 wm"), 8);
    enter("a");
    expect("still no reading after bad writes", try_open(NULL_NODE, O_RDONLY), -1);
    expect("writing allowed again", try_open(NULL_NODE, O_WRONLY), 0);
    leave();
    expect("unprivileged writes refused", u_fork_wait(unprivileged_writer, nullptr), 0);
    enter("a");
    // This open would fail if the child's "c 1:5 r" or "a" denial had taken effect.
    expect("unprivileged writes changed nothing", try_open(ZERO_NODE, O_RDONLY), 0);
    leave();
}

// A deny-by-default group and its child: grants are inherited and never
// exceeded; nodes are made only with "m".
void deny_by_default()
{
    expect("mkdir b", sys_mkdir("/tmp/cgdev/b"), 0);
    expect("b denies all", rule("b", "devices.deny", "a"), 1);
    list_is("an empty list", "b", "");
    expect("grant c 1:3 rw", rule("b", "devices.allow", "c 1:3 rw"), 8);
    list_is("one grant", "b", "c 1:3 rw\n");
    expect("mkdir b/c", sys_mkdir("/tmp/cgdev/b/c"), 0);
    list_is("the child starts with the grant", "b/c", "c 1:3 rw\n");
    // b grants only rw on 1:3, so another device, a further access letter and "a" all go beyond
    // the parent and are refused.
    expect("child cannot gain c 1:5 r", rule("b/c", "devices.allow", "c 1:5 r"), -1);
    expect("child cannot gain m on c 1:3", rule("b/c", "devices.allow", "c 1:3 m"), -1);
    expect("child cannot allow all", rule("b/c", "devices.allow", "a"), -1);
    list_is("the child's list unchanged", "b/c", "c 1:3 rw\n");
    // "a" replaces the whole rule set, which is refused while a child depends on it; the same
    // write worked above because b/c did not exist yet.
    expect("a on a group with children", rule("b", "devices.allow", "a"), -22);
    expect("a deny on a group with children", rule("b", "devices.deny", "a"), -22);
    enter("b/c");
    expect("granted /dev/null", try_open(NULL_NODE, O_RDWR), 0);
    expect("not granted /dev/zero", try_open(ZERO_NODE, O_RDONLY), -1);
    expect("no mknod without m", try_mknod("/tmp/cgdev-node", S_IFCHR, 1, 3), -1);
    leave();
    // Withdrawing the parent's grant of writing reaches the child.
    expect("parent withdraws w", rule("b", "devices.deny", "c 1:3 w"), 7);
    list_is("the child lost w", "b/c", "c 1:3 r\n");
    enter("b/c");
    expect("child may no longer write", try_open(NULL_NODE, O_WRONLY), -1);
    expect("child may still read", try_open(NULL_NODE, O_RDONLY), 0);
    leave();
    expect("rmdir b/c", sys_rmdir("/tmp/cgdev/b/c"), 0);

    expect("mkdir d", sys_mkdir("/tmp/cgdev/d"), 0);
    expect("d denies all", rule("d", "devices.deny", "a"), 1);
    expect("d may make character nodes", rule("d", "devices.allow", "c *:* m"), 7);
    list_is("the wildcard grant", "d", "c *:* m\n");
    enter("d");
    expect("mknod c 1:3", try_mknod("/tmp/cgdev-node", S_IFCHR, 1, 3), 0);
    expect("mknod c 4:64", try_mknod("/tmp/cgdev-node", S_IFCHR, 4, 64), 0);
    expect("no block nodes", try_mknod("/tmp/cgdev-node", S_IFBLK, 7, 0), -1);
    // The controller covers character and block nodes only, so a fifo passes although d grants
    // nothing for it.
    expect("a fifo needs no rule", try_mknod("/tmp/cgdev-node", S_IFIFO, 0, 0), 0);
    expect("no opening", try_open(NULL_NODE, O_RDONLY), -1);
    leave();
    expect("d allows all again", rule("d", "devices.allow", "a"), 1);
    list_is("d lists all", "d", "a *:* rwm\n");
}

// A denial of writing to block major 8 goes to every group below.
void denial_propagates()
{
    expect("mkdir e", sys_mkdir("/tmp/cgdev/e"), 0);
    expect("mkdir e/f", sys_mkdir("/tmp/cgdev/e/f"), 0);
    expect("mkdir e/g", sys_mkdir("/tmp/cgdev/e/g"), 0);
    expect("g denies all", rule("e/g", "devices.deny", "a"), 1);
    expect("g grants b 8:1 rw", rule("e/g", "devices.allow", "b 8:1 rw"), 8);
    expect("g grants c 1:3 r", rule("e/g", "devices.allow", "c 1:3 r"), 7);
    expect("block node", sys_mknod("/tmp/cgdev-sdb", S_IFBLK | 0600, dev(8, 1)), 0);
    expect("e denies b 8:* w", rule("e", "devices.deny", "b 8:* w"), 7);
    // The whole grant goes, r included, although only w was denied: the rule names 8:* and not the
    // 8:1 of the grant, and "b 8:1 rw" as a unit no longer fits within e. In b/c above, the rule
    // named the same device, so only w was taken away.
    list_is("g lost the block grant", "e/g", "c 1:3 r\n");
    enter("e/f");
    expect("f may not write to b 8:1", try_open("/tmp/cgdev-sdb", O_WRONLY), -1);
    long r = try_open("/tmp/cgdev-sdb", O_RDONLY);
    // With no disk behind the node the open may fail for another reason; only -1 would mean that
    // the group refused it.
    check("f may read b 8:1 (no disk there)", r != -1, "refused by the group");
    leave();
    enter("e/g");
    expect("g may not read b 8:1", try_open("/tmp/cgdev-sdb", O_RDONLY), -1);
    leave();
    // The child may not lift what its parent denies; the parent itself may.
    expect("f cannot lift the parent's denial", rule("e/f", "devices.allow", "b 8:1 w"), -1);
    expect("e lifts it", rule("e", "devices.allow", "b 8:* w"), 7);
    sys_unlink("/tmp/cgdev-sdb");
    expect("rmdir e/g", sys_rmdir("/tmp/cgdev/e/g"), 0);
    expect("rmdir e/f", sys_rmdir("/tmp/cgdev/e/f"), 0);
}

} // namespace

int main(int, char **, char **)
{
    // Nodes left by an earlier run would make mknod fail; the result is ignored because usually
    // there are none.
    sys_unlink(NULL_NODE);
    sys_unlink(ZERO_NODE);
    expect("null node", sys_mknod(NULL_NODE, S_IFCHR | 0666, dev(1, 3)), 0);
    expect("zero node", sys_mknod(ZERO_NODE, S_IFCHR | 0666, dev(1, 5)), 0);
    long r = cg_mount(ROOT, "devices");
    expect("mount the devices hierarchy", r, 0);
    if (r)
        return 1;
    denial_in_allowing_group();
    deny_by_default();
    denial_propagates();
    const char *groups[] = { "/tmp/cgdev/a", "/tmp/cgdev/b", "/tmp/cgdev/d", "/tmp/cgdev/e" };
    // Works only because the scenarios have already removed b/c, e/f and e/g and moved the process
    // back to the top: a group with children or tasks cannot be removed.
    for (const char *g : groups)
        expect(g, sys_rmdir(g), 0);
    expect("unmount", cg_umount(ROOT), 0);
    sys_unlink(NULL_NODE);
    sys_unlink(ZERO_NODE);
    return all_ok ? 0 : 1;
}
