/*
 * Describes infoframes as plain records with a member per field, and declares the functions that
 * turn them into packet bytes and back. A source runs the init function of the kind, fills in the
 * remaining members, and then calls the pack function of that kind or the one for the union. The
 * records are not laid out like the packet: enums and flags have members of their own here, while
 * in the packet several of them share a byte.
 */
#pragma once
// Infoframes that HDMI and DisplayPort sources send to the sink: their
// records, the standard type/version/length of each kind, and the packing
// into the bytes a display driver writes to its hardware.
#include <tovra/types.h>

// The header is type, version, length and checksum. The checksum makes all bytes of the packet add
// up to 0 modulo 256: if the others sum to 0xb5, it is 0x4b.
#define HDMI_INFOFRAME_HEADER_SIZE  4
// The sizes count the payload alone, so a buffer needs the header on top: 4 + 13 = 17 bytes for
// AVI, 29 for SPD and 14 for audio. The vendor frame has no such constant because its length
// depends on its contents.
#define HDMI_AVI_INFOFRAME_SIZE     13
#define HDMI_SPD_INFOFRAME_SIZE     25
#define HDMI_AUDIO_INFOFRAME_SIZE   10
// The packet carries this identifier low byte first, as 0x03, 0x0c, 0x00.
#define HDMI_IEEE_OUI               0x000c03

enum hdmi_infoframe_type {
    HDMI_INFOFRAME_TYPE_VENDOR = 0x81,
    HDMI_INFOFRAME_TYPE_AVI = 0x82,
    HDMI_INFOFRAME_TYPE_SPD = 0x83,
    HDMI_INFOFRAME_TYPE_AUDIO = 0x84,
};

// The enumerators here and below are the codes the packet carries, numbered by position unless
// given a value. Inserting or reordering one changes what the sink is told.
enum hdmi_colorspace { HDMI_COLORSPACE_RGB, HDMI_COLORSPACE_YUV422, HDMI_COLORSPACE_YUV444 };
enum hdmi_scan_mode { HDMI_SCAN_MODE_NONE, HDMI_SCAN_MODE_OVERSCAN, HDMI_SCAN_MODE_UNDERSCAN };
enum hdmi_colorimetry {
    HDMI_COLORIMETRY_NONE, HDMI_COLORIMETRY_ITU_601, HDMI_COLORIMETRY_ITU_709,
    HDMI_COLORIMETRY_EXTENDED,
};
enum hdmi_picture_aspect {
    HDMI_PICTURE_ASPECT_NONE, HDMI_PICTURE_ASPECT_4_3, HDMI_PICTURE_ASPECT_16_9,
};
// The codes have gaps and start at 2, so a zeroed record holds a value with no name here. The
// largest, 15, still fits the four bits the packet gives this field.
enum hdmi_active_aspect {
    HDMI_ACTIVE_ASPECT_16_9_TOP = 2,
    HDMI_ACTIVE_ASPECT_14_9_TOP = 3,
    HDMI_ACTIVE_ASPECT_16_9_CENTER = 4,
    HDMI_ACTIVE_ASPECT_PICTURE = 8,
    HDMI_ACTIVE_ASPECT_4_3 = 9,
    HDMI_ACTIVE_ASPECT_16_9 = 10,
    HDMI_ACTIVE_ASPECT_14_9 = 11,
    HDMI_ACTIVE_ASPECT_4_3_SP_14_9 = 13,
    HDMI_ACTIVE_ASPECT_16_9_SP_14_9 = 14,
    HDMI_ACTIVE_ASPECT_16_9_SP_4_3 = 15,
};
// Counts only when colorimetry is HDMI_COLORIMETRY_EXTENDED. Zero is a real choice here, not an
// unset marker.
enum hdmi_extended_colorimetry {
    HDMI_EXTENDED_COLORIMETRY_XV_YCC_601, HDMI_EXTENDED_COLORIMETRY_XV_YCC_709,
    HDMI_EXTENDED_COLORIMETRY_S_YCC_601, HDMI_EXTENDED_COLORIMETRY_ADOBE_YCC_601,
    HDMI_EXTENDED_COLORIMETRY_ADOBE_RGB,
};
enum hdmi_quantization_range {
    HDMI_QUANTIZATION_RANGE_DEFAULT, HDMI_QUANTIZATION_RANGE_LIMITED,
    HDMI_QUANTIZATION_RANGE_FULL,
};
enum hdmi_nups { HDMI_NUPS_UNKNOWN, HDMI_NUPS_HORIZONTAL, HDMI_NUPS_VERTICAL, HDMI_NUPS_BOTH };
// Not interchangeable with hdmi_quantization_range: zero means limited here but default there, and
// full is 1 here but 2 there.
enum hdmi_ycc_quantization_range {
    HDMI_YCC_QUANTIZATION_RANGE_LIMITED, HDMI_YCC_QUANTIZATION_RANGE_FULL,
};
enum hdmi_content_type {
    HDMI_CONTENT_TYPE_NONE, HDMI_CONTENT_TYPE_PHOTO, HDMI_CONTENT_TYPE_CINEMA,
    HDMI_CONTENT_TYPE_GAME,
};
enum hdmi_spd_sdi {
    HDMI_SPD_SDI_UNKNOWN, HDMI_SPD_SDI_DSTB, HDMI_SPD_SDI_DVDP, HDMI_SPD_SDI_DVHS,
    HDMI_SPD_SDI_HDDVR, HDMI_SPD_SDI_DVC, HDMI_SPD_SDI_DSC, HDMI_SPD_SDI_VCD, HDMI_SPD_SDI_GAME,
    HDMI_SPD_SDI_PC, HDMI_SPD_SDI_BD, HDMI_SPD_SDI_SACD, HDMI_SPD_SDI_HDDVD, HDMI_SPD_SDI_PMP,
};
enum hdmi_audio_coding_type {
    HDMI_AUDIO_CODING_TYPE_STREAM, HDMI_AUDIO_CODING_TYPE_PCM, HDMI_AUDIO_CODING_TYPE_AC3,
    HDMI_AUDIO_CODING_TYPE_MPEG1, HDMI_AUDIO_CODING_TYPE_MP3, HDMI_AUDIO_CODING_TYPE_MPEG2,
    HDMI_AUDIO_CODING_TYPE_AAC_LC, HDMI_AUDIO_CODING_TYPE_DTS, HDMI_AUDIO_CODING_TYPE_ATRAC,
    HDMI_AUDIO_CODING_TYPE_DSD, HDMI_AUDIO_CODING_TYPE_EAC3, HDMI_AUDIO_CODING_TYPE_DTS_HD,
    HDMI_AUDIO_CODING_TYPE_MLP, HDMI_AUDIO_CODING_TYPE_DST, HDMI_AUDIO_CODING_TYPE_WMA_PRO,
};
// In the audio enums from coding type to sample frequency, zero tells the sink to take the value
// from the audio stream itself.
enum hdmi_audio_sample_size {
    HDMI_AUDIO_SAMPLE_SIZE_STREAM, HDMI_AUDIO_SAMPLE_SIZE_16, HDMI_AUDIO_SAMPLE_SIZE_20,
    HDMI_AUDIO_SAMPLE_SIZE_24,
};
enum hdmi_audio_sample_frequency {
    HDMI_AUDIO_SAMPLE_FREQUENCY_STREAM, HDMI_AUDIO_SAMPLE_FREQUENCY_32000,
    HDMI_AUDIO_SAMPLE_FREQUENCY_44100, HDMI_AUDIO_SAMPLE_FREQUENCY_48000,
    HDMI_AUDIO_SAMPLE_FREQUENCY_88200, HDMI_AUDIO_SAMPLE_FREQUENCY_96000,
    HDMI_AUDIO_SAMPLE_FREQUENCY_176400, HDMI_AUDIO_SAMPLE_FREQUENCY_192000,
};
enum hdmi_audio_coding_type_ext {
    HDMI_AUDIO_CODING_TYPE_EXT_STREAM, HDMI_AUDIO_CODING_TYPE_EXT_HE_AAC,
    HDMI_AUDIO_CODING_TYPE_EXT_HE_AAC_V2, HDMI_AUDIO_CODING_TYPE_EXT_MPEG_SURROUND,
};
// Zero already means frame packing, so the absence of 3D needs the value -1; a merely zeroed
// vendor record would claim a 3D format. The codes skip 7, which is why the last one is set
// explicitly.
enum hdmi_3d_structure {
    HDMI_3D_STRUCTURE_INVALID = -1,
    HDMI_3D_STRUCTURE_FRAME_PACKING = 0,
    HDMI_3D_STRUCTURE_FIELD_ALTERNATIVE,
    HDMI_3D_STRUCTURE_LINE_ALTERNATIVE,
    HDMI_3D_STRUCTURE_SIDE_BY_SIDE_FULL,
    HDMI_3D_STRUCTURE_L_DEPTH,
    HDMI_3D_STRUCTURE_L_DEPTH_GFX_GFX_DEPTH,
    HDMI_3D_STRUCTURE_TOP_AND_BOTTOM,
    HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF = 8,
};

// The members that all the frame records start with, in the same order. Through the union they can
// be read whichever record is stored, so type can be checked before choosing a member; a record
// that changes this start breaks that.
struct hdmi_any_infoframe {
    enum hdmi_infoframe_type type;
    u8 version;
    u8 length;
};

struct hdmi_avi_infoframe {
    enum hdmi_infoframe_type type;
    u8 version;
    u8 length;
    enum hdmi_colorspace colorspace;
    enum hdmi_scan_mode scan_mode;
    enum hdmi_colorimetry colorimetry;
    enum hdmi_picture_aspect picture_aspect;
    enum hdmi_active_aspect active_aspect;
    bool itc;
    enum hdmi_extended_colorimetry extended_colorimetry;
    enum hdmi_quantization_range quantization_range;
    enum hdmi_nups nups;
    u8 video_code;
    enum hdmi_ycc_quantization_range ycc_quantization_range;
    enum hdmi_content_type content_type;
    u8 pixel_repeat;
    // The four bars take two bytes each, 8 of the 13 payload bytes, which leaves 5 for everything
    // above them.
    u16 top_bar;
    u16 bottom_bar;
    u16 left_bar;
    u16 right_bar;
};

struct hdmi_spd_infoframe {
    enum hdmi_infoframe_type type;
    u8 version;
    u8 length;
    // Fixed-width fields rather than C strings: a vendor name of 8 characters leaves no room for a
    // terminating zero. With the sdi byte they make up the payload, 8 + 16 + 1 = 25.
    char vendor[8];
    char product[16];
    enum hdmi_spd_sdi sdi;
};

struct hdmi_audio_infoframe {
    enum hdmi_infoframe_type type;
    u8 version;
    u8 length;
    u8 channels;
    enum hdmi_audio_coding_type coding_type;
    enum hdmi_audio_sample_size sample_size;
    enum hdmi_audio_sample_frequency sample_frequency;
    enum hdmi_audio_coding_type_ext coding_type_ext;
    u8 channel_allocation;
    u8 level_shift_value;
    bool downmix_inhibit;
};

struct hdmi_vendor_infoframe {
    enum hdmi_infoframe_type type;
    u8 version;
    u8 length;
    unsigned int oui;
    // A format code of the vendor frame, separate from video_code in the AVI frame. The packet has
    // room for either this or a 3D structure, so only one should be set. With a vic the payload is
    // 3 bytes of oui, 1 of format and 1 of vic, 5 in all.
    u8 vic;
    enum hdmi_3d_structure s3d_struct;
    unsigned int s3d_ext_data;
};

union hdmi_infoframe {
    struct hdmi_any_infoframe any;
    struct hdmi_avi_infoframe avi;
    struct hdmi_spd_infoframe spd;
    struct hdmi_vendor_infoframe vendor;
    struct hdmi_audio_infoframe audio;
};

extern "C" {
int hdmi_avi_infoframe_init(struct hdmi_avi_infoframe *frame);
int hdmi_spd_infoframe_init(struct hdmi_spd_infoframe *frame, const char *vendor,
                            const char *product);
int hdmi_audio_infoframe_init(struct hdmi_audio_infoframe *frame);
int hdmi_vendor_infoframe_init(struct hdmi_vendor_infoframe *frame);
// The packet's length (header and payload), -ENOSPC for a buffer too small,
// -EINVAL for a frame that cannot be packed.
ssize_t hdmi_avi_infoframe_pack(struct hdmi_avi_infoframe *frame, void *buffer, size_t size);
ssize_t hdmi_spd_infoframe_pack(struct hdmi_spd_infoframe *frame, void *buffer, size_t size);
ssize_t hdmi_audio_infoframe_pack(struct hdmi_audio_infoframe *frame, void *buffer, size_t size);
ssize_t hdmi_vendor_infoframe_pack(struct hdmi_vendor_infoframe *frame, void *buffer,
                                   size_t size);
// Takes a union whose type member must already be valid, since that is what tells the kinds apart.
ssize_t hdmi_infoframe_pack(union hdmi_infoframe *frame, void *buffer, size_t size);
// The frame a packet holds: 0, or -EINVAL for a packet that is short, has a
// bad checksum, or an unknown kind, version, length or organisation.
int hdmi_infoframe_unpack(union hdmi_infoframe *frame, const void *buffer, size_t size);
}
