// The multi-queue request path: per-CPU software contexts, hardware contexts
// with preallocated requests and tags, submission, dispatch and completion.
#include <tovra/blk-mq.h>
#include <tovra/init.h>
#include "blk-mq.h"

extern "C" {

static int __init blk_mq_init(void)
{
    blk_mq_cpu_init();
    return 0;
}
subsys_initcall(blk_mq_init);

} // extern "C"
