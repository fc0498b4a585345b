// Managed resources: release order and count, lookups, groups (closed,
// open with nested groups, removed), managed memory and actions.
#include <tovra/ktest.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// Releases append their tag here, so that order can be checked.
struct release_log {
    int tags[16];
    int n;
};
// Shared by the tests and cleared by each new test_dev, so a log holds only what happened since
// then or since a reset within the test.
release_log rlog;

struct tagged {
    int tag;
};

void tagged_release(struct device *dev, void *res)
{
    // Releases past the sixteenth are dropped, so n stops at 16 and the array is not overrun.
    if (rlog.n < 16)
        rlog.tags[rlog.n++] = ((tagged *)res)->tag;
}

int tag_match(struct device *dev, void *res, void *data)
{
    return ((tagged *)res)->tag == *(int *)data;
}

void add_tagged(struct device *dev, int tag)
{
    auto *t = (tagged *)devres_alloc(tagged_release, sizeof(tagged), GFP_KERNEL);
    t->tag = tag;
    devres_add(dev, t);
}

// A device that is never added: only its managed-resource list is used.
void dev_release(struct device *dev) {}

// Owns the device for one test. Its destructor releases what is left on the list, so a test may
// end with records still attached.
struct test_dev {
    struct device dev;
    test_dev()
    {
        memset(&dev, 0, sizeof(dev));
        device_initialize(&dev);
        dev_set_name(&dev, "devres-test");
        // The device is embedded in test_dev, so the callback run on the last put_device has
        // nothing to free.
        dev.release = dev_release;
        rlog = {};
    }
    ~test_dev()
    {
        // Must come before put_device, while the device is still held.
        devres_release_all(&dev);
        put_device(&dev);
    }
};

template <typename... T>
bool log_is(T... want)
{
    const int w[] = { want... };
    // The length is compared first, so a missing or extra release fails as well as a wrong order.
    if ((size_t)rlog.n != sizeof...(want))
        return false;
    for (size_t i = 0; i < sizeof...(want); i++)
        if (rlog.tags[i] != w[i])
            return false;
    return true;
}

} // namespace

KTEST(devres, release_all_is_newest_first)
{
    test_dev t;
    add_tagged(&t.dev, 1);
    add_tagged(&t.dev, 2);
    add_tagged(&t.dev, 3);
    KEXPECT_EQ(devres_release_all(&t.dev), 3);
    KEXPECT(log_is(3, 2, 1), "order %d %d %d", rlog.tags[0], rlog.tags[1], rlog.tags[2]);
    KEXPECT_EQ(devres_release_all(&t.dev), 0, "the list is empty afterwards");
}

KTEST(devres, lookups_find_the_newest_match)
{
    test_dev t;
    add_tagged(&t.dev, 1);
    add_tagged(&t.dev, 2);
    add_tagged(&t.dev, 1);

    int one = 1, two = 2, five = 5;
    // The list holds tags 1, 2, 1; the search from the tail must return the third record and not
    // the first.
    auto *newest_one = (tagged *)devres_find(&t.dev, tagged_release, tag_match, &one);
    KASSERT(newest_one);
    auto *any = (tagged *)devres_find(&t.dev, tagged_release, nullptr, nullptr);
    KEXPECT(any == newest_one, "no match function: the newest record");
    KEXPECT(!devres_find(&t.dev, tagged_release, tag_match, &five));

    // get: an equal record exists, the new one is freed and the old returned.
    auto *fresh = (tagged *)devres_alloc(tagged_release, sizeof(tagged), GFP_KERNEL);
    fresh->tag = 2;
    auto *got = (tagged *)devres_get(&t.dev, fresh, tag_match, &two);
    // fresh has been freed by devres_get here, so only its address is compared.
    KEXPECT(got != fresh && got->tag == 2);

    // destroy frees without calling the release; release calls it.
    KEXPECT_EQ(devres_destroy(&t.dev, tagged_release, tag_match, &two), 0);
    KEXPECT_EQ(rlog.n, 0);
    // The single tag-2 record went with the first destroy, which also shows that devres_get did
    // not add fresh.
    KEXPECT_EQ(devres_destroy(&t.dev, tagged_release, tag_match, &two), -ENOENT);
    KEXPECT_EQ(devres_release(&t.dev, tagged_release, tag_match, &one), 0);
    KEXPECT(log_is(1));
    KEXPECT_EQ(devres_release_all(&t.dev), 1, "the older tag-1 record is left");
}

KTEST(devres, closed_group_releases_only_its_own)
{
    test_dev t;
    add_tagged(&t.dev, 1);
    void *id = devres_open_group(&t.dev, nullptr, GFP_KERNEL);
    KASSERT(id);
    add_tagged(&t.dev, 2);
    add_tagged(&t.dev, 3);
    devres_close_group(&t.dev, id);
    add_tagged(&t.dev, 4);

    // The list is 1, open, 2, 3, close, 4. The range runs from the opening marker up to record 4,
    // so 2 and 3 go and the markers are not counted.
    KEXPECT_EQ(devres_release_group(&t.dev, id), 2);
    KEXPECT(log_is(3, 2));
    rlog = {};
    KEXPECT_EQ(devres_release_all(&t.dev), 2);
    KEXPECT(log_is(4, 1));
}

KTEST(devres, open_group_releases_everything_after_it)
{
    test_dev t;
    // Only the addresses of these two serve as ids; their values are not read.
    int outer_id, inner_id;
    add_tagged(&t.dev, 1);
    KASSERT(devres_open_group(&t.dev, &outer_id, GFP_KERNEL) == &outer_id);
    add_tagged(&t.dev, 2);
    KASSERT(devres_open_group(&t.dev, &inner_id, GFP_KERNEL) == &inner_id);
    add_tagged(&t.dev, 3);
    devres_close_group(&t.dev, &inner_id);
    add_tagged(&t.dev, 4);

    // The outer group is still open, so the range reaches the end of the list: records 2, 3 and 4
    // are counted, while the closed inner group is freed without adding to the count.
    KEXPECT_EQ(devres_release_group(&t.dev, &outer_id), 3, "nested groups go along");
    KEXPECT(log_is(4, 3, 2));
    KEXPECT(!devres_find(&t.dev, tagged_release, nullptr, nullptr) ||
            ((tagged *)devres_find(&t.dev, tagged_release, nullptr, nullptr))->tag == 1);
    rlog = {};
    KEXPECT_EQ(devres_release_all(&t.dev), 1);
    KEXPECT(log_is(1));
}

KTEST(devres, removed_group_keeps_its_resources)
{
    test_dev t;
    void *id = devres_open_group(&t.dev, nullptr, GFP_KERNEL);
    add_tagged(&t.dev, 1);
    add_tagged(&t.dev, 2);
    devres_close_group(&t.dev, id);
    // The group is gone after this, yet both records remain for devres_release_all to count.
    devres_remove_group(&t.dev, id);
    KEXPECT_EQ(rlog.n, 0);
    KEXPECT_EQ(devres_release_all(&t.dev), 2);
    KEXPECT(log_is(2, 1));
}

KTEST(devres, unknown_groups_warn)
{
    // One warning each from the close, remove and release calls below; release also returns 0, as
    // no record was touched.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 3);
    test_dev t;
    int nobody;
    devres_close_group(&t.dev, &nobody);
    devres_remove_group(&t.dev, &nobody);
    KEXPECT_EQ(devres_release_group(&t.dev, &nobody), 0);
}

namespace {
int action_runs;
// Adds the value and not just 1, so the total tells which action ran: 1 for one, 10 for ten, 11
// for both.
void count_action(void *data) { action_runs += *(int *)data; }
}

KTEST(devres, managed_memory_and_actions)
{
    // The one warning comes from devm_kfree on the plain allocation.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    test_dev t;
    auto *p = (char *)devm_kzalloc(&t.dev, 100, GFP_KERNEL);
    KASSERT(p);
    // First and last byte of the 100 requested, to show that zeroing covers the caller's data and
    // not just the header.
    KEXPECT(p[0] == 0 && p[99] == 0);
    KEXPECT_EQ(((unsigned long)p) % 8, 0u, "the data is 64-bit aligned");
    char *q = devm_kstrdup(&t.dev, "name", GFP_KERNEL);
    KEXPECT(q && !strcmp(q, "name"));
    devm_kfree(&t.dev, p);

    // Memory that is not a managed allocation of this device: a warning,
    // nothing freed.
    auto *plain = (char *)kmalloc(16, GFP_KERNEL);
    devm_kfree(&t.dev, plain);
    // devm_kfree left this block alone, so the test still has to free it.
    kfree(plain);

    int one = 1, ten = 10;
    action_runs = 0;
    KEXPECT_EQ(devm_add_action(&t.dev, count_action, &one), 0);
    KEXPECT_EQ(devm_add_action(&t.dev, count_action, &ten), 0);
    devm_remove_action(&t.dev, count_action, &ten);
    KEXPECT_EQ(action_runs, 0, "removing an action does not run it");
    // p and the ten action were taken off earlier, which leaves two records.
    KEXPECT_EQ(devres_release_all(&t.dev), 2, "the string and the kept action");
    KEXPECT_EQ(action_runs, 1);
}
