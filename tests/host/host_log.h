#pragma once
// The kernel log as the host tests read it back.
#include <string>
#include <tovra/types.h>
#include "../../kernel/printk/internal.h"

// The records from sequence number `since` on, one a line.
inline std::string host_log_since(u64 since)
{
    std::string out;
    u32 idx = log_first_idx;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        struct printk_log *m = log_from_idx(idx);
        if (seq >= since)
            out += std::string(log_text(m), m->text_len) + "\n";
        idx = log_next(idx);
    }
    return out;
}
