// Request queues: allocation, request lists, submission, plugging, dispatch.
#include <tovra/blkdev.h>
#include <tovra/blk-iopoll.h>
#include "blk.h"
