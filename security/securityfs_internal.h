#pragma once
// securityfs internals shared with its in-kernel tests.

// The internal mount's pins: one per entry that exists.
int securityfs_pin_count(void);
