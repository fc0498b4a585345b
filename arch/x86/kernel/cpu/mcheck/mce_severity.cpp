// Grading of machine-check records: one ordered table, the first row whose
// conditions hold gives the level and its text. Portable: the host tests run
// the table too.
#include <x86/mce.h>
#include <tovra/panic.h>
#include "mce_internal.h"

extern "C" {

namespace {

enum : u8 { SER_ANY, SER_REQUIRED, SER_NO };
enum : u8 { CTX_ANY, CTX_KERNEL, CTX_USER };

constexpr u64 VAL = MCI_STATUS_VAL, OVER = MCI_STATUS_OVER, UC = MCI_STATUS_UC,
              EN = MCI_STATUS_EN, MISCV = MCI_STATUS_MISCV, ADDRV = MCI_STATUS_ADDRV,
              PCC = MCI_STATUS_PCC, S = MCI_STATUS_S, AR = MCI_STATUS_AR;
constexpr u8 RIPV = MCG_STATUS_RIPV, EIPV = MCG_STATUS_EIPV, MCIP = MCG_STATUS_MCIP;
// The recoverable action-required shape, with its error code masks.
constexpr u64 AR_BITS = OVER | UC | MISCV | ADDRV | S | AR;
constexpr u64 AR_SET = UC | MISCV | ADDRV | S | AR;
constexpr u64 AO_BITS = OVER | UC | S | AR;

constexpr severity row(u64 mask, u64 result, u8 sev, const char *msg, u8 ser = SER_ANY,
                       u8 context = CTX_ANY, u8 mcgmask = 0, u8 mcgres = 0)
{
    return severity{ mask, result, sev, mcgmask, mcgres, ser, context, 0, msg };
}

} // namespace

struct severity severities[MCE_SEVERITY_ROWS] = {
    row(VAL, 0, MCE_NO_SEVERITY, "Invalid"),
    row(EN, 0, MCE_NO_SEVERITY, "Not enabled"),
    row(PCC, PCC, MCE_PANIC_SEVERITY, "Processor context corrupt"),
    row(0, 0, MCE_PANIC_SEVERITY, "MCIP not set in MCA handler", SER_ANY, CTX_ANY, MCIP, 0),
    row(0, 0, MCE_PANIC_SEVERITY, "Neither restart nor error IP", SER_ANY, CTX_ANY,
        RIPV | EIPV, 0),
    row(0, 0, MCE_PANIC_SEVERITY, "In kernel and no restart IP", SER_ANY, CTX_KERNEL, RIPV, 0),
    row(UC, 0, MCE_KEEP_SEVERITY, "Corrected error", SER_NO),
    row(UC | S | AR, UC, MCE_KEEP_SEVERITY, "Uncorrected no action required", SER_REQUIRED),
    row(OVER | UC | S | AR, UC | AR, MCE_PANIC_SEVERITY, "Illegal combination (UCNA with AR=1)",
        SER_REQUIRED),
    row(S, 0, MCE_KEEP_SEVERITY, "Non signalled machine check", SER_REQUIRED),
    row(OVER | UC | S | AR, OVER | UC | S | AR, MCE_PANIC_SEVERITY,
        "Action required with lost events", SER_REQUIRED),
    row(AR_BITS, AR_SET, MCE_KEEP_SEVERITY,
        "Action required but unaffected thread is continuable", SER_REQUIRED, CTX_ANY,
        RIPV | EIPV, RIPV),
    row(AR_BITS | 0xefff, AR_SET | 0x134, MCE_AR_SEVERITY,
        "Action required: data load error in a user process", SER_REQUIRED, CTX_USER),
    row(AR_BITS | 0xefff, AR_SET | 0x150, MCE_AR_SEVERITY,
        "Action required: instruction fetch error in a user process", SER_REQUIRED, CTX_USER),
    row(AO_BITS, UC | S | AR, MCE_PANIC_SEVERITY, "Action required: unknown MCACOD",
        SER_REQUIRED),
    row(AO_BITS | 0xeff0, UC | S | 0xc0, MCE_AO_SEVERITY,
        "Action optional: memory scrubbing error", SER_REQUIRED),
    row(AO_BITS | 0xefff, UC | S | 0x17a, MCE_AO_SEVERITY,
        "Action optional: last level cache writeback error", SER_REQUIRED),
    row(AO_BITS, UC | S, MCE_SOME_SEVERITY, "Action optional: unknown MCACOD", SER_REQUIRED),
    row(AO_BITS, OVER | UC | S, MCE_SOME_SEVERITY, "Action optional with lost events",
        SER_REQUIRED),
    row(OVER | UC, OVER | UC, MCE_PANIC_SEVERITY, "Overflowed uncorrected"),
    row(UC, UC, MCE_UC_SEVERITY, "Uncorrected"),
    row(0, 0, MCE_SOME_SEVERITY, "No match"),
};

int mce_severity(struct mce *m, int tolerant, char **msg)
{
    // Privilege level 3 is user mode.
    u8 context = (m->cs & 3) == 3 ? CTX_USER : CTX_KERNEL;
    struct severity *s = severities;
    for (;; s++) {
        if ((m->status & s->mask) != s->result)
            continue;
        if ((m->mcgstatus & s->mcgmask) != s->mcgres)
            continue;
        if (s->ser == SER_REQUIRED && !mca_cfg.ser)
            continue;
        if (s->ser == SER_NO && mca_cfg.ser)
            continue;
        if (s->context && s->context != context)
            continue;
        break;      // the last row has no condition
    }
    if (msg)
        *msg = (char *)s->msg;
    s->covered = 1;
    if (context == CTX_KERNEL && s->sev >= MCE_UC_SEVERITY && (panic_on_oops || tolerant < 1))
        return MCE_PANIC_SEVERITY;
    return s->sev;
}

}
