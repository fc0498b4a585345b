/*
 * Records which NAPI context was polled and the name of its device.
 */
#pragma once
// One poll of a device's NAPI context.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM napi
#include <tovra/trace_events.h>
#include <tovra/netdevice.h>

// A context without a device is logged as "(no_device)", so napi->dev may be null here.
TRACE_EVENT(napi_poll,
    TP_PROTO(struct napi_struct *napi),
    TP_ARGS(napi),
    TP_FIELDS(__field(struct napi_struct *, napi)
              __string(dev_name, napi->dev ? napi->dev->name : "(no_device)")),
    TP_ASSIGN(REC->napi = napi;),
    "napi poll on napi struct %p for device %s", REC->napi, __get_str(dev_name))
