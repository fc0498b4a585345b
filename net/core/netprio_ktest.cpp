// In-kernel tests of the network-priority pieces: with the controller's
// slot empty a sock's index is 0; with a stand-in controller loaded into
// the slot a sock made by a task of a group, or passed to one, takes the
// group's id; a packet of priority 0 takes the priority its device's map
// gives the sock's index.
#include <tovra/ktest.h>
#include <tovra/netprio_cgroup.h>
#include <tovra/netdevice.h>
#include <tovra/cgroup.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/ktest_cgroup.h>
#include "sock_groups_ktest.h"
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <tovra/scm.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/socket.h>

namespace {

void no_setup(struct net_device *) {}

struct cgroup_subsys_state *stand_in_alloc(struct cgroup_subsys_state *)
{
    auto *css = (struct cgroup_subsys_state *)kzalloc(sizeof(struct cgroup_subsys_state), GFP_KERNEL);
    return css ? css : (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

void stand_in_free(struct cgroup_subsys_state *css) { kfree(css); }

// A loadable controller comes from a module; this one never goes away.
struct module stand_in_module;
struct cgroup_subsys stand_in = {
    .css_alloc = stand_in_alloc,
    .css_free = stand_in_free,
    .subsys_id = net_prio_subsys_id,
    .name = "ktprio",
};

} // namespace

KTEST(net_prio, a_sock_made_or_passed_takes_its_task_s_group_index)
{
    using namespace ktest_cgroup;
    if (cgroup_subsys[net_prio_subsys_id])
        return;     // a real controller holds the slot
    if (!stand_in_module.refptr)
        stand_in_module.refptr = alloc_percpu(struct module_ref);
    KASSERT(stand_in_module.refptr);
    stand_in.module = &stand_in_module;
    KASSERT(cgroup_load_subsys(&stand_in) == 0);
    KEXPECT_EQ(task_netprioidx(current), 0u, "the root group's index");
    int err = mount_cg("/ktprio", "ktprio");
    KEXPECT_EQ(err, 0);
    if (!err) {
        KEXPECT_EQ(ktest_fs::make_dir("/ktprio/a"), 0);
        KEXPECT_EQ(ktest_fs::make_dir("/ktprio/b"), 0);
        struct cgroup *top = cgroup_at("/ktprio"), *b = cgroup_at("/ktprio/b");
        KASSERT(top && b && b->id > 0);

        struct socket *sock;
        KASSERT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
        KEXPECT_EQ(sock->sk->sk_cgrp_prioidx, 0u, "made in the root group");
        struct file *file = sock_alloc_file(sock, 0, nullptr);
        KASSERT(!IS_ERR(file));
        sock_groups::receiver r(file);
        struct task_struct *t = kthread_run(sock_groups::receiver_thread, &r, "netprio-recv");
        KASSERT(!IS_ERR(t));
        KEXPECT_EQ(move(b, t), 0);
        complete(&r.moved);
        wait_for_completion(&r.done);
        KEXPECT_EQ(r.err, 0);
        KEXPECT_EQ(r.made_idx, (u32)b->id, "a sock made in the group");
        KEXPECT_EQ(r.passed_idx, (u32)b->id, "a socket passed into the group");
        KEXPECT_EQ(move(top, t), 0);
        kthread_stop(t);
        flush_delayed_fput();
        KEXPECT_EQ(remove_dir("/ktprio/b"), 0);
        KEXPECT_EQ(remove_dir("/ktprio/a"), 0);
        unmount("/ktprio");
        for (int i = 0; i < 20 && stand_in.root != &cgroup_dummy_root; i++)
            drain_destruction();
    }
    KASSERT(stand_in.root == &cgroup_dummy_root, "the hierarchy is gone");
    cgroup_unload_subsys(&stand_in);
    KEXPECT(!cgroup_subsys[net_prio_subsys_id]);
}

KTEST(net_prio, a_packet_of_priority_0_takes_the_map_s_priority)
{
    KEXPECT(!cgroup_subsys[net_prio_subsys_id], "no controller in the slot");
    KEXPECT_EQ(task_netprioidx(current), 0u);
    struct socket *sock;
    KASSERT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
    struct sock *sk = sock->sk;
    KEXPECT_EQ(sk->sk_cgrp_prioidx, 0u, "a new sock's index");

    struct net_device *dev = alloc_netdev(0, "prio%d", no_setup);
    KASSERT(dev);
    auto *map = (struct netprio_map *)kzalloc(sizeof(struct netprio_map) + 4 * sizeof(u32), GFP_KERNEL);
    KASSERT(map);
    map->priomap_len = 4;
    const u32 prios[] = { 1, 5, 6, 7 };
    for (int i = 0; i < 4; i++)
        map->priomap[i] = prios[i];
    struct {
        const char *what;
        bool with_map, with_sk;
        u32 idx, prio, want;
    } cases[] = {
        { "index 2 of the map", true, true, 2, 0, 6 },
        { "index 0 of the map", true, true, 0, 0, 1 },
        { "a priority already set stays", true, true, 2, 3, 3 },
        { "an index past the map", true, true, 4, 0, 0 },
        { "no sock", true, false, 2, 0, 0 },
        { "no map", false, true, 2, 0, 0 },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
        KASSERT(skb);
        skb->dev = dev;
        skb->priority = c.prio;
        skb->sk = c.with_sk ? sk : nullptr;
        sk->sk_cgrp_prioidx = c.idx;
        RCU_INIT_POINTER(dev->priomap, c.with_map ? map : nullptr);
        rcu_read_lock();
        skb_update_prio(skb);
        rcu_read_unlock();
        KEXPECT_EQ(skb->priority, c.want, "%s", c.what);
        skb->sk = nullptr;
        kfree_skb(skb);
    }
    RCU_INIT_POINTER(dev->priomap, nullptr);
    kfree(map);
    free_netdev(dev);
    sock_release(sock);
}
