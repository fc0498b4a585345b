// HDMI infoframes: initialise each kind with its standard header and pack a
// filled record into the packet a display driver writes to its hardware;
// unpack reads one back (from a sink or a register dump), checking it first.
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/hdmi.h>
#include <tovra/string.h>

namespace {

// The checksum byte makes the bytes of the whole packet sum to 0.
u8 checksum_of(const u8 *ptr, size_t size)
{
    // The sum wraps at 8 bits, which is the arithmetic the checksum needs. A sum of 0x9d gives
    // 0x63, and a sum of 0 gives 256, cut to 0. Over a finished packet the result is therefore 0
    // exactly when the packet is intact, which is how unpack uses it.
    u8 sum = 0;
    for (size_t i = 0; i < size; i++)
        sum += ptr[i];
    return 256 - sum;
}

// Zeroes the buffer, writes the header and returns the payload; none with
// *err set when the packet does not fit, or when the record's length (the
// caller's to change after init) is below the payload its kind writes:
// the buffer is checked against the length, so the payload would run past.
u8 *start_packet(const struct hdmi_any_infoframe &frame, u8 length, u8 payload, void *buffer,
                 size_t size, ssize_t *err)
{
    size_t n = HDMI_INFOFRAME_HEADER_SIZE + length;
    *err = length < payload ? -EINVAL : size < n ? -ENOSPC : 0;
    if (*err)
        return nullptr;
    u8 *p = (u8 *)buffer;
    // Clears the whole buffer, not just the packet. Reserved bits and payload bytes that a pack
    // function does not write are thus 0, and so is the checksum byte p[3], which must not disturb
    // the sum taken later.
    memset(p, 0, size);
    p[0] = frame.type;
    p[1] = frame.version;
    p[2] = length;
    return p + HDMI_INFOFRAME_HEADER_SIZE;
}

// Call this after the last payload byte is written, since a later change would invalidate the
// checksum. Returns the packet's full size, header included.
ssize_t finish_packet(void *buffer, u8 length)
{
    u8 *p = (u8 *)buffer;
    size_t n = HDMI_INFOFRAME_HEADER_SIZE + length;
    p[3] = checksum_of(p, n);
    return n;
}

// Stores the low byte first whatever the processor's byte order: 1080, or 0x0438, becomes 0x38,
// 0x04.
void put_le16(u8 *p, u16 v)
{
    p[0] = v & 0xff;
    p[1] = v >> 8;
}

u16 get_le16(const u8 *p)
{
    return p[0] | p[1] << 8;
}

// "No 3D" is a special value that hdmi_vendor_infoframe_init stores explicitly after zeroing the
// record.
bool vendor_is_3d(const struct hdmi_vendor_infoframe *frame)
{
    return frame->s3d_struct != HDMI_3D_STRUCTURE_INVALID;
}

// Three identifier bytes, a format byte and one byte for the code or the structure make 5.
// Structures from side-by-side half upward carry one more byte of extra data, making 6.
u8 vendor_length(const struct hdmi_vendor_infoframe *frame)
{
    if (frame->vic)
        return 5;
    return frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF ? 6 : 5;
}

} // namespace

extern "C" {

int hdmi_avi_infoframe_init(struct hdmi_avi_infoframe *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_AVI;
    frame->version = 2;
    // The length counts the payload without the header, here as in the other records.
    frame->length = HDMI_AVI_INFOFRAME_SIZE;
    return 0;
}
EXPORT_SYMBOL(hdmi_avi_infoframe_init);

ssize_t hdmi_avi_infoframe_pack(struct hdmi_avi_infoframe *frame, void *buffer, size_t size)
{
    ssize_t err;
    u8 *p = start_packet((const hdmi_any_infoframe &)*frame, frame->length,
                         HDMI_AVI_INFOFRAME_SIZE, buffer, size, &err);
    if (!p)
        return err;
    // Values are masked to their field, so one out of range loses its high bits rather than
    // spilling into a neighbour. Colour space 1, scan mode 2 and a nonzero active aspect give 0x20
    // | 0x02 | 0x10 = 0x32.
    p[0] = (frame->colorspace & 0x3) << 5 | (frame->scan_mode & 0x3);
    if (frame->active_aspect & 0xf)
        p[0] |= 1 << 4;
    // One flag covers a pair of bars. A pair that is all zero is sent with its flag clear, and
    // unpack then leaves both at 0.
    if (frame->top_bar || frame->bottom_bar)
        p[0] |= 1 << 3;
    if (frame->left_bar || frame->right_bar)
        p[0] |= 1 << 2;
    p[1] = (frame->colorimetry & 0x3) << 6 | (frame->picture_aspect & 0x3) << 4 |
           (frame->active_aspect & 0xf);
    p[2] = (frame->itc ? 1 << 7 : 0) | (frame->extended_colorimetry & 0x7) << 4 |
           (frame->quantization_range & 0x3) << 2 | (frame->nups & 0x3);
    p[3] = frame->video_code & 0x7f;
    p[4] = (frame->ycc_quantization_range & 0x3) << 6 | (frame->content_type & 0x3) << 4 |
           (frame->pixel_repeat & 0xf);
    put_le16(p + 5, frame->top_bar);
    put_le16(p + 7, frame->bottom_bar);
    put_le16(p + 9, frame->left_bar);
    put_le16(p + 11, frame->right_bar);
    return finish_packet(buffer, frame->length);
}
EXPORT_SYMBOL(hdmi_avi_infoframe_pack);

int hdmi_spd_infoframe_init(struct hdmi_spd_infoframe *frame, const char *vendor,
                            const char *product)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_SPD;
    frame->version = 1;
    frame->length = HDMI_SPD_INFOFRAME_SIZE;
    // The fields have fixed width: shorter names are padded with zeros, longer ones are cut, and a
    // name that fills its field has no terminator. Do not treat them as C strings.
    strncpy(frame->vendor, vendor, sizeof(frame->vendor));
    strncpy(frame->product, product, sizeof(frame->product));
    return 0;
}
EXPORT_SYMBOL(hdmi_spd_infoframe_init);

ssize_t hdmi_spd_infoframe_pack(struct hdmi_spd_infoframe *frame, void *buffer, size_t size)
{
    ssize_t err;
    u8 *p = start_packet((const hdmi_any_infoframe &)*frame, frame->length,
                         HDMI_SPD_INFOFRAME_SIZE, buffer, size, &err);
    if (!p)
        return err;
    // The two names take 8 and 16 bytes, which puts the device kind at offset 24.
    memcpy(p, frame->vendor, sizeof(frame->vendor));
    memcpy(p + 8, frame->product, sizeof(frame->product));
    p[24] = frame->sdi;
    return finish_packet(buffer, frame->length);
}
EXPORT_SYMBOL(hdmi_spd_infoframe_pack);

int hdmi_audio_infoframe_init(struct hdmi_audio_infoframe *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_AUDIO;
    frame->version = 1;
    frame->length = HDMI_AUDIO_INFOFRAME_SIZE;
    return 0;
}
EXPORT_SYMBOL(hdmi_audio_infoframe_init);

ssize_t hdmi_audio_infoframe_pack(struct hdmi_audio_infoframe *frame, void *buffer, size_t size)
{
    ssize_t err;
    u8 *p = start_packet((const hdmi_any_infoframe &)*frame, frame->length,
                         HDMI_AUDIO_INFOFRAME_SIZE, buffer, size, &err);
    if (!p)
        return err;
    // The packet holds the channel count less one: 2 becomes 1 and 8 becomes 7. Counts of 0 and 1
    // both become 0, which unpack reads back as 0.
    u8 channels = frame->channels >= 2 ? frame->channels - 1 : 0;
    p[0] = (frame->coding_type & 0xf) << 4 | (channels & 0x7);
    p[1] = (frame->sample_frequency & 0x7) << 2 | (frame->sample_size & 0x3);
    p[2] = frame->coding_type_ext & 0x1f;
    p[3] = frame->channel_allocation;
    // The level shift sits in bits 3 to 6 below the inhibit flag: a shift of 3 with downmix
    // inhibited gives 0x18 | 0x80 = 0x98.
    p[4] = (frame->level_shift_value & 0xf) << 3 | (frame->downmix_inhibit ? 1 << 7 : 0);
    return finish_packet(buffer, frame->length);
}
EXPORT_SYMBOL(hdmi_audio_infoframe_pack);

// Leaves the length at 0, because it depends on the content and pack works it out. A fresh record
// has neither a resolution code nor a 3D structure, and pack refuses it until the caller sets one.
int hdmi_vendor_infoframe_init(struct hdmi_vendor_infoframe *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_VENDOR;
    frame->version = 1;
    frame->oui = HDMI_IEEE_OUI;
    frame->s3d_struct = HDMI_3D_STRUCTURE_INVALID;
    return 0;
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_init);

ssize_t hdmi_vendor_infoframe_pack(struct hdmi_vendor_infoframe *frame, void *buffer, size_t size)
{
    // Exactly one of the extended resolution and the 3D structure follows.
    if (!frame->vic == !vendor_is_3d(frame))
        return -EINVAL;
    // Overwrites the length in the caller's record, so a value set there beforehand has no effect.
    // Passing it as the required payload too means that a short buffer is the one error left in
    // start_packet.
    frame->length = vendor_length(frame);
    ssize_t err;
    u8 *p = start_packet((const hdmi_any_infoframe &)*frame, frame->length, frame->length,
                         buffer, size, &err);
    if (!p)
        return err;
    // The identifier, low byte first. These bytes are fixed and the record's oui is not consulted
    // here; hdmi_infoframe_pack compares it before calling.
    p[0] = 0x03;
    p[1] = 0x0c;
    p[2] = 0x00;
    if (frame->vic) {
        // The top three bits name what follows: 1 for a resolution code, 2 for a 3D structure.
        p[3] = 0x1 << 5;
        p[4] = frame->vic;
    } else {
        p[3] = 0x2 << 5;
        p[4] = (frame->s3d_struct & 0xf) << 4;
        // The same condition as in vendor_length, so p[5] is written only when the packet has a
        // sixth payload byte.
        if (frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
            p[5] = (frame->s3d_ext_data & 0xf) << 4;
    }
    return finish_packet(buffer, frame->length);
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_pack);

ssize_t hdmi_infoframe_pack(union hdmi_infoframe *frame, void *buffer, size_t size)
{
    // The type is read through the union's common header, so the record must have been through one
    // of the init functions or have its type set by hand.
    switch (frame->any.type) {
    case HDMI_INFOFRAME_TYPE_AVI:
        return hdmi_avi_infoframe_pack(&frame->avi, buffer, size);
    case HDMI_INFOFRAME_TYPE_SPD:
        return hdmi_spd_infoframe_pack(&frame->spd, buffer, size);
    case HDMI_INFOFRAME_TYPE_AUDIO:
        return hdmi_audio_infoframe_pack(&frame->audio, buffer, size);
    case HDMI_INFOFRAME_TYPE_VENDOR:
        if (frame->vendor.oui != HDMI_IEEE_OUI)
            return -EINVAL;
        return hdmi_vendor_infoframe_pack(&frame->vendor, buffer, size);
    default:
        WARN(1, "Bad infoframe type %d\n", frame->any.type);
        return -EINVAL;
    }
}
EXPORT_SYMBOL(hdmi_infoframe_pack);

// Returns 0 or -EINVAL. A packet that fails the size or checksum test leaves *frame untouched; one
// rejected later has already cleared it, so the record is meaningful only on success.
int hdmi_infoframe_unpack(union hdmi_infoframe *frame, const void *buffer, size_t size)
{
    const u8 *p = (const u8 *)buffer;
    // The length byte may be read only once a full header is known to be there.
    if (size < HDMI_INFOFRAME_HEADER_SIZE)
        return -EINVAL;
    size_t n = HDMI_INFOFRAME_HEADER_SIZE + p[2];
    // The size test comes first and keeps the checksum from reading past the buffer. Bytes after
    // the packet are allowed and ignored.
    if (size < n || checksum_of(p, n) != 0)
        return -EINVAL;
    const u8 *d = p + HDMI_INFOFRAME_HEADER_SIZE;
    memset(frame, 0, sizeof(*frame));
    switch (p[0]) {
    case HDMI_INFOFRAME_TYPE_AVI: {
        // Version and length must match exactly, which guarantees that the fixed offsets read
        // below lie inside the packet.
        if (p[1] != 2 || p[2] != HDMI_AVI_INFOFRAME_SIZE)
            return -EINVAL;
        struct hdmi_avi_infoframe *f = &frame->avi;
        hdmi_avi_infoframe_init(f);
        f->colorspace = (enum hdmi_colorspace)(d[0] >> 5 & 0x3);
        f->scan_mode = (enum hdmi_scan_mode)(d[0] & 0x3);
        f->colorimetry = (enum hdmi_colorimetry)(d[1] >> 6);
        f->picture_aspect = (enum hdmi_picture_aspect)(d[1] >> 4 & 0x3);
        // The aspect counts only if its flag is set; otherwise the 0 from init stays. The bar
        // pairs below are treated alike.
        if (d[0] & 1 << 4)
            f->active_aspect = (enum hdmi_active_aspect)(d[1] & 0xf);
        f->itc = d[2] >> 7;
        f->extended_colorimetry = (enum hdmi_extended_colorimetry)(d[2] >> 4 & 0x7);
        f->quantization_range = (enum hdmi_quantization_range)(d[2] >> 2 & 0x3);
        f->nups = (enum hdmi_nups)(d[2] & 0x3);
        f->video_code = d[3] & 0x7f;
        f->ycc_quantization_range = (enum hdmi_ycc_quantization_range)(d[4] >> 6);
        f->content_type = (enum hdmi_content_type)(d[4] >> 4 & 0x3);
        f->pixel_repeat = d[4] & 0xf;
        if (d[0] & 1 << 3) {
            f->top_bar = get_le16(d + 5);
            f->bottom_bar = get_le16(d + 7);
        }
        if (d[0] & 1 << 2) {
            f->left_bar = get_le16(d + 9);
            f->right_bar = get_le16(d + 11);
        }
        return 0;
    }
    case HDMI_INFOFRAME_TYPE_SPD: {
        if (p[1] != 1 || p[2] != HDMI_SPD_INFOFRAME_SIZE)
            return -EINVAL;
        struct hdmi_spd_infoframe *f = &frame->spd;
        hdmi_spd_infoframe_init(f, "", "");
        // Raw copies of the full fields; a name that fills its field arrives without a terminator.
        memcpy(f->vendor, d, sizeof(f->vendor));
        memcpy(f->product, d + 8, sizeof(f->product));
        f->sdi = (enum hdmi_spd_sdi)d[24];
        return 0;
    }
    case HDMI_INFOFRAME_TYPE_AUDIO: {
        if (p[1] != 1 || p[2] != HDMI_AUDIO_INFOFRAME_SIZE)
            return -EINVAL;
        struct hdmi_audio_infoframe *f = &frame->audio;
        hdmi_audio_infoframe_init(f);
        // Undoes the less-one coding: 7 means 8 channels, while 0 stays 0 and gives no count.
        f->channels = (d[0] & 0x7) ? (d[0] & 0x7) + 1 : 0;
        f->coding_type = (enum hdmi_audio_coding_type)(d[0] >> 4);
        f->sample_size = (enum hdmi_audio_sample_size)(d[1] & 0x3);
        f->sample_frequency = (enum hdmi_audio_sample_frequency)(d[1] >> 2 & 0x7);
        f->coding_type_ext = (enum hdmi_audio_coding_type_ext)(d[2] & 0x1f);
        f->channel_allocation = d[3];
        f->level_shift_value = d[4] >> 3 & 0xf;
        f->downmix_inhibit = d[4] >> 7;
        return 0;
    }
    case HDMI_INFOFRAME_TYPE_VENDOR: {
        // The length test precedes the payload reads, so d[0] to d[4] are known to exist from here
        // on.
        if (p[1] != 1 || p[2] < 5 || d[0] != 0x03 || d[1] != 0x0c || d[2] != 0x00)
            return -EINVAL;
        struct hdmi_vendor_infoframe *f = &frame->vendor;
        hdmi_vendor_infoframe_init(f);
        u8 format = d[3] >> 5;
        // A resolution code needs a payload of exactly 5 bytes and a nonzero value, as vic 0
        // stands for no code.
        if (format == 0x1 && p[2] == 5 && d[4]) {
            f->vic = d[4];
        } else if (format == 0x2) {
            f->s3d_struct = (enum hdmi_3d_structure)(d[4] >> 4);
            // Since vic is still 0, the expected length follows from the structure alone.
            // Requiring equality ensures that d[5] is there when it is read below.
            if (p[2] != vendor_length(f))
                return -EINVAL;
            if (f->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
                f->s3d_ext_data = d[5] >> 4;
        } else {
            return -EINVAL;
        }
        // The vendor init sets no length, so it is taken from the packet, which has been checked
        // by now.
        f->length = p[2];
        return 0;
    }
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(hdmi_infoframe_unpack);

} // extern "C"
