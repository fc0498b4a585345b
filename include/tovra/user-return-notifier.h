// Callbacks on the current CPU just before it next returns to user space.
#pragma once
#include <tovra/list.h>

struct user_return_notifier {
    void (*on_user_return)(struct user_return_notifier *urn);
    struct hlist_node link;
};

extern "C" {
void user_return_notifier_register(struct user_return_notifier *urn);
void user_return_notifier_unregister(struct user_return_notifier *urn);
void fire_user_return_notifiers(void);
}
