// /dev/agpgart: one controller process holds the bridge, allocates blocks
// and binds them; it may let client processes map ranges of the aperture.
// Everything here runs under agp_fe.agp_mutex.
#include "agp.h"
#include <tovra/bitops.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/kdev_t.h>
#include <tovra/miscdevice.h>
#include <tovra/mm.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/agpgart.h>
#include <x86/pat.h>

// Set up once: files opened on a bridge that went away stay on the list
// (and may take the mutex) while the next bridge starts the device again.
struct agp_front_data agp_fe = { .agp_mutex = __MUTEX_INITIALIZER(agp_fe.agp_mutex) };

namespace {

constexpr u32 MAX_SEGMENTS = 16384;
// Above this the byte size of the array would not fit in 32 bits.
constexpr u32 MAX_SEG_COUNT = 357913940;

pid_t caller_pid() { return current->tgid; }

struct agp_file_private *priv_of(struct file *file)
{
    return (struct agp_file_private *)file->private_data;
}

struct agp_controller *find_controller(pid_t pid)
{
    for (struct agp_controller *c = agp_fe.controllers; c; c = c->next)
        if (c->pid == pid)
            return c;
    return nullptr;
}

struct agp_client *find_client_in(struct agp_controller *c, pid_t pid)
{
    if (!c)
        return nullptr;
    for (struct agp_client *cl = c->clients; cl; cl = cl->next)
        if (cl->pid == pid)
            return cl;
    return nullptr;
}

struct agp_file_private *find_private(pid_t pid)
{
    for (struct agp_file_private *p = agp_fe.file_priv_list; p; p = p->next)
        if (p->my_pid == pid)
            return p;
    return nullptr;
}

struct agp_memory *find_memory(int key)
{
    if (!agp_fe.current_controller)
        return nullptr;
    for (struct agp_memory *m = agp_fe.current_controller->pool; m; m = m->next)
        if (m->key == key)
            return m;
    return nullptr;
}

void pool_insert(struct agp_controller *c, struct agp_memory *m)
{
    m->prev = nullptr;
    m->next = c->pool;
    if (c->pool)
        c->pool->prev = m;
    c->pool = m;
}

void pool_unlink(struct agp_controller *c, struct agp_memory *m)
{
    if (m->prev)
        m->prev->next = m->next;
    else
        c->pool = m->next;
    if (m->next)
        m->next->prev = m->prev;
    m->next = m->prev = nullptr;
}

void free_segments(struct agp_client *cl)
{
    if (cl->segments) {
        vfree(*cl->segments);
        kfree(cl->segments);
        cl->segments = nullptr;
    }
    cl->num_segments = 0;
}

void unlink_client(struct agp_controller *c, struct agp_client *cl)
{
    if (cl->prev)
        cl->prev->next = cl->next;
    else
        c->clients = cl->next;
    if (cl->next)
        cl->next->prev = cl->prev;
    c->num_clients--;
}

// The client of pid under whatever controller holds it.
void agp_remove_client(pid_t pid)
{
    for (struct agp_controller *c = agp_fe.controllers; c; c = c->next) {
        struct agp_client *cl = find_client_in(c, pid);
        if (cl) {
            unlink_client(c, cl);
            free_segments(cl);
            kfree(cl);
            return;
        }
    }
}

void set_client_file_bits(pid_t pid, bool on)
{
    struct agp_file_private *p = find_private(pid);
    if (!p)
        return;
    if (on) {
        set_bit(AGP_FF_IS_CLIENT, &p->access_flags);
        set_bit(AGP_FF_IS_VALID, &p->access_flags);
    } else {
        clear_bit(AGP_FF_IS_CLIENT, &p->access_flags);
        clear_bit(AGP_FF_IS_VALID, &p->access_flags);
    }
}

void release_current_controller(struct agp_file_private *priv)
{
    struct agp_controller *c = agp_fe.current_controller;
    if (priv)
        clear_bit(AGP_FF_IS_VALID, &priv->access_flags);
    for (struct agp_client *cl = c ? c->clients : nullptr; cl; cl = cl->next) {
        struct agp_file_private *p = find_private(cl->pid);
        if (p)
            clear_bit(AGP_FF_IS_VALID, &p->access_flags);
    }
    agp_fe.current_controller = nullptr;
    agp_fe.used_by_controller = false;
    if (agp_fe.backend_acquired) {
        agp_fe.backend_acquired = false;
        agp_backend_release(agp_bridge);
    }
}

void remove_controller(struct agp_controller *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        agp_fe.controllers = c->next;
    if (c->next)
        c->next->prev = c->prev;
    // Bound blocks are unbound by agp_free_memory.
    while (c->pool) {
        struct agp_memory *m = c->pool;
        pool_unlink(c, m);
        agp_free_memory(m);
    }
    while (c->clients) {
        struct agp_client *cl = c->clients;
        c->clients = cl->next;
        set_client_file_bits(cl->pid, false);
        free_segments(cl);
        kfree(cl);
    }
    if (agp_fe.current_controller == c) {
        agp_fe.current_controller = nullptr;
        agp_fe.used_by_controller = false;
        if (agp_fe.backend_acquired) {
            agp_fe.backend_acquired = false;
            agp_backend_release(agp_bridge);
        }
    }
    kfree(c);
}

long do_acquire(struct agp_file_private *priv)
{
    if (!test_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags))
        return -EPERM;
    if (agp_fe.current_controller)
        return -EBUSY;
    struct agp_bridge_data *bridge = READ_ONCE(agp_bridge);
    if (!bridge || bridge == agp_fe.removed_bridge)
        return -ENODEV;
    if (atomic_read(&bridge->agp_in_use))
        return -EBUSY;
    if (!agp_backend_acquire(nullptr))
        return -EBUSY;
    agp_fe.backend_acquired = true;
    struct agp_controller *c = find_controller(priv->my_pid);
    if (!c) {
        c = (struct agp_controller *)kzalloc(sizeof(*c), GFP_KERNEL);
        if (!c) {
            agp_fe.backend_acquired = false;
            agp_backend_release(agp_bridge);
            return -ENOMEM;
        }
        c->pid = priv->my_pid;
        c->next = agp_fe.controllers;
        if (c->next)
            c->next->prev = c;
        agp_fe.controllers = c;
    }
    agp_fe.current_controller = c;
    agp_fe.used_by_controller = true;
    for (struct agp_client *cl = c->clients; cl; cl = cl->next)
        set_client_file_bits(cl->pid, true);
    set_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags);
    set_bit(AGP_FF_IS_VALID, &priv->access_flags);
    return 0;
}

u64 segment_prot(int prot)
{
    unsigned long flags = VM_SHARED;
    if (prot & 1)
        flags |= VM_READ;
    if (prot & 2)
        flags |= VM_WRITE;
    if (prot & 4)
        flags |= VM_EXEC;
    return (u64)pgprot_val(vm_get_page_prot(flags));
}

long do_reserve(unsigned long arg)
{
    struct agp_region region;
    if (copy_from_user(&region, user_ptr<const void>(arg), sizeof(region)))
        return -EFAULT;
    if (region.seg_count > MAX_SEG_COUNT)
        return -EFAULT;
    struct agp_controller *c = agp_fe.current_controller;
    struct agp_client *cl = find_client_in(c, region.pid);
    if (region.seg_count == 0) {
        set_client_file_bits(region.pid, true);
        if (cl) {
            unlink_client(c, cl);
            free_segments(cl);
            kfree(cl);
        }
        return 0;
    }
    if (region.seg_count >= MAX_SEGMENTS)
        return -EINVAL;
    size_t bytes = (size_t)region.seg_count * sizeof(struct agp_segment);
    auto *user = (struct agp_segment *)vmalloc(bytes);
    if (!user)
        return -ENOMEM;
    if (copy_from_user(user, user_ptr<const void>((unsigned long)region.seg_list), bytes)) {
        vfree(user);
        return -EFAULT;
    }
    auto *segs = (struct agp_segment_priv *)vmalloc(
        (size_t)region.seg_count * sizeof(struct agp_segment_priv));
    struct agp_segment_priv **holder = (struct agp_segment_priv **)kmalloc(sizeof(*holder), GFP_KERNEL);
    if (!segs || !holder) {
        vfree(segs);
        kfree(holder);
        vfree(user);
        return -ENOMEM;
    }
    for (u32 i = 0; i < region.seg_count; i++) {
        segs[i].pg_start = user[i].pg_start;
        segs[i].pg_count = user[i].pg_count;
        segs[i].prot = segment_prot(user[i].prot);
    }
    vfree(user);
    *holder = segs;
    if (!cl) {
        cl = (struct agp_client *)kzalloc(sizeof(*cl), GFP_KERNEL);
        if (!cl) {
            vfree(segs);
            kfree(holder);
            return -ENOMEM;
        }
        cl->pid = region.pid;
        cl->next = c->clients;
        if (cl->next)
            cl->next->prev = cl;
        c->clients = cl;
        c->num_clients++;
        set_client_file_bits(region.pid, true);
    }
    free_segments(cl);
    cl->segments = holder;
    cl->num_segments = (int)region.seg_count;
    return 0;
}

long do_info(unsigned long arg)
{
    struct agp_kern_info kern;
    int err = agp_copy_info(agp_bridge, &kern);
    if (err)
        return err;
    struct agp_info info;
    memset(&info, 0, sizeof(info));
    info.version.major = kern.version.major;
    info.version.minor = kern.version.minor;
    info.bridge_id = (u32)kern.device->vendor | (u32)kern.device->device << 16;
    info.agp_mode = (u32)kern.mode;
    info.aper_base = (u32)kern.aper_base;
    info.aper_size = (u32)kern.aper_size;
    info.pg_total = info.pg_system = (u32)kern.max_memory;
    info.pg_used = (u32)kern.current_memory;
    if (copy_to_user(user_ptr<void>(arg), &info, sizeof(info)))
        return -EFAULT;
    return 0;
}

long do_allocate(unsigned long arg)
{
    struct agp_allocate a;
    if (copy_from_user(&a, user_ptr<const void>(arg), sizeof(a)))
        return -EFAULT;
    if (a.type >= AGP_USER_TYPES)
        return -EINVAL;
    struct agp_memory *m = agp_allocate_memory(agp_bridge, a.pg_count, a.type);
    if (!m)
        return -ENOMEM;
    pool_insert(agp_fe.current_controller, m);
    a.key = m->key;
    a.physical = m->physical;
    if (copy_to_user(user_ptr<void>(arg), &a, sizeof(a))) {
        pool_unlink(agp_fe.current_controller, m);
        agp_free_memory(m);
        return -EFAULT;
    }
    return 0;
}

} // namespace

extern "C" {

static long agp_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct agp_file_private *priv = priv_of(file);
    mutex_guard guard(&agp_fe.agp_mutex);
    if (cmd != AGPIOC_ACQUIRE) {
        if (!agp_fe.current_controller)
            return -EINVAL;
        if (!agp_fe.used_by_controller)
            return -EBUSY;
        if (!test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags))
            return -EPERM;
        if (agp_fe.current_controller->pid != priv->my_pid)
            return -EBUSY;
    }
    switch (cmd) {
    case AGPIOC_INFO:
        return do_info(arg);
    case AGPIOC_ACQUIRE:
        return do_acquire(priv);
    case AGPIOC_RELEASE:
        release_current_controller(priv);
        return 0;
    case AGPIOC_SETUP: {
        struct agp_setup s;
        if (copy_from_user(&s, user_ptr<const void>(arg), sizeof(s)))
            return -EFAULT;
        agp_enable(agp_bridge, s.agp_mode);
        return 0;
    }
    case AGPIOC_RESERVE:
        return do_reserve(arg);
    case AGPIOC_PROTECT:
        return -EINVAL;
    case AGPIOC_ALLOCATE:
        return do_allocate(arg);
    case AGPIOC_DEALLOCATE: {
        struct agp_memory *m = find_memory((int)arg);
        if (!m)
            return -EINVAL;
        pool_unlink(agp_fe.current_controller, m);
        agp_free_memory(m);
        return 0;
    }
    case AGPIOC_BIND: {
        struct agp_bind b;
        if (copy_from_user(&b, user_ptr<const void>(arg), sizeof(b)))
            return -EFAULT;
        struct agp_memory *m = find_memory(b.key);
        if (!m)
            return -EINVAL;
        return agp_bind_memory(m, b.pg_start);
    }
    case AGPIOC_UNBIND: {
        struct agp_unbind u;
        if (copy_from_user(&u, user_ptr<const void>(arg), sizeof(u)))
            return -EFAULT;
        struct agp_memory *m = find_memory(u.key);
        if (!m)
            return -EINVAL;
        return agp_unbind_memory(m);
    }
    default:
        return -ENOTTY;
    }
}

static int agp_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct agp_file_private *priv = priv_of(file);
    mutex_guard guard(&agp_fe.agp_mutex);
    if (!agp_fe.backend_acquired || !test_bit(AGP_FF_IS_VALID, &priv->access_flags))
        return -EPERM;
    struct agp_kern_info kern;
    if (agp_copy_info(agp_bridge, &kern))
        return -EPERM;
    unsigned long aperture = (unsigned long)kern.aper_size * 0x100000;
    unsigned long size = vma->vm_end - vma->vm_start;
    u64 offset = (u64)vma->vm_pgoff * PAGE_SIZE;
    unsigned long start;
    if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags)) {
        if (offset + size > aperture)
            return -EINVAL;
        // The caller's own reservation, not the opener's: a descriptor
        // passed on or inherited carries no right to the aperture.
        struct agp_client *cl = find_client_in(agp_fe.current_controller, caller_pid());
        if (!cl)
            return -EPERM;
        bool found = false;
        for (int i = 0; i < cl->num_segments && !found; i++) {
            const struct agp_segment_priv *s = &(*cl->segments)[i];
            found = (u64)s->pg_start == offset / PAGE_SIZE && s->pg_count == size / PAGE_SIZE &&
                    s->prot == (u64)pgprot_val(vma->vm_page_prot);
        }
        if (!found)
            return -EINVAL;
        start = kern.aper_base + (unsigned long)offset;
    } else if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
        if (size != aperture)
            return -EINVAL;
        start = kern.aper_base;
    } else {
        return -EPERM;
    }
    if (kern.vm_ops) {
        vma->vm_ops = kern.vm_ops;
        return 0;
    }
    if (remap_pfn_range(vma, vma->vm_start, start >> PAGE_SHIFT, size,
                        pgprot_writecombine(vma->vm_page_prot)))
        return -EAGAIN;
    return 0;
}

static int agp_open(struct inode *inode, struct file *file)
{
    if (MINOR(inode->i_rdev) != AGPGART_MINOR)
        return -ENXIO;
    mutex_guard guard(&agp_fe.agp_mutex);
    struct agp_file_private *priv = (struct agp_file_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    set_bit(AGP_FF_ALLOW_CLIENT, &priv->access_flags);
    priv->my_pid = caller_pid();
    if (capable(CAP_SYS_RAWIO))
        set_bit(AGP_FF_ALLOW_CONTROLLER, &priv->access_flags);
    if (find_client_in(agp_fe.current_controller, priv->my_pid)) {
        set_bit(AGP_FF_IS_CLIENT, &priv->access_flags);
        set_bit(AGP_FF_IS_VALID, &priv->access_flags);
    }
    file->private_data = priv;
    priv->next = agp_fe.file_priv_list;
    if (priv->next)
        priv->next->prev = priv;
    agp_fe.file_priv_list = priv;
    return 0;
}

static int agp_release(struct inode *, struct file *file)
{
    struct agp_file_private *priv = priv_of(file);
    mutex_guard guard(&agp_fe.agp_mutex);
    if (test_bit(AGP_FF_IS_CONTROLLER, &priv->access_flags)) {
        struct agp_controller *c = find_controller(priv->my_pid);
        if (c) {
            if (c == agp_fe.current_controller)
                release_current_controller(priv);
            remove_controller(c);
        }
    }
    if (test_bit(AGP_FF_IS_CLIENT, &priv->access_flags))
        agp_remove_client(priv->my_pid);
    if (priv->prev)
        priv->prev->next = priv->next;
    else
        agp_fe.file_priv_list = priv->next;
    if (priv->next)
        priv->next->prev = priv->prev;
    file->private_data = nullptr;
    kfree(priv);
    return 0;
}

} // extern "C"

namespace {

ssize_t agp_read(struct file *, user_ptr<char>, size_t, loff_t *) { return -EINVAL; }
ssize_t agp_write(struct file *, user_ptr<const char>, size_t, loff_t *) { return -EINVAL; }

} // namespace

const struct file_operations agp_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = agp_read,
    .write = agp_write,
    .unlocked_ioctl = agp_ioctl,
    .mmap = agp_mmap,
    .open = agp_open,
    .release = agp_release,
};

namespace {
} // namespace

extern "C" {

struct miscdevice agp_miscdev = {
    .minor = AGPGART_MINOR,
    .name = "agpgart",
    .fops = &agp_fops,
};

int agp_frontend_initialize(void)
{
    {
        mutex_guard guard(&agp_fe.agp_mutex);
        agp_fe.current_controller = nullptr;
        agp_fe.controllers = nullptr;
        agp_fe.used_by_controller = false;
        agp_fe.backend_acquired = false;
        agp_fe.removed_bridge = nullptr;
    }
    if (misc_register(&agp_miscdev)) {
        pr_err("agpgart: unable to get minor: %d\n", AGPGART_MINOR);
        return -EIO;
    }
    return 0;
}

void agp_frontend_cleanup(void)
{
    misc_deregister(&agp_miscdev);
}

} // extern "C"

// The device file's blocks and its hold on the bridge die with the bridge:
// files still open then see no controller and fail their calls.
void agp_frontend_drop_bridge(struct agp_bridge_data *bridge)
{
    mutex_guard guard(&agp_fe.agp_mutex);
    if (bridge != agp_bridge)
        return;
    agp_fe.removed_bridge = bridge;
    for (struct agp_file_private *p = agp_fe.file_priv_list; p; p = p->next) {
        clear_bit(AGP_FF_IS_CLIENT, &p->access_flags);
        clear_bit(AGP_FF_IS_CONTROLLER, &p->access_flags);
        clear_bit(AGP_FF_IS_VALID, &p->access_flags);
    }
    while (agp_fe.controllers)
        remove_controller(agp_fe.controllers);
}
