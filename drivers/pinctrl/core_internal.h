#pragma once
// Helpers the pin-control core shares with its tests; not for drivers.
#include <tovra/pinctrl/pinctrl.h>
#include <tovra/pause_point.h>

namespace pinctrl_detail {
// Tests only: reached by a task adding a GPIO range to a controller it
// found by name, before the range is linked.
extern pause_point_of<struct pinctrl_dev *> add_range_pause;
}
