/*
 * Copies a machine-check record's registers, time and processor identity into a trace record, then
 * formats one line from that copy alone. The capture is a run of plain assignments, which suits a
 * handler that may have interrupted code holding a lock. Since formatting never goes back to the
 * struct mce, the caller may reuse it once the event has been recorded.
 */
#pragma once
// The machine-check record event, as each record is logged. It may fire
// from the machine-check handler, which interrupts anything.
#undef TRACE_SYSTEM
// Each event header gives this macro its own value, so the #undef above must stay: defining it
// again with a different value is an error when two of these headers meet in one source file.
#define TRACE_SYSTEM mce
#include <tovra/trace_events.h>
#include <x86/mce.h>

// Two fields change name on the way: cpu comes from m->extcpu, and walltime from m->time. The
// arguments follow the order of the format string, not that of the fields, so PROCESSOR prints
// cpuvendor:cpuid, and bank 4 with cs 0x10 gives "MC4:" and "RIP: 10:<...>".
TRACE_EVENT(mce_record,
    TP_PROTO(struct mce *m),
    TP_ARGS(m),
    TP_FIELDS(__field(u64, mcgcap) __field(u64, mcgstatus) __field(u64, status)
              __field(u64, addr) __field(u64, misc) __field(u64, ip) __field(u64, tsc)
              __field(u64, walltime) __field(u32, cpu) __field(u32, cpuid) __field(u32, apicid)
              __field(u32, socketid) __field(u8, cs) __field(u8, bank) __field(u8, cpuvendor)),
    TP_ASSIGN(REC->mcgcap = m->mcgcap; REC->mcgstatus = m->mcgstatus; REC->status = m->status;
              REC->addr = m->addr; REC->misc = m->misc; REC->ip = m->ip; REC->tsc = m->tsc;
              REC->walltime = m->time; REC->cpu = m->extcpu; REC->cpuid = m->cpuid;
              REC->apicid = m->apicid; REC->socketid = m->socketid; REC->cs = m->cs;
              REC->bank = m->bank; REC->cpuvendor = m->cpuvendor;),
    "CPU: %d, MCGc/s: %llx/%llx, MC%d: %016Lx, ADDR/MISC: %016Lx/%016Lx, RIP: %02x:<%016Lx>, TSC: %llx, PROCESSOR: %u:%x, TIME: %llu, SOCKET: %u, APIC: %x", REC->cpu, REC->mcgcap,
    REC->mcgstatus, REC->bank, REC->status, REC->addr, REC->misc, REC->cs, REC->ip, REC->tsc,
    REC->cpuvendor, REC->cpuid, REC->walltime, REC->socketid, REC->apicid)
