// Mount propagation from a process, in a mount namespace of its own: shared
// mounts and their bind peers, slaves that receive but do not send, a
// receiver whose root does not hold the place, unmounts that take the
// copies along (busy while a copy is in use, copies with mounts of their
// own staying), private and unbindable mounts, a namespace copy that stays
// a peer, and the tags, IDs and change polling of /proc/self/mountinfo,
// also as a chrooted reader sees them (propagate_from, hidden mounts).
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/poll.h>

namespace {

constexpr long CLONE_NEWNS = 0x00020000;
constexpr long SIGCHLD_ = 17;

long mount(const char *dev, const char *dir, const char *type, unsigned long flags)
{
    return u_sys(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, 0);
}

long make(const char *dir, unsigned long type)
{
    return mount("none", dir, nullptr, type);
}

long ramfs(const char *dir)
{
    return mount("none", dir, "ramfs", 0);
}

long bind(const char *from, const char *to)
{
    return mount(from, to, nullptr, MS_BIND);
}

long umount(const char *dir, int flags = 0)
{
    return u_sys(__NR_umount2, (long)dir, flags);
}

long mkdir(const char *p)
{
    return u_sys(__NR_mkdir, (long)p, 0755);
}

long open(const char *p, int flags, int mode = 0)
{
    return u_sys(__NR_open, (long)p, flags, mode);
}

long close(long fd)
{
    return u_sys(__NR_close, fd);
}

long touch(const char *p)
{
    long fd = open(p, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
    return fd < 0 ? fd : 0;
}

bool exists(const char *p)
{
    struct stat st;
    return u_sys(__NR_stat, (long)p, (long)&st) == 0;
}

char info[16384];

long read_info(const char *file = "/proc/self/mountinfo")
{
    long fd = open(file, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long r = u_sys(__NR_read, fd, (long)(info + total), (long)(sizeof(info) - 1 - total));
        if (r <= 0)
            break;
        total += r;
    }
    close(fd);
    info[total] = 0;
    return total;
}

// One mountinfo line, split into what the cases look at.
struct line {
    bool found;
    long id, parent;
    long shared, master, propagate_from;    // 0: no such tag
    bool unbindable;
    char text[256];
};

long number_after(const char *p, const char *tag)
{
    size_t n = u_strlen(tag);
    for (; *p && *p != '\n'; p++) {
        if (u_memcmp(p, tag, n) == 0) {
            long v = 0;
            for (p += n; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (*p - '0');
            return v;
        }
        if (p[0] == ' ' && p[1] == '-' && p[2] == ' ')
            break;
    }
    return 0;
}

long field_number(const char *&p)
{
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    while (*p == ' ')
        p++;
    return v;
}

// The last line whose mount point (the fifth field) is dir: the top mount.
line find_mount(const char *dir)
{
    line l = {};
    read_info();
    size_t dn = u_strlen(dir);
    for (const char *p = info; *p;) {
        const char *start = p;
        const char *q = p;
        long id = field_number(q);
        long parent = field_number(q);
        for (int skip = 0; skip < 2; skip++) {   // major:minor and root
            while (*q && *q != ' ')
                q++;
            while (*q == ' ')
                q++;
        }
        if (u_memcmp(q, dir, dn) == 0 && q[dn] == ' ') {
            l.found = true;
            l.id = id;
            l.parent = parent;
            l.shared = number_after(q, " shared:");
            l.master = number_after(q, " master:");
            l.propagate_from = number_after(q, " propagate_from:");
            for (const char *r = q; *r && *r != '\n'; r++)
                if (u_memcmp(r, " unbindable", 11) == 0)
                    l.unbindable = true;
            size_t i = 0;
            for (const char *r = start; *r && *r != '\n' && i + 1 < sizeof(l.text); r++)
                l.text[i++] = *r;
            l.text[i] = 0;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return l;
}

void tree_setup()
{
    // /pa: the source, shared; /pb a bind peer; /pc a slave; /pd a peer
    // whose root is the sub-directory "sub".
    const char *dirs[] = { "/pa", "/pb", "/pc", "/pd" };
    for (auto d : dirs)
        mkdir(d);
    expect("mount the source", ramfs("/pa"), 0);
    const char *inner[] = { "/pa/m", "/pa/n", "/pa/q", "/pa/r", "/pa/s", "/pa/k", "/pa/sub",
                            "/pa/sub/x" };
    for (auto d : inner)
        expect(d, mkdir(d), 0);
    expect("make /pa shared", make("/pa", MS_SHARED), 0);
    expect("bind /pa on /pb", bind("/pa", "/pb"), 0);
    expect("bind /pa on /pc", bind("/pa", "/pc"), 0);
    expect("make /pc a slave", make("/pc", MS_SLAVE), 0);
    expect("bind /pa/sub on /pd", bind("/pa/sub", "/pd"), 0);

    line a = find_mount("/pa"), b = find_mount("/pb"), c = find_mount("/pc"),
         d = find_mount("/pd");
    check("/pa is shared", a.found && a.shared > 0 && !a.master, a.text);
    check("a bind of a shared mount is its peer", b.shared == a.shared && !b.master, b.text);
    check("the slave names its master's group", c.master == a.shared && !c.shared, c.text);
    check("a bind of a sub-directory is a peer too", d.shared == a.shared, d.text);
    check("IDs differ", a.id != b.id && b.id != c.id && c.id != d.id, b.text);
}

void mounts_propagate()
{
    line pb = find_mount("/pb"), pc = find_mount("/pc");
    expect("mount below the source", ramfs("/pa/m"), 0);
    expect("a file in it", touch("/pa/m/f"), 0);
    check("the peer received the mount", exists("/pb/m/f"), "no /pb/m/f");
    check("the slave received the mount", exists("/pc/m/f"), "no /pc/m/f");
    line m = find_mount("/pa/m"), bm = find_mount("/pb/m"), cm = find_mount("/pc/m");
    check("the new mount is shared in a new group", m.shared > 0 && m.shared != pb.shared,
          m.text);
    check("the peer's copy is in the new group", bm.shared == m.shared && !bm.master, bm.text);
    check("the copy's parent is the peer", bm.parent == pb.id, bm.text);
    check("the slave's copy is a slave of the new group", cm.master == m.shared && !cm.shared,
          cm.text);
    check("the slave's copy hangs below the slave", cm.parent == pc.id, cm.text);
    check("a receiver without the place gets nothing", !find_mount("/pd/m").found, "/pd/m");

    expect("mount in the sub-directory", ramfs("/pa/sub/x"), 0);
    expect("a file in it", touch("/pa/sub/x/g"), 0);
    check("the sub-directory bind received it", exists("/pd/x/g"), "no /pd/x/g");
    check("and the peer too", exists("/pb/sub/x/g"), "no /pb/sub/x/g");
    expect("unmount it through the sub-directory bind", umount("/pd/x"), 0);
    check("gone from every peer", !find_mount("/pa/sub/x").found && !find_mount("/pb/sub/x").found,
          info);
    check("and from the slave", !find_mount("/pc/sub/x").found, info);

    expect("mount below the slave", ramfs("/pc/n"), 0);
    expect("a file there", touch("/pc/n/h"), 0);
    check("nothing goes back to the master", !exists("/pa/n/h") && !find_mount("/pa/n").found,
          "propagated back");
    check("nor to the master's peer", !find_mount("/pb/n").found, "propagated to a peer");
    expect("unmount below the slave", umount("/pc/n"), 0);

    expect("unmount the peer's copy", umount("/pb/m"), 0);
    check("the source's mount went with it", !find_mount("/pa/m").found, info);
    check("the slave's copy went with it", !find_mount("/pc/m").found, info);
}

void busy_and_kept_copies()
{
    expect("mount for busy", ramfs("/pa/q"), 0);
    expect("a file", touch("/pa/q/f"), 0);
    long fd = open("/pc/q/f", O_RDONLY);
    check("open in the slave's copy", fd >= 0, "open failed");
    expect("a copy in use makes the unmount busy", umount("/pa/q"), -EBUSY);
    close(fd);
    expect("then it goes", umount("/pa/q"), 0);
    check("with its copies", !find_mount("/pb/q").found && !find_mount("/pc/q").found, info);

    expect("mount for kept copies", ramfs("/pa/r"), 0);
    expect("a directory", mkdir("/pa/r/in"), 0);
    expect("a mount on the slave's copy", ramfs("/pc/r/in"), 0);
    expect("unmount the source", umount("/pa/r"), 0);
    check("the copy with a mount of its own stays", find_mount("/pc/r").found &&
          find_mount("/pc/r/in").found, info);
    check("the childless peer copy went", !find_mount("/pb/r").found, info);
    expect("unmount the kept child", umount("/pc/r/in"), 0);
    expect("unmount the kept copy", umount("/pc/r"), 0);
}

void types_change()
{
    line a = find_mount("/pa");
    expect("make the slave shared as well", make("/pc", MS_SHARED), 0);
    line c = find_mount("/pc");
    check("shared and slave at once", c.shared > 0 && c.shared != a.shared && c.master == a.shared,
          c.text);
    const char *sh = nullptr, *ma = nullptr;
    for (const char *r = c.text; *r; r++) {
        if (!sh && u_memcmp(r, " shared:", 8) == 0)
            sh = r;
        if (!ma && u_memcmp(r, " master:", 8) == 0)
            ma = r;
    }
    check("shared comes before master", sh && ma && sh < ma, c.text);
    expect("mkdir /pe", mkdir("/pe"), 0);
    expect("bind the slave on /pe", bind("/pc", "/pe"), 0);
    line e = find_mount("/pe");
    check("a bind of a shared slave is its peer and a slave", e.shared == c.shared &&
          e.master == a.shared, e.text);
    expect("mount below the master", ramfs("/pa/s"), 0);
    check("reaches the slave group's members", find_mount("/pc/s").found &&
          find_mount("/pe/s").found, info);
    line es = find_mount("/pe/s"), cs = find_mount("/pc/s");
    check("their copies are peers of each other", es.shared && es.shared == cs.shared, es.text);
    expect("unmount in the slave group", umount("/pe/s"), 0);
    check("propagates to the slave peer", !find_mount("/pc/s").found, info);
    check("not up to the master", find_mount("/pa/s").found, info);
    expect("unmount at the master", umount("/pa/s"), 0);
    expect("unmount /pe", umount("/pe"), 0);

    expect("make the slave private", make("/pc", MS_PRIVATE), 0);
    c = find_mount("/pc");
    check("no tags on a private mount", c.found && !c.shared && !c.master, c.text);
    expect("mount below the master again", ramfs("/pa/s"), 0);
    check("a private mount receives nothing", !find_mount("/pc/s").found, info);
    check("the peer still does", find_mount("/pb/s").found, info);
    expect("unmount it", umount("/pa/s"), 0);

    expect("make the sub-directory bind unbindable", make("/pd", MS_UNBINDABLE), 0);
    line d = find_mount("/pd");
    check("unbindable tag", d.unbindable && !d.shared, d.text);
    expect("mkdir /pf", mkdir("/pf"), 0);
    expect("bind of an unbindable mount", bind("/pd", "/pf"), -EINVAL);

    // A slave of a member of the group, then the group emptied: the
    // slave moves to no master and the group ID is freed for reuse.
    expect("bind /pa on /pc again", bind("/pa", "/pc"), 0);
    expect("make it a slave", make("/pc", MS_SLAVE), 0);
    expect("make /pb private", make("/pb", MS_PRIVATE), 0);
    expect("make /pa a slave", make("/pa", MS_SLAVE), 0);
    line pa = find_mount("/pa"), pc = find_mount("/pc");
    check("the last member made a slave has no master left", pa.found && !pa.shared &&
          !pa.master, pa.text);
    check("its slave is released", pc.found && !pc.master && !pc.shared, pc.text);
    expect("share /pa again", make("/pa", MS_SHARED), 0);
    pa = find_mount("/pa");
    check("the freed group ID is reused", pa.shared == a.shared, pa.text);
    expect("unmount the second /pc bind", umount("/pc"), 0);
}

// A namespace copy: the copy of a shared mount is a peer of it.
int in_copied_namespace(void *)
{
    if (ramfs("/pa/k") != 0)
        return 1;
    return touch("/pa/k/from-child") == 0 ? 0 : 2;
}

void namespaces()
{
    long pid = u_sys(__NR_clone, CLONE_NEWNS | SIGCHLD_, 0, 0, 0, 0);
    if (pid == 0)
        u_sys(__NR_exit, in_copied_namespace(nullptr));
    int status = -1;
    u_waitpid(pid, &status, 0);
    expect("child mounts in its copied namespace", status, 0);
    check("the child's mount reached the parent's namespace", exists("/pa/k/from-child"),
          "not propagated");
    check("and the parent's peer", exists("/pb/k/from-child"), "not at the peer");
    expect("unmount it here", umount("/pa/k"), 0);
}

void polling()
{
    long fd = open("/proc/self/mountinfo", O_RDONLY);
    check("open mountinfo", fd >= 0, "open failed");
    struct pollfd p = { (int)fd, POLLIN | POLLRDNORM | POLLPRI, 0 };
    expect("no change yet", u_sys(__NR_poll, (long)&p, 1, 0), 1);
    expect("readable only", p.revents, POLLIN | POLLRDNORM);
    expect("a change", ramfs("/pa/s"), 0);
    expect("poll after a change", u_sys(__NR_poll, (long)&p, 1, 0), 1);
    expect("priority and error bits", p.revents, POLLIN | POLLRDNORM | POLLERR | POLLPRI);
    expect("poll again", u_sys(__NR_poll, (long)&p, 1, 0), 1);
    expect("only once per change", p.revents, POLLIN | POLLRDNORM);
    expect("another change", umount("/pa/s"), 0);
    u_sys(__NR_poll, (long)&p, 1, 0);
    expect("an unmount is a change too", p.revents, POLLIN | POLLRDNORM | POLLERR | POLLPRI);
    close(fd);
}

// In a child chrooted into /r: the slave's master group has no member
// below that root, its master's group does.
struct chroot_view {
    long g1, g2;
};

int from_the_chroot(void *arg)
{
    auto *v = (chroot_view *)arg;
    if (u_sys(__NR_chroot, (long)"/r") != 0 || u_sys(__NR_chdir, (long)"/") != 0)
        return 10;
    line c = find_mount("/c");
    if (!c.found)
        return 1;
    if (c.master != v->g2 || c.propagate_from != v->g1)
        return 2;
    if (find_mount("/ob").found)
        return 3;       // outside the root: no line at all
    // Nor in the other two tables: a line there would have an empty mount
    // point, which splits into the wrong fields.
    const char *tables[] = { "/proc/self/mounts", "/proc/self/mountstats" };
    for (auto t : tables) {
        if (read_info(t) <= 0)
            return 5;
        if (u_strstr(info, "  ") || u_strstr(info, " on  with"))
            return 6;
    }
    line a = find_mount("/a");
    return a.found && a.shared == v->g1 ? 0 : 4;
}

void dominating_group()
{
    const char *dirs[] = { "/r", "/ob" };
    for (auto d : dirs)
        mkdir(d);
    expect("mount the chroot", ramfs("/r"), 0);
    const char *inner[] = { "/r/a", "/r/c", "/r/proc" };
    for (auto d : inner)
        mkdir(d);
    expect("proc inside it", mount("proc", "/r/proc", "proc", 0), 0);
    expect("mount /r/a", ramfs("/r/a"), 0);
    expect("share /r/a", make("/r/a", MS_SHARED), 0);
    expect("bind it outside", bind("/r/a", "/ob"), 0);
    expect("make that a slave", make("/ob", MS_SLAVE), 0);
    expect("and shared", make("/ob", MS_SHARED), 0);
    expect("bind the outside one inside", bind("/ob", "/r/c"), 0);
    expect("make it its slave", make("/r/c", MS_SLAVE), 0);
    chroot_view v = { find_mount("/r/a").shared, find_mount("/ob").shared };
    line c = find_mount("/r/c");
    check("slave of the outside group", c.master == v.g2 && v.g1 != v.g2 && v.g1 > 0, c.text);
    check("no propagate_from when the master is visible", c.propagate_from == 0, c.text);
    expect("seen from the chroot", u_fork_wait(from_the_chroot, &v), 0);
}

int body(void *)
{
    long r = mount("proc", "/proc", "proc", 0);
    check("proc mounted", r == 0 || r == -EBUSY, "mount failed");
    tree_setup();
    mounts_propagate();
    busy_and_kept_copies();
    namespaces();
    polling();
    types_change();
    dominating_group();
    return all_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    // Everything happens in a namespace of its own: its mounts go with it.
    long pid = u_sys(__NR_clone, CLONE_NEWNS | SIGCHLD_, 0, 0, 0, 0);
    if (pid == 0)
        u_sys(__NR_exit, body(nullptr));
    int status = -1;
    u_waitpid(pid, &status, 0);
    expect("propagation cases in their own namespace", status, 0);
    return all_ok ? 0 : 1;
}
