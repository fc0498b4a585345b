#pragma once
// The audit records of a case, captured: auditing on, the records kept in
// the backlog queue (a daemon that is not this task registered, the
// delivery thread stopped) and looked for by their text.
#include <tovra/ktest.h>
#include <tovra/kthread.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include "../../kernel/audit_internal.h"

namespace xfrm_ktest {

// Records go to the backlog queue while a daemon that is not this task is
// registered and the delivery thread is stopped.
struct audit_capture {
    u32 enabled = audit_enabled;
    int pid = audit_pid;
    audit_capture()
    {
        mutex_lock(&audit_cmd_mutex);
        if (kauditd_task) {
            kthread_stop(kauditd_task);
            kauditd_task = nullptr;
        }
        skb_queue_purge(&audit_skb_queue);
        audit_enabled = 1;
        audit_pid = 0x3fffffff;
    }
    ~audit_capture()
    {
        skb_queue_purge(&audit_skb_queue);
        audit_enabled = enabled;
        audit_pid = pid;
        mutex_unlock(&audit_cmd_mutex);
    }
    // The text of the first queued record containing what, or null.
    bool find(const char *what, const char *tail = nullptr)
    {
        static char text[512];
        struct sk_buff *skb;
        bool found = false;
        while (!found && (skb = skb_dequeue(&audit_skb_queue)) != nullptr) {
            auto *nlh = (struct nlmsghdr *)skb->data;
            int len = (int)skb->len - NLMSG_HDRLEN;
            if (len > (int)sizeof(text) - 1)
                len = sizeof(text) - 1;
            memcpy(text, nlmsg_data(nlh), len);
            text[len] = 0;
            while (len > 0 && (text[len - 1] == 0 || text[len - 1] == '\n'))
                text[--len] = 0;
            if (strstr(text, what)) {
                size_t tl = tail ? strlen(tail) : 0;
                found = !tail || ((size_t)len >= tl && !strcmp(text + len - tl, tail));
                if (!found)
                    printk("xfrm ktest: record \"%s\"\n", text);
            }
            kfree_skb(skb);
        }
        return found;
    }
};

} // namespace xfrm_ktest
