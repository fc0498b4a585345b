// Kernel objects: the release runs exactly once whatever the order of delete
// and puts, set membership and lookup, names and paths, duplicate names,
// renames and moves, and the contents and limits of hot-plug events.
#include <tovra/ktest.h>
#include <tovra/kobject.h>
#include <tovra/kernfs.h>
#include <tovra/sysfs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/list.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/mutex.h>
#include <tovra/kstrtox.h>
#include <tovra/cpumask.h>
#include <tovra/ktest_fs.h>
#include <uapi/tovra/elf.h>

namespace {

// Exercises kernel objects, their sets and their events by running small scenarios and checking
// counts, names, paths and event text. A typical test creates a set, adds objects to it, provokes
// a case and takes the set down again. The objects embed a kobject beside a pointer to the test's
// own counter, so a release can still be seen after the object's memory is gone. The sets share
// one group of event operations that record into a single global, which tests reset before the
// events they check. Later tests bring in threads, first adding and deleting members of one set,
// then reading the event number while it is being advanced.
struct counted {
    struct kobject kobj;
    int *released;
};

// The count goes up before kfree because the pointer to it lives in the object being freed. The
// counter itself must outlive the object, so the tests keep it on their stack until after the last
// put.
void counted_release(struct kobject *kobj)
{
    struct counted *c = container_of(kobj, struct counted, kobj);
    (*c->released)++;
    kfree(c);
}

struct kobj_type counted_ktype = {
    .release = counted_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// The memory must be zeroed: the tests fill in at most the kset before initialising the kobject,
// so the parent and the other fields have to start out empty. Once initialised, the object belongs
// to its reference count and is freed by its release, not by the test. Returns null when the
// allocation fails.
struct counted *new_counted(int *released)
{
    auto *c = (struct counted *)kzalloc(sizeof(struct counted), GFP_KERNEL);
    if (c)
        c->released = released;
    return c;
}

// What the set's event operations saw last.
struct seen_event {
    int calls;
    int filtered;
    char vars[UEVENT_BUFFER_SIZE];  // the variables so far, '|'-separated
    bool drop;                      // the filter refuses
    int fail;                       // the uevent operation's result
};
// The text describes the last event only, as test_uevent starts it afresh on each call, while the
// two counts add up until a test resets them. The drop and fail settings also stay in force until
// changed.
seen_event seen;

// Returning 0 drops the event, which the sender still sees as success. The question is counted
// whatever the answer, so a test can tell a filtered event from one that never got this far.
int test_filter(struct kset *, struct kobject *)
{
    seen.filtered++;
    return !seen.drop;
}

// The variables are copied before the set adds its own, so FROM_SET=1 does not show up in the
// recorded text. A nonzero seen.fail becomes the result and makes the whole event fail.
int test_uevent(struct kset *, struct kobject *, struct kobj_uevent_env *env)
{
    seen.calls++;
    seen.vars[0] = '\0';
    // Each variable is followed by a separator, the last one too: ACTION=add and DEVPATH=/x are
    // recorded as "ACTION=add|DEVPATH=/x|". Expected strings therefore end in '|'.
    for (int i = 0; i < env->envp_idx; i++) {
        strlcat(seen.vars, env->envp[i], sizeof(seen.vars));
        strlcat(seen.vars, "|", sizeof(seen.vars));
    }
    if (!seen.fail)
        return add_uevent_var(env, "FROM_SET=1");
    return seen.fail;
}

const struct kset_uevent_ops test_uevent_ops = {
    .filter = test_filter,
    .name = nullptr,
    .uevent = test_uevent,
};

// Compares addresses only and takes no reference, so the caller must still hold one on kobj for a
// match to mean this object. The guard keeps the list unchanged during the walk and unlocks on
// both returns.
bool in_list(struct kset *kset, struct kobject *kobj)
{
    spin_guard g(&kset->list_lock);
    struct kobject *k;
    list_for_each_entry(k, &kset->list, entry)
        if (k == kobj)
            return true;
    return false;
}

// After the put, kn is only compared with null and not followed, so the answer needs no reference
// to the node.
bool has_dir(struct kernfs_node *parent, const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(parent, name);
    kernfs_put(kn);
    return kn != nullptr;
}

} // namespace

KTEST(kobject, release_once_in_any_order)
{
    int released = 0;
    struct kset *set = kset_create_and_add("ktest_life", &test_uevent_ops, nullptr);
    KASSERT(set);

    // Delete first, then the last put.
    struct counted *a = new_counted(&released);
    a->kobj.kset = set;
    KASSERT(kobject_init_and_add(&a->kobj, &counted_ktype, nullptr, "a") == 0);
    KEXPECT(a->kobj.parent == &set->kobj, "a set member without parent lives under the set");
    KEXPECT(has_dir(set->kobj.sd, "a"));
    // The count is now 2, one from the init and one from here. Neither delete below takes from
    // these two, so the first put leaves 1 and the second one releases.
    kobject_get(&a->kobj);
    kobject_del(&a->kobj);
    KEXPECT(!has_dir(set->kobj.sd, "a"), "delete removes the directory");
    KEXPECT(!in_list(set, &a->kobj), "delete leaves the set");
    kobject_del(&a->kobj);      // a second delete drops nothing
    kobject_put(&a->kobj);
    KEXPECT_EQ(released, 0, "one reference is left");
    kobject_put(&a->kobj);
    KEXPECT_EQ(released, 1);

    // Announced, then only the last put: it owes "remove" and the delete.
    struct counted *b = new_counted(&released);
    b->kobj.kset = set;
    KASSERT(kobject_init_and_add(&b->kobj, &counted_ktype, nullptr, "b") == 0);
    seen.calls = 0;
    KEXPECT_EQ(kobject_uevent(&b->kobj, KOBJ_ADD), 0);
    KEXPECT(b->kobj.state_add_uevent_sent);
    // Taken after the add event, so the number can only move by what the last put sends.
    u64 seq = uevent_seqnum;
    kobject_put(&b->kobj);
    KEXPECT_EQ(released, 2);
    KEXPECT_EQ(uevent_seqnum, seq + 1, "the release sent one event");
    // A match at the very start of the text makes this a prefix test: action and path must come
    // first and be exact, while the variables after them are left open.
    KEXPECT(strstr(seen.vars, "ACTION=remove|DEVPATH=/ktest_life/b|") == seen.vars, "%s",
            seen.vars);
    KEXPECT(!has_dir(set->kobj.sd, "b"));
    KEXPECT(list_empty(&set->list));

    // Never added: the put alone releases, and the set keeps its count.
    struct counted *c = new_counted(&released);
    kobject_init(&c->kobj, &counted_ktype);
    kobject_put(&c->kobj);
    KEXPECT_EQ(released, 3);

    // Read before kset_unregister, which gives up the creator's reference, the one still counted
    // here.
    unsigned int set_refs = kref_read(&set->kobj.kref);
    KEXPECT_EQ(set_refs, 1u, "members gave their set references back");
    kset_unregister(set);
}

KTEST(kobject, set_membership_and_duplicates)
{
    int released = 0;
    struct kset *set = kset_create_and_add("ktest_set", &test_uevent_ops, nullptr);
    KASSERT(set);
    struct counted *one = new_counted(&released);
    struct counted *two = new_counted(&released);
    struct counted *dup = new_counted(&released);
    one->kobj.kset = two->kobj.kset = dup->kobj.kset = set;
    KASSERT(kobject_init_and_add(&one->kobj, &counted_ktype, nullptr, "one") == 0);
    KASSERT(kobject_init_and_add(&two->kobj, &counted_ktype, nullptr, "two") == 0);

    struct kobject *found = kset_find_obj(set, "two");
    KEXPECT(found == &two->kobj);
    KEXPECT_EQ(kref_read(&two->kobj.kref), 2u, "the lookup returns a new reference");
    kobject_put(found);
    KEXPECT(kset_find_obj(set, "three") == nullptr);

    // The sysfs duplicate warning and the add's own.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    // A failed add still leaves the caller with the reference from the init, so the object has to
    // be put, not freed; that put below brings the release count to 1.
    int err = kobject_init_and_add(&dup->kobj, &counted_ktype, nullptr, "one");
    KEXPECT_EQ(err, -EEXIST);
    KEXPECT(!in_list(set, &dup->kobj), "a failed add leaves the set");
    KEXPECT(dup->kobj.parent == nullptr);
    KEXPECT(!dup->kobj.state_in_sysfs);
    kobject_put(&dup->kobj);
    KEXPECT_EQ(released, 1);
    // The lookup inside the check returns a reference of its own. The put right after it pays that
    // back, and the next put of the same object drops the one from the init.
    KEXPECT(kset_find_obj(set, "one") == &one->kobj, "the first keeps its name");
    kobject_put(&one->kobj);

    kobject_put(&one->kobj);
    kobject_put(&two->kobj);
    KEXPECT_EQ(released, 3);
    KEXPECT_EQ(kref_read(&set->kobj.kref), 1u);
    kset_unregister(set);
}

KTEST(kobject, names_and_paths)
{
    struct kobject *devices = kobject_create_and_add("ktest_devices", nullptr);
    KASSERT(devices);
    // Each object is created with the previous one as parent, giving a chain four deep. The puts
    // at the end run from the leaf upwards.
    struct kobject *system = kobject_create_and_add("system", devices);
    struct kobject *cpu = kobject_create_and_add("cpu", system);
    struct kobject *cpu0 = kobject_create_and_add("cpu0", cpu);
    KASSERT(system && cpu && cpu0);

    // The path comes in memory of its own that the caller must kfree. It starts at the topmost
    // object and has no mount point in front.
    char *path = kobject_get_path(cpu0, GFP_KERNEL);
    KEXPECT(path && !strcmp(path, "/ktest_devices/system/cpu/cpu0"), "%s", path);
    kfree(path);
    path = kobject_get_path(devices, GFP_KERNEL);
    KEXPECT(path && !strcmp(path, "/ktest_devices"), "%s", path);
    kfree(path);

    // Names are one path component; no format keeps the name.
    KEXPECT_EQ(kobject_set_name(cpu0, "%s", "a/b/c"), 0);
    KEXPECT(!strcmp(kobject_name(cpu0), "a!b!c"), "%s", kobject_name(cpu0));
    KEXPECT_EQ(kobject_set_name(cpu0, nullptr), 0);
    KEXPECT(!strcmp(kobject_name(cpu0), "a!b!c"));
    // The directory was created as "cpu0", so the name goes back to that before the object is
    // taken down.
    KEXPECT_EQ(kobject_set_name(cpu0, "cpu0"), 0);

    // A nameless ancestor has no path.
    struct kobject bare = {};
    KEXPECT(kobject_get_path(&bare, GFP_KERNEL) == nullptr);

    // An empty name is refused with a warning.
    struct kobject *empty = kobject_create();
    KASSERT(empty);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KEXPECT_EQ(kobject_add(empty, devices, "%s", ""), -EINVAL);
    kobject_put(empty);

    kobject_put(cpu0);
    kobject_put(cpu);
    kobject_put(system);
    kobject_put(devices);
}

KTEST(kobject, rename_and_move)
{
    int released = 0;
    struct kset *set = kset_create_and_add("ktest_move", &test_uevent_ops, nullptr);
    KASSERT(set);
    struct counted *x = new_counted(&released);
    struct counted *y = new_counted(&released);
    x->kobj.kset = y->kobj.kset = set;
    KASSERT(kobject_init_and_add(&x->kobj, &counted_ktype, nullptr, "x") == 0);
    KASSERT(kobject_init_and_add(&y->kobj, &counted_ktype, nullptr, "y") == 0);

    seen.calls = 0;
    // The event goes out after the rename: DEVPATH already holds the new path, and the old one
    // travels in DEVPATH_OLD.
    KEXPECT_EQ(kobject_rename(&x->kobj, "x2"), 0);
    KEXPECT(!strcmp(kobject_name(&x->kobj), "x2"));
    KEXPECT(has_dir(set->kobj.sd, "x2") && !has_dir(set->kobj.sd, "x"));
    KEXPECT_EQ(seen.calls, 1);
    KEXPECT(strstr(seen.vars, "ACTION=move|DEVPATH=/ktest_move/x2|SUBSYSTEM=ktest_move|"
                              "DEVPATH_OLD=/ktest_move/x|") == seen.vars, "%s", seen.vars);

    // Onto an existing name: the sysfs error, the old name, no event.
    seen.calls = 0;
    KEXPECT_EQ(kobject_rename(&x->kobj, "y"), -EEXIST);
    KEXPECT(!strcmp(kobject_name(&x->kobj), "x2"));
    KEXPECT_EQ(seen.calls, 0);
    KEXPECT_EQ(kobject_rename(&x->kobj, ""), -EINVAL);

    // Under y, then back to the set's directory.
    KEXPECT_EQ(kobject_move(&x->kobj, &y->kobj), 0);
    KEXPECT(x->kobj.parent == &y->kobj);
    KEXPECT(has_dir(y->kobj.sd, "x2") && !has_dir(set->kobj.sd, "x2"));
    char *path = kobject_get_path(&x->kobj, GFP_KERNEL);
    KEXPECT(path && !strcmp(path, "/ktest_move/y/x2"), "%s", path);
    kfree(path);
    KEXPECT(strstr(seen.vars, "DEVPATH_OLD=/ktest_move/x2|"), "%s", seen.vars);
    // Under itself or its own child the tree would loop.
    KEXPECT_EQ(kobject_move(&y->kobj, &x->kobj), -EINVAL);
    // For an object with a set, a null parent means the set's own directory, as it does when
    // adding.
    KEXPECT_EQ(kobject_move(&x->kobj, nullptr), 0);
    KEXPECT(x->kobj.parent == &set->kobj);
    KEXPECT_EQ(kref_read(&y->kobj.kref), 1u, "the old parent's reference was dropped");

    kobject_put(&x->kobj);
    kobject_put(&y->kobj);
    KEXPECT_EQ(released, 2);
    kset_unregister(set);
}

KTEST(kobject, uevent_contents_and_drops)
{
    int released = 0;
    struct kset *set = kset_create_and_add("ktest_ev", &test_uevent_ops, nullptr);
    KASSERT(set);
    struct counted *o = new_counted(&released);
    o->kobj.kset = set;
    KASSERT(kobject_init_and_add(&o->kobj, &counted_ktype, nullptr, "obj") == 0);
    struct kobject *child = kobject_create_and_add("child", &o->kobj);
    KASSERT(child);

    // Variables in order; the caller's extras after the subsystem.
    seen = {};
    // The list of extras takes pointers to writable characters, hence arrays instead of string
    // literals. The null entry ends the list.
    char extra1[] = "FOO=bar";
    char extra2[] = "N=2";
    char *ext[] = { extra1, extra2, nullptr };
    u64 seq = uevent_seqnum;
    KEXPECT_EQ(kobject_uevent_env(&o->kobj, KOBJ_CHANGE, ext), 0);
    KEXPECT_EQ(uevent_seqnum, seq + 1);
    KEXPECT(!strcmp(seen.vars, "ACTION=change|DEVPATH=/ktest_ev/obj|SUBSYSTEM=ktest_ev|"
                               "FOO=bar|N=2|"), "%s", seen.vars);

    // A child without a set of its own is announced through its parent's.
    KEXPECT_EQ(kobject_uevent(child, KOBJ_ONLINE), 0);
    KEXPECT(!strcmp(seen.vars, "ACTION=online|DEVPATH=/ktest_ev/obj/child|"
                               "SUBSYSTEM=ktest_ev|"), "%s", seen.vars);

    // Suppressed, filtered and failed events.
    seen = {};
    // One starting number serves the three cases below, since neither a suppressed, a filtered nor
    // a failed event may use one up.
    seq = uevent_seqnum;
    o->kobj.uevent_suppress = 1;
    KEXPECT_EQ(kobject_uevent(&o->kobj, KOBJ_ADD), 0);
    KEXPECT(!o->kobj.state_add_uevent_sent, "a suppressed add is not marked");
    o->kobj.uevent_suppress = 0;
    KEXPECT_EQ(seen.filtered, 0, "suppression comes before the filter");
    seen.drop = true;
    // Suppressed and filtered events both return 0, so the counters are what tells them apart:
    // here the filter was asked once and the uevent operation not at all.
    KEXPECT_EQ(kobject_uevent(&o->kobj, KOBJ_ADD), 0);
    KEXPECT_EQ(seen.filtered, 1);
    KEXPECT_EQ(seen.calls, 0);
    seen.drop = false;
    seen.fail = -ENODEV;
    // Unlike a drop, an error from the set's operation reaches the sender, and the object is not
    // marked as announced.
    KEXPECT_EQ(kobject_uevent(&o->kobj, KOBJ_ADD), -ENODEV);
    KEXPECT(!o->kobj.state_add_uevent_sent);
    KEXPECT_EQ(uevent_seqnum, seq, "no number for an event not sent");
    seen.fail = 0;
    KEXPECT_EQ(kobject_uevent(&o->kobj, (enum kobject_action)KOBJ_MAX), -EINVAL);

    // No set anywhere up the tree.
    struct kobject *lone = kobject_create_and_add("ktest_lone", nullptr);
    KASSERT(lone);
    KEXPECT_EQ(kobject_uevent(lone, KOBJ_ADD), -EINVAL);
    kobject_put(lone);

    kobject_put(child);
    kobject_put(&o->kobj);
    KEXPECT_EQ(released, 1);
    kset_unregister(set);
}

KTEST(kobject, uevent_var_limits)
{
    auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    KASSERT(env);
    // Fills every slot, V0 to V31, so that the next variable fails for want of a slot and not of
    // buffer space.
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        KEXPECT_EQ(add_uevent_var(env, "V%d=%d", i, i), 0);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    KEXPECT_EQ(add_uevent_var(env, "ONE=MORE"), -ENOMEM, "the 33rd variable");
    KEXPECT(!strcmp(env->envp[31], "V31=31"));

    // A variable whose NUL is the buffer's last byte fits; one more does not.
    memset(env, 0, sizeof(*env));
    KEXPECT_EQ(add_uevent_var(env, "A=%s", "x"), 0);
    // "A=x" and its NUL use 4 bytes, so room is the buffer size less 4.
    int room = UEVENT_BUFFER_SIZE - env->buflen;
    char *big = (char *)kmalloc(room, GFP_KERNEL);
    KASSERT(big);
    memset(big, 'y', room - 1);
    big[room - 1] = '\0';
    // The text is now room - 2 letters long; adding 'z' and the NUL makes exactly room bytes and
    // brings buflen to the full buffer size.
    big[room - 2] = '\0';       // with the 'z' and its NUL: exactly the room left
    KEXPECT_EQ(add_uevent_var(env, "%sz", big), 0);
    KEXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE);
    // Takes the last variable back by hand, returning to one variable and 4 used bytes, so that
    // the longer text meets the same free space.
    env->envp_idx--;
    env->buflen -= room;
    // One more letter gives room - 1 of them, and with 'z' and the NUL room + 1 bytes. The failed
    // add must leave the index at 1.
    big[room - 2] = 'y';
    KEXPECT_EQ(add_uevent_var(env, "%sz", big), -ENOMEM, "one byte too long");
    KEXPECT_EQ(env->envp_idx, 1);
    kfree(big);
    kfree(env);
}

KTEST(kobject, action_names)
{
    // The length counts the bytes handed in, so a name may come bare, with one newline or with its
    // NUL. The refused entries cover a name cut short, one with a letter too many, a second
    // newline and the wrong case.
    static const struct {
        const char *text;
        size_t len;
        int ret;
        enum kobject_action action;
    } cases[] = {
        { "add", 3, 0, KOBJ_ADD },
        { "remove\n", 7, 0, KOBJ_REMOVE },
        { "change\n", 7, 0, KOBJ_CHANGE },
        { "move", 5, 0, KOBJ_MOVE },        // with its NUL
        { "online", 6, 0, KOBJ_ONLINE },
        { "offline\n", 8, 0, KOBJ_OFFLINE },
        { "chang", 5, -EINVAL, KOBJ_ADD },
        { "changes", 7, -EINVAL, KOBJ_ADD },
        { "change\n\n", 8, -EINVAL, KOBJ_ADD },
        { "\n", 1, -EINVAL, KOBJ_ADD },
        { "", 0, -EINVAL, KOBJ_ADD },
        { "ADD", 3, -EINVAL, KOBJ_ADD },
    };
    for (const auto &c : cases) {
        // Starts at a value no entry expects, so a success that failed to store the action would
        // be noticed.
        enum kobject_action a = KOBJ_MAX;
        KEXPECT_EQ(kobject_action_type(c.text, c.len, &a), c.ret, "'%s'", c.text);
        if (c.ret == 0)
            KEXPECT_EQ(a, c.action, "'%s'", c.text);
    }

    // A written text with a NUL inside is no name, whatever follows it: a
    // name followed by NULs, or by a NUL and more text.
    static const char *const names[] = { "add", "remove", "change", "move", "online", "offline" };
    for (const char *name : names) {
        char text[64] = {};
        strlcpy(text, name, sizeof(text));
        size_t n = strlen(name);
        // A length of n + 1 takes in the name and its NUL, which is accepted, so the refused
        // lengths start one above: for "add" they run from 5 to 64.
        for (size_t len = n + 2; len <= sizeof(text); len++) {
            enum kobject_action a = KOBJ_MAX;
            KEXPECT_EQ(kobject_action_type(text, len, &a), -EINVAL, "'%s' in %zu bytes", name, len);
        }
        // The NUL at text[n] stays, so "add" becomes 'a', 'd', 'd', NUL, 'x' in 5 bytes.
        text[n + 1] = 'x';
        enum kobject_action a = KOBJ_MAX;
        KEXPECT_EQ(kobject_action_type(text, n + 2, &a), -EINVAL, "'%s', NUL, 'x'", name);
    }
}

namespace {

// The set and both atomic counters are shared by all the threads, while failures is a plain int
// because each thread has its own struct and the test reads it only after the threads are done.
struct churn_arg {
    struct kset *set;
    int id;
    atomic_t *released;
    atomic_t *done;
    int failures;
};

// Releases can run on several threads at once, so the count has to be atomic. The pointer in the
// object must then hold the address of an atomic_t, which churn stores there through a cast;
// objects made by new_counted must not use this release.
void churn_release(struct kobject *kobj)
{
    struct counted *c = container_of(kobj, struct counted, kobj);
    atomic_inc((atomic_t *)c->released);
    kfree(c);
}

struct kobj_type churn_ktype = {
    .release = churn_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// Adds, finds and deletes members of one set while the others do the same.
int churn(void *data)
{
    auto *a = (struct churn_arg *)data;
    for (int i = 0; i < 40; i++) {
        auto *c = (struct counted *)kzalloc(sizeof(struct counted), GFP_KERNEL);
        if (!c) {
            a->failures++;
            continue;
        }
        c->released = (int *)a->released;
        c->kobj.kset = a->set;
        // The thread's id and the round make each name unique, such as "t3-39", so an add has no
        // reason to fail as a duplicate.
        if (kobject_init_and_add(&c->kobj, &churn_ktype, nullptr, "t%d-%d", a->id, i)) {
            a->failures++;
            kobject_put(&c->kobj);
            continue;
        }
        char name[16];
        snprintf(name, sizeof(name), "t%d-%d", a->id, i);
        struct kobject *found = kset_find_obj(a->set, name);
        if (found != &c->kobj)
            a->failures++;
        kobject_put(found);
        // The thread still holds its reference after the delete, so the lookup that follows must
        // miss because the object left the set, not because it was freed. The put at the end of
        // the round then releases it.
        kobject_del(&c->kobj);
        if (kset_find_obj(a->set, name))
            a->failures++;
        kobject_put(&c->kobj);
    }
    // Must stay the last use of the argument: once all threads have counted themselves, the test
    // goes on and its stack, where the argument lives, may go away.
    atomic_inc(a->done);
    return 0;
}

} // namespace

KTEST(kobject, concurrent_set_members)
{
    constexpr int threads = 4;
    struct kset *set = kset_create_and_add("ktest_churn", &test_uevent_ops, nullptr);
    KASSERT(set);
    atomic_t released = ATOMIC_INIT(0);
    atomic_t done = ATOMIC_INIT(0);
    struct churn_arg args[threads];
    for (int t = 0; t < threads; t++) {
        args[t] = { set, t, &released, &done, 0 };
        struct task_struct *k = kthread_run(churn, &args[t], "kobj_churn/%d", t);
        KASSERT(!IS_ERR(k));
    }
    KASSERT(yield_until(&done, threads), "the threads did not finish");
    for (int t = 0; t < threads; t++)
        KEXPECT_EQ(args[t].failures, 0, "thread %d", t);
    // Four threads of 40 rounds make 160 releases; a lost one or a double one would change the
    // total.
    KEXPECT_EQ(atomic_read(&released), threads * 40, "each member released once");
    KEXPECT(list_empty(&set->list));
    KEXPECT_EQ(kref_read(&set->kobj.kref), 1u);
    kset_unregister(set);
}

namespace {

// At file scope because the release function gets nothing but the kref and has no other place to
// count.
int kref_releases;

void count_kref_release(struct kref *)
{
    kref_releases++;
}

} // namespace

// Dropping several references at once releases at the last one only; a
// missing release function is reported at every drop and never called.
KTEST(kobject, kref_sub_releases_once_and_never_through_null)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    struct kref ref;
    kref_init(&ref);
    kref_get(&ref);
    kref_get(&ref);
    kref_releases = 0;
    // The count goes 3, 1, 0. The return value is 1 only for the drop that reaches zero, and that
    // is also the one that calls the release.
    KEXPECT_EQ(kref_sub(&ref, 2, count_kref_release), 0);
    KEXPECT_EQ(kref_releases, 0);
    KEXPECT_EQ(kref_sub(&ref, 1, count_kref_release), 1);
    KEXPECT_EQ(kref_releases, 1);

    kref_init(&ref);
    kref_get(&ref);
    // Each of the two drops gives one of the expected warnings, and the counting goes on as usual:
    // 2, 1, 0.
    KEXPECT_EQ(kref_sub(&ref, 1, nullptr), 0);
    KEXPECT_EQ(kref_sub(&ref, 1, nullptr), 1, "the last drop without a release");
    KEXPECT_EQ(kref_read(&ref), 0u);
}

namespace {

// /sys/kernel/uevent_seqnum through its attribute's show: 0 and the number,
// or a negative errno.
int show_seqnum(u64 *v)
{
    struct kernfs_node *kn = kernfs_find_and_get(kernel_kobj->sd, "uevent_seqnum");
    if (!kn)
        return -ENOENT;
    char buf[32] = {};
    // The node's private pointer is the attribute that show needs, so the node is put only after
    // the call.
    ssize_t r = kernel_kobj->ktype->sysfs_ops->show(kernel_kobj, (struct attribute *)kn->priv, buf);
    kernfs_put(kn);
    // A result as long as the buffer is refused, so at least one zero byte is left to end the text
    // for the parser. An empty result counts as an I/O error.
    if (r <= 0 || r >= (ssize_t)sizeof(buf))
        return r < 0 ? (int)r : -EIO;
    unsigned long long n;
    int err = kstrtoull(buf, 10, &n);
    *v = n;
    return err;
}

struct seqnum_read {
    atomic_t done;
    int err;
    u64 value;
};

int read_seqnum_once(void *p)
{
    auto *r = (seqnum_read *)p;
    r->err = show_seqnum(&r->value);
    // Set after the result and the error are stored, because the test reads both as soon as it
    // sees done.
    atomic_set(&r->done, 1);
    // The thread stays around until it is told to stop, so the task pointer is still good when the
    // test calls kthread_stop on it.
    return wait_for_stop();
}

// Reads until told to stop; counts values outside [lo, hi] or below the
// one before.
struct seqnum_racer {
    u64 lo, hi;
    atomic_t *stop;
    atomic_t *bad;
    atomic_t *reads;
};

int race_seqnum(void *p)
{
    auto *r = (seqnum_racer *)p;
    u64 last = r->lo;
    while (!atomic_read(r->stop)) {
        u64 v = 0;
        // Across 2^32 a half-changed number shows either way. The old high word with the new low
        // word gives about 0, below the last value; the new high word with the old low word gives
        // about 2^33, far above hi.
        if (show_seqnum(&v) || v < last || v > r->hi)
            atomic_inc(r->bad);
        else
            last = v;
        atomic_inc(r->reads);
    }
    return wait_for_stop();
}

} // namespace

// The 64-bit sequence number is two words here: its file reads it under the
// lock its senders take, so a read waits for a sender that holds it, and
// readers racing senders across 2^32 never see a half-changed number.
KTEST(kobject, seqnum_file_reads_under_the_senders_lock)
{
    constexpr u64 wrap = 1ULL << 32;
    seqnum_read r = {};
    struct task_struct *t =
        locking_ktest::make_fifo_thread(read_seqnum_once, &r, 10, "ktest-seqnum");
    KASSERT(!IS_ERR(t));
    // The test plays the sender: it holds the senders' lock while the reader starts and changes
    // the number before letting go.
    mutex_lock(&uevent_sock_mutex);
    // Raised only: listeners rely on numbers that grow.
    if (uevent_seqnum < wrap - 64)
        uevent_seqnum = wrap - 64;
    u64 before = uevent_seqnum;
    wake_up_process(t);
    // Ends in either case: a reader that takes the lock blocks on it, and one that does not runs
    // through and sets done, which the next check catches.
    locking_ktest::wait_until_blocked_on_or_done(t, &uevent_sock_mutex.lock, &r.done);
    KEXPECT(!atomic_read(&r.done), "the read did not wait for the sender's lock");
    // Changed while the reader waits, so a number fetched before taking the lock would come out
    // one too low.
    uevent_seqnum = before + 1;
    mutex_unlock(&uevent_sock_mutex);
    KEXPECT(yield_until([&] { return atomic_read(&r.done) != 0; }, 60));
    KEXPECT_EQ(r.err, 0);
    KEXPECT_EQ(r.value, before + 1, "the read saw the number from before the send");
    kthread_stop(t);

    // The race needs a reader on another CPU than the sender's, so with a single one the test ends
    // here.
    if (num_online_cpus() < 2)
        return;
    int released = 0;
    struct kset *set = kset_create_and_add("ktest_seq", &test_uevent_ops, nullptr);
    KASSERT(set);
    struct counted *o = new_counted(&released);
    KASSERT(o);
    o->kobj.kset = set;
    KASSERT(kobject_init_and_add(&o->kobj, &counted_ktype, nullptr, "obj") == 0);

    // Events of other senders may come meanwhile: the bound leaves room.
    u64 lo = uevent_seqnum;
    atomic_t stop = ATOMIC_INIT(0), bad = ATOMIC_INIT(0), reads = ATOMIC_INIT(0);
    // One struct serves all the readers, as they only read its fields; the last value seen is a
    // local of each thread.
    seqnum_racer racer = { lo, wrap + (1U << 20), &stop, &bad, &reads };
    struct task_struct *readers[NR_CPUS];
    int n = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu == raw_smp_processor_id())
            continue;
        struct task_struct *k = kthread_create(race_seqnum, &racer, "ktest-seq/%u", cpu);
        KASSERT(!IS_ERR(k));
        // Bound before the first wake-up, so that the reader starts on its own CPU.
        kthread_bind(k, cpu);
        wake_up_process(k);
        readers[n++] = k;
    }
    // Readers first, then the sends that carry the number across 2^32.
    KEXPECT(yield_until(&reads, n));
    seen = {};
    // The number was raised to at least 2^32 - 64 above, so 128 sends are enough to carry it past
    // 2^32 with readers running on both sides of the step.
    for (int i = 0; i < 128; i++)
        KEXPECT_EQ(kobject_uevent(&o->kobj, KOBJ_CHANGE), 0);
    // The flag must come before kthread_stop: the read loop looks at nothing else, and only after
    // leaving it does a reader wait for the stop. Once all are stopped, the bad count is final and
    // the shared locals are no longer in use.
    atomic_set(&stop, 1);
    for (int i = 0; i < n; i++)
        kthread_stop(readers[i]);
    KEXPECT(uevent_seqnum > wrap);
    KEXPECT_EQ(atomic_read(&bad), 0, "torn or failed reads among %d", atomic_read(&reads));
    kobject_put(&o->kobj);
    KEXPECT_EQ(released, 1);
    kset_unregister(set);
}

// These two symbols mark the bounds of the section; their addresses matter, and the difference is
// its length in bytes.
extern "C" const char __start_notes[];
extern "C" const char __stop_notes[];

// /sys/kernel/notes serves the kernel's note section as it is in memory:
// well-formed notes (the boot image once dropped their bytes, leaving
// zeros), and nothing past the end.
KTEST(kobject, kernel_notes_file_holds_the_note_section)
{
    size_t len = (size_t)(__stop_notes - __start_notes);
    // Keeping the section below half the buffer means the read asks for more than there is, so a
    // result of exactly len shows that the file ends with the section.
    KASSERT(len > 0 && len < 2048, "note section of %zu bytes", len);
    ktest_fs::mounted_fs mnt{"/ktsysnotes", "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    static char buf[4096];
    // A nonzero fill keeps bytes the read did not write from passing for zeros that came from the
    // file.
    memset(buf, 0x5a, sizeof(buf));
    KEXPECT_EQ(ktest_fs::path_io("/ktsysnotes/kernel/notes", O_RDONLY, buf, sizeof(buf)),
               (ssize_t)len);
    KEXPECT(!memcmp(buf, __start_notes, len));
    size_t off = 0, notes = 0;
    // A note is a 12-byte header, then name and descriptor, each padded to 4 bytes. A name size of
    // 4 and a descriptor of 20 move off by 12 + 4 + 20 = 36.
    while (off + sizeof(Elf32_Nhdr) <= len) {
        Elf32_Nhdr n;
        memcpy(&n, buf + off, sizeof(n));
        KEXPECT(n.n_namesz > 1 && n.n_type != 0, "note at %zu: namesz %u type %u", off,
                n.n_namesz, n.n_type);
        // The name size counts the NUL, so 1 or less means no name. Zeroed bytes end the walk
        // here, and off then falls short of len in the last check too.
        if (n.n_namesz <= 1)
            break;
        KEXPECT_EQ(buf[off + sizeof(n) + n.n_namesz - 1], '\0');
        off += sizeof(n) + ALIGN(n.n_namesz, 4) + ALIGN(n.n_descsz, 4);
        notes++;
    }
    // The notes must fill the section exactly; leftover bytes too few for a header, or a size that
    // runs past the end, both show up here.
    KEXPECT_EQ(off, len, "%zu notes", notes);
}
