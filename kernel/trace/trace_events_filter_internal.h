#pragma once
// What the filter compiler shares with the code that attaches filters to
// events, subsystems and performance events. Under event_mutex.
#include <tovra/trace_events_filter.h>

struct filter_parse_state;

namespace trace_filter {

typedef int (*walk_cb)(enum move_type move, struct filter_pred *pred, int *err, void *data);

extern "C" {

int walk_pred_tree(struct filter_pred *preds, struct filter_pred *root, walk_cb cb, void *data);

void parse_error(struct filter_parse_state *ps, int err, int pos);
// A new filter (with a copy of the text when set_str) and the parsed text;
// on a parse error both still come back, the report appended.
int create_filter_start(char *filter_str, bool set_str, struct filter_parse_state **psp,
                        struct event_filter **filterp);
void create_filter_finish(struct filter_parse_state *ps);
// Builds filter's predicates from the parsed text; dry_run only checks.
int replace_preds(struct ftrace_event_call *call, struct event_filter *filter,
                  struct filter_parse_state *ps, bool dry_run);
void append_filter_err(struct filter_parse_state *ps, struct event_filter *filter);
int create_filter(struct ftrace_event_call *call, char *filter_str, bool set_str,
                  struct event_filter **filterp);

} // extern "C"

void free_filter(struct event_filter *filter);

} // namespace trace_filter
