#pragma once
// One PCI Express error reported through Advanced Error Reporting.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM ras
#include <tovra/trace_events.h>

// Severities: 0 uncorrectable non-fatal, 1 fatal, 2 corrected.
TRACE_EVENT(aer_event,
    TP_PROTO(const char *dev_name, u32 status, u8 severity),
    TP_ARGS(dev_name, status, severity),
    TP_FIELDS(__string(dev_name, dev_name) __field(u32, status) __field(u8, severity)),
    TP_ASSIGN(REC->status = status; REC->severity = severity;),
    "%s PCIe Bus Error: severity=%s, %s\n", __get_str(dev_name),
    REC->severity == 2 ? "Corrected" : REC->severity == 1 ? "Fatal" : "Uncorrected, non-fatal",
    REC->severity == 2
        ? __print_flags(REC->status, "|", { 0x1, "Receiver Error" }, { 0x40, "Bad TLP" },
                        { 0x80, "Bad DLLP" }, { 0x100, "RELAY_NUM Rollover" },
                        { 0x1000, "Replay Timer Timeout" }, { 0x2000, "Advisory Non-Fatal" })
        : __print_flags(REC->status, "|", { 0x10, "Data Link Protocol" },
                        { 0x1000, "Poisoned TLP" }, { 0x2000, "Flow Control Protocol" },
                        { 0x4000, "Completion Timeout" }, { 0x8000, "Completer Abort" },
                        { 0x10000, "Unexpected Completion" }, { 0x20000, "Receiver Overflow" },
                        { 0x40000, "Malformed TLP" }, { 0x80000, "ECRC" },
                        { 0x100000, "Unsupported Request" }))
