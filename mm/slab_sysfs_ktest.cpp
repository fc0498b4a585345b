// The /sys/kernel/slab files on a sysfs mount of the cases' own, read and
// written through the file system and compared with the caches' real state:
// geometry and counters, call sites, validation, the layout switches that
// wait for an empty cache, links for merged names, refused writes, and the
// directory's end with its cache.
#include <tovra/ktest.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/kernfs.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/locallock.h>
#include "slab.h"

extern "C" {
DECLARE_LOCAL_IRQ_LOCK(pa_lock);
}

using namespace slab_geometry;

namespace {

constexpr const char *MNT = "/ktslabsys";

struct sysfs_mount {
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
};

ssize_t attr_io(const char *cache, const char *file, int flags, char *buf, size_t n)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/kernel/slab/%s/%s", MNT, cache, file);
    return ktest_fs::path_io(path, flags, buf, n);
}

ssize_t write_attr(const char *cache, const char *file, const char *text)
{
    return attr_io(cache, file, O_WRONLY, const_cast<char *>(text), strlen(text));
}

// The file's text (NUL-terminated in buf), or a negative errno.
ssize_t read_attr(const char *cache, const char *file, char *buf, size_t size)
{
    ssize_t r = attr_io(cache, file, O_RDONLY, buf, size - 1);
    buf[r > 0 ? r : 0] = 0;
    return r;
}

// A one-number file: its value, or LONG_MIN when it is not one number and a
// line end.
long read_number(const char *cache, const char *file)
{
    char buf[32];
    ssize_t r = read_attr(cache, file, buf, sizeof(buf));
    if (r <= 0 || buf[r - 1] != '\n')
        return LONG_MIN;
    long v;
    return kstrtol(buf, 10, &v) ? LONG_MIN : v;
}

long nr_slabs(struct kmem_cache *s) { return atomic_long_read(&s->node[0]->nr_slabs); }

// The node of name in the slab directory, referenced, or NULL.
struct kernfs_node *slab_entry(struct kmem_cache *any, const char *name)
{
    return kernfs_find_and_get(any->kobj.kset->kobj.sd, name);
}

} // namespace

// Every file agrees with the cache it stands for, the call-site lists count
// the live objects at their one caller, and validation of a sound cache
// reports nothing.
KTEST(slab_debug, sysfs_files_show_the_cache_state)
{
    KASSERT(slab_state == FULL);
    sysfs_mount m;
    KASSERT(m.mnt.ok(), "mount: %d", m.mnt.err);
    const char *name = "ktest_slabsys_state";
    struct kmem_cache *s = kmem_cache_create(name, 100, 0, SLAB_STORE_USER, nullptr);
    KASSERT(s);
    const int per_slab = oo_objects(s->oo.x);
    const int n = 2 * per_slab + 3;
    void **objs = (void **)kcalloc(n, sizeof(void *), GFP_KERNEL);
    KASSERT(objs);
    for (int i = 0; i < n; i++) {
        objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
        KASSERT(objs[i]);
    }
    // A debug cache keeps no CPU slab: every slab is on the node's lists.
    struct {
        const char *file;
        long want;
    } files[] = {
        { "slab_size", s->size },
        { "object_size", 100 },
        { "objs_per_slab", per_slab },
        { "order", oo_order(s->oo.x) },
        { "align", s->align },
        { "reserved", 0 },
        { "slabs", 3 },
        { "total_objects", 3L * per_slab },
        { "objects", n },
        { "objects_partial", 3 },
        { "partial", 1 },
        { "cpu_slabs", 0 },
        { "min_partial", (long)s->min_partial },
        { "cpu_partial", 0 },
        { "aliases", 0 },
        { "store_user", 1 },
        { "red_zone", 0 },
        { "poison", 0 },
        { "sanity_checks", 0 },
        { "trace", 0 },
        { "hwcache_align", 0 },
        { "reclaim_account", 0 },
        { "destroy_by_rcu", 0 },
        { "cache_dma", 0 },
    };
    for (auto &f : files)
        KEXPECT_EQ(read_number(name, f.file), f.want, "%s", f.file);
    KEXPECT_EQ(nr_slabs(s), 3L);
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(buf);
    // All came from one call here; none was ever freed.
    KEXPECT(read_attr(name, "alloc_calls", buf, PAGE_SIZE) > 0);
    long count = 0;
    const char *c = buf;
    while (*c == ' ')
        c++;
    while (*c >= '0' && *c <= '9')
        count = count * 10 + (*c++ - '0');
    KEXPECT_EQ(count, (long)n, "alloc_calls: %s", buf);
    KEXPECT(strchr(buf, '\n') && !strchr(buf, '\n')[1], "not one call site: %s", buf);
    KEXPECT(strstr(buf, "sysfs_files_show_the_cache_state"), "caller missing: %s", buf);
    KEXPECT(read_attr(name, "free_calls", buf, PAGE_SIZE) > 0);
    char want[32];
    snprintf(want, sizeof(want), "%7d <not-available>", n);
    KEXPECT(!strncmp(buf, want, strlen(want)), "free_calls: %s", buf);
    KEXPECT_EQ(read_attr(name, "ctor", buf, PAGE_SIZE), 0);
    KEXPECT_EQ(write_attr(name, "validate", "1"), 1);
    // The last free of a slab's objects makes it empty; it stays partial.
    for (int i = 0; i < n; i++)
        kmem_cache_free(s, objs[i]);
    KEXPECT_EQ(read_number(name, "objects"), 0);
    KEXPECT(read_attr(name, "alloc_calls", buf, PAGE_SIZE) > 0);
    KEXPECT(!strcmp(buf, "No data\n"), "%s", buf);
    KEXPECT_EQ(write_attr(name, "shrink", "1"), 1);
    KEXPECT_EQ(read_number(name, "slabs"), 0);
    KEXPECT_EQ(nr_slabs(s), 0L);
    kfree(buf);
    kfree(objs);
    kmem_cache_destroy(s);
}

// A cache that could merge lives under its id, with its name as a link; a
// name merged into it is one more link to the same directory, counted in
// aliases. Caches made before sysfs came up have theirs too.
KTEST(slab_debug, sysfs_merged_names_are_links)
{
    sysfs_mount m;
    KASSERT(m.mnt.ok(), "mount: %d", m.mnt.err);
    struct kmem_cache *k64 = kmalloc_caches[6];
    KEXPECT(!strcmp(kobject_name(&k64->kobj), ":t-0000064"), "%s", kobject_name(&k64->kobj));
    struct kernfs_node *kn = slab_entry(k64, "kmalloc-64");
    KASSERT(kn);
    KEXPECT(kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == k64->kobj.sd);
    kernfs_put(kn);
    // A boot cache that never merges has a directory of its name.
    kn = slab_entry(k64, "kmem_cache_node");
    KASSERT(kn);
    KEXPECT(kernfs_type(kn) == KERNFS_DIR && kn == kmem_cache_node->kobj.sd);
    kernfs_put(kn);
    // The B+ tree's node cache is made at start-up, before any tree.
    kn = slab_entry(k64, "btree_node");
    KEXPECT(kn);
    if (kn)
        kernfs_put(kn);
    KEXPECT_EQ(read_number(":dt-0000064", "cache_dma"), 1);
    KEXPECT_EQ(read_number("kmalloc-64", "slab_size"), 64);

    const char *name = "ktest_slabsys_merged";
    struct kmem_cache *s = kmem_cache_create(name, 60, 0, 0, nullptr);
    KASSERT(s);
    KEXPECT(s->refcount > 1, "not merged");
    kn = slab_entry(s, name);
    KASSERT(kn);
    KEXPECT(kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == s->kobj.sd);
    kernfs_put(kn);
    KEXPECT_EQ(read_number(name, "aliases"), (long)s->refcount - 1);
    KEXPECT_EQ(read_number(name, "slab_size"), s->size);
    kmem_cache_destroy(s);
    // The cache stays, and so does its directory.
    kn = slab_entry(k64, kobject_name(&s->kobj));
    KEXPECT(kn == s->kobj.sd);
    kernfs_put(kn);
}

// Junk, numbers out of range and values the cache cannot take are refused
// and change nothing; good values take effect; read-only files cannot be
// opened for writing.
KTEST(slab_debug, sysfs_writes_checked)
{
    sysfs_mount m;
    KASSERT(m.mnt.ok(), "mount: %d", m.mnt.err);
    const char *name = "ktest_slabsys_writes";
    struct kmem_cache *s = kmem_cache_create(name, 200, 0, SLAB_DESTROY_BY_RCU, nullptr);
    KASSERT(s);
    const char *dbg = "ktest_slabsys_writes_dbg";
    struct kmem_cache *d = kmem_cache_create(dbg, 200, 0, SLAB_DEBUG_FREE | SLAB_RED_ZONE,
                                             nullptr);
    KASSERT(d);
    unsigned long oo = s->oo.x, min_partial = s->min_partial;
    int cpu_partial = s->cpu_partial;
    unsigned long flags = s->flags;
    char big[24];
    snprintf(big, sizeof(big), "%d", slub_max_order + 1);
    struct {
        const char *cache, *file, *text;
        ssize_t want;
    } cases[] = {
        { name, "order", "x", -EINVAL },
        { name, "order", big, -EINVAL },
        { name, "order", "-1", -EINVAL },
        { name, "order", "99999999999999999999", -EINVAL },
        { name, "min_partial", "five", -EINVAL },
        { name, "cpu_partial", "", 0 },
        { name, "cpu_partial", "4294967295", -EINVAL },
        { name, "cpu_partial", "1x", -EINVAL },
        { dbg, "cpu_partial", "3", -EINVAL },
        { name, "validate", "2", -EINVAL },
        { name, "shrink", "0", -EINVAL },
        { name, "slab_size", "64", -EACCES },
        { name, "objects", "0", -EACCES },
        { name, "alloc_calls", "1", -EACCES },
    };
    for (auto &c : cases)
        KEXPECT_EQ(write_attr(c.cache, c.file, c.text), c.want, "%s/%s <- \"%s\"", c.cache,
                   c.file, c.text);
    KEXPECT_EQ(s->oo.x, oo);
    KEXPECT_EQ(s->min_partial, min_partial);
    KEXPECT_EQ(s->cpu_partial, cpu_partial);
    KEXPECT_EQ(s->flags, flags);
    KEXPECT_EQ(d->cpu_partial, 0);
    char buf[32];
    KEXPECT_EQ(read_attr(name, "alloc_calls", buf, sizeof(buf)), (ssize_t)-ENOSYS);

    // Values that fit are taken: the order decides the slab's capacity.
    KEXPECT_EQ(write_attr(name, "order", "0\n"), 2);
    KEXPECT_EQ(oo_order(s->oo.x), 0);
    KEXPECT_EQ(read_number(name, "objs_per_slab"), (long)(PAGE_SIZE / s->size));
    void *p = kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    KEXPECT_EQ(compound_order(compound_head(virt_to_page(p))), 0u);
    KEXPECT_EQ(write_attr(name, "min_partial", "100"), 3);
    KEXPECT_EQ(s->min_partial, 10ul);
    KEXPECT_EQ(write_attr(name, "min_partial", "0"), 1);
    KEXPECT_EQ(s->min_partial, 5ul);
    KEXPECT_EQ(write_attr(name, "cpu_partial", "7"), 1);
    KEXPECT_EQ(read_number(name, "cpu_partial"), 7);
    KEXPECT_EQ(write_attr(dbg, "cpu_partial", "0"), 1);
    kmem_cache_free(s, p);
    kmem_cache_destroy(d);
    kmem_cache_destroy(s);
}

// The layout switches wait for a cache without objects; then the new layout
// is in force at once: a red zone catches a write past the object.
KTEST(slab_debug, sysfs_layout_switch_only_on_an_empty_cache)
{
    KTEST_EXPECT_REPORTS(KTEST_BAD_PAGE, 1);
    sysfs_mount m;
    KASSERT(m.mnt.ok(), "mount: %d", m.mnt.err);
    const char *name = "ktest_slabsys_layout";
    struct kmem_cache *s = kmem_cache_create(name, 40, 0, SLAB_NOLEAKTRACE, nullptr);
    KASSERT(s);
    u8 *p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    int size = s->size;
    unsigned long flags = s->flags;
    const char *layout_files[] = { "red_zone", "poison", "store_user", "reclaim_account" };
    for (const char *f : layout_files) {
        KEXPECT_EQ(write_attr(name, f, "1"), (ssize_t)-EBUSY, "%s", f);
        KEXPECT_EQ(read_number(name, f), 0, "%s", f);
    }
    KEXPECT_EQ(s->size, size);
    KEXPECT_EQ(s->flags, flags);
    kmem_cache_free(s, p);
    // The empty slab kept for reuse is given back by the switch itself.
    KEXPECT_EQ(write_attr(name, "red_zone", "1"), 1);
    KEXPECT(s->flags & SLAB_RED_ZONE);
    KEXPECT_EQ(read_number(name, "red_zone"), 1);
    KEXPECT(s->size > size && s->inuse > s->object_size, "size %d inuse %d", s->size, s->inuse);
    KEXPECT(!(s->flags & __CMPXCHG_DOUBLE));
    p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    p[s->object_size] = 0x11;
    kmem_cache_free(s, p);
    KEXPECT_EQ(p[s->object_size], SLUB_RED_INACTIVE, "the red zone was not checked");
    // Sanity checks switch on a live cache.
    p = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
    KASSERT(p);
    KEXPECT_EQ(write_attr(name, "sanity_checks", "1"), 1);
    KEXPECT(s->flags & SLAB_DEBUG_FREE);
    KEXPECT_EQ(write_attr(name, "sanity_checks", "0"), 1);
    KEXPECT(!(s->flags & SLAB_DEBUG_FREE));
    kmem_cache_free(s, p);
    KEXPECT_EQ(write_attr(name, "red_zone", "0"), 1);
    KEXPECT_EQ(s->size, size);
    kmem_cache_destroy(s);
}

namespace {

// One object of a cache without slabs: its allocation makes the first slab.
struct slab_maker {
    struct kmem_cache *s;
    void *object;
    atomic_t done;
};

int make_first_slab(void *arg)
{
    auto *m = (struct slab_maker *)arg;
    m->object = kmem_cache_alloc(m->s, GFP_KERNEL);
    atomic_set(&m->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A layout switch while the cache's first slab is being made: the maker has
// read the geometry and waits for its page (this CPU's page lists are held),
// so the switch is refused; the slab comes out with the layout it was made
// for, and validation finds nothing wrong.
KTEST(slab_debug, sysfs_layout_switch_refused_while_a_slab_is_made)
{
    sysfs_mount m;
    KASSERT(m.mnt.ok(), "mount: %d", m.mnt.err);
    const char *name = "ktest_slabsys_making";
    struct kmem_cache *s = kmem_cache_create(name, 40, 0, SLAB_RED_ZONE | SLAB_NOLEAKTRACE,
                                             nullptr);
    KASSERT(s);
    KASSERT(nr_slabs(s) == 0);
    int size = s->size;
    struct slab_maker mk = { s, nullptr, ATOMIC_INIT(0) };
    // The maker runs on this CPU, whose lists the case holds.
    migrate_disable();
    struct task_struct *t =
        locking_ktest::make_fifo_thread(make_first_slab, &mk, 10, "ktest-slab-make");
    if (IS_ERR(t))
        migrate_enable();
    KASSERT(!IS_ERR(t));
    local_lock(pa_lock);
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &this_cpu_ptr(&pa_lock)->lock.lock,
                                                 &mk.done);
    KEXPECT_EQ(atomic_read(&mk.done), 0, "the slab's page did not wait for the lists");
    KEXPECT_EQ(write_attr(name, "red_zone", "0"), (ssize_t)-EBUSY);
    KEXPECT_EQ(s->size, size);
    local_unlock(pa_lock);
    migrate_enable();
    KEXPECT(yield_until(&mk.done, 1), "the slab was never made");
    KEXPECT(mk.object != nullptr);
    if (mk.object)
        kmem_cache_free(s, mk.object);
    KEXPECT_EQ(write_attr(name, "validate", "1"), 1);
    kthread_stop(t);
    kmem_cache_destroy(s);
}

namespace {

// Makes the cache's only slab and gives it back, over and over.
struct slab_churn {
    struct kmem_cache *s;
    atomic_t stop;
    atomic_t rounds;
};

int churn_slab(void *arg)
{
    auto *c = (struct slab_churn *)arg;
    while (!atomic_read(&c->stop)) {
        if (void *p = kmem_cache_alloc(c->s, GFP_KERNEL))
            kmem_cache_free(c->s, p);
        kmem_cache_shrink(c->s);
        atomic_inc(&c->rounds);
        cond_resched();
    }
    return locking_ktest::wait_for_stop();
}

} // namespace

// Layout switches race a thread that makes and gives back the cache's only
// slab. A slab given back during a switch is released after its grace
// period, which the switch's barrier does not wait for, and its release
// checks the slots: the switch must be refused until that is done, never
// leave it to check a slab against a layout it was not made with.
KTEST(slab_debug, sysfs_layout_switch_waits_for_slabs_being_released)
{
    sysfs_mount m;
    KASSERT(m.mnt.ok(), "mount: %d", m.mnt.err);
    const char *name = "ktest_slabsys_release";
    // Slots of 1000 bytes: with a red zone the old number of slots still
    // fits in the slab, so that a check with the wrong layout stays inside.
    struct kmem_cache *s = kmem_cache_create(name, 1000, 0,
                                             SLAB_DESTROY_BY_RCU | SLAB_NOLEAKTRACE, nullptr);
    KASSERT(s);
    struct slab_churn c = { s, ATOMIC_INIT(0), ATOMIC_INIT(0) };
    struct task_struct *t = kthread_create(churn_slab, &c, "ktest-slab-churn");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, num_online_cpus() > 1 ? 1 : 0);
    wake_up_process(t);
    for (int i = 0; i < 40; i++) {
        const char *values[] = { "1", "0" };
        for (const char *v : values) {
            ssize_t r = write_attr(name, "red_zone", v);
            KEXPECT(r == 1 || r == -EBUSY, "red_zone <- %s: %ld", v, (long)r);
        }
    }
    atomic_set(&c.stop, 1);
    kthread_stop(t);
    rcu_barrier();
    KEXPECT(atomic_read(&c.rounds) > 0);
    // Nothing is being released now: the switch back is taken.
    KEXPECT_EQ(write_attr(name, "red_zone", "0"), 1);
    kmem_cache_destroy(s);
}

// Destruction takes the directory away; a file opened before answers no
// more.
KTEST(slab_debug, sysfs_directory_goes_with_the_cache)
{
    sysfs_mount m;
    KASSERT(m.mnt.ok(), "mount: %d", m.mnt.err);
    const char *name = "ktest_slabsys_gone";
    struct kmem_cache *s = kmem_cache_create(name, 300, 0, SLAB_POISON, nullptr);
    KASSERT(s);
    KEXPECT_EQ(read_number(name, "poison"), 1);
    char path[96];
    snprintf(path, sizeof(path), "%s/kernel/slab/%s/slabs", MNT, name);
    struct file *f = filp_open(path, O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    kmem_cache_destroy(s);
    char buf[16];
    loff_t pos = 0;
    ssize_t r;
    {
        ktest_fs::kernel_ds ds;
        r = vfs_read(f, as_user_ptr(buf), sizeof(buf), &pos);
    }
    KEXPECT(r < 0, "read after destruction: %zd", r);
    // A file still open keeps its directory's entry busy, found by lookups.
    filp_close(f, nullptr);
    flush_delayed_fput();
    KEXPECT_EQ(read_number(name, "slabs"), LONG_MIN);
    char dir[96];
    snprintf(dir, sizeof(dir), "%s/kernel/slab/%s", MNT, name);
    struct kernfs_node *kn = slab_entry(kmalloc_caches[6], name);
    KEXPECT(!kn);
    kernfs_put(kn);
    KEXPECT_EQ(ktest_fs::path_io(dir, O_RDONLY, buf, sizeof(buf)), (ssize_t)-ENOENT);
}
