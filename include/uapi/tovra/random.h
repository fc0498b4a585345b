#pragma once
// Requests of the random devices. The numbers carry direction and argument
// size in the usual ioctl encoding ('R' group).

// Reads the input pool's estimate in bits into an int.
#define RNDGETENTCNT    0x80045200
// Adds (or, negative, removes) an int's worth of bits to the estimate.
#define RNDADDTOENTCNT  0x40045201
// Mixes a struct rand_pool_info's bytes in and credits its estimate.
#define RNDADDENTROPY   0x40085203
// Sets every pool's estimate to 0; the contents stay.
#define RNDZAPENTCNT    0x5204
#define RNDCLEARPOOL    0x5206

// The head of an RNDADDENTROPY request: buf_size bytes follow it.
struct rand_pool_info {
    int entropy_count;
    int buf_size;
};
static_assert(sizeof(struct rand_pool_info) == 8);
