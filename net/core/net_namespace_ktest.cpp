// Network namespaces: per-namespace operations run for every namespace and
// in the right order, generic blocks, failure unwinding, batched cleanup,
// the memory going with the last passive reference, and the namespace file.
#include <tovra/ktest.h>
#include <tovra/net_namespace.h>
#include <tovra/nsproxy.h>
#include <tovra/proc_ns.h>
#include <tovra/user_namespace.h>
#include <tovra/workqueue.h>
#include <tovra/completion.h>
#include <tovra/capability.h>
#include <tovra/slab.h>
#include <tovra/slab_def.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/sysctl.h>
#include <tovra/cred.h>
#include <tovra/ktest_fs.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file_net.h>
#include <tovra/net_utils.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/kernel.h>
#include <tovra/hardirq.h>
#include <trace/events/kmem.h>
#include "../../mm/slab.h"
#include "../../security/cred_sandbox_ktest.h"

// Exercises the creation, registration and teardown paths of network namespaces by registering
// counting operations and comparing what they recorded with the expected calls. A probe is
// prepared by setup, which ties it to a slot of the shared probes table; the callbacks find it
// there and note counts and sequence numbers. Tests create namespaces with new_net and end them
// with kill_net, which waits for the cleanup queue so that the exit counts are settled before they
// are read. Later tests cover joining a namespace, sysctl rights, per-namespace proc files,
// one-time random bytes and checksum updates.
extern "C" struct kmem_cache *net_cachep;
extern "C" unsigned int max_gen_ptrs;

namespace {

// Bounds only the recorded pointers; the counters go on past it. A test that indexes by the number
// of live namespaces must first check that this number is below 8.
constexpr int MAX_SEEN = 8;

// What one set of operations saw: the namespaces whose init and exit ran,
// in order, and the global sequence number of each call.
struct probe {
    // Linked into the kernel's list while registered, and its id pointer refers to the sibling
    // field below, so a probe must neither move nor be set up again before it is unregistered.
    struct pernet_operations ops;
    int id;
    int inits, exits, batches, batch_len;
    struct net *init_net_seen[MAX_SEEN];
    struct net *exit_net_seen[MAX_SEEN];
    // Overwritten at each call, so these hold the latest init and the latest exit only.
    int init_seq, exit_seq;
    struct net *fail_for;           // init fails with fail_err for this one
    bool fail_new;                  // init fails for every namespace but init_net
    int fail_err;
    bool block_zeroed;              // the block the init found was zeroed
    bool keep_passive;              // exit takes a passive reference
};

// Shared by the probes and not reset between tests: only the order of two values means anything,
// not the values themselves.
int seq;
probe *probes[6];


// A refused init returns before anything is recorded, so inits counts successes only. The kernel
// then runs no exit of this probe for that namespace.
int probe_init(probe *p, struct net *net)
{
    if ((p->fail_for && p->fail_for == net) || (p->fail_new && net != &init_net))
        return p->fail_err;
    if (p->inits < MAX_SEEN)
        p->init_net_seen[p->inits] = net;
    p->inits++;
    p->init_seq = ++seq;
    if (p->ops.id && p->ops.size) {
        auto *block = (const unsigned char *)net_generic(net, p->id);
        // Starts afresh at each init, so the flag speaks for the latest namespace only.
        p->block_zeroed = true;
        for (size_t i = 0; i < p->ops.size; i++)
            p->block_zeroed &= block[i] == 0;
    }
    return 0;
}

void probe_exit(probe *p, struct net *net)
{
    if (p->exits < MAX_SEEN)
        p->exit_net_seen[p->exits] = net;
    p->exits++;
    p->exit_seq = ++seq;
    // Exits run before cleanup_net drops its own passive reference, so the count goes 1, 2, 1 and
    // the structure outlives the cleanup until the test calls net_drop_ns.
    if (p->keep_passive)
        atomic_inc(&net->passive);
}

// Receives the same list the single exits were run over. The length is summed over batches, so it
// tells the size of one batch only while batches is 1.
void probe_batch(probe *p, struct list_head *list)
{
    p->batches++;
    struct net *net;
    list_for_each_entry(net, list, exit_list)
        p->batch_len++;
}

// The operations carry no private pointer: one trampoline per slot.
template <int N>
int init_n(struct net *net) { return probe_init(probes[N], net); }
template <int N>
void exit_n(struct net *net) { probe_exit(probes[N], net); }
template <int N>
void batch_n(struct list_head *list) { probe_batch(probes[N], list); }

// Slots must differ between probes registered at the same time, because N is all a callback has to
// find its probe. With size 0 the id pointer stays null, so registration takes no id and allocates
// no block. Without an init, exits are still counted.
template <int N>
void setup(probe *p, size_t size = 0, bool with_init = true)
{
    *p = {};
    // Must be in place before registration, which already runs the init for the live namespaces.
    probes[N] = p;
    p->ops.init = with_init ? init_n<N> : nullptr;
    p->ops.exit = exit_n<N>;
    p->ops.exit_batch = batch_n<N>;
    if (size) {
        p->ops.id = &p->id;
        p->ops.size = size;
    }
}

// The caller gets the only count reference, or an error pointer. The last argument is not used for
// a new namespace; it matters only when the clone flag is absent.
struct net *new_net(void)
{
    return copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
}

// Compares addresses and does not follow net, so it may be asked about a namespace whose memory
// has already been freed.
bool on_list(struct net *net)
{
    struct net *n;
    bool found = false;
    rcu_read_lock();
    for_each_net_rcu(n)
        found |= n == net;
    rcu_read_unlock();
    return found;
}

// Live namespaces, after the cleanup of those already dying.
int live_nets(void)
{
    // Dropping the last reference only queues the cleanup, and a dying namespace stays on the list
    // until that runs. Without the flush it would still be counted.
    flush_workqueue(netns_wq);
    int n = 0;
    struct net *net;
    rcu_read_lock();
    for_each_net_rcu(net)
        n++;
    rcu_read_unlock();
    return n;
}

// Drops the namespace's count reference and waits for its cleanup.
void kill_net(struct net *net)
{
    // This must be the last count reference: otherwise no cleanup is queued and the flush returns
    // with the namespace alive. Afterwards net may be touched only if a passive reference was
    // kept.
    put_net(net);
    flush_workqueue(netns_wq);
}

} // namespace

KTEST(netns, pernet_ops_run_for_every_namespace)
{
    static probe p;
    setup<0>(&p, 24);
    struct net *before = new_net();
    KASSERT(!IS_ERR(before));
    // At least init_net and the one just made. The upper bound keeps index live usable below: with
    // 2 live, registration fills entries 0 and 1, and the next namespace lands in entry 2.
    int live = live_nets();
    KASSERT(live >= 2 && live < MAX_SEEN, "%d namespaces", live);
    KASSERT(register_pernet_subsys(&p.ops) == 0);
    KEXPECT(p.id >= 1, "id=%d", p.id);
    // Every live namespace got an init and a zeroed block at registration.
    KEXPECT_EQ(p.inits, live);
    KEXPECT(p.block_zeroed);
    struct net *after = new_net();
    KASSERT(!IS_ERR(after));
    KEXPECT_EQ(p.inits, live + 1);
    KEXPECT(p.init_net_seen[live] == after);
    KEXPECT(p.block_zeroed);
    // Same id, different namespaces: the blocks must be separate allocations.
    KEXPECT(net_generic(after, p.id) != net_generic(before, p.id));
    KEXPECT(on_list(after));

    kill_net(after);
    KEXPECT_EQ(p.exits, 1);
    KEXPECT(p.exit_net_seen[0] == after);
    KEXPECT(!on_list(after));
    kill_net(before);
    KEXPECT_EQ(p.exits, 2);
    // Two of the live + 1 namespaces have gone, so live - 1 exits are left to run, which makes
    // live + 1 in all. They follow list order, and init_net was added first at boot, hence entry 2
    // after the two kills.
    unregister_pernet_subsys(&p.ops);
    // Unregistering runs the exit for the namespaces still alive.
    KEXPECT_EQ(p.exits, live + 1);
    KEXPECT(p.exit_net_seen[2] == &init_net);
}

// ops_init decides on the block by id and size alone, and registration must visit the live
// namespaces even when there is no init to call.
KTEST(netns, size_without_init_still_gets_a_block)
{
    static probe p;
    setup<0>(&p, 40, false);
    KASSERT(register_pernet_subsys(&p.ops) == 0);
    auto *b = (unsigned char *)net_generic(&init_net, p.id);
    KEXPECT(b != nullptr);
    struct net *net = new_net();
    KASSERT(!IS_ERR(net));
    auto *nb = (unsigned char *)net_generic(net, p.id);
    bool zero = true;
    for (int i = 0; i < 40; i++)
        zero &= nb[i] == 0;
    KEXPECT(zero);
    kill_net(net);
    unregister_pernet_subsys(&p.ops);
}

KTEST(netns, generic_array_grows_and_keeps_old_slots)
{
    // A namespace made now has an array of the current size; operations
    // registered later with larger ids make it grow.
    struct net *net = new_net();
    KASSERT(!IS_ERR(net));
    // The length before any growth. Nothing else replaces this namespace's array during the test,
    // so no read lock is taken.
    unsigned int len = rcu_dereference_protected(net->gen, true)->len;
    static probe ps[6];
    setup<0>(&ps[0], 8);
    KASSERT(register_pernet_subsys(&ps[0].ops) == 0);
    void *first = net_generic(net, ps[0].id);
    // Fill ids up to past the array with blocks of plain operations.
    static struct pernet_operations fill[32];
    static int fill_id[32];
    int n = 0;
    // Ids are handed out upwards, so a few small blocks suffice to pass the end. If the array has
    // 13 slots and the first probe got id 6, the fillers take 7 to 14 and the loop stops at 14,
    // the first id that made net_assign_generic replace the array.
    while (n < 32) {
        fill[n] = {};
        fill[n].id = &fill_id[n];
        fill[n].size = 4;
        KASSERT(register_pernet_subsys(&fill[n]) == 0);
        n++;
        if ((unsigned int)fill_id[n - 1] > len)
            break;
    }
    KASSERT((unsigned int)fill_id[n - 1] > len, "ids up to %d, array %u", fill_id[n - 1], len);
    KEXPECT(rcu_dereference_protected(net->gen, true)->len >= (unsigned int)fill_id[n - 1]);
    // The same pointer as before the growth shows that the slots were copied and the block itself
    // did not move.
    KEXPECT(net_generic(net, ps[0].id) == first);
    KEXPECT(net_generic(net, fill_id[n - 1]) != nullptr);
    while (n > 0)
        unregister_pernet_subsys(&fill[--n]);
    unregister_pernet_subsys(&ps[0].ops);
    kill_net(net);
}

namespace {

// Raises the bound of new generic arrays once, from inside the allocation
// of the test task's array, as a registration on another CPU can.
struct raise_in_alloc {
    struct task_struct *task;
    // The request size is what singles out the generic array among the task's other allocations.
    size_t bytes;
    unsigned int by;
    bool done;
};

// Runs as a kmalloc tracepoint handler, so it acts after net_alloc_generic has read the bound but
// before it stores the length. The interrupt check is needed because current still names the
// interrupted task there. Setting done first limits the change to one allocation.
void raise_bound_probe(void *data, unsigned long, const void *, size_t bytes_req, size_t, gfp_t)
{
    auto *r = (raise_in_alloc *)data;
    if (r->done || in_interrupt() || current != r->task || bytes_req != r->bytes)
        return;
    r->done = true;
    WRITE_ONCE(max_gen_ptrs, max_gen_ptrs + r->by);
}

} // namespace

KTEST(netns, generic_array_claims_no_more_than_it_was_given)
{
    unsigned int bound = max_gen_ptrs;
    static raise_in_alloc r;
    // With a bound of 13 and 8-byte pointers the request is the header plus 104 bytes. The handler
    // then raises the bound to 77; a length taken from a second read would claim 77 slots in
    // memory meant for 13.
    r = { current, sizeof(struct net_generic) + bound * sizeof(void *), 64, false };
    KASSERT(register_trace_kmalloc(raise_bound_probe, &r) == 0);
    struct net *net = new_net();
    unregister_trace_kmalloc(raise_bound_probe, &r);
    {
        // Put back under the mutex that registrations hold when they change the bound, and ahead
        // of the assertions, so that a failing one does not leave it raised.
        mutex_guard g(&net_mutex);
        max_gen_ptrs = bound;
    }
    KASSERT(!IS_ERR(net));
    // Had the handler not fired, the size comparison below would pass without testing anything.
    KEXPECT(r.done, "the array's allocation was not seen");
    const struct net_generic *ng = rcu_dereference_protected(net->gen, true);
    // ksize gives the usable size, which may be rounded up beyond the request, so this is an upper
    // limit and not an equality. Raising the bound by 64 slots adds 512 bytes with 8-byte
    // pointers, well past the rounding of a small array.
    KEXPECT(sizeof(*ng) + ng->len * sizeof(void *) <= ksize(ng), "%u slots in %u bytes",
            ng->len, (unsigned int)ksize(ng));
    kill_net(net);
}

KTEST(netns, subsystems_init_first_and_exit_last)
{
    static probe dev, sub;
    setup<0>(&dev);
    setup<1>(&sub);
    // The device goes first on purpose: the subsystem must be inserted ahead of it in the list,
    // not simply appended. The sequence numbers from registration are overwritten by those of the
    // new namespace.
    KASSERT(register_pernet_device(&dev.ops) == 0);
    KASSERT(register_pernet_subsys(&sub.ops) == 0);
    struct net *net = new_net();
    KASSERT(!IS_ERR(net));
    KEXPECT(sub.init_seq < dev.init_seq, "subsys %d device %d", sub.init_seq, dev.init_seq);
    kill_net(net);
    KEXPECT(dev.exit_seq < sub.exit_seq, "device %d subsys %d", dev.exit_seq, sub.exit_seq);
    unregister_pernet_subsys(&sub.ops);
    unregister_pernet_device(&dev.ops);
}

KTEST(netns, failed_creation_unwinds_backwards)
{
    static probe a, b, c;
    setup<0>(&a, 16);
    setup<1>(&b);
    setup<2>(&c);
    // init_net is spared so that registering b can succeed while init_net is the only namespace;
    // the failure is kept for the creation below.
    b.fail_new = true;
    b.fail_err = -ENOSPC;
    KASSERT(register_pernet_subsys(&a.ops) == 0);
    KASSERT(register_pernet_subsys(&b.ops) == 0);
    KASSERT(register_pernet_subsys(&c.ops) == 0);
    // Taken after the registrations, whose own init calls would otherwise be mixed with those of
    // the failed creation.
    int a_inits = a.inits, c_inits = c.inits;
    struct net *net = new_net();
    KEXPECT(IS_ERR(net) && PTR_ERR(net) == -ENOSPC, "got %ld", PTR_ERR(net));
    // The operations before the failing one are undone; those after never ran.
    KEXPECT_EQ(a.inits, a_inits + 1);
    KEXPECT_EQ(a.exits, 1);
    // The undo passes a list holding just the failed namespace, so the batch callback runs as in a
    // normal cleanup. It starts from the entry before b, which is why b sees no exit.
    KEXPECT_EQ(a.batches, 1);
    KEXPECT_EQ(b.exits, 0);
    KEXPECT_EQ(c.inits, c_inits);
    KEXPECT_EQ(c.exits, 0);
    unregister_pernet_subsys(&c.ops);
    unregister_pernet_subsys(&b.ops);
    unregister_pernet_subsys(&a.ops);
}

KTEST(netns, failed_registration_unwinds_and_frees_its_id)
{
    struct net *n1 = new_net();
    struct net *n2 = new_net();
    KASSERT(!IS_ERR(n1) && !IS_ERR(n2));
    // The list is in creation order: n2 is the last.
    int before_n2 = live_nets() - 1;
    static probe p, q;
    setup<0>(&p, 8);
    p.fail_for = n2;
    p.fail_err = -EIO;
    // With init_net, n1 and n2 alive, the first two succeed and are collected for the undo. n2 is
    // not collected, since ops_init already released its block, so the single batch has length 2.
    KEXPECT_EQ(register_pernet_subsys(&p.ops), -EIO);
    KEXPECT_EQ(p.inits, before_n2);
    KEXPECT_EQ(p.exits, before_n2);
    KEXPECT_EQ(p.batches, 1);
    KEXPECT_EQ(p.batch_len, before_n2);
    int failed_id = p.id;
    // The failed operations' id is free again, and new namespaces do not
    // run them.
    setup<1>(&q, 8);
    KASSERT(register_pernet_subsys(&q.ops) == 0);
    // The allocator gives the lowest free id, so getting the same number again proves it was
    // returned. p.id still holds the old value after the failure.
    KEXPECT_EQ(q.id, failed_id);
    struct net *n3 = new_net();
    KASSERT(!IS_ERR(n3));
    // Still the calls for init_net and n1: the failed operations were taken off the list, so
    // creating n3 did not reach them.
    KEXPECT_EQ(p.inits, 2);
    unregister_pernet_subsys(&q.ops);
    kill_net(n3);
    kill_net(n2);
    kill_net(n1);
}

KTEST(netns, last_references_in_a_row_share_one_batch)
{
    static probe p;
    setup<0>(&p);
    KASSERT(register_pernet_subsys(&p.ops) == 0);
    struct net *a = new_net();
    struct net *b = new_net();
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    // Hold the single-threaded cleanup queue until both are queued.
    struct blocker {
        // Embedded so that the handler can get from the work item back to the completions with
        // container_of.
        struct work_struct work;
        struct completion started, release;
    };
    static blocker bl;
    init_completion(&bl.started);
    init_completion(&bl.release);
    INIT_WORK(&bl.work, [](struct work_struct *w) {
        auto *x = container_of(w, blocker, work);
        complete(&x->started);
        wait_for_completion(&x->release);
    });
    queue_work(netns_wq, &bl.work);
    // Once the blocker runs, any cleanup queued earlier is over, and one queued from here on has
    // to wait behind it.
    wait_for_completion(&bl.started);
    // Both puts add to the cleanup list, but the second finds the work item already pending. The
    // one run takes the whole list. Without the blocker, the worker could finish a before b was
    // put, giving two batches.
    put_net(a);
    put_net(b);
    complete(&bl.release);
    flush_workqueue(netns_wq);
    KEXPECT_EQ(p.exits, 2);
    KEXPECT_EQ(p.batches, 1);
    KEXPECT_EQ(p.batch_len, 2);
    unregister_pernet_subsys(&p.ops);
}

KTEST(netns, memory_goes_with_the_last_passive_reference)
{
    static probe p;
    setup<0>(&p);
    p.keep_passive = true;
    KASSERT(net_cachep->refcount == 1, "the cache is shared: counts would mix");
    KASSERT(register_pernet_subsys(&p.ops) == 0);
    // Shrunk before every count, so that the figures are taken with the cache in the same state.
    kmem_cache_shrink(net_cachep);
    unsigned long base = slab_objects_in_use(net_cachep);
    int users = atomic_read(&init_user_ns.count);
    struct net *net = new_net();
    KASSERT(!IS_ERR(net));
    KEXPECT_EQ(atomic_read(&init_user_ns.count), users + 1);
    kill_net(net);
    // The exits ran and the owner's reference went, but a passive holder
    // keeps the structure readable.
    KEXPECT_EQ(p.exits, 1);
    KEXPECT_EQ(atomic_read(&init_user_ns.count), users);
    // Reading net after its cleanup is valid only because of the passive reference the exit took.
    KEXPECT_EQ(atomic_read(&net->count), 0);
    KEXPECT_EQ(atomic_read(&net->passive), 1);
    kmem_cache_shrink(net_cachep);
    KEXPECT_EQ(slab_objects_in_use(net_cachep), base + 1);
    // Drops the probe's reference, the last one, so net_free runs here directly and not through
    // the work queue.
    net_drop_ns(net);
    kmem_cache_shrink(net_cachep);
    KEXPECT_EQ(slab_objects_in_use(net_cachep), base);
    unregister_pernet_subsys(&p.ops);
}

KTEST(netns, entering_needs_the_admin_capability)
{
    struct net *net = new_net();
    KASSERT(!IS_ERR(net));
    struct nsproxy nsp = {};
    // A reference of its own, because a successful install puts the namespace it replaces.
    nsp.net_ns = get_net(&init_net);
    {
        cred_sandbox sandbox([](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_ADMIN); });
        KASSERT(sandbox.ok());
        // The refusal comes before either reference is touched, so the bundle still owns init_net.
        KEXPECT_EQ(netns_operations.install(&nsp, net), -EPERM);
        KEXPECT(nsp.net_ns == &init_net);
    }
    int count = atomic_read(&net->count);
    KEXPECT_EQ(netns_operations.install(&nsp, net), 0);
    KEXPECT(nsp.net_ns == net);
    KEXPECT_EQ(atomic_read(&net->count), count + 1);
    KEXPECT_EQ(netns_operations.inum(net), net->proc_inum);
    KEXPECT(net->proc_inum != init_net.proc_inum);
    // Gives back the reference install took; the one from creation is left for kill_net to drop.
    put_net(nsp.net_ns);
    kill_net(net);
}

KTEST(netns, task_namespace_by_pid)
{
    struct net *net = get_net_ns_by_pid(task_pid_vnr(current));
    KASSERT(!IS_ERR(net));
    KEXPECT(net == current->nsproxy->net_ns);
    put_net(net);
    // Both failures come back as error pointers and carry no reference, so there is nothing to
    // put.
    KEXPECT(PTR_ERR(get_net_ns_by_pid(-1)) == -ESRCH);
    KEXPECT(PTR_ERR(get_net_ns_by_fd(-1)) == -EBADF);
}

KTEST(netns, sysctl_rights_follow_the_namespace_owner)
{
    struct net *net = new_net();
    KASSERT(!IS_ERR(net));
    static int value;
    // Two modes are needed to tell the rules apart: copying group bits to others leaves 0644 as it
    // is but turns 0660 into 0666.
    static struct ctl_table table[] = {
        { .procname = "ktest_rw", .data = &value, .maxlen = sizeof(int), .mode = 0644,
          .proc_handler = proc_dointvec },
        { .procname = "ktest_grp", .data = &value, .maxlen = sizeof(int), .mode = 0660,
          .proc_handler = proc_dointvec },
        {},
    };
    struct ctl_table_header *h = register_net_sysctl(net, "net/ktest", table);
    KASSERT(h != nullptr);
    KEXPECT(h->set == &net->sysctls);
    // Asks the permission callback directly, so the result is the effective mode for the current
    // credentials without opening a file.
    auto mode_of = [&](int i) { return h->root->permissions(h, &h->ctl_table[i]); };
    // The namespace's administrator: owner bits for all.
    KEXPECT_EQ(mode_of(0), 0666);
    KEXPECT_EQ(mode_of(1), 0666);
    struct case_ {
        uid_t euid;
        gid_t egid;
        int mode_rw, mode_grp;
    } cases[] = {
        { 0, 1000, 0666, 0666 },       // the namespace's root user without capabilities
        { 1000, 0, 0644, 0666 },       // a member of its root group: group bits to other
        { 1000, 1000, 0644, 0660 },    // anyone else: the table's own mode
    };
    for (const auto &c : cases) {
        cred_sandbox sandbox([&](struct cred *cr) {
            cr->euid = make_kuid(&init_user_ns, c.euid);
            cr->egid = make_kgid(&init_user_ns, c.egid);
            // With capabilities left in place the administrator rule would answer first and hide
            // the effect of the ids.
            cr->cap_effective = CAP_EMPTY_SET;
        });
        KASSERT(sandbox.ok());
        KEXPECT_EQ(mode_of(0), c.mode_rw, "euid %u egid %u", c.euid, c.egid);
        KEXPECT_EQ(mode_of(1), c.mode_grp, "euid %u egid %u", c.euid, c.egid);
    }
    // The set is seen only from inside its namespace.
    KEXPECT(!net->sysctls.is_seen(&net->sysctls));
    KEXPECT(init_net.sysctls.is_seen(&init_net.sysctls));
    // Before the namespace goes, because the set the table is registered in lies inside struct
    // net.
    unregister_net_sysctl_table(h);
    kill_net(net);
}

namespace {

int show_net(struct seq_file *m, void *)
{
    struct net *net = seq_file_single_net(m);
    // Printing the count makes the reference held by the open file visible to the reader.
    seq_printf(m, "%s %d\n", net == &init_net ? "init" : "other", atomic_read(&net->count));
    return 0;
}

int open_net(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, show_net);
}

// Open and release must stay a pair: the release drops the namespace reference the open took.
const struct file_operations net_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_net,
    .release = single_release_net,
};

} // namespace

KTEST(netns, proc_net_shows_the_readers_namespace)
{
    ktest_fs::mounted_fs proc("/ktest_netns_proc", "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    struct net *other = new_net();
    KASSERT(!IS_ERR(other));
    struct proc_dir_entry *mine = proc_create("ktest_netns", 0444, init_net.proc_net, &net_file_ops);
    struct proc_dir_entry *theirs =
        proc_create("ktest_netns_other", 0444, other->proc_net, &net_file_ops);
    KASSERT(mine && theirs);
    int count = atomic_read(&init_net.count);
    char buf[64] = {};
    // The open file holds a reference while it is read.
    ssize_t n = ktest_fs::path_io("/ktest_netns_proc/net/ktest_netns", O_RDONLY, buf, sizeof(buf) - 1);
    char want[32];
    // If the count was 5 before, the line must read "init 6": the extra one belongs to the open
    // file. It must be back at 5 once the file is closed.
    snprintf(want, sizeof(want), "init %d\n", count + 1);
    KEXPECT(n > 0 && strcmp(buf, want) == 0, "read %zd: '%s', want '%s'", n, buf, want);
    KEXPECT_EQ(atomic_read(&init_net.count), count);
    // Cleared so that the text of the first read cannot satisfy the next comparison, which looks
    // only at the first four bytes.
    memset(buf, 0, sizeof(buf));
    n = ktest_fs::path_io("/ktest_netns_proc/self/net/ktest_netns", O_RDONLY, buf, sizeof(buf) - 1);
    KEXPECT(n > 0 && strncmp(buf, "init", 4) == 0, "self/net: %zd '%s'", n, buf);
    // Another namespace's files are not in the reader's tree.
    n = ktest_fs::path_io("/ktest_netns_proc/net/ktest_netns_other", O_RDONLY, buf, sizeof(buf));
    KEXPECT_EQ(n, (ssize_t)-ENOENT);
    struct file *stat = filp_open("/ktest_netns_proc/net/stat", O_RDONLY | O_DIRECTORY, 0);
    KEXPECT(!IS_ERR(stat), "net/stat: %ld", PTR_ERR(stat));
    if (!IS_ERR(stat))
        filp_close(stat, nullptr);
    // Both entries go while the other namespace still lives, since one of them hangs below its
    // proc directory.
    proc_remove(mine);
    proc_remove(theirs);
    kill_net(other);
}

KTEST(netns, random_once_fills_once_then_switches_off)
{
    // This flag alone decides whether a call fills the buffer; the key only lets callers skip the
    // call. That is why the second call must return false even if the key is still on.
    static bool done;
    static struct static_key once = STATIC_KEY_INIT_TRUE;
    u8 a[16] = {}, b[16] = {};
    KEXPECT(__net_get_random_once(a, sizeof(a), &done, &once));
    KEXPECT(done);
    u8 zero[16] = {};
    KEXPECT(memcmp(a, zero, sizeof(a)) != 0);
    KEXPECT(!__net_get_random_once(b, sizeof(b), &done, &once));
    // The untouched buffer shows that a late caller gets no second set of bytes.
    KEXPECT(memcmp(b, zero, sizeof(b)) == 0);
    // The work item turns the caller's switch off.
    flush_scheduled_work();
    KEXPECT(!static_key_enabled(&once));
}

KTEST(netns, checksum_replace_matches_a_fresh_sum)
{
    // Only its ip_summed field matters here; the data being summed is the separate words array.
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    __be32 words[8] = { 0x01020304, 0xa0b0c0d0, 0xffff0000, 0x12345678,
                        0x0badcafe, 0x00000001, 0x80808080, 0x7f7f7f7f };
    auto fresh = [&]() { return csum_fold(csum_partial(words, sizeof(words), 0)); };
    struct {
        int first;              // index of the changed field
        int n;                  // 1: a 32-bit field, 4: a 128-bit one
        __be32 to;
    } cases[] = { { 1, 1, 0xdeadbeef }, { 3, 1, 0 }, { 0, 4, 0xffffffff }, { 4, 4, 0x11112222 } };
    // Changes accumulate from case to case, so each starts from the words the previous one left.
    for (const auto &c : cases) {
        skb->ip_summed = CHECKSUM_NONE;
        // Has to be taken before the words change: it is the old checksum that the update starts
        // from.
        __sum16 sum = fresh();
        __be32 from[4], to[4];
        for (int i = 0; i < c.n; i++) {
            from[i] = words[c.first + i];
            // Gives each word of a wide field its own value. From 0xffffffff the unsigned addition
            // wraps, so the four words become 0xffffffff, 0, 1 and 2.
            to[i] = c.to + (__be32)i;
            words[c.first + i] = to[i];
        }
        if (c.n == 1)
            inet_proto_csum_replace4(&sum, skb, from[0], to[0], 0);
        else
            inet_proto_csum_replace16(&sum, skb, from, to, 0);
        // The incremental update must equal a sum computed over the changed words from scratch.
        KEXPECT_EQ(sum, fresh(), "field %d x%d", c.first, c.n);
    }
    // A checksum the device completes changes only with the pseudo-header.
    skb->ip_summed = CHECKSUM_PARTIAL;
    __sum16 sum = 0x1234;
    // The last argument says whether the field belongs to the pseudo-header. With 0 the stored
    // value must stay as it is; with 1 the same change from 1 to 2 must alter it.
    inet_proto_csum_replace4(&sum, skb, 1, 2, 0);
    KEXPECT_EQ(sum, 0x1234);
    inet_proto_csum_replace4(&sum, skb, 1, 2, 1);
    KEXPECT(sum != 0x1234);
    kfree_skb(skb);
}
