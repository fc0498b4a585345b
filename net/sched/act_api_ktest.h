#pragma once
// The options of the test action kind "ktest_act" (net/sched/act_api_ktest.cpp),
// shared with the user program usr/tests/tcnl.cpp: u32 attributes nested
// in TCA_ACT_OPTIONS.
enum {
    KA_UNSPEC,
    KA_VERDICT,     // the verdict the action returns
    KA_INDEX,       // the instance index (dump; a request may name one)
    KA_REFCNT,      // dump only
    KA_BINDCNT,     // dump only
    __KA_MAX,
};
#define KA_MAX (__KA_MAX - 1)
