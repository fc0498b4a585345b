#pragma once
// The page-fault events, fired from the tracing interrupt table's fault
// entry: they share the vector events' switch of the table.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM exceptions
#include <tovra/trace_events.h>
#include <x86/hw_irq.h>
#include <x86/ptrace.h>

DECLARE_EVENT_CLASS(x86_exceptions,
    TP_PROTO(unsigned long address, struct pt_regs *regs, unsigned long error_code),
    TP_ARGS(address, regs, error_code),
    TP_FIELDS(__field(unsigned long, address) __field(unsigned long, ip)
              __field(unsigned long, error_code)),
    TP_ASSIGN(REC->address = address; REC->ip = regs->ip; REC->error_code = error_code;),
    "address=%pf ip=%pf error_code=0x%lx", (void *)REC->address, (void *)REC->ip,
    REC->error_code)
DEFINE_EVENT_FN(x86_exceptions, page_fault_user,
    TP_PROTO(unsigned long address, struct pt_regs *regs, unsigned long error_code),
    TP_ARGS(address, regs, error_code), trace_irq_vector_regfunc, trace_irq_vector_unregfunc)
DEFINE_EVENT_FN(x86_exceptions, page_fault_kernel,
    TP_PROTO(unsigned long address, struct pt_regs *regs, unsigned long error_code),
    TP_ARGS(address, regs, error_code), trace_irq_vector_regfunc, trace_irq_vector_unregfunc)
