#pragma once
// The input suites' recording handle: the values a connected device
// delivered, in order, and how many batches they came in.
#include <tovra/input.h>
#include <tovra/errno.h>
#include <tovra/slab.h>

namespace input_ktest {

constexpr unsigned int MAXREC = 1024;

struct rec {
    struct input_handle handle;
    struct input_value v[MAXREC];
    unsigned int n;
    unsigned int batches;
    unsigned int dropped;       // values past MAXREC
};

inline struct rec *rec_of(struct input_handle *handle)
{
    return container_of(handle, struct rec, handle);
}

inline void record(struct rec *r, unsigned int type, unsigned int code, int value)
{
    if (r->n < MAXREC)
        r->v[r->n++] = { (__u16)type, (__u16)code, value };
    else
        r->dropped++;
}

// A handler's events: every value of the batch.
inline void rec_events(struct input_handle *handle, const struct input_value *vals,
                       unsigned int count)
{
    struct rec *r = rec_of(handle);
    for (unsigned int i = 0; i < count; i++)
        record(r, vals[i].type, vals[i].code, vals[i].value);
    r->batches++;
}

// A recording handle of the handler on dev, registered and open; an error
// pointer when that failed.
inline struct rec *rec_connect(struct input_handler *handler, struct input_dev *dev)
{
    auto *r = (struct rec *)kzalloc(sizeof(struct rec), GFP_KERNEL);
    if (!r)
        return (struct rec *)ERR_PTR(-ENOMEM);
    r->handle.dev = dev;
    r->handle.handler = handler;
    r->handle.name = handler->name;
    int error = input_register_handle(&r->handle);
    if (error) {
        kfree(r);
        return (struct rec *)ERR_PTR(error);
    }
    error = input_open_device(&r->handle);
    if (error) {
        input_unregister_handle(&r->handle);
        kfree(r);
        return (struct rec *)ERR_PTR(error);
    }
    return r;
}

// Closes and unregisters the handle; the record is the caller's to free.
inline void rec_disconnect(struct input_handle *handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
}

} // namespace input_ktest
