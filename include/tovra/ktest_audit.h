#pragma once
// In-kernel tests of audit records: the delivery thread stopped so that the
// queues hold what a case made, and the settings put back at the end.
#include <tovra/audit.h>
#include <tovra/kthread.h>
#include <tovra/mutex.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>

// No control message runs, the delivery thread is gone and the settings
// are put back at the end.
struct audit_quiet {
    u32 limit = audit_backlog_limit, wait = audit_backlog_wait_time, def = audit_default;
    int pid = audit_pid;
    audit_quiet()
    {
        mutex_lock(&audit_cmd_mutex);
        if (kauditd_task) {
            kthread_stop(kauditd_task);
            kauditd_task = nullptr;
        }
    }
    ~audit_quiet()
    {
        skb_queue_purge(&audit_skb_queue);
        skb_queue_purge(&audit_skb_hold_queue);
        audit_backlog_limit = limit;
        audit_backlog_wait_time = wait;
        audit_backlog_wait_set(wait);
        audit_default = def;
        audit_pid = pid;
        mutex_unlock(&audit_cmd_mutex);
    }
    audit_quiet(const audit_quiet &) = delete;
    audit_quiet &operator=(const audit_quiet &) = delete;
};

// Records reach the daemon's queue and stay there (no printing, no rate
// limit of the console): a stand-in daemon's number while it lives.
struct audit_collect : audit_quiet {
    audit_collect()
    {
        audit_pid = 1;
        audit_backlog_limit = 0;
        skb_queue_purge(&audit_skb_queue);
    }
    // The records of type queued so far whose text holds s.
    int count(int type, const char *s) const
    {
        int n = 0;
        unsigned long flags;
        spin_lock_irqsave(&audit_skb_queue.lock, flags);
        for (struct sk_buff *skb = audit_skb_queue.next;
             skb != (struct sk_buff *)&audit_skb_queue; skb = skb->next) {
            auto *nlh = (struct nlmsghdr *)skb->data;
            if (nlh->nlmsg_type != type)
                continue;
            const char *t = (const char *)nlmsg_data(nlh);
            if (strnstr(t, s, nlh->nlmsg_len))
                n++;
        }
        spin_unlock_irqrestore(&audit_skb_queue.lock, flags);
        return n;
    }
};
