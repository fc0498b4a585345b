#pragma once
// Compaction's events: a zone's run from start to result, the pages its two
// scanners isolate, and the outcome of moving them.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM compaction
#include <tovra/trace_events.h>

DECLARE_EVENT_CLASS(mm_compaction_isolate_template,
    TP_PROTO(unsigned long nr_scanned, unsigned long nr_taken),
    TP_ARGS(nr_scanned, nr_taken),
    TP_FIELDS(__field(unsigned long, nr_scanned) __field(unsigned long, nr_taken)),
    TP_ASSIGN(REC->nr_scanned = nr_scanned; REC->nr_taken = nr_taken;),
    "nr_scanned=%lu nr_taken=%lu", REC->nr_scanned, REC->nr_taken)
DEFINE_EVENT(mm_compaction_isolate_template, mm_compaction_isolate_migratepages,
    TP_PROTO(unsigned long nr_scanned, unsigned long nr_taken), TP_ARGS(nr_scanned, nr_taken))
DEFINE_EVENT(mm_compaction_isolate_template, mm_compaction_isolate_freepages,
    TP_PROTO(unsigned long nr_scanned, unsigned long nr_taken), TP_ARGS(nr_scanned, nr_taken))

TRACE_EVENT(mm_compaction_migratepages,
    TP_PROTO(unsigned long nr_migrated, unsigned long nr_failed),
    TP_ARGS(nr_migrated, nr_failed),
    TP_FIELDS(__field(unsigned long, nr_migrated) __field(unsigned long, nr_failed)),
    TP_ASSIGN(REC->nr_migrated = nr_migrated; REC->nr_failed = nr_failed;),
    "nr_migrated=%lu nr_failed=%lu", REC->nr_migrated, REC->nr_failed)

TRACE_EVENT(mm_compaction_begin,
    TP_PROTO(unsigned long zone_start, unsigned long migrate_start, unsigned long free_start,
             unsigned long zone_end),
    TP_ARGS(zone_start, migrate_start, free_start, zone_end),
    TP_FIELDS(__field(unsigned long, zone_start) __field(unsigned long, migrate_start)
              __field(unsigned long, free_start) __field(unsigned long, zone_end)),
    TP_ASSIGN(REC->zone_start = zone_start; REC->migrate_start = migrate_start;
              REC->free_start = free_start; REC->zone_end = zone_end;),
    "zone_start=%lu migrate_start=%lu free_start=%lu zone_end=%lu", REC->zone_start,
    REC->migrate_start, REC->free_start, REC->zone_end)

TRACE_EVENT(mm_compaction_end,
    TP_PROTO(int status),
    TP_ARGS(status),
    TP_FIELDS(__field(int, status)),
    TP_ASSIGN(REC->status = status;),
    "status=%d", REC->status)
