// /proc/ioports and /proc/iomem: the resource trees depth first, under the
// resource lock from the start of a read to its stop.
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/spinlock.h>

namespace {

// Lists each tree one line per resource, indented by depth. Opening stores the tree's root in the
// seq_file; a read then runs start, show and next in turn, and stop at the end. The lock is taken
// in start and dropped in stop, so the pointers handed between the calls stay valid within one
// pass, and a later pass finds its place again by counting.
constexpr int MAX_IORES_LEVEL = 5;

// The next resource depth first: a node's first child, else its next
// sibling, else the next sibling of the nearest ancestor that has one.
struct resource *next_resource(struct resource *p)
{
    if (p->child)
        return p->child;
    // After the last node this climbs to the root, which has neither parent nor sibling, and so
    // returns null.
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

} // namespace

extern "C" {

static void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return next_resource((struct resource *)v);
}

static void *r_start(struct seq_file *m, loff_t *pos)
{
    auto *p = (struct resource *)m->private_;
    read_lock(&resource_lock);
    loff_t l = 0;
    // Position n is the n-th node of the walk, so each start steps from the root's first child
    // again; a position past the end gives null.
    for (p = p->child; p && l < *pos; p = (struct resource *)r_next(m, p, &l))
        ;
    return p;
}

static void r_stop(struct seq_file *m, void *v)
{
    read_unlock(&resource_lock);
}

static int r_show(struct seq_file *m, void *v)
{
    auto *root = (struct resource *)m->private_;
    auto *r = (struct resource *)v;
    // A root that ends at 0xffff gets 4 digits; a larger one gets at least 8, and wider addresses
    // print in full.
    int width = root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    for (struct resource *p = r->parent; p && p != root; p = p->parent)
        if (++depth == MAX_IORES_LEVEL)
            break;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width,
               (unsigned long long)r->start, width, (unsigned long long)r->end,
               r->name ? r->name : "<BAD>");
    return 0;
}

static const struct seq_operations resource_op = {
    .start = r_start,
    .stop = r_stop,
    .next = r_next,
    .show = r_show,
};

static int ioports_open(struct inode *inode, struct file *file)
{
    int res = seq_open(file, &resource_op);
    if (!res)
        ((struct seq_file *)file->private_data)->private_ = &ioport_resource;
    return res;
}

static int iomem_open(struct inode *inode, struct file *file)
{
    int res = seq_open(file, &resource_op);
    if (!res)
        ((struct seq_file *)file->private_data)->private_ = &iomem_resource;
    return res;
}

static const struct file_operations proc_ioports_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ioports_open,
    .release = seq_release,
};

static const struct file_operations proc_iomem_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = iomem_open,
    .release = seq_release,
};

static int __init ioresources_init(void)
{
    proc_create("ioports", 0, nullptr, &proc_ioports_operations);
    proc_create("iomem", 0, nullptr, &proc_iomem_operations);
    return 0;
}

} // extern "C"

device_initcall(ioresources_init);
