#pragma once
// Flags of splice, tee and vmsplice.

#define SPLICE_F_MOVE     0x01  // accepted and carried; nothing acts on it
#define SPLICE_F_NONBLOCK 0x02  // the pipe operations do not wait
#define SPLICE_F_MORE     0x04  // more data follows
#define SPLICE_F_GIFT     0x08  // vmsplice: the pages are given to the pipe
