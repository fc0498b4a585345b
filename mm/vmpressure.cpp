// Memory-pressure levels: reclaim adds what it scanned and reclaimed to the
// group's window; every 512 scanned pages a work item judges the window and
// signals the listeners of the level, or passes it to the counting parent.
#include <tovra/vmpressure.h>
#include <tovra/memcontrol.h>
#include <tovra/eventfd.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/math64.h>

namespace {

constexpr unsigned long vmpressure_win = 512;
constexpr unsigned long vmpressure_level_med = 60;
constexpr unsigned long vmpressure_level_critical = 95;
constexpr int vmpressure_level_critical_prio = 3;

const char *const vmpressure_str_levels[] = {"low", "medium", "critical"};

struct vmpressure *work_to_vmpressure(struct work_struct *work)
{
    return container_of(work, struct vmpressure, work);
}

struct vmpressure *vmpressure_parent(struct vmpressure *vmpr)
{
    struct mem_cgroup *memcg = mem_cgroup_from_css(vmpressure_to_css(vmpr));
    memcg = parent_mem_cgroup(memcg);
    return memcg ? memcg_to_vmpressure(memcg) : nullptr;
}

bool vmpressure_event(struct vmpressure *vmpr, enum vmpressure_levels level)
{
    bool signalled = false;
    mutex_lock(&vmpr->events_lock);
    struct vmpressure_event *ev;
    list_for_each_entry(ev, &vmpr->events, node) {
        if (level >= ev->level) {
            eventfd_signal(ev->efd, 1);
            signalled = true;
        }
    }
    mutex_unlock(&vmpr->events_lock);
    return signalled;
}

void vmpressure_work_fn(struct work_struct *work)
{
    struct vmpressure *vmpr = work_to_vmpressure(work);
    // A second run after the window was taken.
    if (!vmpr->scanned)
        return;
    spin_lock(&vmpr->sr_lock);
    unsigned long scanned = vmpr->scanned;
    unsigned long reclaimed = vmpr->reclaimed;
    vmpr->scanned = 0;
    vmpr->reclaimed = 0;
    spin_unlock(&vmpr->sr_lock);
    enum vmpressure_levels level = vmpressure_calc_level(scanned, reclaimed);
    do {
        if (vmpressure_event(vmpr, level))
            break;
    } while ((vmpr = vmpressure_parent(vmpr)));
}

} // namespace

extern "C" {

// A window of many reclaimers can hold more pages than a 32-bit product of
// two counts takes, and nothing stops a caller from reporting more reclaimed
// than scanned: the products are taken in 64 bits, and a window that got
// back all it scanned is no pressure at all. scale - reclaimed * scale /
// scanned is exactly scanned - reclaimed * reclaimed / scanned, whose
// product fits 64 bits for any window where reclaimed * scale need not.
enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
    unsigned long pressure = 0;
    if (reclaimed < scanned) {
        u64 scale = (u64)scanned + reclaimed;
        u64 left = scanned - div64_u64((u64)reclaimed * reclaimed, scanned);
        pressure = (unsigned long)div64_u64(left * 100, scale);
    }
    pr_debug("vmpressure_calc_level: %3lu  (s: %lu  r: %lu)\n", pressure, scanned, reclaimed);
    if (pressure >= vmpressure_level_critical)
        return VMPRESSURE_CRITICAL;
    if (pressure >= vmpressure_level_med)
        return VMPRESSURE_MEDIUM;
    return VMPRESSURE_LOW;
}

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
    if (!memcg)
        memcg = root_mem_cgroup;
    return &memcg->vmpressure;
}

struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr)
{
    return &container_of(vmpr, struct mem_cgroup, vmpressure)->css;
}

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, unsigned long scanned,
                unsigned long reclaimed)
{
    if (mem_cgroup_disabled())
        return;
    // Only what user space could relieve counts.
    if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS)))
        return;
    if (!scanned)
        return;
    struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
    spin_lock(&vmpr->sr_lock);
    vmpr->scanned += scanned;
    vmpr->reclaimed += reclaimed;
    scanned = vmpr->scanned;
    spin_unlock(&vmpr->sr_lock);
    if (scanned < vmpressure_win)
        return;
    schedule_work(&vmpr->work);
}

void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
    if (prio > vmpressure_level_critical_prio)
        return;
    // A full window with nothing reclaimed: critical.
    vmpressure(gfp, memcg, vmpressure_win, 0);
}

int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                              const char *args)
{
    struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
    int level;
    for (level = 0; level < VMPRESSURE_NUM_LEVELS; level++)
        if (!strcmp(vmpressure_str_levels[level], args))
            break;
    if (level >= VMPRESSURE_NUM_LEVELS)
        return -EINVAL;
    auto *ev = (struct vmpressure_event *)kzalloc(sizeof(struct vmpressure_event), GFP_KERNEL);
    if (!ev)
        return -ENOMEM;
    ev->efd = eventfd;
    ev->level = (enum vmpressure_levels)level;
    mutex_lock(&vmpr->events_lock);
    list_add(&ev->node, &vmpr->events);
    mutex_unlock(&vmpr->events_lock);
    return 0;
}

void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
    mutex_lock(&vmpr->events_lock);
    struct vmpressure_event *ev;
    list_for_each_entry(ev, &vmpr->events, node) {
        if (ev->efd == eventfd) {
            list_del(&ev->node);
            kfree(ev);
            break;
        }
    }
    mutex_unlock(&vmpr->events_lock);
}

void vmpressure_init(struct vmpressure *vmpr)
{
    vmpr->scanned = 0;
    vmpr->reclaimed = 0;
    spin_lock_init(&vmpr->sr_lock);
    mutex_init(&vmpr->events_lock);
    INIT_LIST_HEAD(&vmpr->events);
    INIT_WORK(&vmpr->work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure *vmpr)
{
    flush_work(&vmpr->work);
}

} // extern "C"
