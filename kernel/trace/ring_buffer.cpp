// Stand-in bodies while the ring buffer is built.
#include <tovra/ring_buffer.h>
#include <tovra/errno.h>

extern "C" {
unsigned long ring_buffer_flags = RB_BUFFERS_ON;
struct ring_buffer_event * ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length) { return nullptr; }
int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event) { return 0; }
void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event) { }
int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data) { return 0; }
void ring_buffer_record_disable(struct ring_buffer *buffer) { }
void ring_buffer_record_enable(struct ring_buffer *buffer) { }
void ring_buffer_record_off(struct ring_buffer *buffer) { }
void ring_buffer_record_on(struct ring_buffer *buffer) { }
int ring_buffer_record_is_on(struct ring_buffer *buffer) { return 0; }
void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu) { }
void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu) { }
void tracing_off_permanent(void) { }
void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val) { }
void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void)) { }
u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu) { return 0; }
void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts) { }
int ring_buffer_print_page_header(struct trace_seq *s) { return 0; }
int ring_buffer_print_entry_header(struct trace_seq *s) { return 0; }
struct ring_buffer_event * ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events) { return nullptr; }
struct ring_buffer_event * ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events) { return nullptr; }
struct ring_buffer_iter * ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu) { return nullptr; }
void ring_buffer_read_prepare_sync(void) { }
void ring_buffer_read_start(struct ring_buffer_iter *iter) { }
void ring_buffer_read_finish(struct ring_buffer_iter *iter) { }
void ring_buffer_iter_reset(struct ring_buffer_iter *iter) { }
int ring_buffer_iter_empty(struct ring_buffer_iter *iter) { return 0; }
struct ring_buffer_event * ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts) { return nullptr; }
struct ring_buffer_event * ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts) { return nullptr; }
void * ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu) { return nullptr; }
void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data) { }
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full) { return 0; }
int ring_buffer_empty(struct ring_buffer *buffer) { return 0; }
int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu) { return 0; }
int ring_buffer_wait(struct ring_buffer *buffer, int cpu) { return 0; }
int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp, struct poll_table_struct *poll_table) { return 0; }
struct ring_buffer * __ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key) { return nullptr; }
void ring_buffer_free(struct ring_buffer *buffer) { }
int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu) { return 0; }
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu) { }
void ring_buffer_reset(struct ring_buffer *buffer) { }
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu) { return 0; }
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu) { return 0; }
unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu) { return 0; }
unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu) { return 0; }
unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu) { return 0; }
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu) { return 0; }
unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu) { return 0; }
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu) { return 0; }
unsigned long ring_buffer_entries(struct ring_buffer *buffer) { return 0; }
unsigned long ring_buffer_overruns(struct ring_buffer *buffer) { return 0; }
}
