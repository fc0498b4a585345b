// In-kernel tests of what user space cannot reach directly: reading a
// value into a grown buffer and comparing it.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/xattr.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

using ktest_fs::mounted_fs;

const char dir[] = "/ktxattr";

struct open_file {
    struct file *f;
    explicit open_file(const char *path) : f(filp_open(path, O_CREAT | O_RDWR, 0644)) {}
    ~open_file()
    {
        if (!IS_ERR(f))
            filp_close(f, nullptr);
        flush_delayed_fput();
    }
    bool ok() const { return !IS_ERR(f); }
    struct dentry *dentry() const { return f->f_path.dentry; }
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
};

int unlink_path(const char *path)
{
    ktest_fs::kernel_ds ds;
    return (int)sys_unlink(as_user_ptr(path));
}

} // namespace

KTEST(xattr, value_into_grown_buffer_and_compare)
{
    mounted_fs fs(dir, "tmpfs");
    KASSERT(fs.ok(), "mount: %d", fs.err);
    open_file of("/ktxattr/g");
    KASSERT(of.ok());
    struct dentry *d = of.dentry();
    KEXPECT_EQ(vfs_setxattr(d, "trusted.k", "abc", 3, 0), 0);
    char *buf = nullptr;
    KEXPECT_EQ(vfs_getxattr_alloc(d, "trusted.k", &buf, 0, GFP_KERNEL), 3);
    KASSERT(buf);
    KEXPECT(!memcmp(buf, "abc", 4), "value and a NUL after it");
    char *kept = buf;
    KEXPECT_EQ(vfs_getxattr_alloc(d, "trusted.k", &buf, 8, GFP_KERNEL), 3);
    KEXPECT(buf == kept, "a large enough buffer is reused");
    KEXPECT_EQ(vfs_setxattr(d, "trusted.k", "a longer value", 14, XATTR_REPLACE), 0);
    KEXPECT_EQ(vfs_getxattr_alloc(d, "trusted.k", &buf, 8, GFP_KERNEL), 14, "grown");
    KEXPECT(!memcmp(buf, "a longer value", 15));
    kfree(buf);

    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.k", "a longer value", 14, GFP_KERNEL), 0);
    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.k", "a longer valuf", 14, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.k", "a longer", 8, GFP_KERNEL), -EINVAL, "a prefix");
    KEXPECT_EQ(vfs_xattr_cmp(d, "trusted.none", "x", 1, GFP_KERNEL), -ENODATA);
    KEXPECT_EQ(unlink_path("/ktxattr/g"), 0);
}
