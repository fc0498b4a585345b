#pragma once
// /dev/console (character device 5:1) until the terminal layer exists.
// FIXME(#18): the terminal layer's console device replaces this one.
#include <tovra/types.h>

extern "C" {
// A tap sees every byte written to /dev/console (after the log has it),
// in the writer's context, without locks held; nullptr removes it. One
// tap at a time: the test harness's output capture.
typedef void (*console_dev_tap_t)(const char *buf, size_t len);
void console_dev_set_tap(console_dev_tap_t tap);
}
