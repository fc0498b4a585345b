// Device-number maps: the narrowest covering range serves, ranges over
// many majors, number 0, and the repeated walk after a probe that found
// nothing.
#include <tovra/ktest.h>
#include <tovra/kobj_map.h>
#include <tovra/kobject.h>
#include <tovra/kdev_t.h>
#include <tovra/mutex.h>

namespace {

DEFINE_MUTEX(map_lock);
struct kobject objs[4];
int base_calls;
struct kobj_map *late_map;      // the map the base probe registers into

struct kobject *kt_base(dev_t dev, int *index, void *data)
{
    base_calls++;
    return nullptr;
}

struct kobject *get_obj(dev_t dev, int *index, void *data)
{
    return (struct kobject *)data;
}

struct kobject *get_none(dev_t dev, int *index, void *data)
{
    // Like a probe that loads a module which registers a narrower range.
    if (late_map)
        kobj_map(late_map, MKDEV(7, 5), 1, nullptr, get_obj, nullptr, &objs[3]);
    late_map = nullptr;
    return nullptr;
}

int refuse(dev_t dev, void *data) { return -1; }

} // namespace

KTEST(kobj_map, narrowest_range_serves)
{
    struct kobj_map *map = kobj_map_init(kt_base, &map_lock);
    KASSERT(map);
    KASSERT(kobj_map(map, MKDEV(4, 0), 256, nullptr, get_obj, nullptr, &objs[0]) == 0);
    KASSERT(kobj_map(map, MKDEV(4, 64), 64, nullptr, get_obj, nullptr, &objs[1]) == 0);

    int index = -1;
    KEXPECT(kobj_lookup(map, MKDEV(4, 70), &index) == &objs[1]);
    KEXPECT_EQ(index, 6);
    KEXPECT(kobj_lookup(map, MKDEV(4, 10), &index) == &objs[0]);
    KEXPECT_EQ(index, 10);

    // A narrower range whose lock fails: the next wider one serves.
    KASSERT(kobj_map(map, MKDEV(4, 70), 1, nullptr, get_obj, refuse, &objs[2]) == 0);
    KEXPECT(kobj_lookup(map, MKDEV(4, 70), &index) == &objs[1]);

    base_calls = 0;
    KEXPECT(kobj_lookup(map, 0, &index) == nullptr, "number 0 is never served");
    KEXPECT_EQ(base_calls, 0);
    KEXPECT(kobj_lookup(map, MKDEV(9, 1), &index) == nullptr);
    KEXPECT_EQ(base_calls, 1, "an unmapped number asks the base probe once");

    kobj_unmap(map, MKDEV(4, 64), 64);
    KEXPECT(kobj_lookup(map, MKDEV(4, 70), &index) == &objs[0]);
    kobj_unmap(map, MKDEV(4, 70), 1);
    kobj_unmap(map, MKDEV(4, 0), 256);
}

KTEST(kobj_map, wide_ranges_and_the_repeated_walk)
{
    struct kobj_map *map = kobj_map_init(kt_base, &map_lock);
    KASSERT(map);
    // 300 majors: every chain holds it.
    KASSERT(kobj_map(map, MKDEV(10, 0), 300UL << MINORBITS, nullptr, get_obj, nullptr,
                     &objs[0]) == 0);
    int index;
    const unsigned int majors[] = { 10, 11, 264, 265, 309 };
    for (unsigned int major : majors)
        KEXPECT(kobj_lookup(map, MKDEV(major, 3), &index) == &objs[0], "major %u", major);
    KEXPECT(kobj_lookup(map, MKDEV(310, 0), &index) == nullptr);
    kobj_unmap(map, MKDEV(10, 0), 300UL << MINORBITS);
    KEXPECT(kobj_lookup(map, MKDEV(11, 3), &index) == nullptr);

    // A get that finds nothing, but registered a narrower range meanwhile.
    KASSERT(kobj_map(map, MKDEV(7, 0), 256, nullptr, get_none, nullptr, nullptr) == 0);
    late_map = map;
    KEXPECT(kobj_lookup(map, MKDEV(7, 5), &index) == &objs[3]);
    KEXPECT_EQ(index, 0);
    late_map = nullptr;
    KEXPECT(kobj_lookup(map, MKDEV(7, 6), &index) == nullptr, "none, and no narrower range");
    kobj_unmap(map, MKDEV(7, 5), 1);
    kobj_unmap(map, MKDEV(7, 0), 256);
}
