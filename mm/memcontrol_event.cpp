// Event registrations through "cgroup.event_control": an event file, a
// target file of the group (usage thresholds, out-of-memory, pressure) and
// arguments. Closing the event file tears the registration down.
#include "memcontrol_internal.h"
#include <tovra/eventfd.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_iops.h>
#include <tovra/dcache.h>
#include <tovra/poll.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/workqueue.h>

namespace {

// Turns a written line of two descriptors and arguments into a registration that lasts until the
// event file hangs up or the group goes offline. The write picks a register and unregister pair by
// the target's name, hooks a wait entry onto the event file through its poll method and links the
// registration into the group's list. Hang-up and offlining both unlink it under event_list_lock
// and queue the same work item, which undoes the rest. Being on the list decides who may queue
// that work, so it is queued once.
struct mem_cgroup_event {
    struct mem_cgroup *memcg;           // referenced
    struct eventfd_ctx *eventfd;
    struct list_head list;              // in memcg->event_list
    int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                          const char *args);
    void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
    poll_table pt;
    wait_queue_head_t *wqh;
    wait_queue_t wait;
    struct work_struct remove;
};

void memcg_event_remove(struct work_struct *work)
{
    auto *event = container_of(work, struct mem_cgroup_event, remove);
    struct mem_cgroup *memcg = event->memcg;
    // Unhooking takes the wait queue's lock, so no wake-up callback can still be using the event
    // when it is freed below.
    remove_wait_queue(event->wqh, &event->wait);
    event->unregister_event(memcg, event->eventfd);
    // The registration is gone: say so once.
    eventfd_signal(event->eventfd, 1);
    eventfd_ctx_put(event->eventfd);
    kfree(event);
    // The group's reference goes last, through the pointer saved above, because the event that
    // held it is already freed.
    css_put(&memcg->css);
}

// The event file's wake-up: a hang-up means it was closed.
int memcg_event_wake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    auto *event = container_of(wait, struct mem_cgroup_event, wait);
    struct mem_cgroup *memcg = event->memcg;
    unsigned long flags = (unsigned long)key;
    if (flags & POLLHUP) {
        // Offlining may have unlinked it already: whoever unlinks queues.
        spin_lock(&memcg->event_list_lock);
        if (!list_empty(&event->list)) {
            list_del_init(&event->list);
            // The wake-up runs with the wait queue's lock held, and the teardown takes that same
            // lock in remove_wait_queue and may sleep. It therefore has to run from a work item.
            schedule_work(&event->remove);
        }
        spin_unlock(&memcg->event_list_lock);
    }
    return 0;
}

void memcg_event_ptable_queue_proc(struct file *, wait_queue_head_t *wqh, poll_table *pt)
{
    auto *event = container_of(pt, struct mem_cgroup_event, pt);
    // Called back from the event file's poll method. The queue is remembered because the teardown
    // needs it to unhook the wait entry.
    event->wqh = wqh;
    add_wait_queue(wqh, &event->wait);
}

int vmpressure_register(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
    return vmpressure_register_event(memcg, eventfd, args);
}

void vmpressure_unregister(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    vmpressure_unregister_event(memcg, eventfd);
}

} // namespace

extern "C" {

int memcg_write_event_control(struct cgroup_subsys_state *css, struct cftype *,
                              const char *buffer)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(css);
    char *endp;
    unsigned int efd = (unsigned int)simple_strtoul(buffer, &endp, 10);
    // The first number must have digits and be followed by a space. "7 9 4096" gives efd 7, cfd 9
    // and args "4096"; "7 9" leaves args at the terminating zero, an empty string.
    if (endp == buffer || *endp != ' ')
        return -EINVAL;
    const char *next = endp + 1;
    unsigned int cfd = (unsigned int)simple_strtoul(next, &endp, 10);
    if (endp == next || (*endp != '\0' && *endp != ' '))
        return -EINVAL;
    const char *args = *endp == ' ' ? endp + 1 : endp;

    auto *event = (struct mem_cgroup_event *)kzalloc(sizeof(struct mem_cgroup_event), GFP_KERNEL);
    if (!event)
        return -ENOMEM;
    event->memcg = memcg;
    // A self-linked node reads as empty, so a wake-up that finds the event unlinked queues
    // nothing.
    INIT_LIST_HEAD(&event->list);
    init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
    init_waitqueue_func_entry(&event->wait, memcg_event_wake);
    INIT_WORK(&event->remove, memcg_event_remove);

    int ret;
    struct fd efile = fdget(efd);
    struct fd cfile;
    const char *name;
    if (!efile.file) {
        ret = -EBADF;
        goto out_kfree;
    }
    event->eventfd = eventfd_ctx_fileget(efile.file);
    if (IS_ERR(event->eventfd)) {
        ret = (int)PTR_ERR(event->eventfd);
        goto out_put_efile;
    }
    cfile = fdget(cfd);
    if (!cfile.file) {
        ret = -EBADF;
        goto out_put_eventfd;
    }
    ret = inode_permission(file_inode(cfile.file), MAY_READ);
    if (ret < 0)
        goto out_put_cfile;

    name = (const char *)cfile.file->f_path.dentry->d_name.name;
    if (!strcmp(name, "memory.usage_in_bytes")) {
        event->register_event = mem_cgroup_usage_register_event;
        event->unregister_event = mem_cgroup_usage_unregister_event;
    } else if (!strcmp(name, "memory.oom_control")) {
        event->register_event = mem_cgroup_oom_register_event;
        event->unregister_event = mem_cgroup_oom_unregister_event;
    } else if (!strcmp(name, "memory.pressure_level")) {
        event->register_event = vmpressure_register;
        event->unregister_event = vmpressure_unregister;
    } else if (!strcmp(name, "memory.memsw.usage_in_bytes")) {
        event->register_event = memsw_cgroup_usage_register_event;
        event->unregister_event = memsw_cgroup_usage_unregister_event;
    } else {
        ret = -EINVAL;
        goto out_put_cfile;
    }

    // The target must be a file of this very group's directory.
    ret = -EINVAL;
    // The parent test comes first, so a foreign file takes no reference and the error path below
    // it has none to drop. On success css_tryget's reference is the one memcg_event_remove puts.
    if (cfile.file->f_path.dentry->d_parent == css->cgroup->dentry && css_tryget(css))
        ret = 0;
    if (ret)
        goto out_put_cfile;

    // The last step that can fail. After it the event belongs to the wait queue and the list, and
    // only the work item may free it.
    ret = event->register_event(memcg, event->eventfd, args);
    if (ret)
        goto out_put_css;

    efile.file->f_op->poll(efile.file, &event->pt);
    spin_lock(&memcg->event_list_lock);
    list_add(&event->list, &memcg->event_list);
    spin_unlock(&memcg->event_list_lock);
    fdput(cfile);
    // The event file is let go only after the list_add, so its final close cannot send the hang-up
    // before the registration can be found.
    fdput(efile);
    return 0;

// The labels undo the steps in reverse order and fall through, so each failure enters at the
// newest thing it holds.
out_put_css:
    css_put(css);
out_put_cfile:
    fdput(cfile);
out_put_eventfd:
    eventfd_ctx_put(event->eventfd);
out_put_efile:
    fdput(efile);
out_kfree:
    kfree(event);
    return ret;
}

// Offlining: every registration of the group goes.
void memcg_event_offline(struct mem_cgroup *memcg)
{
    struct mem_cgroup_event *event, *tmp;
    spin_lock(&memcg->event_list_lock);
    // The walk keeps the next entry in tmp, since list_del_init points the current one at itself.
    // That also makes a later hang-up see an empty node and leave the work alone.
    list_for_each_entry_safe(event, tmp, &memcg->event_list, list) {
        list_del_init(&event->list);
        schedule_work(&event->remove);
    }
    spin_unlock(&memcg->event_list_lock);
}

} // extern "C"
