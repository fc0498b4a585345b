#pragma once
// The sysfs object of a mapped device, whose release its owner waits for.
#include <tovra/completion.h>
#include <tovra/kobject.h>

struct dm_kobject_holder {
    struct kobject kobj;
    struct completion completion;   // completed by the release
};

extern "C" {
// The release of a holder's kobject: its owner may free the holder now.
void dm_kobject_release(struct kobject *kobj);
}
