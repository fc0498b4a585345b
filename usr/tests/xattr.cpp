// Extended attributes and POSIX ACLs on a tmpfs mount: set, get, list and
// remove through the path, no-follow and descriptor calls, the create and
// replace flags, size probes, the name-space rules for root and for a
// non-root caller, bad input; access ACLs checked for a non-owner, the mask,
// default ACLs handed to new files and directories, and chmod moving the
// mask.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <uapi/tovra/xattr.h>
#include <uapi/tovra/posix_acl_xattr.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/mount.h>
#include <uapi/tovra/fcntl.h>

namespace {

const char mnt[] = "/xattr-test";

long setx(const char *p, const char *n, const void *v, size_t s, int f)
{
    return u_sys(__NR_setxattr, (long)p, (long)n, (long)v, (long)s, f);
}
long lsetx(const char *p, const char *n, const void *v, size_t s, int f)
{
    return u_sys(__NR_lsetxattr, (long)p, (long)n, (long)v, (long)s, f);
}
long fsetx(int fd, const char *n, const void *v, size_t s, int f)
{
    return u_sys(__NR_fsetxattr, fd, (long)n, (long)v, (long)s, f);
}
long getx(const char *p, const char *n, void *v, size_t s)
{
    return u_sys(__NR_getxattr, (long)p, (long)n, (long)v, (long)s);
}
long lgetx(const char *p, const char *n, void *v, size_t s)
{
    return u_sys(__NR_lgetxattr, (long)p, (long)n, (long)v, (long)s);
}
long fgetx(int fd, const char *n, void *v, size_t s)
{
    return u_sys(__NR_fgetxattr, fd, (long)n, (long)v, (long)s);
}
long listx(const char *p, char *l, size_t s) { return u_sys(__NR_listxattr, (long)p, (long)l, (long)s); }
long llistx(const char *p, char *l, size_t s) { return u_sys(__NR_llistxattr, (long)p, (long)l, (long)s); }
long flistx(int fd, char *l, size_t s) { return u_sys(__NR_flistxattr, fd, (long)l, (long)s); }
long removex(const char *p, const char *n) { return u_sys(__NR_removexattr, (long)p, (long)n); }
long lremovex(const char *p, const char *n) { return u_sys(__NR_lremovexattr, (long)p, (long)n); }
long fremovex(int fd, const char *n) { return u_sys(__NR_fremovexattr, fd, (long)n); }

long mount(const char *type, const char *dir, unsigned long flags, const char *data)
{
    return u_sys(__NR_mount, (long)type, (long)dir, (long)type, (long)flags, (long)data);
}
long chmod(const char *p, unsigned mode) { return u_sys(__NR_chmod, (long)p, (long)mode); }
long access(const char *p, int mode) { return u_sys(__NR_access, (long)p, mode); }

unsigned mode_of(const char *p)
{
    struct stat64 st = {};
    if (u_sys(__NR_lstat64, (long)p, (long)&st) != 0)
        return ~0u;
    return st.st_mode & 07777;
}

long create(const char *p, unsigned mode)
{
    long fd = p_open(p, O_CREAT | O_WRONLY | O_TRUNC, (int)mode);
    if (fd >= 0)
        p_close((int)fd);
    return fd < 0 ? fd : 0;
}

// A path below the mount, held by value: no buffer is shared between calls.
struct pth {
    char s[300];
    operator const char *() const { return s; }
};

pth at(const char *leaf)
{
    pth b;
    size_t n = 0;
    for (const char *c = mnt; *c; c++)
        b.s[n++] = *c;
    b.s[n++] = '/';
    for (const char *c = leaf; *c && n < sizeof(b.s) - 1; c++)
        b.s[n++] = *c;
    b.s[n] = 0;
    return b;
}

bool same(const void *a, const void *b, size_t n) { return u_memcmp(a, b, n) == 0; }

// A name list holds name (NUL included).
bool listed(const char *list, long len, const char *name)
{
    size_t nl = 0;
    while (name[nl])
        nl++;
    for (long i = 0; i < len;) {
        if (same(list + i, name, nl + 1))
            return true;
        while (i < len && list[i])
            i++;
        i++;
    }
    return false;
}

// ---- Attribute basics (root) -----------------------------------------------------------

void set_get_list_remove()
{
    const pth f = at("f");
    expect("create file", create(f, 0644), 0);
    char buf[128];

    expect("set trusted.a", setx(f, "trusted.a", "v1", 2, 0), 0);
    expect("size probe: length", getx(f, "trusted.a", nullptr, 0), 2);
    expect("get", getx(f, "trusted.a", buf, sizeof(buf)), 2);
    check("value read back", same(buf, "v1", 2), buf);
    expect("XATTR_CREATE on an existing name", setx(f, "trusted.a", "x", 1, XATTR_CREATE), -EEXIST);
    expect("XATTR_REPLACE on a missing name", setx(f, "trusted.b", "x", 1, XATTR_REPLACE), -ENODATA);
    expect("XATTR_REPLACE on the existing name", setx(f, "trusted.a", "value2", 6, XATTR_REPLACE), 0);
    expect("buffer too small: ERANGE", getx(f, "trusted.a", buf, 5), -ERANGE);
    static char big[100000];
    expect("a 100000-byte buffer for a small value", getx(f, "trusted.a", big, sizeof(big)), 6);
    check("replaced value", same(big, "value2", 6), big);
    expect("XATTR_CREATE of a new name", setx(f, "trusted.b", "b", 1, XATTR_CREATE), 0);
    expect("set security.s", setx(f, "security.s", "sec", 3, 0), 0);
    expect("get security.s", getx(f, "security.s", buf, sizeof(buf)), 3);
    expect("an empty value is kept", setx(f, "trusted.empty", "", 0, 0), 0);
    expect("and reads back empty", getx(f, "trusted.empty", buf, sizeof(buf)), 0);

    const long want_len = sizeof("trusted.a") + sizeof("trusted.b") + sizeof("security.s") +
                          sizeof("trusted.empty");
    expect("list size probe", listx(f, nullptr, 0), want_len);
    long n = listx(f, buf, sizeof(buf));
    expect("list", n, want_len);
    check("list names every attribute", n > 0 && listed(buf, n, "trusted.a") &&
          listed(buf, n, "trusted.b") && listed(buf, n, "security.s") &&
          listed(buf, n, "trusted.empty"), "missing name");
    expect("list into a short buffer: ERANGE", listx(f, buf, (size_t)want_len - 1), -ERANGE);

    expect("remove trusted.b", removex(f, "trusted.b"), 0);
    expect("removed: ENODATA", getx(f, "trusted.b", buf, sizeof(buf)), -ENODATA);
    expect("remove it again: ENODATA", removex(f, "trusted.b"), -ENODATA);

    // The descriptor forms, on a descriptor opened read-only.
    long fd = p_open(f, O_RDONLY);
    check("open", fd >= 0, "open failed");
    expect("fsetxattr", fsetx((int)fd, "trusted.fd", "123", 3, 0), 0);
    expect("fgetxattr", fgetx((int)fd, "trusted.fd", buf, sizeof(buf)), 3);
    n = flistx((int)fd, buf, sizeof(buf));
    check("flistxattr shows it", n > 0 && listed(buf, n, "trusted.fd"), "missing");
    expect("fremovexattr", fremovex((int)fd, "trusted.fd"), 0);
    expect("fgetxattr after removal", fgetx((int)fd, "trusted.fd", buf, sizeof(buf)), -ENODATA);
    p_close((int)fd);
    expect("bad descriptor: EBADF", fgetx(999, "trusted.a", buf, sizeof(buf)), -EBADF);

    // The largest value goes in and comes back whole.
    for (unsigned i = 0; i < XATTR_SIZE_MAX; i++)
        big[i] = (char)(i * 7 + 3);
    expect("a 65536-byte value", setx(f, "trusted.big", big, XATTR_SIZE_MAX, 0), 0);
    static char back[XATTR_SIZE_MAX];
    expect("read back whole", getx(f, "trusted.big", back, sizeof(back)), XATTR_SIZE_MAX);
    check("same bytes", same(big, back, XATTR_SIZE_MAX), "differ");
    expect("remove it", removex(f, "trusted.big"), 0);
}

// Symbolic links: the l-forms reach the link, the others its target.
void links_and_devices()
{
    const pth f = at("f");
    const pth l = at("link");
    const pth d = at("dev");
    char buf[64];
    expect("symlink", u_sys(__NR_symlink, (long)f.s, (long)l.s), 0);
    expect("lsetxattr trusted on the link", lsetx(l, "trusted.l", "L", 1, 0), 0);
    expect("lgetxattr sees it", lgetx(l, "trusted.l", buf, sizeof(buf)), 1);
    expect("getxattr follows to the file", getx(l, "trusted.l", buf, sizeof(buf)), -ENODATA);
    expect("getxattr through the link reads the file", getx(l, "trusted.a", buf, sizeof(buf)), 6);
    long n = llistx(l, buf, sizeof(buf));
    check("llistxattr lists the link's own", n == sizeof("trusted.l") && listed(buf, n, "trusted.l"),
          "wrong list");
    expect("lremovexattr", lremovex(l, "trusted.l"), 0);
    expect("user. on a link: EPERM", lsetx(l, "user.x", "x", 1, 0), -EPERM);
    expect("user. read on a link: ENODATA", lgetx(l, "user.x", buf, sizeof(buf)), -ENODATA);
    expect("mknod a character device", p_mknod(d, S_IFCHR | 0666, 0x0103), 0);
    expect("user. on a device: EPERM", setx(d, "user.x", "x", 1, 0), -EPERM);
    expect("trusted. on a device", setx(d, "trusted.x", "x", 1, 0), 0);
}

struct bad_case {
    const char *what;
    const char *path;
    const char *name;
    const void *value;
    size_t size;
    int flags;
    long want;
};

void bad_input()
{
    static char name255[256], name256[257], big[XATTR_SIZE_MAX + 1];
    for (int i = 0; i < 256; i++)
        name256[i] = name255[i] = 'n';
    for (int i = 0; i < 8; i++)
        name256[i] = name255[i] = "trusted."[i];
    name255[255] = 0;
    name256[256] = 0;
    const pth f = at("f"), none = at("none");
    const bad_case cases[] = {
        { "no name-space prefix", f, "plain", "v", 1, 0, -EOPNOTSUPP },
        { "unknown system. name", f, "system.other", "v", 1, 0, -EOPNOTSUPP },
        { "user. on a tmpfs file", f, "user.x", "v", 1, 0, -EOPNOTSUPP },
        { "prefix alone", f, "trusted.", "v", 1, 0, -EINVAL },
        { "empty name", f, "", "v", 1, 0, -ERANGE },
        { "256-byte name", f, name256, "v", 1, 0, -ERANGE },
        { "value over the limit", f, "trusted.big", big, XATTR_SIZE_MAX + 1, 0, -E2BIG },
        { "unknown flag", f, "trusted.a", "v", 1, 4, -EINVAL },
        { "both flags on a missing name", f, "trusted.z", "v", 1, XATTR_CREATE | XATTR_REPLACE, -ENODATA },
        { "name at a kernel address", f, (const char *)P_KADDR, "v", 1, 0, -EFAULT },
        { "value at a kernel address", f, "trusted.a", (const void *)P_KADDR, 4, 0, -EFAULT },
        { "path at a kernel address", (const char *)P_KADDR, "trusted.a", "v", 1, 0, -EFAULT },
        { "missing file", none, "trusted.a", "v", 1, 0, -ENOENT },
    };
    for (const bad_case &c : cases)
        expect(c.what, setx(c.path, c.name, c.value, c.size, c.flags), c.want);
    expect("255-byte name works", setx(f, name255, "v", 1, 0), 0);
    expect("and reads back", getx(f, name255, nullptr, 0), 1);
    expect("remove it", removex(f, name255), 0);
    expect("get of a 256-byte name", getx(f, name256, nullptr, 0), -ERANGE);
    expect("get into a kernel address", getx(f, "trusted.a", (void *)P_KADDR, 16), -EFAULT);
    expect("list into a kernel address", listx(f, (char *)P_KADDR, 256), -EFAULT);
    expect("remove with a kernel-address name", removex(f, (const char *)P_KADDR), -EFAULT);

    // A read-only mount refuses changes and still answers reads.
    expect("remount read-only", mount("tmpfs", mnt, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    expect("set on a read-only mount: EROFS", setx(f, "trusted.a", "v", 1, 0), -EROFS);
    expect("remove on a read-only mount: EROFS", removex(f, "trusted.a"), -EROFS);
    expect("get on a read-only mount", getx(f, "trusted.a", nullptr, 0), 6);
    expect("remount read-write", mount("tmpfs", mnt, MS_REMOUNT, nullptr), 0);
}

// ---- A non-root caller ---------------------------------------------------------------

int become(unsigned uid, const uint32_t *groups, int ngroups)
{
    if (u_setgroups(ngroups, groups) != 0 || u_setresgid(uid, uid, uid) != 0 ||
        u_setresuid(uid, uid, uid) != 0)
        return 1;
    return 0;
}

int unprivileged_rules(void *)
{
    all_ok = true;  // the parent's verdict so far is not ours
    if (become(1000, nullptr, 0))
        return 2;
    const pth f = at("f");
    char buf[128];
    expect("trusted. write without CAP_SYS_ADMIN: EPERM", setx(f, "trusted.u", "v", 1, 0), -EPERM);
    expect("trusted. read without CAP_SYS_ADMIN: ENODATA", getx(f, "trusted.a", buf, sizeof(buf)),
           -ENODATA);
    long n = listx(f, buf, sizeof(buf));
    check("the list hides trusted. names", n == sizeof("security.s") && listed(buf, n, "security.s"),
          "trusted names shown");
    expect("security. write without CAP_SYS_ADMIN: EPERM", setx(f, "security.u", "v", 1, 0),
           -EPERM);
    expect("user. on a sticky directory of another: EPERM", setx(at("sticky"), "user.x", "v", 1, 0),
           -EPERM);
    expect("user. on a directory without write access: EACCES",
           setx(at("closed"), "user.x", "v", 1, 0), -EACCES);
    return all_ok ? 0 : 1;
}

void non_root()
{
    expect("sticky directory", p_mkdir(at("sticky"), 01777), 0);
    expect("closed directory", p_mkdir(at("closed"), 0755), 0);
    expect("non-root rules", u_fork_wait(unprivileged_rules, nullptr), 0);
}

// ---- ACLs ----------------------------------------------------------------------------

// The header's version, then the entries.
struct acl_blob {
    uint32_t version;
    posix_acl_xattr_entry e[8];
    unsigned n;
    size_t size() const { return sizeof(posix_acl_xattr_header) + n * sizeof(e[0]); }
};
static_assert(__builtin_offsetof(acl_blob, e) == sizeof(posix_acl_xattr_header));

constexpr unsigned NOID = ACL_UNDEFINED_ID;

struct ent {
    unsigned short tag, perm;
    unsigned id;
};

template <unsigned N>
acl_blob make_acl(const ent (&es)[N])
{
    static_assert(N <= 8);
    acl_blob b = {};
    b.version = POSIX_ACL_XATTR_VERSION;
    for (const ent &x : es) {
        b.e[b.n].e_tag = x.tag;
        b.e[b.n].e_perm = x.perm;
        b.e[b.n].e_id = x.id;
        b.n++;
    }
    return b;
}

long set_acl(const char *p, const char *name, const acl_blob &b)
{
    return setx(p, name, &b, b.size(), 0);
}

constexpr unsigned R = ACL_READ, W = ACL_WRITE, X = ACL_EXECUTE;

struct who {
    unsigned uid;
    uint32_t groups[2];
    int ngroups;
    const char *path;
    int mode;
};

// In a child as uid with groups: access(path, mode).
int try_access(void *arg)
{
    auto *w = (who *)arg;
    if (become(w->uid, w->groups, w->ngroups))
        return 100;
    long r = access(w->path, w->mode);
    return r == 0 ? 0 : (int)-r;
}

// 0, or the errno access reported, as the wait status's exit code.
long access_as(unsigned uid, const char *path, int mode, uint32_t g1 = 0, uint32_t g2 = 0)
{
    who w = { uid, { g1, g2 }, g1 ? (g2 ? 2 : 1) : 0, path, mode };
    int status = u_fork_wait(try_access, &w);
    if (status < 0 || (status & 0x7f))
        return -1000;
    return -((status >> 8) & 0xff);
}

void access_acls()
{
    const pth f = at("acl-file");
    expect("create 0640 file", create(f, 0640), 0);
    expect("uid 1000 without an entry: EACCES", access_as(1000, f, R_OK), -EACCES);

    acl_blob named = make_acl({ { ACL_USER_OBJ, R | W, NOID }, { ACL_USER, R, 1000 },
                                { ACL_GROUP_OBJ, R, NOID }, { ACL_MASK, R, NOID },
                                { ACL_OTHER, 0, NOID } });
    expect("set an access ACL naming uid 1000", set_acl(f, XATTR_NAME_POSIX_ACL_ACCESS, named), 0);
    expect("uid 1000 reads through its entry", access_as(1000, f, R_OK), 0);
    expect("but may not write", access_as(1000, f, W_OK), -EACCES);
    expect("uid 1001 is other: EACCES", access_as(1001, f, R_OK), -EACCES);
    expect("the mode's group bits show the mask", (long)mode_of(f), 0640);
    char buf[128];
    expect("ACL size probe", getx(f, XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0), (long)named.size());
    expect("ACL into a short buffer: ERANGE", getx(f, XATTR_NAME_POSIX_ACL_ACCESS, buf, 10), -ERANGE);
    expect("ACL read back", getx(f, XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)), (long)named.size());
    check("the same bytes", same(buf, &named, named.size()), "differ");

    // The mask limits a named user's rwx to read.
    acl_blob masked = make_acl({ { ACL_USER_OBJ, R | W, NOID }, { ACL_USER, R | W | X, 1000 },
                                 { ACL_GROUP_OBJ, 0, NOID }, { ACL_MASK, R, NOID },
                                 { ACL_OTHER, 0, NOID } });
    expect("named rwx under mask r--", set_acl(f, XATTR_NAME_POSIX_ACL_ACCESS, masked), 0);
    expect("read granted", access_as(1000, f, R_OK), 0);
    expect("write cut by the mask", access_as(1000, f, W_OK), -EACCES);

    // chmod moves the mask, not the named entry.
    expect("chmod 0660", chmod(f, 0660), 0);
    expect("getxattr after chmod", getx(f, XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)),
           (long)masked.size());
    auto *e = (posix_acl_xattr_entry *)(buf + sizeof(posix_acl_xattr_header));
    expect("mask entry is rw-", e[3].e_tag == ACL_MASK ? e[3].e_perm : -1, R | W);
    expect("named entry kept rwx", e[1].e_perm, R | W | X);
    expect("write now granted", access_as(1000, f, W_OK), 0);
    expect("execute still cut", access_as(1000, f, X_OK), -EACCES);

    // Two named groups under mask rwx: write through the second, no
    // execute even though other has it.
    acl_blob groups = make_acl({ { ACL_USER_OBJ, R | W, NOID }, { ACL_GROUP_OBJ, 0, NOID },
                                 { ACL_GROUP, R, 2000 }, { ACL_GROUP, R | W, 2001 },
                                 { ACL_MASK, R | W | X, NOID }, { ACL_OTHER, R | W | X, NOID } });
    expect("ACL with two named groups", set_acl(f, XATTR_NAME_POSIX_ACL_ACCESS, groups), 0);
    expect("write through the second group", access_as(1001, f, W_OK, 2000, 2001), 0);
    expect("execute refused to a group member", access_as(1001, f, X_OK, 2000, 2001), -EACCES);
    expect("execute for a stranger through other", access_as(1001, f, X_OK), 0);

    // An ACL the mode bits say in full is not kept.
    acl_blob plain = make_acl({ { ACL_USER_OBJ, R | W, NOID }, { ACL_GROUP_OBJ, R, NOID },
                                { ACL_OTHER, R, NOID } });
    expect("three-entry ACL", set_acl(f, XATTR_NAME_POSIX_ACL_ACCESS, plain), 0);
    expect("folded into mode 0644", (long)mode_of(f), 0644);
    expect("and no ACL kept", getx(f, XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)), -ENODATA);

    // A directory searched through an entry: path walks check it too.
    const pth d = at("acl-dir");
    expect("0700 directory", p_mkdir(d, 0700), 0);
    expect("file inside", create(at("acl-dir/in"), 0644), 0);
    expect("no search for uid 1000", access_as(1000, at("acl-dir/in"), R_OK), -EACCES);
    acl_blob search = make_acl({ { ACL_USER_OBJ, R | W | X, NOID }, { ACL_USER, X, 1000 },
                                 { ACL_GROUP_OBJ, 0, NOID }, { ACL_MASK, X, NOID },
                                 { ACL_OTHER, 0, NOID } });
    expect("search entry for uid 1000", set_acl(d, XATTR_NAME_POSIX_ACL_ACCESS, search), 0);
    expect("uid 1000 reaches the file", access_as(1000, at("acl-dir/in"), R_OK), 0);
    expect("uid 1001 still does not", access_as(1001, at("acl-dir/in"), R_OK), -EACCES);
    expect("header alone removes the ACL",
           setx(d, XATTR_NAME_POSIX_ACL_ACCESS, &search, sizeof(posix_acl_xattr_header), 0), 0);
    expect("removed", getx(d, XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0), -ENODATA);
    expect("uid 1000 locked out again", access_as(1000, at("acl-dir/in"), R_OK), -EACCES);
}

void default_acls()
{
    const pth d = at("def");
    expect("directory for defaults", p_mkdir(d, 0755), 0);
    acl_blob def = make_acl({ { ACL_USER_OBJ, R | W | X, NOID }, { ACL_GROUP_OBJ, R | X, NOID },
                              { ACL_OTHER, 0, NOID } });
    expect("set default ACL", set_acl(d, XATTR_NAME_POSIX_ACL_DEFAULT, def), 0);
    u_sys(__NR_umask, 0);
    expect("create 0666 inside", create(at("def/f"), 0666), 0);
    expect("new file is 0640", (long)mode_of(at("def/f")), 0640);
    expect("with no access ACL", getx(at("def/f"), XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0),
           -ENODATA);
    expect("nor a default one", getx(at("def/f"), XATTR_NAME_POSIX_ACL_DEFAULT, nullptr, 0),
           -ENODATA);
    expect("mkdir 0777 inside", p_mkdir(at("def/sub"), 0777), 0);
    expect("new directory is 0750", (long)mode_of(at("def/sub")), 0750);
    char buf[128];
    expect("it inherits the default ACL", getx(at("def/sub"), XATTR_NAME_POSIX_ACL_DEFAULT, buf,
                                               sizeof(buf)), (long)def.size());
    check("the same default ACL", same(buf, &def, def.size()), "differs");
    expect("and its files too", create(at("def/sub/g"), 0777), 0);
    expect("grandchild is 0750", (long)mode_of(at("def/sub/g")), 0750);

    // A default ACL naming a user gives the new file an access ACL.
    const pth d2 = at("def2");
    expect("second directory", p_mkdir(d2, 0755), 0);
    acl_blob named = make_acl({ { ACL_USER_OBJ, R | W | X, NOID }, { ACL_USER, R | W | X, 1000 },
                                { ACL_GROUP_OBJ, R | X, NOID }, { ACL_MASK, R | W | X, NOID },
                                { ACL_OTHER, 0, NOID } });
    expect("default naming uid 1000", set_acl(d2, XATTR_NAME_POSIX_ACL_DEFAULT, named), 0);
    expect("create 0640 inside", create(at("def2/f"), 0640), 0);
    expect("access ACL made", getx(at("def2/f"), XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)),
           (long)named.size());
    auto *e = (posix_acl_xattr_entry *)(buf + sizeof(posix_acl_xattr_header));
    expect("its mask is the mode's group bits", e[3].e_perm, R);
    expect("its owner entry the mode's owner bits", e[0].e_perm, R | W);
    expect("uid 1000 reads", access_as(1000, at("def2/f"), R_OK), 0);
    expect("but the mask keeps it from writing", access_as(1000, at("def2/f"), W_OK), -EACCES);

    // Without a default ACL the umask still applies.
    u_sys(__NR_umask, 022);
    expect("create 0666 with umask 022", create(at("plain"), 0666), 0);
    expect("umask applied", (long)mode_of(at("plain")), 0644);
    expect("mkdir 0777 with umask 022", p_mkdir(at("plaindir"), 0777), 0);
    expect("umask applied to the directory", (long)mode_of(at("plaindir")), 0755);
}

int acl_as_stranger(void *)
{
    all_ok = true;
    if (become(1000, nullptr, 0))
        return 2;
    acl_blob b = make_acl({ { ACL_USER_OBJ, R | W, NOID }, { ACL_GROUP_OBJ, R, NOID },
                            { ACL_OTHER, R | W, NOID } });
    expect("ACL on another's file: EPERM", set_acl(at("acl-file"), XATTR_NAME_POSIX_ACL_ACCESS, b),
           -EPERM);
    return all_ok ? 0 : 1;
}

void acl_bad_input()
{
    const pth f = at("acl-file");
    struct acl_case {
        const char *what;
        acl_blob b;
        long want;
    };
    acl_blob v1 = make_acl({ { ACL_USER_OBJ, R, NOID }, { ACL_GROUP_OBJ, R, NOID },
                             { ACL_OTHER, R, NOID } });
    v1.version = 1;
    const acl_case cases[] = {
        { "version 1: EOPNOTSUPP", v1, -EOPNOTSUPP },
        { "group before owner", make_acl({ { ACL_GROUP_OBJ, R, NOID }, { ACL_USER_OBJ, R, NOID },
                                           { ACL_OTHER, R, NOID } }), -EINVAL },
        { "named user without a mask", make_acl({ { ACL_USER_OBJ, R, NOID }, { ACL_USER, R, 5 },
                                                  { ACL_GROUP_OBJ, R, NOID },
                                                  { ACL_OTHER, R, NOID } }), -EINVAL },
        { "permission bit 8", make_acl({ { ACL_USER_OBJ, 8, NOID }, { ACL_GROUP_OBJ, R, NOID },
                                         { ACL_OTHER, R, NOID } }), -EINVAL },
        { "unknown tag", make_acl({ { ACL_USER_OBJ, R, NOID }, { 0x40, R, NOID },
                                    { ACL_GROUP_OBJ, R, NOID }, { ACL_OTHER, R, NOID } }), -EINVAL },
        { "named user -1", make_acl({ { ACL_USER_OBJ, R, NOID }, { ACL_USER, R, NOID },
                                      { ACL_GROUP_OBJ, R, NOID }, { ACL_MASK, R, NOID },
                                      { ACL_OTHER, R, NOID } }), -EINVAL },
        { "no other entry", make_acl({ { ACL_USER_OBJ, R, NOID }, { ACL_GROUP_OBJ, R, NOID } }),
          -EINVAL },
        { "two owners", make_acl({ { ACL_USER_OBJ, R, NOID }, { ACL_USER_OBJ, R, NOID },
                                   { ACL_GROUP_OBJ, R, NOID }, { ACL_OTHER, R, NOID } }), -EINVAL },
    };
    for (const acl_case &c : cases)
        expect(c.what, set_acl(f, XATTR_NAME_POSIX_ACL_ACCESS, c.b), c.want);
    acl_blob ok = make_acl({ { ACL_USER_OBJ, R, NOID }, { ACL_GROUP_OBJ, R, NOID },
                             { ACL_OTHER, R, NOID } });
    expect("ragged size: EINVAL", setx(f, XATTR_NAME_POSIX_ACL_ACCESS, &ok, ok.size() - 1, 0),
           -EINVAL);
    expect("shorter than the header: EINVAL", setx(f, XATTR_NAME_POSIX_ACL_ACCESS, &ok, 3, 0),
           -EINVAL);
    expect("empty value: EINVAL", setx(f, XATTR_NAME_POSIX_ACL_ACCESS, "", 0, 0), -EINVAL);
    expect("default ACL on a file: EACCES", set_acl(f, XATTR_NAME_POSIX_ACL_DEFAULT, ok), -EACCES);
    expect("removing it from a file", removex(f, XATTR_NAME_POSIX_ACL_DEFAULT), 0);
    expect("name with a suffix", set_acl(f, XATTR_NAME_POSIX_ACL_ACCESS "x", ok), -EINVAL);
    expect("ACL on a symbolic link", lsetx(at("link"), XATTR_NAME_POSIX_ACL_ACCESS, &ok, ok.size(), 0),
           -EOPNOTSUPP);
    expect("non-owner", u_fork_wait(acl_as_stranger, nullptr), 0);
}

} // namespace

int main(int, char **, char **)
{
    p_mkdir(mnt, 0755);
    if (mount("tmpfs", mnt, 0, nullptr) != 0) {
        check("mount tmpfs", false, "mount failed");
        return 1;
    }
    set_get_list_remove();
    links_and_devices();
    bad_input();
    non_root();
    access_acls();
    default_acls();
    acl_bad_input();
    u_sys(__NR_umount2, (long)mnt, 0);
    return all_ok ? 0 : 1;
}
