// Performance events: overflow handling (throttling, frequency retuning,
// the refresh limit), the byte layout of sample records and of the side-band
// records (mappings, command names, forks and exits, throttling, reads), and
// their delivery to the events that asked for them.
#include "internal.h"
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/string.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/fs.h>
#include <tovra/dcache.h>
#include <tovra/slab.h>
#include <tovra/signal.h>
#include <tovra/fs_file.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <x86/ptrace.h>
#include <x86/process.h>
#include <x86/vdso.h>
#include <tovra/uaccess.h>
#include <tovra/namei.h>
#include <tovra/kdev_t.h>
#include <tovra/fs_inode.h>

namespace perf {

extern "C" {

atomic_t nr_mmap_events, nr_comm_events, nr_task_events, nr_freq_events;
DEFINE_PER_CPU(int, perf_throttled_count);
DEFINE_PER_CPU(u64, perf_throttled_seq);
int max_samples_per_tick = 400;

} // extern "C"

namespace {

template <typename T>
void output_put(struct perf_output_handle *handle, const T &x)
{
    perf_output_copy(handle, &x, sizeof(x));
}

u32 event_pid(struct perf_event *event, struct task_struct *p)
{
    if (event->parent)
        event = event->parent;
    return (u32)task_tgid_nr_ns(p, event->ns);
}

u32 event_tid(struct perf_event *event, struct task_struct *p)
{
    if (event->parent)
        event = event->parent;
    return (u32)task_pid_nr_ns(p, event->ns);
}

} // namespace

// ---- Precomputed sizes ---------------------------------------------------------

namespace {

struct fixed_sizes {
    int read, header, id_header;
};

// The fixed parts of an event's records when its group has nr members.
fixed_sizes record_sizes(const struct perf_event_attr &attr, int nr)
{
    u64 fmt = attr.read_format;
    int entry = 8, size = 0;
    if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
        size += 8;
    if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
        size += 8;
    if (fmt & PERF_FORMAT_ID)
        entry += 8;
    if (fmt & PERF_FORMAT_GROUP)
        size += 8;
    else
        nr = 1;
    size += entry * nr;

    u64 st = attr.sample_type;
    constexpr u64 fixed8 = PERF_SAMPLE_IP | PERF_SAMPLE_ADDR | PERF_SAMPLE_PERIOD |
                           PERF_SAMPLE_WEIGHT | PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_TRANSACTION;
    int hs = 8 * __builtin_popcountll(st & fixed8);
    if (st & PERF_SAMPLE_READ)
        hs += size;
    constexpr u64 id8 = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID |
                        PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU | PERF_SAMPLE_IDENTIFIER;
    return { size, hs, 8 * __builtin_popcountll(st & id8) };
}

// A record's size is 16 bits. Fixed parts up to this much leave room for
// the variable ones (call chain, raw data, branch stack, user registers);
// the user stack dump shrinks to what is left.
constexpr int GROUP_RECORD_LIMIT = 16 * 1024;

bool fits_with(const struct perf_event *event, int nr)
{
    fixed_sizes s = record_sizes(event->attr, nr);
    int sample = (int)sizeof(struct perf_event_header) + s.header + s.id_header;
    int read = (int)sizeof(struct perf_event_header) + 8 + s.read + s.id_header;
    return max(sample, read) <= GROUP_RECORD_LIMIT;
}

} // namespace

void event_header_sizes(struct perf_event *event)
{
    fixed_sizes s = record_sizes(event->attr, 1 + event->group_leader->nr_siblings);
    event->read_size = (u16)s.read;
    event->header_size = (u16)s.header;
    event->id_header_size = (u16)s.id_header;
}

bool group_fits(struct perf_event *leader, struct perf_event *event)
{
    const int nr = leader->nr_siblings + 2;
    if (!fits_with(leader, nr) || !fits_with(event, nr))
        return false;
    struct perf_event *s;
    list_for_each_entry(s, &leader->sibling_list, group_entry)
        if (!fits_with(s, nr))
            return false;
    return true;
}

u64 output_read_size(struct perf_event *event) { return event->read_size; }

} // namespace perf

using namespace perf;

namespace {

void set_header_fields(struct perf_sample_data *data, struct perf_event *event)
{
    u64 st = event->attr.sample_type;
    data->type = st;
    if (st & PERF_SAMPLE_TID) {
        data->tid_entry.pid = event_pid(event, current);
        data->tid_entry.tid = event_tid(event, current);
    }
    if (st & PERF_SAMPLE_TIME)
        data->time = perf::clock();
    if (st & (PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER))
        data->id = event_id_primary(event);
    if (st & PERF_SAMPLE_STREAM_ID)
        data->stream_id = event->id;
    if (st & PERF_SAMPLE_CPU) {
        data->cpu_entry.cpu = (u32)raw_smp_processor_id();
        data->cpu_entry.reserved = 0;
    }
}

void output_id_fields(struct perf_output_handle *handle, struct perf_sample_data *data)
{
    u64 st = data->type;
    if (st & PERF_SAMPLE_TID)
        output_put(handle, data->tid_entry);
    if (st & PERF_SAMPLE_TIME)
        output_put(handle, data->time);
    if (st & PERF_SAMPLE_ID)
        output_put(handle, data->id);
    if (st & PERF_SAMPLE_STREAM_ID)
        output_put(handle, data->stream_id);
    if (st & PERF_SAMPLE_CPU)
        output_put(handle, data->cpu_entry);
    if (st & PERF_SAMPLE_IDENTIFIER)
        output_put(handle, data->id);
}

// The read values, written from the event's CPU without cross-calls.
extern "C" void perf_output_read(struct perf_output_handle *handle, struct perf_event *event)
{
    u64 fmt = event->attr.read_format;
    u64 now, enabled = 0, running = 0;
    if (fmt & (PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING))
        calc_timer_values(event, &now, &enabled, &running);
    if (!(fmt & PERF_FORMAT_GROUP)) {
        u64 values[4];
        int n = 0;
        values[n++] = event_count(event);
        if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
            values[n++] = enabled + (u64)atomic64_read(&event->child_total_time_enabled);
        if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
            values[n++] = running + (u64)atomic64_read(&event->child_total_time_running);
        if (fmt & PERF_FORMAT_ID)
            values[n++] = event_id_primary(event);
        perf_output_copy(handle, values, (unsigned)(n * 8));
        return;
    }
    struct perf_event *leader = event->group_leader;
    u64 values[5];
    int n = 0;
    values[n++] = 1 + (u64)leader->nr_siblings;
    if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
        values[n++] = enabled;
    if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
        values[n++] = running;
    if (leader != event)
        event_read_local(leader);
    values[n++] = event_count(leader);
    if (fmt & PERF_FORMAT_ID)
        values[n++] = event_id_primary(leader);
    perf_output_copy(handle, values, (unsigned)(n * 8));
    struct perf_event *s;
    list_for_each_entry(s, &leader->sibling_list, group_entry) {
        n = 0;
        if (s != event && s->state == PERF_EVENT_STATE_ACTIVE)
            s->pmu->read(s);
        values[n++] = event_count(s);
        if (fmt & PERF_FORMAT_ID)
            values[n++] = event_id_primary(s);
        perf_output_copy(handle, values, (unsigned)(n * 8));
    }
}

} // namespace

extern "C" {

void perf_event_header__init_id(struct perf_event_header *header,
                                struct perf_sample_data *data, struct perf_event *event)
{
    if (event->attr.sample_id_all) {
        header->size = (u16)(header->size + event->id_header_size);
        set_header_fields(data, event);
    }
}

void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
                                  struct perf_sample_data *sample)
{
    if (event->attr.sample_id_all)
        output_id_fields(handle, sample);
}

void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
                         struct perf_event *event, struct pt_regs *regs)
{
    u64 st = event->attr.sample_type;
    header->type = PERF_RECORD_SAMPLE;
    header->size = (u16)(sizeof(*header) + event->header_size);
    header->misc = (u16)perf_misc_flags(regs);
    set_header_fields(data, event);
    header->size = (u16)(header->size + event->id_header_size);
    if (st & PERF_SAMPLE_IP)
        data->ip = perf_instruction_pointer(regs);
    if (st & PERF_SAMPLE_CALLCHAIN) {
        data->callchain = perf_callchain(event, regs);
        int size = 1;
        if (data->callchain)
            size += (int)data->callchain->nr;
        header->size = (u16)(header->size + size * 8);
    }
    if (st & PERF_SAMPLE_RAW) {
        int size = 4;
        if (data->raw)
            size += (int)data->raw->size;
        else
            size += 4;
        WARN_ON_ONCE(size & 7);
        header->size = (u16)(header->size + size);
    }
    if (st & PERF_SAMPLE_BRANCH_STACK) {
        int size = 8;
        if (data->br_stack)
            size += (int)(data->br_stack->nr * sizeof(struct perf_branch_entry));
        header->size = (u16)(header->size + size);
    }
    if (st & (PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER)) {
        struct pt_regs *uregs = nullptr;
        if (regs && user_mode(regs))
            uregs = regs;
        else if (current->mm)
            uregs = task_pt_regs(current);
        if (uregs) {
            data->regs_user.abi = PERF_SAMPLE_REGS_ABI_32;
            data->regs_user.regs = uregs;
        }
    }
    if (st & PERF_SAMPLE_REGS_USER) {
        int size = 8;
        if (data->regs_user.regs)
            size += 8 * __builtin_popcountll(event->attr.sample_regs_user);
        header->size = (u16)(header->size + size);
    }
    if (st & PERF_SAMPLE_STACK_USER) {
        u64 dump = 0;
        if (data->regs_user.regs) {
            unsigned long sp = data->regs_user.regs->sp;
            dump = event->attr.sample_stack_user;
            if (!sp || sp >= TASK_SIZE)
                dump = 0;
            else if (dump > TASK_SIZE - sp)   // whole u64s: records stay 8-byte units
                dump = (TASK_SIZE - sp) & ~7UL;
            if (dump > 65535)
                dump = 65535;
            // The record's size is 16 bits.
            if (dump && header->size + 16 + dump > 0xffff)
                dump = ((65535 - (header->size + 16) - 8) + 7) & ~7ULL;
        }
        data->stack_user_size = dump;
        header->size = (u16)(header->size + (dump ? 16 + dump : 8));
    }
}
EXPORT_SYMBOL_GPL(perf_prepare_sample);

void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
                        struct perf_sample_data *data, struct perf_event *event)
{
    u64 st = data->type;
    output_put(handle, *header);
    if (st & PERF_SAMPLE_IDENTIFIER)
        output_put(handle, data->id);
    if (st & PERF_SAMPLE_IP)
        output_put(handle, data->ip);
    if (st & PERF_SAMPLE_TID)
        output_put(handle, data->tid_entry);
    if (st & PERF_SAMPLE_TIME)
        output_put(handle, data->time);
    if (st & PERF_SAMPLE_ADDR)
        output_put(handle, data->addr);
    if (st & PERF_SAMPLE_ID)
        output_put(handle, data->id);
    if (st & PERF_SAMPLE_STREAM_ID)
        output_put(handle, data->stream_id);
    if (st & PERF_SAMPLE_CPU)
        output_put(handle, data->cpu_entry);
    if (st & PERF_SAMPLE_PERIOD)
        output_put(handle, data->period);
    if (st & PERF_SAMPLE_READ)
        perf_output_read(handle, event);
    if (st & PERF_SAMPLE_CALLCHAIN) {
        if (data->callchain) {
            perf_output_copy(handle, data->callchain, (unsigned)((1 + data->callchain->nr) * 8));
        } else {
            u64 nr = 0;
            output_put(handle, nr);
        }
    }
    if (st & PERF_SAMPLE_RAW) {
        if (data->raw) {
            output_put(handle, data->raw->size);
            perf_output_copy(handle, data->raw->data, data->raw->size);
        } else {
            struct { u32 size; u32 data; } raw = { 4, 0 };
            output_put(handle, raw);
        }
    }
    if (st & PERF_SAMPLE_BRANCH_STACK) {
        if (data->br_stack) {
            output_put(handle, data->br_stack->nr);
            perf_output_copy(handle, data->br_stack->entries,
                             (unsigned)(data->br_stack->nr * sizeof(struct perf_branch_entry)));
        } else {
            u64 nr = 0;
            output_put(handle, nr);
        }
    }
    if (st & PERF_SAMPLE_REGS_USER) {
        u64 abi = data->regs_user.abi;
        output_put(handle, abi);
        if (abi) {
            u64 mask = event->attr.sample_regs_user;
            for (int bit = 0; bit < 64; bit++) {
                if (mask & (1ULL << bit)) {
                    u64 val = perf_reg_value(data->regs_user.regs, bit);
                    output_put(handle, val);
                }
            }
        }
    }
    if (st & PERF_SAMPLE_STACK_USER) {
        u64 size = data->stack_user_size;
        output_put(handle, size);
        if (size) {
            // Faulting bytes stay as the ring held them; the trailer says how
            // many were copied.
            unsigned long sp = data->regs_user.regs->sp;
            u64 copied = 0;
            char chunk[64];
            while (copied < size) {
                unsigned n = (unsigned)(size - copied < sizeof(chunk) ? size - copied : sizeof(chunk));
                unsigned long left = __copy_from_user_inatomic(chunk, user_ptr<const void>(sp + copied), n);
                if (left) {
                    perf_output_skip(handle, (unsigned)(size - copied));
                    break;
                }
                perf_output_copy(handle, chunk, n);
                copied += n;
            }
            output_put(handle, copied);
        }
    }
    if (st & PERF_SAMPLE_WEIGHT)
        output_put(handle, data->weight);
    if (st & PERF_SAMPLE_DATA_SRC)
        output_put(handle, data->data_src.val);
    if (st & PERF_SAMPLE_TRANSACTION)
        output_put(handle, data->txn);

    if (!event->attr.watermark && event->attr.wakeup_events) {
        struct perf_ring_buffer *rb = handle->rb;
        // Unsigned: a count from user space past 2^31 is large, not negative.
        if ((u32)atomic_inc_return(&rb->events) >= event->attr.wakeup_events) {
            atomic_sub((int)event->attr.wakeup_events, &rb->events);
            atomic_long_inc(&rb->wakeup);
        }
    }
}
EXPORT_SYMBOL_GPL(perf_output_sample);

} // extern "C"

namespace {

void event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
    struct perf_output_handle handle;
    struct perf_event_header header;
    rcu_read_lock();
    perf_prepare_sample(&header, data, event, regs);
    if (!perf_output_begin(&handle, event, header.size)) {
        perf_output_sample(&handle, &header, data, event);
        perf_output_end(&handle);
    }
    rcu_read_unlock();
}

} // namespace

// ---- Overflow ---------------------------------------------------------------------

extern "C" int __perf_event_overflow(struct perf_event *event, int throttle,
                                     struct perf_sample_data *data,
                   struct pt_regs *regs)
{
    struct hw_perf_event *hwc = &event->hw;
    int ret = 0;
    if (unlikely(!is_sampling_event(event)))
        return 0;
    u64 seq = __this_cpu_read(perf_throttled_seq);
    if (seq != hwc->interrupts_seq) {
        hwc->interrupts_seq = seq;
        hwc->interrupts = 1;
    } else {
        hwc->interrupts++;
        if (unlikely(throttle && hwc->interrupts >= (u64)max_samples_per_tick)) {
            __this_cpu_inc(perf_throttled_count);
            hwc->interrupts = MAX_INTERRUPTS;
            perf_log_throttle(event, 0);
            ret = 1;
        }
    }
    if (event->attr.freq) {
        u64 now = perf::clock();
        s64 delta = (s64)(now - hwc->freq_time_stamp);
        hwc->freq_time_stamp = now;
        if (delta > 0 && delta < 2 * (s64)(NSEC_PER_SEC / HZ))
            perf_adjust_period(event, (u64)delta, hwc->last_period, true);
    }
    event->pending_kill = POLL_IN;
    if (atomic_read(&event->event_limit) && atomic_dec_and_test(&event->event_limit)) {
        ret = 1;
        event->pending_kill = POLL_HUP;
        event->pending_disable = 1;
        irq_work_queue(&event->pending);
    }
    if (event->overflow_handler)
        event->overflow_handler(event, data, regs);
    else
        event_output(event, data, regs);
    if (event->fasync && event->pending_kill) {
        event->pending_wakeup = 1;
        irq_work_queue(&event->pending);
    }
    return ret;
}

extern "C" int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data,
                                   struct pt_regs *regs)
{
    return __perf_event_overflow(event, 1, data, regs);
}
EXPORT_SYMBOL_GPL(perf_event_overflow);

// ---- Deferred work ------------------------------------------------------------------

void perf::event_wakeup(struct perf_event *event)
{
    ring_buffer_wakeup(event);
    if (event->pending_kill) {
        kill_fasync(&event->fasync, SIGIO, event->pending_kill);
        event->pending_kill = 0;
    }
}

void perf::pending_event(struct irq_work *entry)
{
    auto *event = container_of(entry, struct perf_event, pending);
    int rctx = perf_swevent_get_recursion_context();
    if (event->pending_disable) {
        event->pending_disable = 0;
        event_disable_local(event);
    }
    if (event->pending_wakeup) {
        event->pending_wakeup = 0;
        event_wakeup(event);
    }
    if (rctx >= 0)
        perf_swevent_put_recursion_context(rctx);
}

// ---- Side-band delivery -----------------------------------------------------------------

extern "C" void perf_event_aux(perf_event_aux_output_cb output, void *data,
                               struct perf_event_context *task_ctx)
{
    auto offer = [&](struct perf_event_context *ctx) {
        struct perf_event *event;
        list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
            if (event->state < PERF_EVENT_STATE_INACTIVE || !event_filter_match(event))
                continue;
            output(event, data);
        }
    };
    rcu_read_lock();
    preempt_disable();
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
        if (cpuctx->unique_pmu != pmu)
            continue;
        offer(&cpuctx->ctx);
        if (task_ctx || pmu->task_ctx_nr < 0)
            continue;
        struct perf_event_context *ctx = rcu_dereference(current->perf_event_ctxp[pmu->task_ctx_nr]);
        if (ctx)
            offer(ctx);
    }
    if (task_ctx)
        offer(task_ctx);
    preempt_enable();
    rcu_read_unlock();
}

namespace {

// ---- Task records -----------------------------------------------------------------------

struct task_event {
    struct task_struct *task;
    struct perf_event_header header;
    struct {
        u32 pid, ppid, tid, ptid;
        u64 time;
    } body;
};
static_assert(sizeof(struct perf_event_header) + 24 == 32);

void task_output(struct perf_event *event, void *data)
{
    auto *te = (struct task_event *)data;
    if (!(event->attr.comm || event->attr.mmap || event->attr.mmap2 || event->attr.mmap_data ||
          event->attr.task))
        return;
    struct perf_output_handle handle;
    struct perf_sample_data sample;
    struct perf_event_header header = te->header;
    perf_event_header__init_id(&header, &sample, event);
    if (perf_output_begin(&handle, event, header.size))
        return;
    auto body = te->body;
    body.pid = event_pid(event, te->task);
    body.ppid = event_pid(event, current);
    body.tid = event_tid(event, te->task);
    body.ptid = event_tid(event, current);
    output_put(&handle, header);
    output_put(&handle, body);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
}

} // namespace

void perf::task_record(struct task_struct *task, struct perf_event_context *task_ctx, bool is_new)
{
    if (!atomic_read(&nr_comm_events) && !atomic_read(&nr_mmap_events) &&
        !atomic_read(&nr_task_events))
        return;
    struct task_event te = {};
    te.task = task;
    te.header.type = is_new ? PERF_RECORD_FORK : PERF_RECORD_EXIT;
    te.header.misc = 0;
    te.header.size = 32;
    te.body.time = perf::clock();
    perf_event_aux(task_output, &te, task_ctx);
}

extern "C" void perf_event_fork(struct task_struct *task)
{
    task_record(task, nullptr, true);
}

// ---- Command names ------------------------------------------------------------------------

namespace {

struct comm_event {
    struct task_struct *task;
    const char *comm;
    int comm_size;
    struct perf_event_header header;
};

void comm_output(struct perf_event *event, void *data)
{
    auto *ce = (struct comm_event *)data;
    if (!event->attr.comm)
        return;
    struct perf_output_handle handle;
    struct perf_sample_data sample;
    struct perf_event_header header = ce->header;
    perf_event_header__init_id(&header, &sample, event);
    if (perf_output_begin(&handle, event, header.size))
        return;
    struct { u32 pid, tid; } ids = { event_pid(event, ce->task), event_tid(event, ce->task) };
    output_put(&handle, header);
    output_put(&handle, ids);
    perf_output_copy(&handle, ce->comm, (unsigned)ce->comm_size);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
}

} // namespace

extern "C" void perf_event_comm(struct task_struct *task)
{
    if (task == current) {
        for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
            enable_on_exec(ctxn);
    }
    if (!atomic_read(&nr_comm_events))
        return;
    char comm[16] = {};
    strlcpy(comm, task->comm, sizeof(comm));
    struct comm_event ce = {};
    ce.task = task;
    ce.comm = comm;
    ce.comm_size = (int)((strlen(comm) + 1 + 7) & ~7UL);
    ce.header.type = PERF_RECORD_COMM;
    ce.header.misc = 0;
    ce.header.size = (u16)(16 + ce.comm_size);
    perf_event_aux(comm_output, &ce, nullptr);
}

// ---- Mappings ---------------------------------------------------------------------------------

namespace {

struct mmap_event {
    struct vm_area_struct *vma;
    const char *file_name;
    int file_size;
    u32 maj, min;
    u64 ino, ino_generation;
    struct perf_event_header header;
    struct {
        u32 pid, tid;
        u64 start, len, pgoff;
    } body;
};

void mmap_output(struct perf_event *event, void *data)
{
    auto *me = (struct mmap_event *)data;
    bool exec = me->vma->vm_flags & VM_EXEC;
    if (!((exec && (event->attr.mmap || event->attr.mmap2)) || (!exec && event->attr.mmap_data)))
        return;
    struct perf_event_header header = me->header;
    if (event->attr.mmap2) {
        header.type = PERF_RECORD_MMAP2;
        header.size = (u16)(header.size + 24);
    }
    struct perf_output_handle handle;
    struct perf_sample_data sample;
    perf_event_header__init_id(&header, &sample, event);
    if (perf_output_begin(&handle, event, header.size))
        return;
    auto body = me->body;
    body.pid = event_pid(event, current);
    body.tid = event_tid(event, current);
    output_put(&handle, header);
    output_put(&handle, body);
    if (event->attr.mmap2) {
        struct { u32 maj, min; u64 ino, gen; } ext = { me->maj, me->min, me->ino, me->ino_generation };
        output_put(&handle, ext);
    }
    perf_output_copy(&handle, me->file_name, (unsigned)me->file_size);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
}

} // namespace

extern "C" void perf_event_mmap(struct vm_area_struct *vma)
{
    if (!atomic_read(&nr_mmap_events))
        return;
    struct mmap_event me = {};
    me.vma = vma;
    char tmp[16] = {};
    char *buf = nullptr;
    const char *name;
    struct file *file = vma->vm_file;
    if (file) {
        buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
        if (!buf) {
            name = "//enomem";
        } else {
            // The last 8 bytes stay free for the padding.
            char *p = d_path(&file->f_path, buf, PATH_MAX - 8);
            if (IS_ERR(p))
                name = "//toolong";
            else
                name = p;
            struct inode *inode = file_inode(file);
            me.maj = MAJOR(inode->i_sb->s_dev);
            me.min = MINOR(inode->i_sb->s_dev);
            me.ino = inode->i_ino;
            me.ino_generation = inode->i_generation;
        }
    } else {
        struct mm_struct *mm = vma->vm_mm;
        const char *special = arch_vma_name(vma);
        if (special)
            name = special;
        else if (mm && vma->vm_start <= mm->start_brk && vma->vm_end >= mm->brk)
            name = "[heap]";
        else if (mm && vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
            name = "[stack]";
        else
            name = "//anon";
        strlcpy(tmp, name, sizeof(tmp));
        name = tmp;
    }
    // Copied so that the padding is zero, wherever the name lives.
    int len = (int)strlen(name) + 1;
    int size = (len + 7) & ~7;
    char *padded = buf ? buf : nullptr;
    char small[24] = {};
    if (!buf) {
        memcpy(small, name, (size_t)len);
        me.file_name = small;
    } else {
        memmove(padded, name, (size_t)len);
        memset(padded + len, 0, (size_t)(size - len));
        me.file_name = padded;
    }
    me.file_size = size;
    me.header.type = PERF_RECORD_MMAP;
    me.header.misc = PERF_RECORD_MISC_USER;
    if (!(vma->vm_flags & VM_EXEC))
        me.header.misc |= PERF_RECORD_MISC_MMAP_DATA;
    me.header.size = (u16)(40 + size);
    me.body.start = vma->vm_start;
    me.body.len = vma->vm_end - vma->vm_start;
    me.body.pgoff = (u64)vma->vm_pgoff << PAGE_SHIFT;
    perf_event_aux(mmap_output, &me, nullptr);
    kfree(buf);
}

// ---- Throttle and read records ------------------------------------------------------------------

extern "C" void perf_log_throttle(struct perf_event *event, int enable)
{
    struct perf_output_handle handle;
    struct perf_sample_data sample;
    struct {
        struct perf_event_header header;
        u64 time, id, stream_id;
    } rec = { { enable ? (u32)PERF_RECORD_UNTHROTTLE : (u32)PERF_RECORD_THROTTLE, 0, 32 },
              perf::clock(), event_id_primary(event), event->id };
    perf_event_header__init_id(&rec.header, &sample, event);
    if (perf_output_begin(&handle, event, rec.header.size))
        return;
    output_put(&handle, rec);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
}

extern "C" void perf_event_read_event(struct perf_event *event, struct task_struct *task)
{
    struct perf_output_handle handle;
    struct perf_sample_data sample;
    struct {
        struct perf_event_header header;
        u32 pid, tid;
    } rec = { { PERF_RECORD_READ, 0, (u16)(16 + event->read_size) },
              event_pid(event, task), event_tid(event, task) };
    perf_event_header__init_id(&rec.header, &sample, event);
    if (perf_output_begin(&handle, event, rec.header.size))
        return;
    output_put(&handle, rec);
    perf_output_read(&handle, event);
    perf_event__output_id_sample(event, &handle, &sample);
    perf_output_end(&handle);
}
