#pragma once
// The Fast Open key's code and its tests.
#include <tovra/pause_point.h>

// Tests only: the task named calls fn() once in the first cookie's making,
// between drawing the random key and installing it.
extern pause_point_of<> fastopen_random_key_pause;
