// The trace events of page reclaim, compaction, migration, out-of-memory
// scores, the page cache, the LRU lists, writeback and dirty throttling:
// records, probes, output and format.
#define TRACE_EVENTS_DEFINE
#include <trace/events/vmscan.h>
#include <trace/events/compaction.h>
#include <trace/events/migrate.h>
#include <trace/events/oom.h>
#include <trace/events/filemap.h>
#include <trace/events/pagemap.h>
#include <trace/events/writeback.h>
