#pragma once
// A frame buffer that someone else set up, described by platform data: the
// pixel formats the simple frame-buffer driver knows and the record the boot
// code hands it (arch/x86/kernel/sysfb.cpp makes one from the screen record).
#include <tovra/types.h>

struct simplefb_format {
    const char *name;
    u32 bits_per_pixel;
    struct { u8 offset, length; } red, green, blue, transp;
    u32 fourcc;
};

constexpr u32 simplefb_fourcc(char a, char b, char c, char d)
{
    return (u32)(u8)a | (u32)(u8)b << 8 | (u32)(u8)c << 16 | (u32)(u8)d << 24;
}

inline constexpr struct simplefb_format simplefb_formats[] = {
    { "r5g6b5", 16, { 11, 5 }, { 5, 6 }, { 0, 5 }, { 0, 0 }, simplefb_fourcc('R', 'G', '1', '6') },
    { "x1r5g5b5", 16, { 10, 5 }, { 5, 5 }, { 0, 5 }, { 0, 0 }, simplefb_fourcc('X', 'R', '1', '5') },
    { "a1r5g5b5", 16, { 10, 5 }, { 5, 5 }, { 0, 5 }, { 15, 1 }, simplefb_fourcc('A', 'R', '1', '5') },
    { "r8g8b8", 24, { 16, 8 }, { 8, 8 }, { 0, 8 }, { 0, 0 }, simplefb_fourcc('R', 'G', '2', '4') },
    { "x8r8g8b8", 32, { 16, 8 }, { 8, 8 }, { 0, 8 }, { 0, 0 }, simplefb_fourcc('X', 'R', '2', '4') },
    { "a8r8g8b8", 32, { 16, 8 }, { 8, 8 }, { 0, 8 }, { 24, 8 }, simplefb_fourcc('A', 'R', '2', '4') },
    { "a8b8g8r8", 32, { 0, 8 }, { 8, 8 }, { 16, 8 }, { 24, 8 }, simplefb_fourcc('A', 'B', '2', '4') },
    { "x2r10g10b10", 32, { 20, 10 }, { 10, 10 }, { 0, 10 }, { 0, 0 }, simplefb_fourcc('X', 'R', '3', '0') },
    { "a2r10g10b10", 32, { 20, 10 }, { 10, 10 }, { 0, 10 }, { 30, 2 }, simplefb_fourcc('A', 'R', '3', '0') },
};
static_assert(simplefb_formats[0].fourcc == 0x36314752);

struct simplefb_platform_data {
    u32 width;
    u32 height;
    u32 stride;
    const char *format;
};

// The format of that name, or none.
const struct simplefb_format *simplefb_find_format(const char *name);
