#pragma once
// The crypto work queue "crypto": one active item, for requests that
// generators postpone.
struct workqueue_struct;

extern "C" struct workqueue_struct *kcrypto_wq;
