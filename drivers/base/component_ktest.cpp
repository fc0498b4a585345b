// The component framework with a master of two components on platform
// devices: bring-up only once both are there, take-down in reverse when
// one goes, and a component whose bind fails, with resources released.
#include <tovra/ktest.h>
#include <tovra/component.h>
#include <tovra/devres.h>
#include <tovra/platform_device.h>
#include <tovra/string.h>

namespace {

// What happened, in order: "b<n>" component n bound, "u<n>" unbound,
// "M" master bound, "m" master unbound, "r<n>" a resource of n released.
char events[128];

void note(const char *what, int n = -1)
{
    size_t len = strlen(events);
    if (n >= 0)
        snprintf(events + len, sizeof(events) - len, "%s%d ", what, n);
    else
        snprintf(events + len, sizeof(events) - len, "%s ", what);
}

struct device *comp_dev[2];
int fail_bind_of = -1;
int master_bind_result = 0;

int index_of(struct device *dev)
{
    return dev == comp_dev[0] ? 0 : dev == comp_dev[1] ? 1 : -1;
}

void res_release(struct device *dev, void *)
{
    note("r", index_of(dev));
}

int comp_bind(struct device *dev, struct device *master, void *data)
{
    int n = index_of(dev);
    void *res = devres_alloc(res_release, 4, GFP_KERNEL);
    if (!res)
        return -ENOMEM;
    devres_add(dev, res);
    if (n == fail_bind_of)
        return -EIO;
    note("b", n);
    return 0;
}

void comp_unbind(struct device *dev, struct device *master, void *data)
{
    note("u", index_of(dev));
}

const struct component_ops comp_ops = { .bind = comp_bind, .unbind = comp_unbind };

int compare_dev(struct device *dev, void *data)
{
    return dev == data;
}

int add_components(struct device *dev, struct master *master)
{
    for (struct device *c : comp_dev)
        if (component_master_add_child(master, compare_dev, c))
            return 1;
    return 0;
}

int master_bind(struct device *dev)
{
    if (master_bind_result)
        return master_bind_result;
    int ret = component_bind_all(dev, nullptr);
    if (!ret)
        note("M");
    return ret;
}

void master_unbind(struct device *dev)
{
    note("m");
    component_unbind_all(dev, nullptr);
}

const struct component_master_ops master_ops = {
    .add_components = add_components,
    .bind = master_bind,
    .unbind = master_unbind,
};

struct fixture {
    struct platform_device *master = nullptr, *comp[2] = {};
    fixture()
    {
        events[0] = 0;
        fail_bind_of = -1;
        master_bind_result = 0;
        master = platform_device_register_simple("ktest-master", -1, nullptr, 0);
        for (int i = 0; i < 2; i++) {
            comp[i] = platform_device_register_simple("ktest-component", i, nullptr, 0);
            comp_dev[i] = IS_ERR(comp[i]) ? nullptr : &comp[i]->dev;
        }
    }
    ~fixture()
    {
        for (auto *p : comp)
            if (!IS_ERR_OR_NULL(p))
                platform_device_unregister(p);
        if (!IS_ERR_OR_NULL(master))
            platform_device_unregister(master);
    }
    bool ok() const { return !IS_ERR(master) && comp_dev[0] && comp_dev[1]; }
};

} // namespace

KTEST(component, master_binds_when_the_last_component_arrives)
{
    fixture f;
    KASSERT(f.ok());
    KEXPECT_EQ(component_master_add(&f.master->dev, &master_ops), 0);
    KEXPECT_EQ(component_add(comp_dev[0], &comp_ops), 0);
    KEXPECT_EQ(strcmp(events, ""), 0, "%s", events);
    KEXPECT_EQ(component_add(comp_dev[1], &comp_ops), 0);
    KEXPECT_EQ(strcmp(events, "b0 b1 M "), 0, "%s", events);

    // One component goes: all unbind in reverse, the master with them.
    events[0] = 0;
    component_del(comp_dev[0], &comp_ops);
    KEXPECT_EQ(strcmp(events, "m u1 r1 u0 r0 "), 0, "%s", events);
    // The other stays registered: the master comes back with the first.
    events[0] = 0;
    KEXPECT_EQ(component_add(comp_dev[0], &comp_ops), 0);
    KEXPECT_EQ(strcmp(events, "b0 b1 M "), 0, "%s", events);
    events[0] = 0;
    component_master_del(&f.master->dev, &master_ops);
    KEXPECT_EQ(strcmp(events, "m u1 r1 u0 r0 "), 0, "%s", events);
    component_del(comp_dev[0], &comp_ops);
    component_del(comp_dev[1], &comp_ops);
}

KTEST(component, failed_bind_unbinds_those_before)
{
    fixture f;
    KASSERT(f.ok());
    KEXPECT_EQ(component_add(comp_dev[0], &comp_ops), 0);
    KEXPECT_EQ(component_add(comp_dev[1], &comp_ops), 0);
    fail_bind_of = 1;
    KEXPECT_EQ(component_master_add(&f.master->dev, &master_ops), -EIO);
    KEXPECT_EQ(strcmp(events, "b0 r1 u0 r0 "), 0, "%s", events);
    // A master whose own bind fails: the new component's add fails too.
    fail_bind_of = -1;
    events[0] = 0;
    KEXPECT_EQ(component_master_add(&f.master->dev, &master_ops), 0);
    component_del(comp_dev[1], &comp_ops);
    master_bind_result = -ENODEV;
    KEXPECT_EQ(component_add(comp_dev[1], &comp_ops), -ENODEV);
    component_master_del(&f.master->dev, &master_ops);
    component_del(comp_dev[0], &comp_ops);
}

KTEST(component, deleting_an_unknown_component_warns)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    fixture f;
    KASSERT(f.ok());
    component_del(comp_dev[0], &comp_ops);
}
