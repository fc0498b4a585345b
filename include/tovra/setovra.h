#pragma once
// The type-enforcement module as the rest of the kernel sees it: its
// start-up call and whether it is the active module.
extern "C" {
int setovra_init(void);
int setovra_is_enabled(void);
}
