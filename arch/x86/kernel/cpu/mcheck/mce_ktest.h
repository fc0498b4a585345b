#pragma once
// For the machine-check suites: the log as a case found it (too big for a
// kernel stack), emptied for the case and put back at its end.
#include <tovra/string.h>
#include <x86/mce.h>

inline struct mce_log mce_ktest_saved_log;

struct saved_log {
    saved_log()
    {
        mce_ktest_saved_log = mcelog;
        memset(mcelog.entry, 0, sizeof(mcelog.entry));
        mcelog.next = 0;
        mcelog.flags = 0;
    }
    ~saved_log()
    {
        mcelog = mce_ktest_saved_log;
        // Nobody is told of what the case logged.
        mce_notify_irq();
    }
};
