#pragma once
// The parts of the store client that only read bytes: ring arithmetic over
// indexes the other end writes, error names, watch tokens and event bodies,
// the user device's message assembly and the bus names. No locks, no
// allocation: the host tests run them as they are.
#include <tovra/types.h>
#include <tovra/xen/interface/io/xs_wire.h>

namespace xenbus {

// A run of ring bytes that does not cross the ring's end.
struct ring_span {
    u32 off;
    u32 len;
};

// Room to write at the request ring's producer. -EIO when the indexes are
// corrupt (more than a ring apart); len 0 when the ring is full.
[[nodiscard]] int req_space(u32 prod, u32 cons, ring_span *out);
// Bytes to read at the response ring's consumer; same errors.
[[nodiscard]] int rsp_avail(u32 prod, u32 cons, ring_span *out);

// The store's error name as a negative error number; -EINVAL (with a
// warning) for a name the table lacks. `name` is NUL-terminated.
[[nodiscard]] int error_errno(const char *name);

// Watch tokens are a per-watch sequence number in upper-case hexadecimal:
// the store's daemon never learns a kernel address.
constexpr unsigned int token_len = 9;     // eight digits and the NUL
void format_token(char (&buf)[token_len], u32 id);
// False for anything but one to eight hexadecimal digits.
[[nodiscard]] bool parse_token(const char *s, u32 *id);

// Number of NUL-terminated strings in a body of `len` bytes followed by an
// added NUL (a last string without its own NUL on the wire counts once).
[[nodiscard]] unsigned int count_strings(const char *body, u32 len);
// Points vec[0..n) at the strings of `body`; n = count_strings(body, len).
void split_strings(const char *body, u32 len, const char **vec, unsigned int n);

// A directory reply (`len` bytes and the added NUL) as one allocation:
// `*num` pointers, then the names each with its NUL. The size it needs;
// directory_fill lays it out in that many bytes.
[[nodiscard]] size_t directory_size(const char *body, u32 len, unsigned int *num);
void directory_fill(char **out, const char *body, u32 len, unsigned int num);

// A body holding "path\0token\0" within len. -EILSEQ otherwise.
[[nodiscard]] int parse_watch_body(const char *body, u32 len, const char **path,
                                   const char **token);

// One message arriving in pieces through the user device.
struct msg_buffer {
    u32 len;
    union {
        struct xsd_sockmsg msg;
        char buffer[XENSTORE_PAYLOAD_MAX];
    } u;
};
static_assert(sizeof(msg_buffer::u) == XENSTORE_PAYLOAD_MAX);

enum class msg_state : u8 { incomplete, complete };
// Whether `n` more bytes fit; -EINVAL (and the buffer emptied) if not.
[[nodiscard]] int msg_reserve(msg_buffer *mb, size_t n);
// After bytes were appended: complete, incomplete, or -E2BIG (buffer
// emptied) for a header announcing more than the buffer holds.
[[nodiscard]] int msg_check(msg_buffer *mb, msg_state *state);

// Device names on the two buses (at most 20 bytes with the NUL).
constexpr unsigned int bus_id_size = 20;
[[nodiscard]] int frontend_name(char (&bus_id)[bus_id_size], const char *nodename);
[[nodiscard]] int backend_name(char (&bus_id)[bus_id_size], const char *nodename,
                                      int frontend_id);

} // namespace xenbus
