// A mapped device's sysfs object: the owner waits for its release, which
// comes with the last reference, not before.
#include <tovra/ktest.h>
#include <tovra/dm_kobject.h>

namespace {
struct kobj_type holder_ktype = {};
}

KTEST(dm_kobject, release_completes_with_the_last_reference)
{
    holder_ktype.release = dm_kobject_release;
    static struct dm_kobject_holder h;
    h = {};
    init_completion(&h.completion);
    KASSERT(kobject_init_and_add(&h.kobj, &holder_ktype, nullptr, "ktest-dm") == 0);
    kobject_get(&h.kobj);
    kobject_put(&h.kobj);
    KEXPECT(!completion_done(&h.completion), "a reference is left");
    kobject_put(&h.kobj);
    KASSERT(completion_done(&h.completion), "the last put released it");
    wait_for_completion(&h.completion);
}
