// Directory cookies: one entry per dentry however often asked, names
// returned with their NUL only when they fit, cookies of 64 bits cut to
// their low word, and everything released by the last user's leave.
#include <tovra/ktest.h>
#include <tovra/dcookies.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/dcache.h>
#include <tovra/mman.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include "../mm/borrowed_space_ktest.h"

using mm_ktest::borrowed_space;

namespace {

// Walks one cookie for the root directory through its whole life: refused without users, created
// once, looked up with good and bad arguments, and dropped with the last user. The helper calls
// the system call's function directly with a raw address, and the reference count and flag of the
// dentry show when the entry holds it.
long lookup(u64 cookie, unsigned long ubuf, size_t len)
{
    return sys_lookup_dcookie(cookie, user_ptr<char>(ubuf), len);
}

} // namespace

KTEST(dcookies, lifecycle_and_lookups)
{
    borrowed_space s;
    KASSERT(s.mm);
    unsigned long ub = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(!IS_ERR_VALUE(ub));
    struct path root;
    KASSERT(kern_path("/", 0, &root) == 0);
    // Taken after kern_path, so it already includes the reference held by root; later counts are
    // compared with it.
    auto refs = root.dentry->d_lockref.count;
    unsigned long c1 = 0, c2 = 0;

    KEXPECT_EQ(get_dcookie(&root, &c1), -EINVAL, "no user registered");
    KEXPECT_EQ(lookup((unsigned long)root.dentry, ub, 64), -EINVAL);

    struct dcookie_user *u1 = dcookie_register();
    KASSERT(u1);
    KEXPECT_EQ(get_dcookie(&root, &c1), 0);
    KEXPECT_EQ(c1, (unsigned long)root.dentry, "the cookie is the dentry's address");
    KEXPECT(root.dentry->d_flags & DCACHE_COOKIE);
    KEXPECT_EQ(root.dentry->d_lockref.count, refs + 1, "the cookie pins the dentry");
    KEXPECT_EQ(get_dcookie(&root, &c2), 0);
    KEXPECT_EQ(c2, c1);
    KEXPECT_EQ(root.dentry->d_lockref.count, refs + 1, "a second ask makes no second entry");

    // "/" with its NUL is 2 bytes.
    KEXPECT_EQ(lookup(c1, ub, 1), -ERANGE);
    // An exact fit is enough, since the length test is pathlen <= len.
    KEXPECT_EQ(lookup(c1, ub, 2), 2L);
    char name[4] = {1, 1, 1, 1};
    KEXPECT_EQ(copy_from_user(name, user_ptr<const char>(ub), 2), 0UL);
    KEXPECT(name[0] == '/' && name[1] == 0);
    KEXPECT_EQ(lookup(c1 | (1ULL << 32), ub, 64), 2L, "only the low word counts");
    // Adding 64 moves the hash to the neighbouring bucket.
    KEXPECT_EQ(lookup(c1 + 64, ub, 64), -EINVAL, "no such cookie");
    KEXPECT_EQ(lookup(0, ub, 64), -EINVAL);
    // The cookie is valid and the length fits, so the error comes from the copy itself, after the
    // mutex was dropped.
    KEXPECT_EQ(lookup(c1, 0x1000, 64), -EFAULT);

    struct dcookie_user *u2 = dcookie_register();
    KASSERT(u2);
    // The first user leaves while the second is still listed, so the table must survive whatever
    // the order of leaving.
    dcookie_unregister(u1);
    KEXPECT_EQ(lookup(c1, ub, 64), 2L, "a user remains");
    dcookie_unregister(u2);
    KEXPECT_EQ(lookup(c1, ub, 64), -EINVAL, "the last user took the cookies along");
    KEXPECT(!(root.dentry->d_flags & DCACHE_COOKIE));
    KEXPECT_EQ(root.dentry->d_lockref.count, refs, "the dentry is released");

    // A new first user starts from an empty table.
    u1 = dcookie_register();
    KASSERT(u1);
    KEXPECT_EQ(lookup(c1, ub, 64), -EINVAL);
    dcookie_unregister(u1);
    // Gives back the reference taken by kern_path.
    path_put(&root);
}
