// The user-space benchmark rows: the benchmark program runs once, as the
// first user program of the boot, and each "name value" line it prints
// becomes a row of the table.
#include <tovra/kbench.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include "uprog.h"

KBENCH(user_programs)
{
    static bool done;
    if (done)
        return;
    done = true;
    static char out[4096];
    struct uprog_capture cap = { out, sizeof(out) - 1, 0, false };
    struct uprog_result r = uprog_run("ubench", nullptr, &cap);
    if (r.error || r.status) {
        printk(KERN_ERR "ubench: error %d status %#x\n", r.error, r.status);
        return;
    }
    out[cap.len] = 0;
    for (char *line = out; line && *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = 0;
        char *space = strchr(line, ' ');
        unsigned long long v;
        if (space) {
            *space = 0;
            if (!kstrtoull(space + 1, 10, &v))
                kbench_report(line, v);
        }
        line = nl ? nl + 1 : nullptr;
    }
}
