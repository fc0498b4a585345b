#pragma once
// What the quota core's files share: the global locks, the statistics and
// the dirty-state helpers of records.
#include <tovra/quotaops.h>
#include <tovra/percpu_counter.h>
#include <tovra/bitops.h>

struct dqstats {
    int stat[_DQST_DQSTAT_LAST];                        // snapshots shown in /proc/sys/fs/quota
    struct percpu_counter counter[_DQST_DQSTAT_LAST];
};

extern "C" {
// The hash, in-use, free and dirty lists and the format registry.
extern spinlock_t dq_list_lock;
// quota_info.flags.
extern spinlock_t dq_state_lock;
extern struct dqstats dqstats;
// Test-only: run by a resume between letting the type go and reloading it.
extern void (*dquot_resume_unlocked_hook)(struct super_block *sb, int type);
}

namespace quota_core {

inline void dqstats_inc(int type)
{
    percpu_counter_inc(&dqstats.counter[type]);
}

inline void dqstats_dec(int type)
{
    percpu_counter_dec(&dqstats.counter[type]);
}

inline bool dquot_dirty(const struct dquot *dquot)
{
    return test_bit(DQ_MOD_B, &dquot->dq_flags);
}

inline int mark_dquot_dirty(struct dquot *dquot)
{
    return dquot->dq_sb->dq_op->mark_dirty(dquot);
}

inline bool info_dirty(const struct mem_dqinfo *info)
{
    return test_bit(DQF_INFO_DIRTY_B, &info->dqi_flags);
}

inline void dqput_all(struct dquot **dquot)
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
        dqput(dquot[cnt]);
}

} // namespace quota_core
