#pragma once
// The test kinds of the test image (net/sched/tc_ktest.cpp), shared with
// the user program usr/tests/tcnl.cpp.
//
// "ktest_cq": a classful qdisc with up to 8 classes under its handle, each
// with a "pfifo" leaf and a filter chain; it runs its own chain on every
// packet (the filters' actions count it) and drops it.
// "ktest_cls": a classifier whose elements (handle != 0) match packets by
// mark (0: any) and give a class id; options nested in TCA_OPTIONS:
enum {
    KC_UNSPEC,
    KC_CLASSID,     // u32
    KC_MARK,        // u32, 0 matches every packet
    KC_ACT,         // nested action table
    __KC_MAX,
};
#define KC_MAX (__KC_MAX - 1)
#define KTEST_CQ_CLASSES 8
