#pragma once
// Controls of the host test doubles (tests/host/doubles.cpp).
extern "C" {
// -1: allocations succeed; N >= 0: the allocation after N more successes
// fails, and every one after it, until reset to -1.
extern int host_alloc_fail_countdown;
// N > 0: the next N allocations fail, those after them succeed.
extern int host_alloc_fail_next;
// Heap objects allocated and not yet freed (leak checks compare it).
extern int host_live_allocs;
extern int host_warn_count;
// The taint flags add_taint was given, one bit each.
extern unsigned long host_taints;
extern int host_bug_count;
// local_clock() returns this.
extern unsigned long long host_local_clock_ns;
}

// User copies fault after this many more bytes (-1: never).
extern "C" int host_user_fault_countdown;
// Atomic page mappings taken and not yet released.
extern "C" int host_kmap_atomic_depth;
// kmap_flush_unused() calls.
extern "C" int host_kmap_flushes;
// Module-load requests: count, last name, and an optional stand-in loader.
extern "C" int host_request_module_count;
extern "C" char host_request_module_name[64];
extern "C" int (*host_request_module_hook)(const char *name);
// slab_is_available() returns this (false: start-up code uses boot memory).
extern "C" bool host_slab_available;
// get_random_bytes() calls this when set, else fills with zeros.
extern "C" void (*host_random_bytes_hook)(void *buf, int nbytes);
// Calls of touch_nmi_watchdog().
extern "C" int host_nmi_watchdog_touches;
// Tasks made runnable by the scheduler double's try_to_wake_up.
extern "C" int host_wakeups;
// Grace periods waited for by synchronize_rcu().
extern "C" int host_grace_periods;
// Sleepable RCU: readers inside now (all domains), grace periods waited for.
extern "C" int host_srcu_readers;
extern "C" int host_srcu_grace_periods;
// Called once by the next schedule(): what happens while the caller sleeps.
extern "C" void (*host_schedule_hook)(void);
// irq_work_queue() records the work queued last and counts the calls.
struct irq_work;
extern "C" struct irq_work *host_irq_work_last;
extern "C" int host_irq_work_queued;
// capable(CAP_SYS_RAWIO) answers this.
extern "C" bool host_may_rawio;
// capable(CAP_NET_ADMIN) answers this.
extern "C" bool host_may_net_admin;
// The routing-netlink lock double: depth held, and how often it was released.
extern "C" int host_rtnl_depth;
extern "C" int host_rtnl_drops;
// The timer mod_timer armed last (timers never fire on the host).
struct timer_list;
extern "C" struct timer_list *host_timer_last_armed;
// References taken by try_module_get on a non-null module and not yet put.
extern "C" int host_module_refs;
