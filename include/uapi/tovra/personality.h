#pragma once
// Personality flags that change how an address space is laid out.
#define ADDR_NO_RANDOMIZE   0x0040000   // no address-space randomisation
#define ADDR_COMPAT_LAYOUT  0x0200000   // the legacy bottom-up layout
#define READ_IMPLIES_EXEC   0x0400000   // readable mappings are executable

// uname reports a 2.6-style release.
#define UNAME26             0x0020000

// select, pselect6 and ppoll leave the caller's timeout unchanged.
#define STICKY_TIMEOUTS     0x4000000
