#pragma once
// The lock functions live in one section, so that an address inside them
// can be told apart and charged to the lock's caller (in_lock_functions).
#define __lockfunc __attribute__((__section__(".spinlock.text"), __noinline__))
