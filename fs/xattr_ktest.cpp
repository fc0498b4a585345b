// In-kernel tests of what user space cannot reach directly: the references
// an inode's ACL cache holds (and gives back when the inode goes), reading
// a value into a grown buffer and comparing it, and the generic name list
// of the ACL handlers on tmpfs.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/xattr.h>
#include <tovra/posix_acl.h>
#include <tovra/posix_acl_xattr.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>

namespace {

using ktest_fs::mounted_fs;

// Runs four tests inside the kernel against the attribute and ACL code. Three of them mount a
// tmpfs at this path, open a file on it through open_file and call the kernel functions directly
// on its dentry; the last works on values in memory with a user namespace built by hand. In the
// mounting tests the file object is declared after the mount object, so it is destroyed first and
// the file is closed before the mount goes.
const char dir[] = "/ktxattr";

// Opens or creates a file for the length of a scope. Copying is deleted because two owners would
// close the same file twice. A test must check ok() before using dentry(), as f may hold an error
// pointer.
struct open_file {
    struct file *f;
    explicit open_file(const char *path) : f(filp_open(path, O_CREAT | O_RDWR, 0644)) {}
    ~open_file()
    {
        if (!IS_ERR(f))
            filp_close(f, nullptr);
        // The final release of a file closed by a kernel thread may be deferred. Running it now
        // lets a test look at its effects, such as a dropped inode, right after the scope ends.
        flush_delayed_fput();
    }
    bool ok() const { return !IS_ERR(f); }
    struct dentry *dentry() const { return f->f_path.dentry; }
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
};

int refs(const struct posix_acl *acl) { return atomic_read(&acl->a_refcount); }

int unlink_path(const char *path)
{
    // The system call expects a user pointer; while this object lives, a kernel string is accepted
    // in its place.
    ktest_fs::kernel_ds ds;
    return (int)sys_unlink(as_user_ptr(path));
}

} // namespace

KTEST(xattr, acl_cache_references)
{
    mounted_fs fs(dir, "tmpfs");
    KASSERT(fs.ok(), "mount: %d", fs.err);
    // The test's own reference is the first one, so the counts below are 1 plus those held by the
    // cache and by readers.
    struct posix_acl *acl = posix_acl_from_mode(0640, GFP_KERNEL);
    KASSERT(!IS_ERR(acl));
    {
        open_file of("/ktxattr/f");
        KASSERT(of.ok());
        struct inode *inode = of.dentry()->d_inode;
        KEXPECT(get_acl(inode, ACL_TYPE_DEFAULT) == nullptr, "a new file has no default ACL");
        set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
        KEXPECT_EQ(refs(acl), 2, "the cache holds one");
        struct posix_acl *got = get_cached_acl(inode, ACL_TYPE_ACCESS);
        KEXPECT(got == acl);
        KEXPECT_EQ(refs(acl), 3, "a reader gets its own");
        posix_acl_release(got);
        forget_cached_acl(inode, ACL_TYPE_ACCESS);
        KEXPECT_EQ(refs(acl), 1, "forgetting gives it back");
        // ACL_NOT_CACHED differs from a null pointer, which would mean that the inode is known to
        // have no ACL.
        KEXPECT(get_cached_acl(inode, ACL_TYPE_ACCESS) == ACL_NOT_CACHED);
        // The same ACL goes into both slots and each takes a reference: 1 + 2 = 3.
        set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
        set_cached_acl(inode, ACL_TYPE_DEFAULT, acl);
        KEXPECT_EQ(refs(acl), 3);
        // Removes the name while the file is still open, so the inode lives on until open_file
        // closes it at the end of this block.
        KEXPECT_EQ(unlink_path("/ktxattr/f"), 0);
    }
    // The last close evicted the inode: both of its references are back.
    KEXPECT_EQ(refs(acl), 1, "the dead inode released its cache");
    posix_acl_release(acl);
}

KTEST(xattr, value_into_grown_buffer_and_compare)
{
    mounted_fs fs(dir, "tmpfs");
    KASSERT(fs.ok(), "mount: %d", fs.err);
    open_file of("/ktxattr/g");
    KASSERT(of.ok());
    struct dentry *d = of.dentry();
    KEXPECT_EQ(vfs_setxattr(d, "trusted.k", "abc", 3, 0), 0);
    char *buf = nullptr;
    // With no buffer yet, 3 + 1 bytes are allocated and zeroed, which is why four bytes can be
    // compared below.
    KEXPECT_EQ(vfs_getxattr_alloc(d, "trusted.k", &buf, 0, GFP_KERNEL), 3);
    KASSERT(buf);
    KEXPECT(!memcmp(buf, "abc", 4), "value and a NUL after it");
    char *kept = buf;
    // The length 3 is within the stated 8, so no reallocation takes place and the pointer must
    // stay the same.
    KEXPECT_EQ(vfs_getxattr_alloc(d, "trusted.k", &buf, 8, GFP_KERNEL), 3);
    KEXPECT(buf == kept, "a large enough buffer is reused");
    KEXPECT_EQ(vfs_setxattr(d, "trusted.k", "a longer value", 14, XATTR_REPLACE), 0);
    // Now 14 exceeds 8, so the buffer is reallocated to 15 bytes. It may move, so kept must not be
    // used after this.
    KEXPECT_EQ(vfs_getxattr_alloc(d, "trusted.k", &buf, 8, GFP_KERNEL), 14, "grown");
    KEXPECT(!memcmp(buf, "a longer value", 15));
    kfree(buf);

    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.k", "a longer value", 14, GFP_KERNEL), 0);
    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.k", "a longer valuf", 14, GFP_KERNEL), -EINVAL);
    // The first 8 bytes agree, but the stored length is 14, so the length test alone decides.
    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.k", "a longer", 8, GFP_KERNEL), -EINVAL, "a prefix");
    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.none", "x", 1, GFP_KERNEL), -ENODATA);
    KEXPECT_EQ(unlink_path("/ktxattr/g"), 0);
}

KTEST(xattr, generic_list_of_acl_handlers)
{
    mounted_fs fs(dir, "tmpfs");
    KASSERT(fs.ok(), "mount: %d", fs.err);
    open_file of("/ktxattr/h");
    KASSERT(of.ok());
    struct dentry *d = of.dentry();
    // sizeof counts the NUL of each literal, just as the list stores one after each name.
    const size_t both = sizeof(XATTR_NAME_POSIX_ACL_ACCESS) + sizeof(XATTR_NAME_POSIX_ACL_DEFAULT);
    KEXPECT_EQ(generic_listxattr(d, nullptr, 0), (ssize_t)both);
    char buf[64];
    // The first name fits and leaves 3 bytes, too few for the second, so the failure comes in the
    // middle of the list.
    KEXPECT_EQ(generic_listxattr(d, buf, sizeof(XATTR_NAME_POSIX_ACL_ACCESS) + 3), -ERANGE);
    KEXPECT_EQ(generic_listxattr(d, buf, sizeof(buf)), (ssize_t)both);
    KEXPECT(!strcmp(buf, XATTR_NAME_POSIX_ACL_ACCESS) &&
            !strcmp(buf + sizeof(XATTR_NAME_POSIX_ACL_ACCESS), XATTR_NAME_POSIX_ACL_DEFAULT));

    const char *name = XATTR_NAME_POSIX_ACL_DEFAULT;
    // This handler's prefix is the whole name, so nothing is left after it.
    KEXPECT(xattr_resolve_name(d->d_sb->s_xattr, &name) == &posix_acl_default_xattr_handler);
    KEXPECT(*name == 0, "the name is advanced past the prefix");
    name = "system.other";
    KEXPECT(xattr_resolve_name(d->d_sb->s_xattr, &name) == nullptr);
    name = nullptr;
    KEXPECT(xattr_resolve_name(d->d_sb->s_xattr, &name) == nullptr);

    // Where ACLs cannot be, the handlers report nothing rather than a
    // negative size.
    {
        ktest_fs::kernel_ds ds;
        KASSERT(sys_symlink(as_user_ptr("h"), as_user_ptr("/ktxattr/l")) == 0);
    }
    struct path p;
    // With no lookup flags the link itself is returned, not the file h that it points to.
    KASSERT(kern_path("/ktxattr/l", 0, &p) == 0);
    KEXPECT_EQ(generic_listxattr(p.dentry, nullptr, 0), 0);
    KEXPECT_EQ(generic_listxattr(p.dentry, buf, sizeof(buf)), 0);
    path_put(&p);
    KEXPECT_EQ(unlink_path("/ktxattr/l"), 0);
    KEXPECT_EQ(unlink_path("/ktxattr/h"), 0);
}

// A namespace whose root is kernel ID 100000: an ACL naming its user 0
// holds kernel ID 100000 and shows 0 again there; IDs it cannot name are
// refused coming in and shown as -1 going out.
KTEST(xattr, acl_ids_across_user_namespaces)
{
    // Being static, the structure starts zeroed, so only the fields used by the mapping are filled
    // in.
    static struct user_namespace ns;
    ns.uid_map.nr_extents = ns.gid_map.nr_extents = 1;
    // First ID inside, first kernel ID, count: ID 7 inside is kernel ID 100007, and 65535 is the
    // last one that can be mapped.
    ns.uid_map.extent[0] = { 0, 100000, 65536 };
    ns.gid_map.extent[0] = { 0, 100000, 65536 };
    ns.parent = &init_user_ns;
    struct {
        u32 version;
        struct posix_acl_xattr_entry e[5];
    } v = { POSIX_ACL_XATTR_VERSION,
            { { ACL_USER_OBJ, 6, ACL_UNDEFINED_ID }, { ACL_USER, 4, 0 }, { ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID },
              { ACL_GROUP, 4, 7 }, { ACL_OTHER, 0, ACL_UNDEFINED_ID } } };
    // Reading in the namespace turns user 0 and group 7 into kernel IDs 100000 and 100007. The
    // entries keep their order, so indexes 1 and 3 are the named ones.
    struct posix_acl *acl = posix_acl_from_xattr(&ns, &v, sizeof(v));
    KASSERT(!IS_ERR_OR_NULL(acl));
    KEXPECT_EQ(__kuid_val(acl->a_entries[1].e_uid), 100000u);
    KEXPECT_EQ(__kgid_val(acl->a_entries[3].e_gid), 100007u);
    decltype(v) out = {};
    KEXPECT_EQ(posix_acl_to_xattr(&ns, acl, &out, sizeof(out)), (int)sizeof(v));
    KEXPECT(!memcmp(&out, &v, sizeof(v)), "the namespace sees what it wrote");
    // Seen from the initial namespace, the same ACL shows the kernel IDs unchanged.
    KEXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, &out, sizeof(out)), (int)sizeof(v));
    KEXPECT_EQ(out.e[1].e_id, 100000u);
    KEXPECT_EQ(out.e[2].e_id, ACL_UNDEFINED_ID, "unnamed entries carry -1");
    // One byte short is refused as a whole, while a null buffer on the next line asks for the
    // size.
    KEXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, &out, sizeof(out) - 1), -ERANGE);
    KEXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0), (int)sizeof(v));
    posix_acl_release(acl);

    // Kernel ID 7 has no name in the namespace.
    v.e[1].e_id = 7;
    // Read through the initial namespace, 7 stays kernel ID 7, which lies below the range 100000
    // to 165535 that the other namespace can name.
    acl = posix_acl_from_xattr(&init_user_ns, &v, sizeof(v));
    KASSERT(!IS_ERR_OR_NULL(acl));
    KEXPECT_EQ(posix_acl_to_xattr(&ns, acl, &out, sizeof(out)), (int)sizeof(v));
    KEXPECT_EQ(out.e[1].e_id, ACL_UNDEFINED_ID);
    posix_acl_release(acl);
    // 70000 is beyond the 65536 mapped IDs, so the whole value is refused.
    v.e[1].e_id = 70000;
    KEXPECT(posix_acl_from_xattr(&ns, &v, sizeof(v)) == ERR_PTR(-EINVAL), "unmapped user");
    // Four bytes cover just the version field, so the header is valid but no entry follows.
    KEXPECT(posix_acl_from_xattr(&ns, &v, 4) == nullptr, "no entries: no ACL");
    KEXPECT(posix_acl_from_xattr(&ns, nullptr, 0) == nullptr);
}
