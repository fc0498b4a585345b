// In-kernel tests of the supplementary group lists: block layout by size,
// the sort that set_groups applies across block boundaries, the binary
// search, the membership tests and the list's references.
#include <tovra/ktest.h>
#include <tovra/cred.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include "../security/cred_sandbox_ktest.h"

KTEST(cred_groups, blocks_follow_the_size)
{
    const struct {
        int count, nblocks;
        bool small;
    } cases[] = {
        { 0, 1, true }, { 1, 1, true }, { 32, 1, true }, { 33, 1, false },
        { 1024, 1, false }, { 1025, 2, false }, { 65536, 64, false },
    };
    for (auto &c : cases) {
        struct group_info *gi = groups_alloc(c.count);
        KASSERT(gi, "count %d", c.count);
        KEXPECT_EQ(gi->ngroups, c.count);
        KEXPECT_EQ(gi->nblocks, c.nblocks, "count %d", c.count);
        KEXPECT_EQ(atomic_read(&gi->usage), 1);
        KEXPECT_EQ(gi->blocks[0] == gi->small_block, c.small, "count %d", c.count);
        // Slots spread over every block, and the very last, are writable.
        for (int i = 0; i < c.count; i += 1023)
            GROUP_AT(gi, i) = KGIDT_INIT(i);
        if (c.count)
            GROUP_AT(gi, c.count - 1) = KGIDT_INIT(c.count);
        put_group_info(gi);
    }
    KEXPECT(!groups_alloc(-1), "a negative count");
}

namespace {

u32 lcg(u32 &state)
{
    state = state * 1103515245U + 12345U;
    return state;
}

} // namespace

KTEST(cred_groups, set_groups_sorts_and_search_finds_exactly_the_members)
{
    struct cred *c = prepare_creds();
    KASSERT(c);
    // Sizes around the small block, the gap sequence and a block boundary;
    // values with the top bit set must sort as unsigned.
    const int sizes[] = { 1, 2, 5, 13, 14, 32, 33, 41, 1024, 1025, 2100 };
    for (int n : sizes) {
        struct group_info *gi = groups_alloc(n);
        KASSERT(gi);
        u32 state = (u32)n;
        u32 sum = 0, xsum = 0;
        for (int i = 0; i < n; i++) {
            // Even values only, a few repeated, so odd ones are known absent.
            u32 v = (lcg(state) & ~1U) % (i % 7 == 3 ? 64U : 0xfffffff0U);
            if (i % 5 == 0)
                v |= 0x80000000U;
            GROUP_AT(gi, i) = KGIDT_INIT(v);
            sum += v;
            xsum ^= v * 2654435761U;
        }
        KEXPECT_EQ(set_groups(c, gi), 0);
        KEXPECT_EQ(c->group_info, gi);
        KEXPECT_EQ(atomic_read(&gi->usage), 2, "the credentials hold one");
        put_group_info(gi);

        u32 sum2 = 0, xsum2 = 0;
        bool sorted = true, found = true, absent = true;
        for (int i = 0; i < n; i++) {
            u32 v = __kgid_val(GROUP_AT(gi, i));
            sum2 += v;
            xsum2 ^= v * 2654435761U;
            if (i && __kgid_val(GROUP_AT(gi, i - 1)) > v)
                sorted = false;
            found &= groups_search(gi, KGIDT_INIT(v)) == 1;
            absent &= groups_search(gi, KGIDT_INIT(v + 1)) == 0;
        }
        KEXPECT(sorted, "%d groups in ascending order", n);
        KEXPECT(sum == sum2 && xsum == xsum2, "%d groups: the same members", n);
        KEXPECT(found, "%d groups: every member is found", n);
        KEXPECT(absent, "%d groups: no non-member is found", n);
        KEXPECT(!groups_search(gi, KGIDT_INIT(0xffffffffU)));
    }
    KEXPECT(!groups_search(nullptr, KGIDT_INIT(1)));
    abort_creds(c);
}

KTEST(cred_groups, membership_counts_the_fs_or_effective_group_and_the_list)
{
    struct group_info *gi = groups_alloc(3);
    KASSERT(gi);
    GROUP_AT(gi, 0) = KGIDT_INIT(700);
    GROUP_AT(gi, 1) = KGIDT_INIT(10);
    GROUP_AT(gi, 2) = KGIDT_INIT(300);
    {
        cred_sandbox sandbox([](struct cred *c) {
            c->gid = KGIDT_INIT(1);
            c->egid = KGIDT_INIT(2);
            c->fsgid = KGIDT_INIT(3);
        });
        KASSERT(sandbox.ok());
        KEXPECT_EQ(set_current_groups(gi), 0);
        KEXPECT_EQ(current_cred()->group_info, gi);
        KEXPECT_EQ(atomic_read(&gi->usage), 2, "the caller's and the credentials'");

        const struct {
            gid_t gid;
            int in_group, in_egroup;
        } cases[] = {
            { 1, 0, 0 },    // the real group alone counts for neither
            { 2, 0, 1 },
            { 3, 1, 0 },
            { 10, 1, 1 }, { 300, 1, 1 }, { 700, 1, 1 },
            { 11, 0, 0 }, { 0, 0, 0 },
        };
        for (auto &c : cases) {
            KEXPECT_EQ(in_group_p(KGIDT_INIT(c.gid)), c.in_group, "gid %u", c.gid);
            KEXPECT_EQ(in_egroup_p(KGIDT_INIT(c.gid)), c.in_egroup, "gid %u", c.gid);
        }
    }
    // The sandbox's records go after a grace period; the list with them.
    synchronize_rcu();
    rcu_barrier();
    KEXPECT_EQ(atomic_read(&gi->usage), 1, "only the test's reference is left");
    put_group_info(gi);
}
