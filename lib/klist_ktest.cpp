// klist_remove sleeps until the last iterator leaves the node, and is woken
// when it does.
#include <tovra/ktest.h>
#include <tovra/klist.h>
#include <tovra/completion.h>
#include <tovra/ktest_threads.h>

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
    // The release wakes the remover before it clears the node's list: the
    // node is off once the iterator's exit has returned (its thread ends
    // only after that).
    kthread_stop(it);
    KEXPECT(!klist_node_attached(&c.node));
    kthread_stop(rm);
}
