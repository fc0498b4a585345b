// Managed device resources: a record per acquisition on the device's list,
// released newest first, with groups bracketed by two marker nodes.
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/bug.h>

extern "C" {

// Records and group markers share this head and sit on the same devres_head list, so a walker has
// to look at release before it treats a node as a devres or a devres_group.
struct devres_node {
    struct list_head entry;     // linked to itself when not on a device
    dr_release_t release;       // also tells the kind of resource
};

// Node and data are one allocation, and callers hold only the data pointer. In a 64-bit build the
// node takes 24 bytes (two list pointers and a function pointer), so data starts at 24; in a
// 32-bit build its 12 bytes are padded to 16.
struct devres {
    struct devres_node node;
    // The caller's data; aligned for any 64-bit member it holds.
    alignas(8) unsigned long long data[];
};

struct devres_group {
    // A closing marker still linked to itself means the group is open; find_group, remove_nodes
    // and devres_release_group all depend on that.
    struct devres_node node[2];  // opening and closing markers
    // Compared as an address and not followed, so a caller may pass a pointer to anything unique.
    void *id;
    int color;                   // scratch of release_nodes
};

// Empty bodies, because only the addresses matter: node_to_group compares them to recognise a
// marker, and release_nodes frees a group without calling them.
static void group_open_release(struct device *dev, void *res) {}
static void group_close_release(struct device *dev, void *res) {}

} // extern "C"

namespace {

devres *node_to_devres(devres_node *node)
{
    return container_of(node, struct devres, node);
}

// Plain pointer arithmetic without a check: the argument must be the data pointer of a record, and
// null is not recognised.
devres *data_to_devres(void *data)
{
    return (devres *)((char *)data - offsetof(struct devres, data));
}

// Returns null for an ordinary record. Either marker of a group leads to the same devres_group,
// since each steps back from its own array element.
devres_group *node_to_group(devres_node *node)
{
    if (node->release == &group_open_release)
        return container_of(node, struct devres_group, node[0]);
    if (node->release == &group_close_release)
        return container_of(node, struct devres_group, node[1]);
    return nullptr;
}

devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp)
{
    // Keeps the sum below from wrapping to a tiny allocation. With a 24-byte header the largest
    // size let through is (size_t)-1 - 24.
    if (size > (size_t)-1 - sizeof(struct devres))
        return nullptr;
    auto *dr = (devres *)kmalloc(sizeof(struct devres) + size, gfp | __GFP_ZERO);
    if (!dr)
        return nullptr;
    // add_dr and devres_free test this self-link to tell whether a record is on a list.
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr;
}

// Caller holds devres_lock.
void add_dr(struct device *dev, devres_node *node)
{
    BUG_ON(!list_empty(&node->entry));
    // Adding at the tail keeps the list in order of acquisition, which is why the reverse walks
    // meet the newest node first.
    list_add_tail(&node->entry, &dev->devres_head);
}

// Newest matching record. Caller holds devres_lock.
devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    devres_node *node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        devres *dr = node_to_devres(node);
        if (node->release != release)
            continue;
        // match runs under devres_lock, so it must not sleep or call a function here that takes
        // the lock. A null match accepts the first record with this release.
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

// With an id, that group; without one, the newest group still open.
// Caller holds devres_lock.
devres_group *find_group(struct device *dev, void *id)
{
    devres_node *node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        if (node->release != &group_open_release)
            continue;
        devres_group *grp = node_to_group(node);
        // A closed group can be found by its id only. If two groups share an id, the newer one is
        // returned.
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

// Moves the records of [first, end) to todo; groups wholly inside go
// along as their opening marker. Caller holds devres_lock.
int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end,
                 struct list_head *todo)
{
    // Only records are counted; groups do not add to the result.
    int cnt = 0, nr_groups = 0;
    struct list_head *cur;

    cur = first;
    while (cur != end) {
        devres_node *node = container_of(cur, devres_node, entry);
        // Step on first, because list_move_tail rewrites the links of the node.
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        if (grp) {
            grp->color = 0;
            nr_groups++;
        } else {
            // Keep first valid: it may be the record moved.
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;

    // Only markers are left in the range now. Each one met adds 1 to its group, and a group that
    // is still open gets 1 more for the marker it lacks. For outer-open, inner-open, inner-close,
    // outer reaches 1 + 1 = 2 at once and inner reaches 2 at its closing marker. A closed group
    // with just one marker in the range stops at 1 and stays on the device.
    cur = first;
    while (cur != end) {
        devres_node *node = container_of(cur, devres_node, entry);
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            // Wholly inside: both markers go, the opening one carries the group.
            list_move_tail(&grp->node[0].entry, todo);
            // Has no effect on a group that was never closed, whose marker is linked to itself.
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

} // namespace

extern "C" {

// Called with devres_lock held through flags; drops it. Newest first.
static int release_nodes(struct device *dev, struct list_head *first, struct list_head *end)
{
    LIST_HEAD(todo);
    int cnt = remove_nodes(dev, first, end, &todo);
    // Release callbacks run without the lock, so they may call devres functions on this device.
    // The records are on the local list by now, and lookups no longer find them.
    spin_unlock(&dev->devres_lock);

    while (!list_empty(&todo)) {
        // Records were queued oldest first, so taking the tail gives the newest. Groups were
        // queued after the records and are therefore freed before the first callback runs.
        struct list_head *last = todo.prev;
        list_del_init(last);
        devres_node *node = container_of(last, devres_node, entry);
        if (devres_group *grp = node_to_group(node)) {
            kfree(grp);
            continue;
        }
        devres *dr = node_to_devres(node);
        node->release(dev, dr->data);
        kfree(dr);
    }
    return cnt;
}

} // extern "C"

namespace {

} // namespace

extern "C" {

// The data is zeroed and belongs to the caller until devres_add; before that, devres_free is the
// way to drop it.
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
    devres *dr = alloc_dr(release, size, gfp);
    return dr ? dr->data : nullptr;
}
EXPORT_SYMBOL_GPL(devres_alloc);

void devres_free(void *res)
{
    if (res) {
        devres *dr = data_to_devres(res);
        // A record still on a device would leave a dangling list entry, so it has to be unlinked
        // first, as devres_remove does.
        BUG_ON(!list_empty(&dr->node.entry));
        kfree(dr);
    }
}
EXPORT_SYMBOL_GPL(devres_free);

void devres_add(struct device *dev, void *res)
{
    devres *dr = data_to_devres(res);
    spin_guard g(&dev->devres_lock);
    add_dr(dev, &dr->node);
}
EXPORT_SYMBOL_GPL(devres_add);

// The lock is dropped on return, so the pointer holds only while nothing else releases or frees
// the record.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    spin_guard g(&dev->devres_lock);
    devres *dr = find_dr(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}
EXPORT_SYMBOL_GPL(devres_find);

// Search and insertion share one hold of the lock, so two callers cannot both add a matching
// record. new_res is used up either way, added or freed without its release being called, so go on
// with the returned pointer only.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
    devres *new_dr = data_to_devres(new_res);
    devres *dr;
    {
        spin_guard g(&dev->devres_lock);
        dr = find_dr(dev, new_dr->node.release, match, match_data);
        if (!dr) {
            add_dr(dev, &new_dr->node);
            dr = new_dr;
            new_dr = nullptr;
        }
    }
    if (new_dr)
        devres_free(new_res);
    return dr->data;
}
EXPORT_SYMBOL_GPL(devres_get);

// The record leaves the list without being released; the caller now owns it and ends it with
// devres_free.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match,
                    void *match_data)
{
    spin_guard g(&dev->devres_lock);
    devres *dr = find_dr(dev, release, match, match_data);
    if (!dr)
        return nullptr;
    list_del_init(&dr->node.entry);
    return dr->data;
}
EXPORT_SYMBOL_GPL(devres_remove);

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match,
                   void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}
EXPORT_SYMBOL_GPL(devres_destroy);

// Unlinking comes first, so a concurrent devres_release_all cannot release the same record again,
// and release runs without the lock.
int devres_release(struct device *dev, dr_release_t release, dr_match_t match,
                   void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}
EXPORT_SYMBOL_GPL(devres_release);

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match,
                         void *match_data, void (*fn)(struct device *, void *, void *),
                         void *data)
{
    if (!fn)
        return;
    // Held across every fn call, so fn must not sleep or call back into functions that take
    // devres_lock.
    spin_guard g(&dev->devres_lock);
    devres_node *node, *tmp;
    list_for_each_entry_safe_reverse(node, tmp, &dev->devres_head, entry) {
        devres *dr = node_to_devres(node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
}
EXPORT_SYMBOL_GPL(devres_for_each_res);

int devres_release_all(struct device *dev)
{
    // A device whose list was never set up (not initialised).
    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    spin_lock(&dev->devres_lock);
    // first is read after the lock is taken. release_nodes drops the lock, and on an empty list
    // first equals end, giving 0.
    return release_nodes(dev, dev->devres_head.next, &dev->devres_head);
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
    auto *grp = (devres_group *)kmalloc(sizeof(devres_group), gfp);
    if (!grp)
        return nullptr;
    grp->node[0].release = &group_open_release;
    grp->node[1].release = &group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    // With no id given, the group's own address serves as one; the caller needs the returned value
    // to name the group later.
    grp->id = id ? id : grp;
    grp->color = 0;

    spin_guard g(&dev->devres_lock);
    add_dr(dev, &grp->node[0]);
    return grp->id;
}
EXPORT_SYMBOL_GPL(devres_open_group);

// Records added between the two markers form the group. An id whose group is already closed hits
// the BUG_ON in add_dr; a null id picks an open group only.
void devres_close_group(struct device *dev, void *id)
{
    spin_guard g(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
}
EXPORT_SYMBOL_GPL(devres_close_group);

// Drops just the markers; the records stay on the device and are released with the rest.
void devres_remove_group(struct device *dev, void *id)
{
    devres_group *grp;
    {
        spin_guard g(&dev->devres_lock);
        grp = find_group(dev, id);
        if (grp) {
            list_del_init(&grp->node[0].entry);
            list_del_init(&grp->node[1].entry);
        }
    }
    if (grp)
        kfree(grp);
    else
        WARN_ON(1);
}
EXPORT_SYMBOL_GPL(devres_remove_group);

int devres_release_group(struct device *dev, void *id)
{
    spin_lock(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (grp) {
        struct list_head *first = &grp->node[0].entry;
        struct list_head *end = &dev->devres_head;
        // A closed group ends just past its closing marker, so later records survive. An open one
        // runs to the end of the list and takes everything newer with it.
        if (!list_empty(&grp->node[1].entry))
            end = grp->node[1].entry.next;
        return release_nodes(dev, first, end);
    }
    spin_unlock(&dev->devres_lock);
    WARN_ON(1);
    return 0;
}
EXPORT_SYMBOL_GPL(devres_release_group);

// ---- Managed memory and actions ---------------------------------------------------------

static void devm_kmalloc_release(struct device *dev, void *res) {}

static int devm_kmalloc_match(struct device *dev, void *res, void *data)
{
    // The address of the data identifies the allocation, so devm_kfree needs the exact pointer
    // devm_kmalloc returned.
    return res == data;
}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
    // Zeroed only when asked: alloc_dr zeroes, so build the record here.
    if (size > (size_t)-1 - sizeof(struct devres))
        return nullptr;
    auto *dr = (devres *)kmalloc(sizeof(struct devres) + size, gfp);
    if (!dr)
        return nullptr;
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = devm_kmalloc_release;
    devres_add(dev, dr->data);
    return dr->data;
}
EXPORT_SYMBOL_GPL(devm_kmalloc);

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    // Counts the terminating zero, which memcpy then copies along.
    size_t size = strlen(s) + 1;
    auto *buf = (char *)devm_kmalloc(dev, size, gfp);
    if (buf)
        memcpy(buf, s, size);
    return buf;
}
EXPORT_SYMBOL_GPL(devm_kstrdup);

// Freeing early also removes the record, so the device will not free it again. A pointer not found
// on this device, null included, only warns.
void devm_kfree(struct device *dev, void *p)
{
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
    WARN_ON(rc);
}
EXPORT_SYMBOL_GPL(devm_kfree);

struct action_devres {
    void *data;
    void (*action)(void *);
};

static void devm_action_release(struct device *dev, void *res)
{
    auto *devres = (struct action_devres *)res;
    devres->action(devres->data);
}

static int devm_action_match(struct device *dev, void *res, void *p)
{
    auto *devres = (struct action_devres *)res;
    auto *target = (struct action_devres *)p;
    // Both function and argument must agree, so one function can be registered for several
    // objects.
    return devres->action == target->action && devres->data == target->data;
}

// On -ENOMEM nothing is registered and the action is not run, so the caller has to undo its own
// step.
int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
    auto *devres = (struct action_devres *)devres_alloc(devm_action_release,
                                                        sizeof(struct action_devres),
                                                        GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    devres->data = data;
    devres->action = action;
    devres_add(dev, devres);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_add_action);

// Cancels without running the action. If the same pair was added twice, only the newer one goes.
void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
    struct action_devres devres = { data, action };
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}
EXPORT_SYMBOL_GPL(devm_remove_action);

} // extern "C"
