// Infoframe packing against packets worked out by hand from the field
// layout, the checksum of every packet, and unpacking of good and damaged
// packets.
#include <gtest/gtest.h>
#include <tovra/errno.h>
#include <tovra/hdmi.h>
#include <tovra/string.h>
#include <vector>

namespace {

// Adds the bytes modulo 256. A finished packet, its checksum byte included, must give 0; with that
// byte still 0, the result is what the checksum has to cancel.
unsigned sum_of(const u8 *p, size_t n)
{
    unsigned s = 0;
    for (size_t i = 0; i < n; i++)
        s += p[i];
    return s & 0xff;
}

// Packs through the dispatching entry point and returns just the packet's bytes, or an empty
// vector when packing fails, so callers assert the size before indexing.
std::vector<u8> packed(union hdmi_infoframe *f, size_t size = 64)
{
    // Filled with 0xff so that the zeros expected past the packet can only come from the packer
    // clearing the rest of the buffer.
    std::vector<u8> buf(size, 0xff);
    ssize_t n = hdmi_infoframe_pack(f, buf.data(), buf.size());
    if (n < 0)
        return {};
    for (size_t i = n; i < size; i++)
        EXPECT_EQ(buf[i], 0) << "byte " << i << " past the packet";
    EXPECT_EQ(sum_of(buf.data(), n), 0u) << "checksum";
    buf.resize(n);
    return buf;
}

TEST(hdmi_infoframe, avi_fields_land_in_their_bits)
{
    union hdmi_infoframe f;
    hdmi_avi_infoframe_init(&f.avi);
    f.avi.colorspace = HDMI_COLORSPACE_YUV444;
    f.avi.scan_mode = HDMI_SCAN_MODE_UNDERSCAN;
    f.avi.colorimetry = HDMI_COLORIMETRY_ITU_709;
    f.avi.picture_aspect = HDMI_PICTURE_ASPECT_16_9;
    f.avi.active_aspect = HDMI_ACTIVE_ASPECT_PICTURE;
    f.avi.itc = true;
    f.avi.extended_colorimetry = HDMI_EXTENDED_COLORIMETRY_ADOBE_RGB;
    f.avi.quantization_range = HDMI_QUANTIZATION_RANGE_FULL;
    f.avi.nups = HDMI_NUPS_BOTH;
    f.avi.video_code = 16;
    f.avi.ycc_quantization_range = HDMI_YCC_QUANTIZATION_RANGE_FULL;
    f.avi.content_type = HDMI_CONTENT_TYPE_GAME;
    f.avi.pixel_repeat = 1;
    f.avi.top_bar = 0x1234;
    f.avi.right_bar = 0x0201;
    // Payload byte 1 is colorspace 2 << 5, the active aspect flag 0x10, both bar flags 0x0c and
    // scan mode 2, giving 0x5e. Bars go low byte first in the order top, bottom, left, right, so
    // 0x1234 becomes 0x34, 0x12.
    std::vector<u8> want = { 0x82, 0x02, 0x0d, 0, 0x5e, 0xa8, 0xcb, 0x10, 0x71,
                             0x34, 0x12, 0, 0, 0, 0, 0x01, 0x02 };
    // The slot is still 0 here. The other bytes add up to 0x32c, whose low byte 0x2c gives 0x100 -
    // 0x2c = 0xd4. The cast turns 256 into 0 when the sum is already 0.
    want[3] = (u8)(256 - sum_of(want.data(), want.size()));
    EXPECT_EQ(packed(&f, 32), want);

    u8 small[16];
    // One byte less than the 4 header and 13 payload bytes.
    EXPECT_EQ(hdmi_avi_infoframe_pack(&f.avi, small, sizeof(small)), -ENOSPC);

    // Each bar pair has its own flag.
    hdmi_avi_infoframe_init(&f.avi);
    f.avi.left_bar = 1;
    std::vector<u8> p = packed(&f);
    ASSERT_EQ(p.size(), 17u);
    EXPECT_EQ(p[4] & 0x0c, 0x04);
    // Cleared so that the vertical flag is seen alone; with both pairs set the mask would give
    // 0x0c.
    f.avi.left_bar = 0;
    f.avi.bottom_bar = 1;
    EXPECT_EQ(packed(&f)[4] & 0x0c, 0x08);
}

TEST(hdmi_infoframe, spd_and_audio)
{
    union hdmi_infoframe f;
    // Names are cut at their fields, without a terminator.
    hdmi_spd_infoframe_init(&f.spd, "VendorNameLong", "A product name too long");
    f.spd.sdi = HDMI_SPD_SDI_PC;
    std::vector<u8> p = packed(&f);
    // 4 header bytes, then 8 for the vendor, 16 for the product and 1 for the source kind.
    ASSERT_EQ(p.size(), 29u);
    EXPECT_EQ(p[0], 0x83);
    EXPECT_EQ(p[2], 25);
    EXPECT_EQ(memcmp(&p[4], "VendorNa", 8), 0);
    EXPECT_EQ(memcmp(&p[12], "A product name t", 16), 0);
    EXPECT_EQ(p[28], HDMI_SPD_SDI_PC);

    // The count is coded as one less, so 8 gives 7; 0 must stay 0 and not wrap into the
    // neighbouring bits.
    struct { u8 channels; u8 coded; } cases[] = { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 8, 7 } };
    for (auto c : cases) {
        hdmi_audio_infoframe_init(&f.audio);
        f.audio.channels = c.channels;
        f.audio.coding_type = HDMI_AUDIO_CODING_TYPE_AC3;
        f.audio.sample_frequency = HDMI_AUDIO_SAMPLE_FREQUENCY_48000;
        f.audio.sample_size = HDMI_AUDIO_SAMPLE_SIZE_24;
        f.audio.coding_type_ext = HDMI_AUDIO_CODING_TYPE_EXT_MPEG_SURROUND;
        f.audio.channel_allocation = 0x13;
        f.audio.level_shift_value = 10;
        f.audio.downmix_inhibit = true;
        p = packed(&f);
        ASSERT_EQ(p.size(), 14u);
        EXPECT_EQ(p[4], 0x20 | c.coded) << "channels " << (int)c.channels;
        EXPECT_EQ(p[5], 3 << 2 | 3);
        EXPECT_EQ(p[6], 3);
        EXPECT_EQ(p[7], 0x13);
        // The shift value starts at bit 3 below the inhibit flag: 0x80 | 0x50 = 0xd0.
        EXPECT_EQ(p[8], 0x80 | 10 << 3);
    }
}

TEST(hdmi_infoframe, vendor_frames_carry_one_of_resolution_and_3d)
{
    union hdmi_infoframe f;
    hdmi_vendor_infoframe_init(&f.vendor);
    f.vendor.vic = 1;
    // The identifier 0x000c03 goes low byte first, then 0x20 says that a video code follows, here
    // 1.
    std::vector<u8> want = { 0x81, 0x01, 0x05, 0, 0x03, 0x0c, 0x00, 0x20, 0x01 };
    want[3] = (u8)(256 - sum_of(want.data(), want.size()));
    EXPECT_EQ(packed(&f), want);

    hdmi_vendor_infoframe_init(&f.vendor);
    f.vendor.s3d_struct = HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF;
    f.vendor.s3d_ext_data = 1;
    std::vector<u8> p = packed(&f);
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(p[7], 0x40);
    EXPECT_EQ(p[8], 0x80);
    EXPECT_EQ(p[9], 0x10);
    // The extra data is still set to 1, but this structure has no byte for it, so the packet
    // shrinks from 10 bytes to 9.
    f.vendor.s3d_struct = HDMI_3D_STRUCTURE_TOP_AND_BOTTOM;
    p = packed(&f);
    ASSERT_EQ(p.size(), 9u);
    EXPECT_EQ(p[8], 0x60);

    u8 buf[32];
    f.vendor.vic = 4;                       // both
    EXPECT_EQ(hdmi_infoframe_pack(&f, buf, sizeof(buf)), -EINVAL);
    hdmi_vendor_infoframe_init(&f.vendor);  // neither
    EXPECT_EQ(hdmi_infoframe_pack(&f, buf, sizeof(buf)), -EINVAL);
    // Makes the frame packable again, so that the identifier is the one thing left to refuse.
    f.vendor.vic = 1;
    f.vendor.oui = 0x00001a;
    EXPECT_EQ(hdmi_infoframe_pack(&f, buf, sizeof(buf)), -EINVAL);
    f.vendor.oui = HDMI_IEEE_OUI;
    // The frame is valid again and needs 9 bytes, so the error is about space.
    EXPECT_EQ(hdmi_infoframe_pack(&f, buf, 8), -ENOSPC);

    f.any.type = (enum hdmi_infoframe_type)0x85;
    EXPECT_EQ(hdmi_infoframe_pack(&f, buf, sizeof(buf)), -EINVAL);
}

// The buffer is checked against the record's length, which its owner may
// have changed after init: a length below what the kind's payload needs is
// refused rather than packed past the packet into the bytes beyond.
TEST(hdmi_infoframe, a_length_too_short_for_the_payload_is_refused)
{
    union hdmi_infoframe frames[3];
    hdmi_avi_infoframe_init(&frames[0].avi);
    // The right bar fills the last two payload bytes, as the source kind below fills the last SPD
    // byte: even a length one short would push real data past the end.
    frames[0].avi.right_bar = 0xffff;
    hdmi_spd_infoframe_init(&frames[1].spd, "Vendor", "Product");
    frames[1].spd.sdi = HDMI_SPD_SDI_PC;
    hdmi_audio_infoframe_init(&frames[2].audio);
    frames[2].audio.downmix_inhibit = true;
    for (auto &f : frames) {
        const u8 full = f.any.length;
        for (u8 length : { (u8)0, (u8)(full / 2), (u8)(full - 1) }) {
            f.any.length = length;
            std::vector<u8> buf(64, 0xee);
            // The buffer is exactly as large as the claimed length asks for, so a check of space
            // alone would pass and only the length can be the reason for -EINVAL.
            size_t size = HDMI_INFOFRAME_HEADER_SIZE + length;
            EXPECT_EQ(hdmi_infoframe_pack(&f, buf.data(), size), -EINVAL)
                << std::hex << f.any.type << " length " << std::dec << (int)length;
            for (size_t i = size; i < buf.size(); i++)
                ASSERT_EQ(buf[i], 0xee) << std::hex << f.any.type << " wrote byte " << std::dec << i;
        }
        // With the length restored the same record packs, which shows that nothing else in it was
        // refused.
        f.any.length = full;
        EXPECT_EQ(packed(&f).size(), HDMI_INFOFRAME_HEADER_SIZE + full);
    }
}

TEST(hdmi_infoframe, unpack_gives_back_what_was_packed_and_refuses_damage)
{
    union hdmi_infoframe frames[5];
    memset(frames, 0, sizeof(frames));     // the union's bytes past each kind
    hdmi_avi_infoframe_init(&frames[0].avi);
    frames[0].avi.video_code = 97;
    frames[0].avi.active_aspect = HDMI_ACTIVE_ASPECT_4_3;
    frames[0].avi.bottom_bar = 0x300;
    frames[0].avi.left_bar = 7;
    hdmi_spd_infoframe_init(&frames[1].spd, "Tovra", "Test source");
    hdmi_audio_infoframe_init(&frames[2].audio);
    frames[2].audio.channels = 6;
    frames[2].audio.level_shift_value = 3;
    hdmi_vendor_infoframe_init(&frames[3].vendor);
    frames[3].vendor.vic = 3;
    hdmi_vendor_infoframe_init(&frames[4].vendor);
    frames[4].vendor.s3d_struct = HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF;
    frames[4].vendor.s3d_ext_data = 5;
    for (auto &f : frames) {
        std::vector<u8> p = packed(&f);
        ASSERT_FALSE(p.empty());
        union hdmi_infoframe back;
        ASSERT_EQ(hdmi_infoframe_unpack(&back, p.data(), p.size()), 0) << std::hex << f.any.type;
        // Compares the whole union, and back starts uninitialised, so unpacking must also zero the
        // bytes past the kind it fills.
        EXPECT_EQ(memcmp(&back, &f, sizeof(f)), 0) << std::hex << f.any.type;

        // A packet cut short, with a byte changed, or claiming a longer payload.
        EXPECT_EQ(hdmi_infoframe_unpack(&back, p.data(), p.size() - 1), -EINVAL);
        // The version, the first payload byte and the last one. Flipping one bit moves the sum by
        // 16 either way, so the checksum cannot still hold.
        for (size_t i : { (size_t)1, (size_t)4, p.size() - 1 }) {
            std::vector<u8> bad = p;
            bad[i] ^= 0x10;
            EXPECT_EQ(hdmi_infoframe_unpack(&back, bad.data(), bad.size()), -EINVAL) << i;
        }
        std::vector<u8> longer = p;
        longer.push_back(0);
        longer[2]++;
        // Offsets the increment of the length byte, and the appended byte is 0, so the sum stays 0
        // and the refusal has to come from the length itself.
        longer[3]--;
        EXPECT_EQ(hdmi_infoframe_unpack(&back, longer.data(), longer.size()), -EINVAL);
    }
    // Shorter than the 4-byte header: the length and checksum bytes are not there to be read.
    EXPECT_EQ(hdmi_infoframe_unpack(frames, "\x82\x02", 2), -EINVAL);
}

} // namespace
