#pragma once
// Audit codes that programs see outside the audit interface itself.

// The architecture code of the i386 system-call interface (secure-computing
// data and SIGSYS records carry it).
#define AUDIT_ARCH_I386 0x40000003
