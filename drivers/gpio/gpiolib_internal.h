#pragma once
// What the GPIO library shares with its tests.
#include <tovra/pause_point.h>

struct gpio_desc;

namespace gpio_detail {
// Tests only: reached by a direction or debounce call on a line nobody may
// have requested, after it read the line's chip and before gpio_lock.
extern pause_point_of<struct gpio_desc *> autorequest_pause;
}
