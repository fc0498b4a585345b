#pragma once
// Static keys whose last disable waits: a key switched off and on again
// within `timeout` jiffies is never rewritten in between.
#include <tovra/jump_label.h>
#include <tovra/workqueue.h>

struct static_key_deferred {
    struct static_key key;
    unsigned long timeout;          // jiffies the last disable is held back
    struct delayed_work work;       // jump_label_update_timeout
};

extern "C" {
// May sleep. As static_key_slow_dec, but the step to 0 happens `timeout`
// jiffies later from the system work queue.
void static_key_slow_dec_deferred(struct static_key_deferred *key);
// Sets the delay and prepares the work; before the first deferred decrement.
void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl);
void jump_label_update_timeout(struct work_struct *work);
}
