// The Xen guest's trace events (multicall batches, MMU operations,
// descriptor tables) and the hypercall names their lines print.
#define TRACE_EVENTS_DEFINE
#include <trace/events/xen.h>

namespace {
// Numbers 0 to 55 are covered, holes included. The constant serves both as the bound in
// xen_hypercall_name and as the expected table size.
constexpr unsigned XEN_HYPERCALL_NAMES = 56;
// Indexed by hypercall number; a hole has no name.
constexpr const char *hypercall_names[] = {
    "(set_trap_table)", // 0
    "(mmu_update)", // 1
    "(set_gdt)", // 2
    "(stack_switch)", // 3
    "(set_callbacks)", // 4
    "(fpu_taskswitch)", // 5
    "(sched_op_compat)", // 6
    "(dom0_op)", // 7
    "(set_debugreg)", // 8
    "(get_debugreg)", // 9
    "(update_descriptor)", // 10
    nullptr, // 11
    "(memory_op)", // 12
    "(multicall)", // 13
    "(update_va_mapping)", // 14
    "(set_timer_op)", // 15
    "(event_channel_op_compat)", // 16
    "(xen_version)", // 17
    "(console_io)", // 18
    "(physdev_op_compat)", // 19
    "(grant_table_op)", // 20
    "(vm_assist)", // 21
    "(update_va_mapping_otherdomain)", // 22
    "(iret)", // 23
    "(vcpu_op)", // 24
    "(set_segment_base)", // 25
    "(mmuext_op)", // 26
    "(acm_op)", // 27
    "(nmi_op)", // 28
    "(sched_op)", // 29
    "(callback_op)", // 30
    "(xenoprof_op)", // 31
    "(event_channel_op)", // 32
    "(physdev_op)", // 33
    "(hvm_op)", // 34
    nullptr, // 35
    nullptr, // 36
    nullptr, // 37
    nullptr, // 38
    nullptr, // 39
    nullptr, // 40
    nullptr, // 41
    nullptr, // 42
    nullptr, // 43
    nullptr, // 44
    nullptr, // 45
    nullptr, // 46
    nullptr, // 47
    "(arch_0)", // 48
    "(arch_1)", // 49
    "(arch_2)", // 50
    "(arch_3)", // 51
    "(arch_4)", // 52
    "(arch_5)", // 53
    "(arch_6)", // 54
    "(arch_7)", // 55
};
// The array takes its length from its initialisers, so an entry dropped or added by mistake stops
// the build here. Two swapped names would still pass, since position alone ties a name to its
// number.
static_assert(sizeof(hypercall_names) / sizeof(hypercall_names[0]) == XEN_HYPERCALL_NAMES);
} // namespace

// The result is a string constant or an empty string, never null, so it can go straight to a %s.
// It must not be freed.
extern "C" const char *xen_hypercall_name(unsigned op)
{
    // The range test comes first, so the table is not read past its end: 29 gives "(sched_op)",
    // the hole at 11 and the out-of-range 56 both give "".
    if (op >= XEN_HYPERCALL_NAMES || !hypercall_names[op])
        return "";
    return hypercall_names[op];
}
