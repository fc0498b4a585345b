// klist_remove sleeps until the last iterator leaves the node, and is woken
// when it does.
#include <tovra/ktest.h>
#include <tovra/klist.h>
#include <tovra/completion.h>
#include <tovra/ktest_threads.h>
#include <tovra/string.h>

namespace {

struct klist_ctx {
    struct klist list;
    struct klist_node node;
    struct completion holding, release;
    atomic_t removed;
};

int iterator_fn(void *data)
{
    auto *c = (struct klist_ctx *)data;
    struct klist_iter i;
    klist_iter_init(&c->list, &i);
    klist_next(&i);             // stands on the node, holding a reference
    complete(&c->holding);
    wait_for_completion(&c->release);
    klist_iter_exit(&i);
    return wait_for_stop();
}

int remover_fn(void *data)
{
    auto *c = (struct klist_ctx *)data;
    klist_remove(&c->node);
    atomic_inc(&c->removed);
    return wait_for_stop();
}

} // namespace

KTEST(klist, remove_sleeps_until_the_last_iterator_leaves)
{
    static struct klist_ctx c;
    klist_init(&c.list, nullptr, nullptr);
    klist_add_tail(&c.node, &c.list);
    init_completion(&c.holding);
    init_completion(&c.release);
    atomic_set(&c.removed, 0);

    struct task_struct *it = kthread_run(iterator_fn, &c, "klist-iter");
    KASSERT(!IS_ERR(it));
    wait_for_completion(&c.holding);
    struct task_struct *rm = kthread_run(remover_fn, &c, "klist-remove");
    KASSERT(!IS_ERR(rm));
    yield_some();
    KEXPECT_EQ(atomic_read(&c.removed), 0);
    KEXPECT(klist_node_attached(&c.node));

    complete(&c.release);
    KEXPECT(yield_until(&c.removed, 1));
    KEXPECT(!klist_node_attached(&c.node));
    kthread_stop(it);
    kthread_stop(rm);
}

namespace {

// The remover frees the node the moment klist_remove returns, as an owner
// without get/put callbacks may.
struct freeing_ctx {
    struct klist list;
    struct klist_node *node;
    atomic_t removed;
    int attached_at_return;
};

int remove_and_free_fn(void *data)
{
    auto *c = (struct freeing_ctx *)data;
    klist_remove(c->node);
    c->attached_at_return = klist_node_attached(c->node);
    // Poisoned: a release that still wrote to the node after waking us
    // would leave the poison broken.
    memset(c->node, 0x6b, sizeof(*c->node));
    atomic_set(&c->removed, 1);
    return wait_for_stop();
}

} // namespace

// A FIFO remover on the releasing task's CPU runs the moment the release
// wakes it, before the releasing step goes on: by then the release must be
// done with the node.
KTEST(klist, remove_returns_after_the_release_is_done_with_the_node)
{
    static struct freeing_ctx c;
    static struct klist_node node;
    unsigned char poison[sizeof(node)];
    memset(poison, 0x6b, sizeof(poison));
    klist_init(&c.list, nullptr, nullptr);
    klist_add_tail(&node, &c.list);
    c.node = &node;
    c.attached_at_return = -1;
    atomic_set(&c.removed, 0);

    struct klist_iter i;
    klist_iter_init(&c.list, &i);
    KASSERT(klist_next(&i) == &node);
    struct task_struct *rm = locking_ktest::run_fifo(remove_and_free_fn, &c, 10, "klist-rm-free");
    KASSERT(!IS_ERR(rm));
    wait_until_asleep(rm);
    KEXPECT_EQ(atomic_read(&c.removed), 0);

    klist_iter_exit(&i);
    KEXPECT(yield_until(&c.removed, 1));
    KEXPECT_EQ(c.attached_at_return, 0);
    KEXPECT(!memcmp(&node, poison, sizeof(node)), "the release wrote to the node after waking its remover");
    kthread_stop(rm);
}
