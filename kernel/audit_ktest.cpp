// Audit records in the kernel: the text encoders and their growth, the
// backlog reserve of callers that cannot sleep, records held for the first
// daemon, and serials and queueing from every CPU. The delivery thread is
// stopped for each case so that the queues hold what the case made.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/skbuff.h>
#include <tovra/netlink.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <tovra/sort.h>

namespace {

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
};

// The text of a record under construction after its "audit(...): " header.
const char *body(struct audit_buffer *ab, int *len)
{
    auto *nlh = (struct nlmsghdr *)ab->skb->data;
    const char *t = (const char *)nlmsg_data(nlh);
    int total = (int)ab->skb->len - NLMSG_HDRLEN;
    const char *p = (const char *)memchr(t, ' ', (size_t)total);
    *len = p ? total - (int)(p + 1 - t) : 0;
    return p ? p + 1 : t;
}

// A record that never reaches the log.
void discard(struct audit_buffer *ab)
{
    kfree_skb(ab->skb);
    ab->skb = nullptr;
    audit_log_end(ab);
}

} // namespace

KTEST(audit, encoders_quote_or_hex)
{
    audit_quiet q;
    struct {
        const char *in;
        size_t len;
        const char *out;
    } cases[] = {
        { "abc", 3, "\"abc\"" },
        { "a b", 3, "612062" },
        { "a\"b", 3, "612262" },
        { "~!", 2, "\"~!\"" },
        { "\x7f", 1, "7F" },
        { "\xc3\xa9", 2, "C3A9" },
        { "tab\there", 8, "7461620968657265" },
        { "nul\0in", 6, "6E756C00696E" },
    };
    for (auto &c : cases) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
        KASSERT(ab);
        audit_log_n_untrustedstring(ab, c.in, c.len);
        int len;
        const char *t = body(ab, &len);
        KEXPECT(len == (int)strlen(c.out) && !memcmp(t, c.out, (size_t)len), "%s: got %.*s",
                c.out, len, t);
        discard(ab);
    }
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    KASSERT(ab);
    static const unsigned char bytes[] = { 0x0A, 0xFF };
    audit_log_n_hex(ab, bytes, 2);
    audit_log_key(ab, nullptr);
    audit_log_key(ab, "k 1");
    int len;
    const char *t = body(ab, &len);
    static const char want[] = "0AFF key=(null) key=6B2031";
    KEXPECT(len == (int)sizeof(want) - 1 && !memcmp(t, want, (size_t)len), "got %.*s", len, t);
    discard(ab);
}

KTEST(audit, records_grow_past_their_first_room)
{
    audit_quiet q;
    static char text[3000];
    memset(text, 'x', sizeof(text) - 1);
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    KASSERT(ab);
    audit_log_format(ab, "%s", text);
    int len;
    const char *t = body(ab, &len);
    KEXPECT_EQ(len, (int)sizeof(text) - 1, "formatted text kept whole");
    KEXPECT(t[len - 1] == 'x' && t[0] == 'x');
    static unsigned char raw[2500];
    memset(raw, 0xAB, sizeof(raw));
    audit_log_n_hex(ab, raw, sizeof(raw));
    audit_log_n_string(ab, text, 2000);
    t = body(ab, &len);
    KEXPECT_EQ(len, (int)sizeof(text) - 1 + 5000 + 2002, "hex and quoted text appended whole");
    KEXPECT(t[sizeof(text) - 1] == 'A' && t[sizeof(text) - 1 + 4999] == 'B');
    KEXPECT(t[len - 1] == '"' && t[len - 2002] == '"');
    discard(ab);
}

KTEST(audit, callers_that_cannot_sleep_go_five_over_the_limit)
{
    audit_quiet q;
    audit_pid = 0x3fffffff;     // a daemon that is not this task: records queue
    audit_backlog_limit = 64;
    int lost = atomic_read(&audit_lost);
    int made = 0;
    while (made < 100) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUREC_CONFIG_CHANGE);
        if (!ab)
            break;
        audit_log_end(ab);
        made++;
    }
    KEXPECT_EQ(made, 70, "refused once more than 69 wait");
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_queue), 70);
    KEXPECT_EQ(atomic_read(&audit_lost), lost + 1);
    KEXPECT_EQ(audit_backlog_wait_in_force(), 0u, "nobody waits after an overflow");
    // A caller that may sleep does not wait now either.
    KEXPECT(!audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE));
    KEXPECT_EQ(atomic_read(&audit_lost), lost + 2);
    // Room again: the next start restores the configured wait.
    skb_queue_purge(&audit_skb_queue);
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    KEXPECT(ab);
    audit_log_end(ab);
    KEXPECT_EQ(audit_backlog_wait_in_force(), audit_backlog_wait_time);
}

KTEST(audit, records_held_for_the_first_daemon)
{
    audit_quiet q;
    audit_pid = 0;
    audit_default = 1;
    audit_backlog_limit = 2;
    int lost = atomic_read(&audit_lost);
    static const int types[] = { AUREC_CONFIG_CHANGE, AUREC_END_OF_EVENT, AUREC_CONFIG_CHANGE };
    for (int type : types) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, type);
        KASSERT(ab);
        audit_log_format(ab, "held");
        audit_log_end(ab);
    }
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_hold_queue), 2, "kept up to the backlog limit");
    struct sk_buff *second = audit_skb_hold_queue.next->next;
    KEXPECT_EQ(((struct nlmsghdr *)second->data)->nlmsg_type, (u16)AUREC_END_OF_EVENT,
               "end-of-event records are kept too");
    auto *nlh = (struct nlmsghdr *)second->data;
    KEXPECT_EQ(nlh->nlmsg_len, second->len - NLMSG_HDRLEN, "the length field is the text's");
    KEXPECT(atomic_read(&audit_lost) <= lost + 3);
    // Without the boot choice nothing is kept.
    skb_queue_purge(&audit_skb_hold_queue);
    audit_default = 0;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_CONFIG_CHANGE);
    audit_log_end(ab);
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_hold_queue), 0);
}

namespace {

constexpr int SERIAL_ROUNDS = 200;
constexpr int SERIAL_WORKERS = 8;

struct serial_arg {
    struct completion done;
};

int serial_worker(void *p)
{
    auto *a = (serial_arg *)p;
    for (int i = 0; i < SERIAL_ROUNDS; i++) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC, AUREC_CONFIG_CHANGE);
        if (ab)
            audit_log_format(ab, "cpu=%d", smp_processor_id());
        audit_log_end(ab);
    }
    complete(&a->done);
    return 0;
}

u32 serial_of(struct sk_buff *skb)
{
    const char *t = (const char *)nlmsg_data((struct nlmsghdr *)skb->data);
    const char *c = (const char *)memchr(t, ':', skb->len - NLMSG_HDRLEN);
    u32 v = 0;
    for (c = c ? c + 1 : t; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (u32)(*c - '0');
    return v;
}

int cmp_u32(const void *a, const void *b)
{
    u32 x = *(const u32 *)a, y = *(const u32 *)b;
    return x < y ? -1 : x > y;
}

} // namespace

KTEST(audit, serials_unique_from_every_cpu)
{
    audit_quiet q;
    audit_pid = 0x3fffffff;
    audit_backlog_limit = 0;    // everything queues
    static serial_arg args[SERIAL_WORKERS];
    struct task_struct *tasks[SERIAL_WORKERS];
    int n = locking_ktest::make_bound_per_cpu(tasks, SERIAL_WORKERS, 2, [&](int i, int) {
        init_completion(&args[i].done);
        return kthread_create(serial_worker, &args[i], "auditser/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&args[i].done);
    int total = n * SERIAL_ROUNDS;
    KEXPECT_EQ((int)skb_queue_len(&audit_skb_queue), total, "%d workers on %u CPUs", n,
               num_online_cpus());
    u32 *seen = (u32 *)kcalloc((size_t)total, sizeof(u32), GFP_KERNEL);
    KASSERT(seen);
    int count = 0;
    while (struct sk_buff *skb = skb_dequeue(&audit_skb_queue)) {
        if (count < total)
            seen[count++] = serial_of(skb);
        kfree_skb(skb);
    }
    sort(seen, (size_t)count, sizeof(u32), cmp_u32, nullptr);
    int dupes = 0;
    for (int i = 1; i < count; i++)
        dupes += seen[i] == seen[i - 1] || !seen[i];
    KEXPECT_EQ(dupes, 0, "every record has a serial of its own");
    KEXPECT_EQ(seen[count - 1] - seen[0], (u32)(count - 1), "serials are consecutive");
    kfree(seen);
}
