#pragma once
// prctl option numbers.

// ---- Capability options (answered by the capability rules) ----------------
#define PR_GET_KEEPCAPS         7
#define PR_SET_KEEPCAPS         8
#define PR_CAPBSET_READ         23
#define PR_CAPBSET_DROP         24
#define PR_GET_SECUREBITS       27
#define PR_SET_SECUREBITS       28
