/*
 * Follows entropy through the pools by logging amounts, pool names and callers, never the random
 * data itself. Bytes are mixed into a pool, bits are credited, a transfer moves some from the
 * input pool to a secondary one, and extraction and the device reads take them out again. Several
 * events carry the entropy left in the input pool beside that of the pool concerned, so a log
 * shows how one drains into the other. Events that differ only in the way they were entered, such
 * as the locked and unlocked mixing, share a class.
 */
#pragma once
// The entropy pools' events: credits and debits, bytes mixed in and taken
// out, transfers to the secondary pools, the reads of the two random
// devices and the sources of new randomness. Pool names are kept by
// address: they are constants of the image.
#undef TRACE_SYSTEM
// Units differ between the events and must be checked before amounts are compared: mixing,
// extraction, get_random_bytes and add_device_randomness log bytes, while credits, debits,
// transfers and the two device reads log bits, so 16 bytes extracted correspond to 128 bits. Some
// printed labels say more than the field names: pool_left appears as the blocking pool's entropy
// in random_read and as the nonblocking pool's in urandom_read. The disk event splits its device
// number at bit 20, major above and minor below, so 0x800001 prints as "8,1".
#define TRACE_SYSTEM random
#include <tovra/trace_events.h>

// The record holds the pool_name pointer and not the text, and %s follows it only when the record
// is printed. A name passed to this or the other pool events must therefore outlive the trace
// buffer; one built on the stack or in freed memory would be read after it is gone. IP is the
// caller's code address kept as an integer, and is cast back to a pointer because %pF takes one.
// The two events of this class have identical records, so only the event's name tells whether the
// _nolock path was taken.
DECLARE_EVENT_CLASS(random__mix_pool_bytes,
    TP_PROTO(const char *pool_name, int bytes, unsigned long IP),
    TP_ARGS(pool_name, bytes, IP),
    TP_FIELDS(__field(const char *, pool_name) __field(int, bytes) __field(unsigned long, IP)),
    TP_ASSIGN(REC->pool_name = pool_name; REC->bytes = bytes; REC->IP = IP;),
    "%s pool: bytes %d caller %pF", REC->pool_name, REC->bytes, (void *)REC->IP)
DEFINE_EVENT(random__mix_pool_bytes, mix_pool_bytes,
             TP_PROTO(const char *pool_name, int bytes, unsigned long IP),
             TP_ARGS(pool_name, bytes, IP))
DEFINE_EVENT(random__mix_pool_bytes, mix_pool_bytes_nolock,
             TP_PROTO(const char *pool_name, int bytes, unsigned long IP),
             TP_ARGS(pool_name, bytes, IP))

TRACE_EVENT(credit_entropy_bits,
    TP_PROTO(const char *pool_name, int bits, int entropy_count, int entropy_total,
             unsigned long IP),
    TP_ARGS(pool_name, bits, entropy_count, entropy_total, IP),
    TP_FIELDS(__field(const char *, pool_name) __field(int, bits) __field(int, entropy_count)
              __field(int, entropy_total) __field(unsigned long, IP)),
    TP_ASSIGN(REC->pool_name = pool_name; REC->bits = bits; REC->entropy_count = entropy_count;
              REC->entropy_total = entropy_total; REC->IP = IP;),
    "%s pool: bits %d entropy_count %d entropy_total %d caller %pF", REC->pool_name, REC->bits,
    REC->entropy_count, REC->entropy_total, (void *)REC->IP)

TRACE_EVENT(push_to_pool,
    TP_PROTO(const char *pool_name, int pool_bits, int input_bits),
    TP_ARGS(pool_name, pool_bits, input_bits),
    TP_FIELDS(__field(const char *, pool_name) __field(int, pool_bits) __field(int, input_bits)),
    TP_ASSIGN(REC->pool_name = pool_name; REC->pool_bits = pool_bits;
              REC->input_bits = input_bits;),
    "%s: pool_bits %d input_pool_bits %d", REC->pool_name, REC->pool_bits, REC->input_bits)

TRACE_EVENT(debit_entropy,
    TP_PROTO(const char *pool_name, int debit_bits),
    TP_ARGS(pool_name, debit_bits),
    TP_FIELDS(__field(const char *, pool_name) __field(int, debit_bits)),
    TP_ASSIGN(REC->pool_name = pool_name; REC->debit_bits = debit_bits;),
    "%s: debit_bits %d", REC->pool_name, REC->debit_bits)

TRACE_EVENT(add_input_randomness,
    TP_PROTO(int input_bits),
    TP_ARGS(input_bits),
    TP_FIELDS(__field(int, input_bits)),
    TP_ASSIGN(REC->input_bits = input_bits;),
    "input_pool_bits %d", REC->input_bits)

TRACE_EVENT(add_disk_randomness,
    TP_PROTO(dev_t dev, int input_bits),
    TP_ARGS(dev, input_bits),
    TP_FIELDS(__field(dev_t, dev) __field(int, input_bits)),
    TP_ASSIGN(REC->dev = dev; REC->input_bits = input_bits;),
    "dev %d,%d input_pool_bits %d", (int)(REC->dev >> 20), (int)(REC->dev & 0xFFFFF),
    REC->input_bits)

TRACE_EVENT(xfer_secondary_pool,
    TP_PROTO(const char *pool_name, int xfer_bits, int request_bits, int pool_entropy,
             int input_entropy),
    TP_ARGS(pool_name, xfer_bits, request_bits, pool_entropy, input_entropy),
    TP_FIELDS(__field(const char *, pool_name) __field(int, xfer_bits) __field(int, request_bits)
              __field(int, pool_entropy) __field(int, input_entropy)),
    TP_ASSIGN(REC->pool_name = pool_name; REC->xfer_bits = xfer_bits;
              REC->request_bits = request_bits; REC->pool_entropy = pool_entropy;
              REC->input_entropy = input_entropy;),
    "pool %s xfer_bits %d request_bits %d pool_entropy %d input_entropy %d", REC->pool_name,
    REC->xfer_bits, REC->request_bits, REC->pool_entropy, REC->input_entropy)

DECLARE_EVENT_CLASS(random__get_random_bytes,
    TP_PROTO(int nbytes, unsigned long IP),
    TP_ARGS(nbytes, IP),
    TP_FIELDS(__field(int, nbytes) __field(unsigned long, IP)),
    TP_ASSIGN(REC->nbytes = nbytes; REC->IP = IP;),
    "nbytes %d caller %pF", REC->nbytes, (void *)REC->IP)
DEFINE_EVENT(random__get_random_bytes, get_random_bytes, TP_PROTO(int nbytes, unsigned long IP),
             TP_ARGS(nbytes, IP))
DEFINE_EVENT(random__get_random_bytes, get_random_bytes_arch,
             TP_PROTO(int nbytes, unsigned long IP), TP_ARGS(nbytes, IP))

DECLARE_EVENT_CLASS(random__extract_entropy,
    TP_PROTO(const char *pool_name, int nbytes, int entropy_count, unsigned long IP),
    TP_ARGS(pool_name, nbytes, entropy_count, IP),
    TP_FIELDS(__field(const char *, pool_name) __field(int, nbytes) __field(int, entropy_count)
              __field(unsigned long, IP)),
    TP_ASSIGN(REC->pool_name = pool_name; REC->nbytes = nbytes;
              REC->entropy_count = entropy_count; REC->IP = IP;),
    "%s pool: nbytes %d entropy_count %d caller %pF", REC->pool_name, REC->nbytes,
    REC->entropy_count, (void *)REC->IP)
DEFINE_EVENT(random__extract_entropy, extract_entropy,
             TP_PROTO(const char *pool_name, int nbytes, int entropy_count, unsigned long IP),
             TP_ARGS(pool_name, nbytes, entropy_count, IP))
DEFINE_EVENT(random__extract_entropy, extract_entropy_user,
             TP_PROTO(const char *pool_name, int nbytes, int entropy_count, unsigned long IP),
             TP_ARGS(pool_name, nbytes, entropy_count, IP))

TRACE_EVENT(random_read,
    TP_PROTO(int got_bits, int need_bits, int pool_left, int input_left),
    TP_ARGS(got_bits, need_bits, pool_left, input_left),
    TP_FIELDS(__field(int, got_bits) __field(int, need_bits) __field(int, pool_left)
              __field(int, input_left)),
    TP_ASSIGN(REC->got_bits = got_bits; REC->need_bits = need_bits; REC->pool_left = pool_left;
              REC->input_left = input_left;),
    "got_bits %d still_needed_bits %d blocking_pool_entropy_left %d input_entropy_left %d",
    REC->got_bits, REC->need_bits, REC->pool_left, REC->input_left)

TRACE_EVENT(urandom_read,
    TP_PROTO(int got_bits, int pool_left, int input_left),
    TP_ARGS(got_bits, pool_left, input_left),
    TP_FIELDS(__field(int, got_bits) __field(int, pool_left) __field(int, input_left)),
    TP_ASSIGN(REC->got_bits = got_bits; REC->pool_left = pool_left; REC->input_left = input_left;),
    "got_bits %d nonblocking_pool_entropy_left %d input_entropy_left %d", REC->got_bits,
    REC->pool_left, REC->input_left)

TRACE_EVENT(add_device_randomness,
    TP_PROTO(int bytes, unsigned long IP),
    TP_ARGS(bytes, IP),
    TP_FIELDS(__field(int, bytes) __field(unsigned long, IP)),
    TP_ASSIGN(REC->bytes = bytes; REC->IP = IP;),
    "bytes %d caller %pF", REC->bytes, (void *)REC->IP)
