#pragma once
// Parameters of an HVM domain, read and written through hvm_op.
#include <tovra/xen/interface/hvm/hvm_op.h>

#define HVM_PARAM_CALLBACK_IRQ   0
#define HVM_PARAM_STORE_PFN      1
#define HVM_PARAM_STORE_EVTCHN   2
#define HVM_PARAM_PAE_ENABLED    4
#define HVM_PARAM_IOREQ_PFN      5
#define HVM_PARAM_BUFIOREQ_PFN   6
#define HVM_PARAM_TIMER_MODE     10
#define HVM_PARAM_HPET_ENABLED   11
#define HVM_PARAM_CONSOLE_PFN    17
#define HVM_PARAM_CONSOLE_EVTCHN 18
#define HVM_NR_PARAMS            40

// HVM_PARAM_CALLBACK_IRQ: bits 63-56 the delivery type, the low bits its
// argument (a GSI, a PCI INTx, or a vector).
#define HVM_CALLBACK_VIA_TYPE_SHIFT 56
#define HVM_CALLBACK_VIA_TYPE_GSI     0
#define HVM_CALLBACK_VIA_TYPE_PCI_INTX 1
#define HVM_CALLBACK_VIA_TYPE_VECTOR  2
#define HVM_CALLBACK_GSI(gsi)    ((u64)(gsi))
#define HVM_CALLBACK_VECTOR(v)   (((u64)HVM_CALLBACK_VIA_TYPE_VECTOR << HVM_CALLBACK_VIA_TYPE_SHIFT) | (v))
