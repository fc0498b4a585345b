// The choice among the known hypervisors, on tables of stand-ins.
#include <tovra/kernel.h>
#include <tovra/ktest.h>
#include <x86/hypervisor.h>

namespace {

u32 answers[4];
u32 detect0() { return answers[0]; }
u32 detect1() { return answers[1]; }
u32 detect2() { return answers[2]; }
u32 detect3() { return answers[3]; }

const hypervisor_x86 xen = { "xen", detect0, nullptr, nullptr, nullptr };
const hypervisor_x86 vmw = { "vmw", detect1, nullptr, nullptr, nullptr };
const hypervisor_x86 msh = { "msh", detect2, nullptr, nullptr, nullptr };
const hypervisor_x86 qeb = { "qeb", detect3, nullptr, nullptr, nullptr };
const hypervisor_x86 *const table[] = { &xen, &vmw, &msh, &qeb };

} // namespace

// The largest answer wins, a tie keeps table order, a detection by the
// firmware (1) loses to any CPUID base, and no answer picks nothing.
KTEST(hypervisor, strongest_answer_wins_ties_keep_table_order)
{
    const struct {
        u32 a[4];
        const hypervisor_x86 *want;
    } cases[] = {
        { { 0, 0, 0, 0 }, nullptr },
        { { 0x40000100, 0, 0, 0x40000000 }, &xen },
        { { 0x40000000, 0, 0, 0x40000100 }, &qeb },
        { { 0x40000000, 0, 0, 0x40000000 }, &xen },
        { { 0, 1, 0x40000000, 0 }, &msh },
        { { 0, 1, 0, 0 }, &vmw },
        { { 0, 0x40000000, 0x40000000, 0x40000000 }, &vmw },
    };
    for (auto &c : cases) {
        memcpy(answers, c.a, sizeof(answers));
        const hypervisor_x86 *got = detect_hypervisor_vendor(table, ARRAY_SIZE(table));
        KEXPECT(got == c.want, "answers %#x %#x %#x %#x: got %s", c.a[0], c.a[1], c.a[2], c.a[3],
                got ? got->name : "none");
    }
}
