// The frame-buffer core: registry slots, the notifier's events, removal of
// firmware frame buffers, mode setting and panning checks, blanking, the
// "video=" options, colour maps, the device file's bounds and ioctls, and
// the sysfs attributes.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/fb.h>
#include <tovra/fs_ioctl.h>
#include <tovra/anon_inodes.h>
#include <tovra/completion.h>
#include <tovra/ktest_mm.h>
#include <uapi/tovra/mman.h>
#include <tovra/kdev_t.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/pci.h>
#include <tovra/vgaarb.h>
#include <uapi/tovra/fcntl.h>
#include "../../../../kernel/ktest/uprog.h"
#include "fb_internal.h"
#include "fb_ktest.h"

using namespace fb_ktest;
using namespace locking_ktest;

// Checks the frame-buffer core against small fake frame buffers whose driver callbacks count their
// calls and can be told to fail. The first cases call the core directly. Later ones reach it
// through the device file, sysfs and proc, mounted for the length of a case, or use kernel threads
// to show which lock a path waits for. The slot table, its count and the counter of destroyed
// frame buffers outlive a case, so cases compare them with values taken at their start. Mode
// changes made directly through fb_set_var run under the console lock, and where a frame buffer's
// own lock is needed too, it is taken second.
KTEST(fb_core, slots_fill_up_and_the_lowest_free_one_is_reused)
{
    // Frame buffers may already be registered when the case starts, so it fills just the remaining
    // slots and expects this count back at the end.
    const int before = num_registered_fb;
    struct fb_info *fbs[FB_MAX + 1] = {};
    int made = 0;
    for (; made < FB_MAX - before; made++) {
        fbs[made] = create(16, 16, 8);
        KASSERT(fbs[made]);
        KASSERT(register_framebuffer(fbs[made]) == 0, "fb %d", made);
    }
    KEXPECT_EQ(num_registered_fb, FB_MAX);
    // The refusal must leave this one untouched and unregistered, because the same object is
    // registered successfully further down.
    struct fb_info *extra = create(16, 16, 8);
    KASSERT(extra);
    KEXPECT_EQ(register_framebuffer(extra), -ENXIO);
    KEXPECT_EQ(num_registered_fb, FB_MAX, "a refused registration is not counted");

    // Free one slot in the middle: the next registration takes it.
    int mid = made / 2;
    // Saved while the object exists: unregistering drops the last reference and destroys it, so
    // its node can't be read afterwards.
    int slot = fbs[mid]->node;
    KEXPECT(registered_fb[slot] == fbs[mid]);
    KEXPECT_EQ(unregister_framebuffer(fbs[mid]), 0);
    KEXPECT(registered_fb[slot] == nullptr);
    // The array still names the destroyed frame buffer. Putting the replacement in its place lets
    // the cleanup loop below unregister each live one exactly once.
    fbs[mid] = extra;
    KEXPECT_EQ(register_framebuffer(extra), 0);
    KEXPECT_EQ(extra->node, slot);
    // Registration accounts for a single reference. An open device file adds another, as a later
    // case shows.
    KEXPECT_EQ(atomic_read(&extra->count), 1);
    for (int i = 0; i < made; i++)
        if (fbs[i])
            KEXPECT_EQ(unregister_framebuffer(fbs[i]), 0);
    KEXPECT_EQ(num_registered_fb, before);
}

KTEST(fb_core, events_of_registration_mode_blank_and_unregistration)
{
    test_fb fb(64, 32, 8);
    KASSERT(fb);
    // The log listens before registration, otherwise the registered event would be missed.
    event_log log(fb.info);
    int destroyed_before = destroyed;
    KASSERT(fb.reg() == 0);
    KEXPECT_EQ(log.count(FB_EV_REGISTERED), 1);
    KEXPECT(fb.info->dev, "the class device fb%d exists", fb.info->node);

    // A user's mode change is announced; the all-consoles bit picks the other event.
    struct fb_var_screeninfo var = fb.info->var;
    // Changing the width makes the copy differ from the current mode. An identical mode would
    // return early and announce nothing.
    var.xres = 32;
    console_lock();
    // The flag marks a change as coming from a user. One announced change uses it up, so it has to
    // be set again before the next one.
    fb.info->flags |= FBI_USER_EVENT;
    KEXPECT_EQ(fb_set_var(fb.info, &var), 0);
    KEXPECT(!(fb.info->flags & FBI_USER_EVENT), "cleared by the event");
    var.xres = 48;
    var.activate = FB_ACTIVATE_ALL;
    fb.info->flags |= FBI_USER_EVENT;
    KEXPECT_EQ(fb_set_var(fb.info, &var), 0);
    // A third width, so the mode really changes. The flag was used up by the previous call, and
    // the counts of one each below show that this change stayed silent.
    var.xres = 40;
    var.activate = 0;
    KEXPECT_EQ(fb_set_var(fb.info, &var), 0, "not from user space: no event");
    console_unlock();
    KEXPECT_EQ(log.count(FB_EV_MODE_CHANGE), 1);
    KEXPECT_EQ(log.count(FB_EV_MODE_CHANGE_ALL), 1);

    // Blank levels above 4 power down; the early event comes first.
    log.clear();
    // Level 7 is cut to 4, and both the events and the driver see the cut value.
    KEXPECT_EQ(fb_blank(fb.info, 7), 0);
    KEXPECT_EQ(fb.c().last_blank, FB_BLANK_POWERDOWN);
    KASSERT(log.n == 2);
    KEXPECT_EQ(log.evs[0].code, FB_EV_EARLY_BLANK);
    KEXPECT_EQ(log.evs[0].level, 4);
    KEXPECT_EQ(log.evs[1].code, FB_EV_BLANK);
    KEXPECT_EQ(fb_blank(fb.info, -1), -EINVAL, "a negative level never reaches the driver");
    // Still one call, the one for level 7: the negative level was turned away before the driver
    // callback.
    KEXPECT_EQ(fb.c().blank, 1);
    // Without a blank callback the core finds out after the early event has gone out that it can't
    // blank, so listeners need the revert event to undo what they prepared.
    fb.info->fbops->fb_blank = nullptr;
    log.clear();
    KEXPECT_EQ(fb_blank(fb.info, 1), -EINVAL);
    KEXPECT_EQ(log.count(FB_EV_EARLY_BLANK_REVERT), 1, "early event undone");

    // Suspend: the event before the state, resume after.
    log.clear();
    fb_set_suspend(fb.info, 1);
    KEXPECT_EQ(fb.info->state, FB_STATE_SUSPENDED);
    fb_set_suspend(fb.info, 0);
    KEXPECT_EQ(fb.info->state, FB_STATE_RUNNING);
    KEXPECT(log.n == 2 && log.evs[0].code == FB_EV_SUSPEND && log.evs[1].code == FB_EV_RESUME);

    // A listener that refuses to let go keeps everything registered.
    int slot = fb.info->node;
    // Makes the log answer the unbind event with a refusal. Unregistration asks listeners before
    // it takes anything apart, so the slot and the class device survive and a second attempt can
    // succeed.
    log.refuse_unbind = 1;
    log.clear();
    KEXPECT_EQ(fb.unreg(), -EINVAL);
    KEXPECT(registered_fb[slot] == fb.info);
    KEXPECT(fb.info && fb.info->dev);
    log.refuse_unbind = 0;
    log.clear();
    KEXPECT_EQ(fb.unreg(), 0);
    KEXPECT(registered_fb[slot] == nullptr);
    // The log was cleared after the refused attempt, so these two events belong to the successful
    // one: first the request to let go, then the notice that it is gone.
    KASSERT(log.n == 2);
    KEXPECT_EQ(log.evs[0].code, FB_EV_UNBIND);
    KEXPECT_EQ(log.evs[1].code, FB_EV_UNREGISTERED);
    KEXPECT_EQ(destroyed, destroyed_before + 1, "the last reference destroyed it");
}

namespace {

// Builds an aperture list with a single range, or gives null when memory runs out, so callers
// check the result before using it.
struct apertures_struct *one_range(u64 base, u64 size)
{
    struct apertures_struct *a = alloc_apertures(1);
    if (a)
        a->ranges[0] = { base, size };
    return a;
}

} // namespace

KTEST(fb_core, a_real_driver_removes_the_firmware_frame_buffer_it_overlaps)
{
    // One firmware range against one range of a real driver. The last two fields say whether the
    // real device is the boot display and whether the firmware frame buffer should go.
    struct row {
        u64 fw_base, hw_base, hw_size;
        bool primary, removed;
    };
    // One mebibyte. A 16 M range at 0xe0000000 therefore ends just before 0xe1000000, the first
    // base that no longer conflicts.
    constexpr u64 M = 0x100000;
    // The deciding question is whether the firmware range starts inside the new one. The fourth
    // row starts at 0xdff00000 and is 8 M long, so it reaches 0xe0700000 and shares memory, yet it
    // stays because its start lies outside.
    static const row rows[] = {
        { 0xe0000000, 0xe0000000, 16 * M, false, true },    // same start
        { 0xe0800000, 0xe0000000, 16 * M, false, true },    // starts inside the new range
        { 0xe1000000, 0xe0000000, 16 * M, false, false },   // starts at its end
        { 0xdff00000, 0xe0000000, 16 * M, false, false },   // starts before it
        { 0xa0000, 0xe0000000, 16 * M, true, true },        // legacy window, boot display
        { 0xa0000, 0xe0000000, 16 * M, false, false },      // legacy window, other display
    };
    for (const row &r : rows) {
        test_fb fw(16, 16, 8, 0, 0, false, "ktest-fw");
        KASSERT(fw);
        // Marks it as a candidate for removal. Without this flag the ranges don't matter, as the
        // second half of the case shows.
        fw.info->flags |= FBI_FIRMWARE;
        fw.info->apertures = one_range(r.fw_base, 8 * M);
        KASSERT(fw.info->apertures);
        KASSERT(fw.reg() == 0);
        int slot = fw.info->node;
        struct apertures_struct *hw = one_range(r.hw_base, r.hw_size);
        KASSERT(hw);
        int destroyed_before = destroyed;
        ktest_console_capture cap;
        KEXPECT_EQ(remove_conflicting_framebuffers(hw, "ktest-real", r.primary), 0);
        const char *out = cap.finish();
        // Compares addresses without following fw.info, which may already point to freed memory.
        bool gone = registered_fb[slot] != fw.info;
        KEXPECT_EQ(gone, r.removed, "fw %llx hw %llx", r.fw_base, r.hw_base);
        // The registration held the last reference, so removal from the slot also destroys the
        // object.
        KEXPECT_EQ(destroyed - destroyed_before, r.removed ? 1 : 0);
        KEXPECT_EQ(!!strstr(out, "fb: conflicting fb hw usage ktest-real vs ktest-fw - removing "
                                 "generic driver\n"), r.removed);
        if (gone) {
            // The core has already unregistered and destroyed it, so the wrapper must forget it or
            // its cleanup would do both again on freed memory.
            fw.registered = false;
            fw.info = nullptr;
        }
        // The call leaves the list with its caller, so it is freed here whether or not there was a
        // conflict.
        kfree(hw);
    }

    // Registration itself removes it, and a frame buffer without the firmware flag stays.
    test_fb fw(16, 16, 8, 0, 0, false, "ktest-fw");
    test_fb other(16, 16, 8, 0, 0, false, "ktest-other");
    test_fb real(16, 16, 8, 0, 0, false, "ktest-real");
    KASSERT(fw && other && real);
    fw.info->flags |= FBI_FIRMWARE;
    fw.info->apertures = one_range(0xe0000000, 8 * M);
    // The same range as the firmware one, so the missing firmware flag is the single reason why
    // this frame buffer survives.
    other.info->apertures = one_range(0xe0000000, 8 * M);
    real.info->apertures = one_range(0xe0000000, 16 * M);
    KASSERT(fw.info->apertures && other.info->apertures && real.info->apertures);
    // Registered in this order, the firmware frame buffer gets a higher slot than the other one.
    // When it is removed, its slot is the lowest free one and the real driver lands there.
    KASSERT(other.reg() == 0 && fw.reg() == 0);
    int fw_slot = fw.info->node;
    KEXPECT_EQ(real.reg(), 0);
    KEXPECT(registered_fb[fw_slot] != fw.info);
    KEXPECT(registered_fb[other.info->node] == other.info);
    KEXPECT_EQ(real.info->node, fw_slot, "the freed slot is the lowest free one");
    // Registering the real driver destroyed the firmware frame buffer, so the wrapper has to let
    // go of it here as well.
    fw.registered = false;
    fw.info = nullptr;
}

// The arbiter's default card is the primary display; without one, the card
// whose ROM the firmware shadowed is.
KTEST(fb_core, the_primary_display_is_the_default_or_the_shadowed_card)
{
    struct pci_dev *def = vga_default_device();
    KASSERT(def, "the machine's VGA card is the default");
    // A bare structure on the stack is enough, since the check works from the device pointer alone
    // and nothing gets registered.
    struct fb_info info = {};
    KEXPECT(!fb_is_primary_device(&info), "no device");
    info.device = &def->dev;
    KEXPECT(fb_is_primary_device(&info), "the default device");

    // A reference into the real card's resource, so the changes below alter the machine's own
    // state. The old flags are kept to be put back.
    unsigned long &rom_flags = def->resource[PCI_ROM_RESOURCE].flags;
    const unsigned long saved_flags = rom_flags;
    // With a default card set, the comparison with it would decide the answer and the ROM flag
    // would not matter.
    vga_set_default_device(nullptr);
    rom_flags |= IORESOURCE_ROM_SHADOW;
    // Both answers are stored first and checked after the default card and the flags are back, so
    // a failed check can't leave the machine altered.
    const bool shadowed = fb_is_primary_device(&info);
    rom_flags &= ~IORESOURCE_ROM_SHADOW;
    const bool plain = fb_is_primary_device(&info);
    rom_flags = saved_flags;
    vga_set_default_device(def);
    KEXPECT(shadowed, "no default device, the shadowed ROM");
    KEXPECT(!plain, "no default device, no shadowed ROM");
}

KTEST(fb_core, foreign_endian_frame_buffers_are_refused)
{
    test_fb fb(16, 16, 8);
    KASSERT(fb);
    // Set before registering, because registration is the step that looks at the byte order and
    // turns the frame buffer away.
    fb.info->flags |= FBI_FOREIGN_ENDIAN;
    KEXPECT_EQ(fb.reg(), -ENOSYS);
}

KTEST(fb_core, set_var_validates_applies_and_restores)
{
    // 64 pixels wide at 8 bits and 64 virtual lines make 64 * 64 = 4096 bytes of memory, the limit
    // for the modes tried below.
    test_fb fb(64, 32, 8, 0, 64);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    struct fb_info *info = fb.info;
    calls &c = fb.c();
    console_lock();

    struct fb_var_screeninfo var = info->var;
    KEXPECT_EQ(fb_set_var(info, &var), 0);
    // The core compares the request with the current mode and returns success without calling the
    // driver.
    KEXPECT(c.check_var == 0 && c.set_par == 0, "an identical mode is not set again");
    // Forcing skips that comparison, which is how a caller gets unchanged settings written to the
    // hardware again.
    var.activate = FB_ACTIVATE_FORCE;
    KEXPECT_EQ(fb_set_var(info, &var), 0);
    KEXPECT(c.check_var == 1 && c.set_par == 1, "forced: set again");

    // Test only: validated, not applied.
    var = info->var;
    var.xres = 32;
    var.activate = FB_ACTIVATE_TEST;
    KEXPECT_EQ(fb_set_var(info, &var), 0);
    // The driver's check ran a second time, while the count of modes set stayed at one.
    KEXPECT(c.check_var == 2 && c.set_par == 1);
    KEXPECT_EQ(info->var.xres, 64u);

    // A failing set_par leaves the old mode in place.
    var = info->var;
    var.xres = 32;
    // The driver accepts the mode in its check and then fails to set it, so the core has to report
    // the error and still show the old width.
    c.set_par_error = -EIO;
    KEXPECT_EQ(fb_set_var(info, &var), -EIO);
    KEXPECT_EQ(info->var.xres, 64u);
    c.set_par_error = 0;

    // Modes the memory cannot hold, even when the driver lets them through.
    c.check_accepts_all = true;
    // The fake driver now accepts whatever it is asked, so a refusal below must come from the
    // core's own limits.
    struct bad {
        u32 xres, yres, xvirt, yvirt, xoff, yoff, bpp;
        const char *what;
    };
    // Memory holds 4096 bytes. 64 * 65 needs 4160, and 16 bits per pixel needs 8192. An offset of
    // 33 plus 32 visible lines reaches 65 of 64. In the last row 0x40000000 pixels of 4 bytes make
    // 2^32 bytes a line, which is 0 in 32 bits and would seem to fit.
    static const bad bads[] = {
        { 64, 32, 64, 65, 0, 0, 8, "one line more than the memory" },
        { 65, 32, 65, 64, 0, 0, 8, "one column more" },
        { 64, 32, 64, 64, 0, 0, 16, "twice the depth" },
        { 64, 32, 64, 64, 0, 33, 8, "offset past the virtual screen" },
        { 64, 32, 64, 16, 0, 0, 8, "virtual smaller than visible" },
        { 0, 32, 64, 64, 0, 0, 8, "no width" },
        { 64, 32, 64, 64, 0, 0, 0, "no depth" },
        { 64, 32, 64, 64, 0, 0, 33, "depth above 32" },
        { 0x40000000, 4, 0x40000000, 4, 0, 0, 32, "size wraps 32 bits" },
    };
    for (const bad &b : bads) {
        // Each row starts from the current mode, so one bad mode can't influence the next.
        var = info->var;
        var.xres = b.xres;
        var.yres = b.yres;
        var.xres_virtual = b.xvirt;
        var.yres_virtual = b.yvirt;
        var.xoffset = b.xoff;
        var.yoffset = b.yoff;
        var.bits_per_pixel = b.bpp;
        // An unchanged count proves that the mode was refused before the driver was asked to
        // program it.
        int set_par_before = c.set_par;
        KEXPECT_EQ(fb_set_var(info, &var), -EINVAL, "%s", b.what);
        KEXPECT_EQ(c.set_par, set_par_before, "%s", b.what);
    }
    KEXPECT(info->var.xres == 64 && info->var.yres_virtual == 64 && info->var.bits_per_pixel == 8);
    c.check_accepts_all = false;

    // FOURCC formats carry no bit fields.
    info->fix.capabilities = FB_CAP_FOURCC;
    var = info->var;
    var.grayscale = 0x34325258;
    // With the FOURCC capability set and a format code in grayscale, the code alone describes the
    // pixels, so a single nonzero bit field is enough for a refusal.
    var.red.length = 8;
    KEXPECT_EQ(fb_set_var(info, &var), -EINVAL);
    // Cleared again, so the modes below are judged as ordinary ones.
    info->fix.capabilities = 0;

    // Removing a mode: not the current one; a listener may refuse.
    struct fb_videomode other = {};
    // Copies the current mode and changes its width, giving the list an entry that can be removed
    // because it is not in use. It is wider than the memory allows, which doesn't matter because
    // it is never set.
    fb_var_to_videomode(&other, &info->var);
    other.xres = 800;
    KEXPECT_EQ(fb_add_videomode(&other, &info->modelist), 0);
    var = info->var;
    // This request removes the matching entry from the mode list instead of setting the mode.
    var.activate = FB_ACTIVATE_INV_MODE;
    KEXPECT_EQ(fb_set_var(info, &var), -EINVAL, "the current mode");
    fb_videomode_to_var(&var, &other);
    var.activate = FB_ACTIVATE_INV_MODE;
    {
        event_log log(info);
        log.refuse_delete = 1;
        KEXPECT_EQ(fb_set_var(info, &var), -EINVAL, "refused by a listener");
        KEXPECT(fb_match_mode(&var, &info->modelist));
        log.refuse_delete = 0;
        KEXPECT_EQ(fb_set_var(info, &var), 0);
        KEXPECT(!fb_match_mode(&var, &info->modelist), "gone from the list");
        // Both attempts asked the listeners, the refused one and the one that went through.
        KEXPECT_EQ(log.count(FB_EV_MODE_DELETE), 2);
    }
    console_unlock();
}

KTEST(fb_core, pan_checks_steps_and_ranges)
{
    test_fb fb(64, 32, 8, 0, 96);
    KASSERT(fb);
    struct fb_info *info = fb.info;
    // The three steps are what a driver says it can do, with 0 for no movement in that way. The
    // rest is the requested offset, the wrap flag and the expected answer.
    struct row {
        u16 xstep, ystep, wrapstep;
        u32 xoff, yoff;
        bool wrap;
        int result;
    };
    // Without wrapping, the whole visible window has to fit: 64 + 32 = 96 is allowed and 65 + 32 =
    // 97 is not. With wrapping the window may run over the end, so the offset itself is compared
    // with 96.
    static const row rows[] = {
        { 0, 1, 0, 0, 64, false, 0 },          // last line of the virtual screen
        { 0, 1, 0, 0, 65, false, -EINVAL },
        { 0, 0, 0, 0, 1, false, -EINVAL },     // no panning at all
        { 0, 2, 0, 0, 3, false, -EINVAL },     // not a multiple of the step
        { 0, 0, 1, 0, 96, true, 0 },           // wrap reaches the whole height
        { 0, 0, 1, 0, 97, true, -EINVAL },
        { 0, 1, 0, 0, 96, true, -EINVAL },     // wrap without a wrap step
        { 0, 1, 0, 1, 0, false, -EINVAL },     // no horizontal panning
        { 1, 1, 0, 1, 0, false, -EINVAL },     // no room beside the visible width
    };
    for (const row &r : rows) {
        info->fix.xpanstep = r.xstep;
        info->fix.ypanstep = r.ystep;
        info->fix.ywrapstep = r.wrapstep;
        // Reset directly for each row, so that a failed pan can be recognised by the offset still
        // being 0.
        info->var.xoffset = info->var.yoffset = 0;
        info->var.vmode = 0;
        struct fb_var_screeninfo var = info->var;
        var.xoffset = r.xoff;
        var.yoffset = r.yoff;
        var.vmode = r.wrap ? FB_VMODE_YWRAP : 0;
        int pans = fb.c().pan;
        KEXPECT_EQ(fb_pan_display(info, &var), r.result, "y %u wrap %d", r.yoff, r.wrap);
        // A good request reaches the driver once. A bad one is stopped before it.
        KEXPECT_EQ(fb.c().pan - pans, r.result ? 0 : 1);
        KEXPECT_EQ(info->var.yoffset, r.result ? 0 : r.yoff);
        // The wrap flag becomes part of the current mode after a successful wrapped pan and is not
        // stored after a refused one.
        KEXPECT_EQ(!!(info->var.vmode & FB_VMODE_YWRAP), !r.result && r.wrap);
    }
}

KTEST(fb_core, video_options_per_driver_and_global)
{
    // Static and writable because the option code keeps pointers to these strings and hands out
    // pointers into them.
    static char o1[] = "vesafb:ywrap", o2[] = "vesafb:ypan", o3[] = "1024x768",
                o4[] = "uvesafb:off", o5[] = "ofonly";
    // Clears whatever was stored before, so that the lookups below see just the options given
    // here.
    fb_reset_video_options();
    video_setup(o1);
    video_setup(o2);
    video_setup(o3);
    video_setup(o4);
    char *opt = nullptr;
    KEXPECT_EQ(fb_get_options("vesafb", &opt), 0);
    KEXPECT(opt && !strcmp(opt, "ypan"), "the last one wins");
    // The name and its colon, "vesafb:", take seven characters. Because opt points into o2, it
    // must not be freed, unlike the copies of the global mode below.
    KEXPECT(opt == o2 + 7, "a pointer into the stored option");
    // A result of 1 tells the driver not to start. The stored "vesafb" options don't apply,
    // because names are compared whole.
    KEXPECT_EQ(fb_get_options("uvesafb", &opt), 1, "off");
    KEXPECT_EQ(fb_get_options("simple", &opt), 0);
    KEXPECT(opt && !strcmp(opt, "1024x768") && opt != o3, "a copy of the global mode");
    kfree(opt);
    // No option is stored for this exact name, so the global mode is returned again as a new copy,
    // which the caller has to free.
    KEXPECT_EQ(fb_get_options("vesa", &opt), 0, "a prefix of a name is not the name");
    kfree(opt);
    video_setup(o5);
    // The option stored for this driver still exists, but "ofonly" comes first and turns the
    // driver away.
    KEXPECT_EQ(fb_get_options("vesafb", &opt), 1, "only offb drivers");
    // A caller that just wants to know whether it may start can pass null for the option.
    KEXPECT_EQ(fb_get_options("offb", nullptr), 0);
    fb_reset_video_options();
}

KTEST(fb_core, colour_maps_defaults_copies_and_bounds)
{
    struct fb_cmap map = {};
    KASSERT(fb_alloc_cmap(&map, 256, 0) == 0);
    const struct fb_cmap *def16 = fb_default_cmap(16);
    // Results are gathered over the loops, so a wrong table gives one failure instead of hundreds.
    bool defaults = true, zeros = true;
    for (int i = 0; i < 16; i++)
        defaults &= map.red[i] == def16->red[i] && map.green[i] == def16->green[i] &&
                    map.blue[i] == def16->blue[i];
    for (int i = 16; i < 256; i++)
        zeros &= !map.red[i] && !map.green[i] && !map.blue[i];
    KEXPECT(defaults && zeros);
    KEXPECT_EQ(map.red[14], 0xffff);
    KEXPECT_EQ(map.blue[14], 0x5555);
    // The address is remembered to tell reuse of the arrays from a new allocation.
    u16 *red = map.red;
    map.red[1] = 0x1234;
    KEXPECT_EQ(fb_alloc_cmap(&map, 256, 0), 0);
    KEXPECT(map.red == red && map.red[1] == 0, "same length: arrays kept, defaults reloaded");
    // The default tables come in fixed sizes, and a request is rounded up to the next one: 5
    // entries get the table of 8.
    KEXPECT(fb_default_cmap(2)->len == 2 && fb_default_cmap(5)->len == 8);

    struct fb_cmap from = {};
    KASSERT(fb_alloc_cmap(&from, 16, 0) == 0);
    // The source now covers entries 16 to 31 and the target 0 to 15, so there is nothing to copy,
    // which counts as an error.
    from.start = 16;
    struct fb_cmap to = {};
    KASSERT(fb_alloc_cmap(&to, 16, 0) == 0);
    KEXPECT_EQ(fb_copy_cmap(&from, &to), -EINVAL, "no overlap");
    // Now the source covers 8 to 23, and entries 8 to 15 overlap. Source index 0 lands at target
    // index 8, and index 7 keeps its default.
    from.start = 8;
    from.red[0] = 0x4242;
    KEXPECT_EQ(fb_copy_cmap(&from, &to), 0);
    KEXPECT(to.red[8] == 0x4242 && to.red[7] == fb_default_cmap(16)->red[7]);
    fb_dealloc_cmap(&from);
    fb_dealloc_cmap(&to);
    fb_dealloc_cmap(&map);
    KEXPECT(!map.red && !map.len);

    // Maps from user space: at most 256 entries in all.
    test_fb fb(16, 16, 8);
    KASSERT(fb);
    // Longer than the 256 entries a map may have, so the request for 257 is backed by real data
    // and has to be refused by its length.
    static u16 r[300], g[300], b[300];
    for (int i = 0; i < 300; i++)
        r[i] = g[i] = b[i] = (u16)(0x100 * i + 1);
    struct range {
        u32 start, len;
        int result;
    };
    // The end of the range is what counts: 250 + 10 = 260 is too far although 10 entries are few.
    // 0xffffffff + 2 wraps to 1 and 0x80000000 twice wraps to 0, so a plain 32-bit sum would let
    // both through.
    const range ranges[] = {
        { 0, 257, -EINVAL }, { 250, 10, -EINVAL }, { 256, 1, -EINVAL },
        { 0xffffffff, 2, -EINVAL }, { 0x80000000, 0x80000000, -EINVAL },
        { 0, 256, 0 }, { 8, 4, 0 },
    };
    // Lets kernel addresses pass as user pointers until the end of the scope.
    ktest_fs::kernel_ds ds;
    for (const range &x : ranges) {
        struct fb_cmap_user u = { x.start, x.len, as_user_ptr(r), as_user_ptr(g), as_user_ptr(b),
                                  nullptr };
        int calls_before = fb.c().setcolreg;
        KEXPECT_EQ(fb_set_user_cmap(&u, fb.info), x.result, "start %u len %u", x.start, x.len);
        // The driver gets one call per entry, and none for a refused range, so a bad request can't
        // load part of a palette.
        KEXPECT_EQ(fb.c().setcolreg - calls_before, x.result ? 0 : (int)x.len);
    }
    // The last two ranges both succeeded: the full load set entry 255 from r[255], then the load
    // of four entries starting at 8 put r[0] into entry 8.
    KEXPECT(fb.info->cmap.red[8] == r[0] && fb.info->cmap.red[255] == r[255]);
    // Nothing is mapped at address 16, so copying the red values fails before any colour can be
    // loaded.
    struct fb_cmap_user bad = { 0, 4, user_ptr<u16>(16), as_user_ptr(g), as_user_ptr(b), nullptr };
    KEXPECT_EQ(fb_set_user_cmap(&bad, fb.info), -EFAULT);
}

namespace {

constexpr const char *DEVDIR = "/ktfb_dev";
constexpr const char *SYSDIR = "/ktfb_sys";

// /dev/fbN of a registered frame buffer, open for reading and writing.
struct fb_file {
    struct file *f = nullptr;
    explicit fb_file(int node)
    {
        char path[64];
        snprintf(path, sizeof(path), "%s/fb%d", DEVDIR, node);
        // An open error becomes a null file, so users of this type test f before their first call.
        f = filp_open(path, O_RDWR, 0);
        if (IS_ERR(f))
            f = nullptr;
    }
    ~fb_file() { close(); }
    // Dropping a file from a kernel thread may put off its release. The flush makes sure the
    // release has run on return, which the case that counts destroyed frame buffers needs.
    // Clearing f lets the destructor follow an explicit close without closing twice.
    void close()
    {
        if (f)
            filp_close(f, nullptr);
        f = nullptr;
        flush_delayed_fput();
    }
    // The position is a copy, so each call says where it starts and the advance made by the read
    // is thrown away.
    ssize_t read(void *buf, size_t n, loff_t pos)
    {
        ktest_fs::kernel_ds ds;
        return vfs_read(f, as_user_ptr((char *)buf), n, &pos);
    }
    ssize_t write(const void *buf, size_t n, loff_t pos)
    {
        ktest_fs::kernel_ds ds;
        return vfs_write(f, as_user_ptr((const char *)buf), n, &pos);
    }
    long ioctl(unsigned int cmd, const void *arg)
    {
        ktest_fs::kernel_ds ds;
        return vfs_ioctl(f, cmd, (unsigned long)arg);
    }
    // For commands whose argument is a plain number. Callers write 0ul, since a bare 0 converts
    // equally well to a pointer and the compiler could not choose between the two overloads.
    long ioctl(unsigned int cmd, unsigned long arg)
    {
        ktest_fs::kernel_ds ds;
        return vfs_ioctl(f, cmd, arg);
    }
};

} // namespace

KTEST(fb_core, device_file_reads_and_writes_stop_at_the_end)
{
    ktest_fs::mounted_fs dev(DEVDIR, "devtmpfs");
    KASSERT(dev.ok());
    test_fb fb(100, 15, 32);   // 6000 bytes
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    const u32 total = 6000;
    KASSERT(fb.info->fix.smem_len == total);
    // Declared after the frame buffer and the mount, so it is destroyed first: the file is closed,
    // then the frame buffer goes, then the file system.
    fb_file f(fb.info->node);
    KASSERT(f.f);
    KEXPECT_EQ(fb.c().open, 1);

    // Larger than the screen, so requests beyond its size have real memory behind them, and static
    // because the kernel stack is too small for it.
    static u8 buf[10000];
    for (u32 i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 7 + 1);
    struct io {
        bool write;
        loff_t pos;
        size_t n;
        ssize_t result;
    };
    // A transfer that starts inside the screen is shortened: at 5996, 10 bytes become 4. At the
    // end and beyond, reads return 0, while writes tell a full device, -ENOSPC at 6000, from a
    // position outside it, -EFBIG at 6001.
    static const io ios[] = {
        { false, 6000, 10, 0 },          // reading at the end: end of file
        { false, 6001, 10, 0 },
        { false, 0, 10000, 6000 },       // cut to the screen
        { false, 5996, 10, 4 },
        { true, 5996, 10, 4 },           // writing past the end: what fits
        { true, 6000, 1, -ENOSPC },
        { true, 6001, 1, -EFBIG },
        { true, 0, 10000, 6000 },        // more than the screen: the screen
        { true, 10, 0, 0 },
    };
    for (const io &x : ios) {
        memset(fb.mem() + total - 8, 0xee, 8);
        ssize_t r = x.write ? f.write(buf, x.n, x.pos) : f.read(buf, x.n, x.pos);
        KEXPECT_EQ(r, x.result, "%s %u at %lld", x.write ? "write" : "read", (unsigned)x.n,
                   x.pos);
    }
    // The last write put the start of buf on the whole screen, nothing past it.
    KEXPECT(!memcmp(fb.mem(), buf, total));
    u8 back[16];
    KEXPECT_EQ(f.read(back, 16, total - 16), 16);
    KEXPECT(!memcmp(back, buf + total - 16, 16));

    // A suspended frame buffer refuses both directions outright, even for a single byte at a valid
    // position.
    fb_set_suspend(fb.info, 1);
    KEXPECT_EQ(f.read(back, 1, 0), -EPERM);
    KEXPECT_EQ(f.write(back, 1, 0), -EPERM);
    fb_set_suspend(fb.info, 0);
}

KTEST(fb_core, device_file_ioctls)
{
    ktest_fs::mounted_fs dev(DEVDIR, "devtmpfs");
    KASSERT(dev.ok());
    test_fb fb(64, 32, 8, 0, 64);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    fb_file f(fb.info->node);
    KASSERT(f.f);

    struct fb_var_screeninfo var;
    KEXPECT_EQ(f.ioctl(FBIOGET_VSCREENINFO, &var), 0);
    KEXPECT(!memcmp(&var, &fb.info->var, sizeof(var)));
    struct fb_fix_screeninfo fix;
    KEXPECT_EQ(f.ioctl(FBIOGET_FSCREENINFO, &fix), 0);
    KEXPECT(!strcmp(fix.id, "ktestfb") && fix.smem_len == 64 * 64);

    // Modes the device cannot do change nothing; a good one is copied back adjusted.
    struct fb_var_screeninfo saved = fb.info->var;
    struct put {
        u32 xres, yres, yvirt, yoff, bpp;
        long result;
    };
    // Each refused row breaks one limit of the 4096-byte memory. The good row comes last because
    // it changes the current mode, which the refused rows are compared with. Its virtual height of
    // 0 is for the driver to round up to 32.
    static const put puts[] = {
        { 64, 65, 65, 0, 8, -EINVAL },
        { 64, 32, 64, 33, 8, -EINVAL },
        { 64, 32, 64, 0, 16, -EINVAL },
        { 4096, 4096, 4096, 0, 8, -EINVAL },
        { 32, 32, 0, 0, 8, 0 },
    };
    for (const put &p : puts) {
        var = saved;
        var.xres = var.xres_virtual = p.xres;
        var.yres = p.yres;
        var.yres_virtual = p.yvirt;
        var.yoffset = p.yoff;
        var.bits_per_pixel = p.bpp;
        KEXPECT_EQ(f.ioctl(FBIOPUT_VSCREENINFO, &var), p.result, "%ux%u", p.xres, p.yres);
        // Compares the whole structure, so a refused mode that changed just one field would show.
        if (p.result)
            KEXPECT(!memcmp(&fb.info->var, &saved, sizeof(saved)));
    }
    KEXPECT(var.yres_virtual == 32 && fb.info->var.xres == 32, "rounded by the driver, copied back");

    // Pan copies back only on success.
    var = fb.info->var;
    var.yres_virtual = 64;
    KEXPECT_EQ(f.ioctl(FBIOPUT_VSCREENINFO, &var), 0);
    var.yoffset = 33;
    // A marker: a copy back to the caller would overwrite it. Panning goes by the offsets, so the
    // odd width isn't the reason for the refusal, and the next call succeeds with it still there.
    var.xres = 12345;
    KEXPECT_EQ(f.ioctl(FBIOPAN_DISPLAY, &var), -EINVAL);
    KEXPECT_EQ(var.xres, 12345u);
    var.yoffset = 32;
    KEXPECT_EQ(f.ioctl(FBIOPAN_DISPLAY, &var), 0);
    KEXPECT_EQ(fb.info->var.yoffset, 32u);

    // Colour map read-back of entries 8-11.
    static u16 r[4], g[4], b[4];
    struct fb_cmap_user cm = { 8, 4, as_user_ptr(r), as_user_ptr(g), as_user_ptr(b), nullptr };
    // Written straight into the map to show that the read returns what the core holds. Entry 9 is
    // index 1 of a read that starts at 8.
    fb.info->cmap.red[9] = 0x9999;
    KEXPECT_EQ(f.ioctl(FBIOGETCMAP, &cm), 0);
    KEXPECT(r[1] == 0x9999 && b[0] == fb_default_cmap(16)->blue[8]);
    cm.len = 257;
    cm.start = 0;
    KEXPECT_EQ(f.ioctl(FBIOPUTCMAP, &cm), -EINVAL);

    // Console maps: consoles 1..63 only; nobody answers: no frame buffer.
    struct fb_con2fbmap map = { 0, 0 };
    KEXPECT_EQ(f.ioctl(FBIOGET_CON2FBMAP, &map), -EINVAL);
    map.console = 64;
    KEXPECT_EQ(f.ioctl(FBIOGET_CON2FBMAP, &map), -EINVAL);
    KEXPECT_EQ(f.ioctl(FBIOPUT_CON2FBMAP, &map), -EINVAL);
    // 63 is the last console allowed. With no listener to fill in an answer, the result is -1,
    // seen as 0xffffffff in the unsigned field.
    map = { 63, 0 };
    KEXPECT_EQ(f.ioctl(FBIOGET_CON2FBMAP, &map), 0);
    KEXPECT_EQ(map.framebuffer, 0xffffffffu);
    // Slots run from 0 to FB_MAX - 1, so this is the first number past the end.
    map = { 1, FB_MAX };
    KEXPECT_EQ(f.ioctl(FBIOPUT_CON2FBMAP, &map), -EINVAL);

    // Goes through the same cut of the level as a direct fb_blank call, so 9 also powers down.
    KEXPECT_EQ(f.ioctl(FBIOBLANK, 9ul), 0);
    KEXPECT_EQ(fb.c().last_blank, FB_BLANK_POWERDOWN);
    KEXPECT_EQ(f.ioctl(FBIO_CURSOR, &var), -EINVAL);
    KEXPECT_EQ(f.ioctl(0x46ff, 0ul), -ENOTTY);
    // The command is valid, but nothing is mapped at address 16 to take the result.
    KEXPECT_EQ(f.ioctl(FBIOGET_VSCREENINFO, (const void *)16), -EFAULT);
}

KTEST(fb_core, an_open_file_outlives_unregistration)
{
    ktest_fs::mounted_fs dev(DEVDIR, "devtmpfs");
    KASSERT(dev.ok());
    test_fb fb(64, 32, 8);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    fb_file f(fb.info->node);
    KASSERT(f.f);
    // One reference for the registration and one for the open file.
    KEXPECT_EQ(atomic_read(&fb.info->count), 2);

    // A driver that tore its hardware down cleared its operations.
    struct fb_ops *ops = fb.info->fbops;
    // While the operations are gone, each path below has to notice that and answer -ENODEV instead
    // of following a null pointer.
    fb.info->fbops = nullptr;
    {
        u8 b[4];
        struct fb_var_screeninfo var;
        KEXPECT_EQ(f.read(b, 4, 0), -ENODEV);
        KEXPECT_EQ(f.write(b, 4, 0), -ENODEV);
        KEXPECT_EQ(f.ioctl(FBIOGET_VSCREENINFO, &var), -ENODEV);
        KEXPECT_EQ(f.ioctl(FBIOBLANK, 1ul), -ENODEV);
        // Direct calls need the console lock from their caller. The ioctls above take it
        // themselves.
        console_lock();
        KEXPECT_EQ(fb_set_var(fb.info, &var), -ENODEV);
        KEXPECT_EQ(fb_blank(fb.info, 1), -ENODEV);
        console_unlock();
        KEXPECT_EQ(fb.unreg(), -ENODEV, "nothing to unbind with");
    }
    // Unregistration needs the operations too, as the refusal above shows, so they go back before
    // the real attempt.
    fb.info->fbops = ops;
    int destroyed_before = destroyed;
    KEXPECT_EQ(fb.unreg(), 0);
    KEXPECT_EQ(destroyed, destroyed_before, "the open file holds it");
    u8 b[4];
    struct fb_var_screeninfo var;
    // The file can still be used and the memory behind it is valid, but the device is gone, so its
    // calls fail cleanly.
    KEXPECT_EQ(f.read(b, 4, 0), -ENODEV);
    KEXPECT_EQ(f.write(b, 4, 0), -ENODEV);
    KEXPECT_EQ(f.ioctl(FBIOGET_VSCREENINFO, &var), -ENODEV);
    // Closed by hand so that the count can be checked while the case is running.
    f.close();
    KEXPECT_EQ(destroyed, destroyed_before + 1, "the last release destroys it");
}

KTEST(fb_core, sysfs_attributes)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(sys.ok());
    test_fb fb(64, 32, 8, 0, 64);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    char path[96], buf[256];
    // Each call overwrites the shared path buffer, so a returned path is good until the next call.
    auto at = [&](const char *attr) {
        snprintf(path, sizeof(path), "%s/class/graphics/fb%d/%s", SYSDIR, fb.info->node, attr);
        return path;
    };
    KEXPECT_EQ(ktest_fs::read_text(at("name"), buf, sizeof(buf)), 8);
    KEXPECT(!strcmp(buf, "ktestfb\n"));
    KEXPECT(ktest_fs::read_text(at("stride"), buf, sizeof(buf)) > 0 && !strcmp(buf, "64\n"));
    KEXPECT(ktest_fs::read_text(at("virtual_size"), buf, sizeof(buf)) > 0 && !strcmp(buf, "64,64\n"));
    KEXPECT_EQ(ktest_fs::read_text(at("mode"), buf, sizeof(buf)), 0, "nothing chosen yet");

    struct text {
        const char *attr, *text;
        ssize_t result;
    };
    // The rows run in order and build on each other. Setting 48 virtual lines is what makes a pan
    // to 17 fail, since 17 + 32 = 49, and a pan to 16 succeed. Successful stores report the full
    // text length, even when trailing characters were ignored, as in "0,16x".
    static const text texts[] = {
        { "virtual_size", "64", -EINVAL },          // one number only
        { "virtual_size", "64,", -EINVAL },
        { "virtual_size", "64,65", -EINVAL },       // more than the memory
        { "virtual_size", "4294967295,1", -EINVAL },
        { "virtual_size", "64,48", 5 },
        { "pan", "0,17", -EINVAL },                 // 17 + 32 lines > 48
        { "pan", "0,16x", 5 },
        { "pan", "1,0", -EINVAL },                  // no horizontal panning
        { "pan", "0,9999", -EINVAL },
        { "bits_per_pixel", "16", -EINVAL },
        { "bits_per_pixel", "0x8", 3 },
        { "blank", "9", 1 },
        { "mode", "U:64x32p-60", -EINVAL },         // no newline: no line matches
        { "mode", "U:1x1p-0\n", -EINVAL },
        { "state", "1", 1 },
        { "state", "0", 1 },
        { "bl_curve", "00", -ENODEV },
        { "console", "x", 1 },                      // ignored, but consumed
        { "cursor", "blink", 5 },
    };
    for (const text &t : texts)
        KEXPECT_EQ(ktest_fs::write_text(at(t.attr), t.text), t.result, "%s %s", t.attr, t.text);
    // The values of the last accepted rows. The refused ones after them changed nothing.
    KEXPECT(fb.info->var.yres_virtual == 48 && fb.info->var.yoffset == 16);
    KEXPECT_EQ(fb.c().last_blank, FB_BLANK_POWERDOWN);

    // A line read from modes selects that mode again.
    ssize_t n = ktest_fs::read_text(at("modes"), buf, sizeof(buf));
    KASSERT(n > 0);
    char *nl = strchr(buf, '\n');
    KASSERT(nl);
    // Keeps the first line together with its newline, because a store to mode matches whole lines
    // and the newline belongs to the match.
    nl[1] = 0;
    KEXPECT_EQ(ktest_fs::write_text(at("mode"), buf), (ssize_t)strlen(buf), "%s", buf);
    char again[64];
    KEXPECT(ktest_fs::read_text(at("mode"), again, sizeof(again)) > 0 && !strcmp(again, buf));

    // The mode list is replaced by whole records; a ragged length is refused.
    struct fb_videomode modes[3];
    // Three records: the current mode, one the driver accepts and one that is too wide.
    fb_var_to_videomode(&modes[0], &fb.info->var);
    modes[1] = modes[0];
    modes[1].xres = 32;
    // Following this address would fault. The core has to drop the name, which the null check on
    // the stored entries confirms.
    modes[1].name = (const char *)0x1234;   // user-space junk, never read
    modes[2] = modes[0];
    modes[2].xres = 2000;                   // more than the memory: pruned
    // One byte short of three records, so the length is no multiple of a record and the whole
    // write is turned away.
    KEXPECT_EQ(ktest_fs::path_io(at("modes"), O_WRONLY, (char *)modes, sizeof(modes) - 1),
               -EINVAL);
    KEXPECT_EQ(ktest_fs::path_io(at("modes"), O_WRONLY, (char *)modes, sizeof(modes)),
               (ssize_t)sizeof(modes));
    // The pointer led into the list that was just freed, so it has to be cleared along with it.
    KEXPECT(!fb.info->mode, "the chosen entry went with the old list");
    int listed = 0;
    struct fb_modelist *e;
    list_for_each_entry(e, &fb.info->modelist, list) {
        listed++;
        KEXPECT(!e->mode.name);
    }
    KEXPECT_EQ(listed, 2, "the mode the driver refuses is pruned");

    // A list the driver takes none of is refused: the old one stays.
    struct fb_videomode none = modes[2];
    // The write reports its full length although nothing was taken, so the count of entries is
    // what shows that the old list is still there.
    KEXPECT_EQ(ktest_fs::path_io(at("modes"), O_WRONLY, (char *)&none, sizeof(none)),
               (ssize_t)sizeof(none));
    listed = 0;
    list_for_each_entry(e, &fb.info->modelist, list)
        listed++;
    KEXPECT_EQ(listed, 2);
}

namespace {

// Applies var to a registered frame buffer as the mode ioctl does.
int set_var_locked(struct fb_info *info, struct fb_var_screeninfo *var)
{
    // Console lock first, then the frame buffer's lock. Paths that take both have to agree on the
    // order, or two threads could wait for each other.
    console_lock();
    // On failure the frame buffer's lock is not held, so just the console lock is given back.
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    int err = fb_set_var(info, var);
    unlock_fb_info(info);
    console_unlock();
    return err;
}

} // namespace

KTEST(fb_core, removing_the_mode_chosen_through_sysfs_forgets_it)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(sys.ok());
    test_fb fb(64, 32, 8, 0, 64);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    char path[96], line[64];
    snprintf(path, sizeof(path), "%s/class/graphics/fb%d/mode", SYSDIR, fb.info->node);

    const struct fb_var_screeninfo first = fb.info->var;
    struct fb_var_screeninfo var = first;
    var.xres = 32;
    // Makes the narrow mode current, which also puts it on the mode list where the store below can
    // find it.
    KASSERT(set_var_locked(fb.info, &var) == 0);
    struct fb_videomode chosen;
    fb_var_to_videomode(&chosen, &fb.info->var);
    // Writes the line in the form sysfs uses, with the refresh rate computed from the current
    // timing, so that it matches the list entry.
    snprintf(line, sizeof(line), "U:%dx%dp-%d\n", chosen.xres, chosen.yres, chosen.refresh);
    KASSERT(ktest_fs::write_text(path, line) == (ssize_t)strlen(line), "%s", line);
    KASSERT(fb.info->mode);

    var = first;
    var.activate = FB_ACTIVATE_FORCE;
    // Goes back to the first mode, since the current one can't be removed. The choice made through
    // sysfs still points at the narrow entry.
    KASSERT(set_var_locked(fb.info, &var) == 0);
    var = first;
    var.xres = 32;
    var.activate = FB_ACTIVATE_INV_MODE;
    KEXPECT_EQ(set_var_locked(fb.info, &var), 0);
    KEXPECT(!fb.info->mode, "the chosen entry was freed with the removed mode");
    char buf[64];
    // With the pointer cleared the file reads as empty. A pointer left behind would have the read
    // format freed memory.
    KEXPECT_EQ(ktest_fs::read_text(path, buf, sizeof(buf)), 0);
}

namespace {

// Reads the file at path, or writes text to it.
struct sysfs_job {
    const char *path, *text;
    ssize_t result;
    atomic_t done;
};

int sysfs_io(void *arg)
{
    auto *j = (sysfs_job *)arg;
    char buf[512];
    j->result = j->text ? ktest_fs::write_text(j->path, j->text)
                        : ktest_fs::read_text(j->path, buf, sizeof(buf));
    atomic_set(&j->done, 1);
    // The thread stays until it is told to stop, so the case's task pointer is valid for
    // kthread_stop. Stopping it before the case returns also protects the job, which lives on the
    // case's stack.
    return wait_for_stop();
}

struct unreg_job {
    struct fb_info *info;
    int result;
    atomic_t done;
};

int unregister_job(void *arg)
{
    auto *j = (unreg_job *)arg;
    j->result = unregister_framebuffer(j->info);
    atomic_set(&j->done, 1);
    return wait_for_stop();
}

} // namespace

// The mode list's entries are freed under the console lock (by a new list
// through sysfs, a removed mode, unregistration): its sysfs readers wait
// for it.
KTEST(fb_core, mode_list_readers_wait_for_the_console_lock)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(sys.ok());
    test_fb fb(64, 32, 8);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    static const char *const attrs[] = { "modes", "mode" };
    for (const char *attr : attrs) {
        char path[96];
        snprintf(path, sizeof(path), "%s/class/graphics/fb%d/%s", SYSDIR, fb.info->node, attr);
        sysfs_job j = { path, nullptr, -1, ATOMIC_INIT(0) };
        struct task_struct *t = make_fifo_thread(sysfs_io, &j, 10, "ktfb-read");
        KASSERT(!IS_ERR(t));
        // Taken before the thread is woken, so the reader can't get through first.
        console_lock();
        wake_up_process(t);
        // The thread sleeps either on the lock or after finishing its job. The done flag read next
        // tells which.
        wait_until_asleep(t);
        bool waited = !atomic_read(&j.done);
        console_unlock();
        yield_until([&] { return atomic_read(&j.done) != 0; }, 60);
        kthread_stop(t);
        KEXPECT(waited, "%s was read without the console lock", attr);
        KEXPECT(j.result >= 0, "%s: %d", attr, (int)j.result);
    }
}

// A mode ioctl of a file opened before an unregistration may run between
// its steps: the mode list and the slot go under the console lock. The
// unregistration is held after its unbind step by a sysfs reader it has
// to wait for.
KTEST(fb_core, unregistration_frees_the_mode_list_under_the_console_lock)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(sys.ok());
    test_fb fb(64, 32, 8);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    static char no_backlight;   // only tested for presence
    // Any non-null pointer makes the attribute's reader go on to take the curve mutex, which is
    // where this case holds it.
    fb.info->bl_dev = (struct backlight_device *)&no_backlight;
    const int node = fb.info->node;
    const int destroyed_before = destroyed;
    char path[96];
    snprintf(path, sizeof(path), "%s/class/graphics/fb%d/bl_curve", SYSDIR, node);

    sysfs_job r = { path, nullptr, -1, ATOMIC_INIT(0) };
    unreg_job u = { fb.info, -1, ATOMIC_INIT(0) };
    struct task_struct *rt = make_fifo_thread(sysfs_io, &r, 10, "ktfb-blread");
    KASSERT(!IS_ERR(rt));
    struct task_struct *ut = make_fifo_thread(unregister_job, &u, 10, "ktfb-unreg");
    KASSERT(!IS_ERR(ut));
    // Held so that the reader stops inside the attribute, which keeps the class device from being
    // removed.
    mutex_lock(&fb.info->bl_curve_mutex);
    wake_up_process(rt);
    // Unregistration must start after the reader is inside. Otherwise it could remove the file
    // first and would have nobody to wait for.
    locking_ktest::wait_until_blocked_on_or_done(rt, &fb.info->bl_curve_mutex.lock, &r.done);
    wake_up_process(ut);
    wait_until_asleep(ut);   // removing the class device waits for the reader
    // Taken now and not earlier, because the unbind step before this point needs the console lock
    // too. Taken before the mutex is released, so the rest of the teardown meets a held lock.
    console_lock();
    mutex_unlock(&fb.info->bl_curve_mutex);
    yield_until([&] { return atomic_read(&r.done) != 0; }, 60);
    // With the reader gone the unregistration moves on, and it should now be asleep waiting for
    // the console lock.
    wait_until_asleep(ut);
    // Recorded while the lock is held. Once it is released, the frame buffer may be destroyed and
    // must not be looked at.
    bool listed = registered_fb[node] == fb.info && !list_empty(&fb.info->modelist);
    bool done_early = atomic_read(&u.done);
    console_unlock();
    yield_until([&] { return atomic_read(&u.done) != 0; }, 60);
    kthread_stop(rt);
    kthread_stop(ut);
    KEXPECT(!done_early);
    KEXPECT(listed, "the teardown went on while the console lock was held");
    KEXPECT_EQ(r.result, 384);
    KEXPECT_EQ(u.result, 0);
    // The thread unregistered it without the wrapper, so the wrapper is told by hand that nothing
    // is left to clean up.
    if (!u.result) {
        fb.registered = false;
        fb.info = nullptr;
    }
    KEXPECT_EQ(destroyed - destroyed_before, 1);
}

namespace {

struct lock_job {
    struct fb_info *info;
    int result;
    atomic_t done;
};

int register_job(void *arg)
{
    auto *j = (lock_job *)arg;
    j->result = register_framebuffer(j->info);
    atomic_set(&j->done, 1);
    return wait_for_stop();
}

int cmap_job(void *arg)
{
    auto *j = (lock_job *)arg;
    static u16 v[2] = { 1, 2 };
    struct fb_cmap_user u = { 0, 2, as_user_ptr(v), as_user_ptr(v), as_user_ptr(v), nullptr };
    // The address limit belongs to the thread that sets it, so it has to be lifted here and not in
    // the case that starts the job.
    ktest_fs::kernel_ds ds;
    j->result = fb_set_user_cmap(&u, j->info);
    atomic_set(&j->done, 1);
    return wait_for_stop();
}

} // namespace

KTEST(fb_core, registration_and_palette_loads_wait_for_their_locks)
{
    test_fb fb(16, 16, 8);
    KASSERT(fb);
    lock_job j = { fb.info, -1, ATOMIC_INIT(0) };
    struct task_struct *t = make_fifo_thread(register_job, &j, 10, "ktfb-reg");
    KASSERT(!IS_ERR(t));
    mutex_lock(&registration_lock);
    wake_up_process(t);
    // Returns when the thread is blocked on this lock or has finished, so a registration that
    // ignores the lock fails the check below instead of hanging the case.
    locking_ktest::wait_until_blocked_on_or_done(t, &registration_lock.lock, &j.done);
    KEXPECT(!atomic_read(&j.done), "registration waits for the registration lock");
    mutex_unlock(&registration_lock);
    yield_until([&] { return atomic_read(&j.done) != 0; }, 60);
    kthread_stop(t);
    KEXPECT_EQ(j.result, 0);
    // The thread did the registering, so the wrapper learns here that it has something to
    // unregister.
    fb.registered = !j.result;

    lock_job k = { fb.info, -1, ATOMIC_INIT(0) };
    t = make_fifo_thread(cmap_job, &k, 10, "ktfb-cmap");
    KASSERT(!IS_ERR(t));
    mutex_lock(&fb.info->lock);
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &fb.info->lock.lock, &k.done);
    KEXPECT(!atomic_read(&k.done), "a palette load waits for the frame buffer's lock");
    // Read while the load is still held back, so the two calls expected at the end come from it
    // alone.
    int loads = fb.c().setcolreg;
    mutex_unlock(&fb.info->lock);
    yield_until([&] { return atomic_read(&k.done) != 0; }, 60);
    kthread_stop(t);
    KEXPECT_EQ(k.result, 0);
    KEXPECT_EQ(fb.c().setcolreg - loads, 2);
}

namespace {

// A meeting in two steps: the registering thread reports that it has arrived, then waits until the
// case lets it go on.
struct files_made_gate {
    struct completion reached, go;
};
files_made_gate gate;

// Runs inside the registering thread at the pause point, with the attribute files made and the
// mode list still empty.
void hold_after_files(struct fb_info *)
{
    complete(&gate.reached);
    wait_for_completion(&gate.go);
}

} // namespace

// The attribute files exist before registration fills in the mode list:
// a store through them changes it under the console lock, so the list is
// filled under it too. Registration is held once the files are made while
// the case takes the console lock.
KTEST(fb_core, registration_fills_the_mode_list_under_the_console_lock)
{
    test_fb fb(16, 16, 8);
    KASSERT(fb);
    lock_job j = { fb.info, -1, ATOMIC_INIT(0) };
    init_completion(&gate.reached);
    init_completion(&gate.go);
    struct task_struct *t = make_fifo_thread(register_job, &j, 10, "ktfb-reg");
    KASSERT(!IS_ERR(t));
    // Armed before the thread is woken, or registration could run past the point and the case
    // would wait for good.
    pause_point_arm arm(fb_detail::files_made_pause, hold_after_files, t);
    wake_up_process(t);
    wait_for_completion(&gate.reached);
    // Taken between the two steps, so registration can't fill the list before the case holds the
    // lock.
    console_lock();
    complete(&gate.go);
    wait_until_asleep(t);
    // The list is still empty and the thread unfinished, so the sleep was for the console lock and
    // not the one after the job.
    bool untouched = list_empty(&fb.info->modelist) && !atomic_read(&j.done);
    console_unlock();
    yield_until([&] { return atomic_read(&j.done) != 0; }, 60);
    kthread_stop(t);
    KEXPECT(untouched, "the mode list was filled without the console lock");
    KEXPECT_EQ(j.result, 0);
    fb.registered = !j.result;
    KEXPECT(!list_empty(&fb.info->modelist));
}

// A store may resize the colour map (in the driver's set_par) or change
// what the driver's ioctls use: it waits for an ioctl that holds the frame
// buffer's lock, and starts from the mode as that ioctl left it.
KTEST(fb_core, sysfs_stores_wait_for_the_frame_buffer_lock)
{
    ktest_fs::mounted_fs sys(SYSDIR, "sysfs");
    KASSERT(sys.ok());
    test_fb fb(64, 32, 8, 0, 64);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    struct fb_videomode cur;
    fb_var_to_videomode(&cur, &fb.info->var);
    char line[64];
    snprintf(line, sizeof(line), "U:%dx%dp-%d\n", cur.xres, cur.yres, cur.refresh);
    struct store {
        const char *attr, *text;
    };
    // Harmless values that succeed, so the wait is the thing under test. Most repeat the current
    // setting, and a pan to 8 needs 8 + 32 = 40 of 64 lines.
    const store stores[] = {
        { "bits_per_pixel", "8" }, { "rotate", "0" }, { "virtual_size", "64,64" },
        { "pan", "0,8" }, { "mode", line }, { "blank", "0" }, { "state", "0" },
    };
    // Raised for each store, giving 101 for the first and 107 for the seventh, so a leftover from
    // an earlier round can't pass for the new value.
    u32 mark = 100;
    for (const store &st : stores) {
        char path[96];
        snprintf(path, sizeof(path), "%s/class/graphics/fb%d/%s", SYSDIR, fb.info->node, st.attr);
        sysfs_job j = { path, st.text, -1, ATOMIC_INIT(0) };
        struct task_struct *t = make_fifo_thread(sysfs_io, &j, 10, "ktfb-store");
        KASSERT(!IS_ERR(t));
        mutex_lock(&fb.info->lock);
        wake_up_process(t);
        wait_until_blocked_on_or_done(t, &fb.info->lock.lock, &j.done);
        bool waited = !atomic_read(&j.done);
        // What a mode ioctl holding the lock changed.
        fb.info->var.height = ++mark;
        mutex_unlock(&fb.info->lock);
        yield_until([&] { return atomic_read(&j.done) != 0; }, 60);
        kthread_stop(t);
        KEXPECT(waited, "%s went past the frame buffer's lock", st.attr);
        KEXPECT_EQ(j.result, (ssize_t)strlen(st.text), "%s", st.attr);
        // A store that copied the mode before it got the lock would write that copy back, and the
        // height would fall to its earlier value.
        KEXPECT_EQ(fb.info->var.height, mark, "%s put back an older mode", st.attr);
    }
}

namespace {

// Shared by the threads: how many have finished, how many rounds were completed and how many
// things went wrong.
struct churn {
    atomic_t done, progress, bad;
};

int churn_job(void *arg)
{
    auto *c = (churn *)arg;
    for (int i = 0; i < 40; i++) {
        struct fb_info *info = create(16, 8, 8);
        if (!info) {
            atomic_inc(&c->bad);
            break;
        }
        int err = register_framebuffer(info);
        // With several threads at work the slots can be full for a moment. That is no error, but
        // the refused frame buffer still belongs to this thread, so it destroys it and goes on.
        if (err == -ENXIO) {
            destroy(info);
            continue;
        }
        if (err) {
            atomic_inc(&c->bad);
            destroy(info);
            break;
        }
        {
            // The table is read under the lock that guards it. The slot has to stay this thread's
            // own until it unregisters.
            mutex_guard g(&registration_lock);
            if (registered_fb[info->node] != info)
                atomic_inc(&c->bad);
        }
        console_lock();
        if (lock_fb_info(info)) {
            struct fb_var_screeninfo var = info->var;
            // The mode is unchanged, so without forcing it the call would return before reaching
            // the driver.
            var.activate = FB_ACTIVATE_FORCE;
            // The remainder gives levels 0 to 4, the valid range, so an error here is a real one.
            if (fb_set_var(info, &var) || fb_blank(info, i % 5))
                atomic_inc(&c->bad);
            unlock_fb_info(info);
        }
        console_unlock();
        // Success drops the last reference, so info must not be used after this call.
        if (unregister_framebuffer(info))
            atomic_inc(&c->bad);
        atomic_inc(&c->progress);
    }
    // Reached after an early break too, so the case doesn't wait for a thread that gave up.
    atomic_inc(&c->done);
    return wait_for_stop();
}

} // namespace

KTEST(fb_core, registrations_on_every_cpu_keep_the_slots_consistent)
{
    const int before = num_registered_fb;
    const int destroyed_before = destroyed;
    churn c = { ATOMIC_INIT(0), ATOMIC_INIT(0), ATOMIC_INIT(0) };
    struct task_struct *tasks[8];
    int n = make_bound_per_cpu(tasks, 8, 2, [&](int, int cpu) {
        return kthread_create(churn_job, &c, "ktfb-churn/%d", cpu);
    });
    KASSERT(n > 0);
    wake_all(tasks, n);
    KEXPECT(sleep_until_done(&c.done, n, &c.progress));
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(atomic_read(&c.bad), 0);
    KEXPECT_EQ(num_registered_fb, before);
    // Progress counts rounds that went through registration. Rounds refused for lack of a slot are
    // left out.
    KEXPECT_EQ(destroyed - destroyed_before, atomic_read(&c.progress),
               "every registered one destroyed once");
    bool empty = true;
    // Starts above the slots in use before the case, which relies on those being the lowest ones.
    for (int i = before; i < FB_MAX; i++)
        empty &= !registered_fb[i];
    KEXPECT(empty);
}

namespace {

// 16 entries at 4 bits per pixel, 2 at 1 bit.
constexpr unsigned int MAP_LEN = 16;

// A user page whose first fault waits until another thread changed the
// colour map: a read of the map copies out while the change lands.
struct slow_page {
    // The fault handler and the changing thread hand over to each other here: armed lets one fault
    // wait, entered starts the change, changed ends the wait, and waited records that it ended
    // before the time ran out.
    struct page *page;
    atomic_t armed;
    struct completion entered, changed;
    bool waited;
};
slow_page slow;

int slow_fault(struct vm_area_struct *, struct vm_fault *vmf)
{
    // The exchange lets one fault through to the wait. Later faults find 0 and get the page at
    // once.
    if (atomic_xchg(&slow.armed, 0)) {
        complete(&slow.entered);
        // A hang guard: a reader that held the map's lock over the copy
        // would keep the change out for good.
        slow.waited = wait_for_completion_timeout(&slow.changed, 60 * HZ) != 0;
    }
    // A mapping takes over one reference and drops it when it goes, so the handler adds one and
    // leaves the case's own alone.
    get_page(slow.page);
    vmf->page = slow.page;
    return 0;
}

const struct vm_operations_struct slow_vm_ops = {
    .fault = slow_fault,
};

int slow_mmap(struct file *, struct vm_area_struct *vma)
{
    vma->vm_ops = &slow_vm_ops;
    return 0;
}

const struct file_operations slow_fops = {
    .mmap = slow_mmap,
};

struct cmap_change {
    fb_file *f;
    struct fb_var_screeninfo mode;
    u16 before[MAP_LEN], written[MAP_LEN];
    int failed;
};

// Resizes the map down and up again (the arrays the read began from are
// freed) and writes a map of its own into the new one.
int change_cmap(void *arg)
{
    auto *c = (cmap_change *)arg;
    // Nothing changes until the read is in the middle of its copy, which is the moment the case is
    // about.
    wait_for_completion(&slow.entered);
    // Depth 1 shrinks the map to 2 entries and depth 4 grows it back to 16, so the arrays are
    // replaced twice while the reader waits.
    static const u32 depths[] = { 1, 4 };
    for (u32 bpp : depths) {
        struct fb_var_screeninfo var = c->mode;
        var.bits_per_pixel = bpp;
        c->failed += c->f->ioctl(FBIOPUT_VSCREENINFO, &var) != 0;
    }
    struct fb_cmap_user cm = { 0, MAP_LEN, as_user_ptr(c->written), as_user_ptr(c->written),
                               as_user_ptr(c->written), nullptr };
    c->failed += c->f->ioctl(FBIOPUTCMAP, &cm) != 0;
    // Sent after the new map is written, so the reader resumes when the old contents are long gone
    // from the core.
    complete(&slow.changed);
    return wait_for_stop();
}

} // namespace

// A read of the colour map whose copy to user space waits for a page
// while another thread resizes the map and writes a new one: the read
// gives the map as it was when the read took it, never the freed arrays
// or the next map.
KTEST(fb_core, colour_map_read_is_one_map_while_another_thread_resizes_it)
{
    ktest_fs::mounted_fs dev(DEVDIR, "devtmpfs");
    KASSERT(dev.ok());
    test_fb fb(16, 16, 4);
    KASSERT(fb);
    fb.c().check_accepts_all = true;
    // Makes the fake driver resize the map as the depth changes, as the changing thread needs.
    fb.c().palette_follows_depth = true;
    KASSERT(fb_alloc_cmap_gfp(&fb.info->cmap, MAP_LEN, 0, GFP_KERNEL) == 0);
    KASSERT(fb.reg() == 0);
    fb_file f(fb.info->node);
    KASSERT(f.f);
    static cmap_change c;
    c = { &f, fb.info->var, {}, {}, 0 };
    for (unsigned int i = 0; i < MAP_LEN; i++) {
        c.before[i] = 0x1111;
        c.written[i] = 0x2222;
    }
    struct fb_cmap_user first = { 0, MAP_LEN, as_user_ptr(c.before), as_user_ptr(c.before),
                                  as_user_ptr(c.before), nullptr };
    KASSERT(f.ioctl(FBIOPUTCMAP, &first) == 0);

    slow.page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KASSERT(slow.page);
    atomic_set(&slow.armed, 1);
    // Prepared before the page is mapped or the thread started, since either could use them
    // straight away.
    init_completion(&slow.entered);
    init_completion(&slow.changed);
    slow.waited = false;

    u16 r[MAP_LEN] = {}, g[MAP_LEN] = {}, b[MAP_LEN] = {};
    long rc = -1;
    {
        // Gives the case a user address space. The copies have to go through real page faults, so
        // the read below uses user addresses instead of the kernel pointers that fb_file passes.
        ktest_mm::test_space space;
        KASSERT(space);
        constexpr unsigned long BASE = 0x10000000UL;
        struct file *slow_file = anon_inode_getfile("[ktfb-slow]", &slow_fops, nullptr, O_RDWR);
        KASSERT(!IS_ERR(slow_file));
        // The request structure gets an ordinary page of its own, so reading it doesn't set off
        // the slow fault meant for the colour arrays.
        unsigned long hdr = vm_mmap(nullptr, BASE, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
        unsigned long arrays = vm_mmap(slow_file, BASE + PAGE_SIZE, PAGE_SIZE,
                                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0);
        // The mapping holds its own reference to the file, so this one can go.
        fput(slow_file);
        KASSERT(hdr == BASE && arrays == BASE + PAGE_SIZE);
        // 16 entries of 2 bytes take 32 bytes, so steps of 64 keep the three arrays apart and on
        // the same page, where the first write brings the single slow fault.
        user_ptr<u16> ur(arrays), ug(arrays + 64), ub(arrays + 128);
        struct fb_cmap_user cm = { 0, MAP_LEN, ur, ug, ub, nullptr };
        KASSERT(copy_to_user(user_ptr<void>(hdr), &cm, sizeof(cm)) == 0);
        struct task_struct *t = kthread_run(change_cmap, &c, "ktfb-cmap-change");
        KASSERT(!IS_ERR(t));
        rc = vfs_ioctl(f.f, FBIOGETCMAP, hdr);
        // A read that never touched the page lets the change go on anyway.
        if (atomic_xchg(&slow.armed, 0))
            complete(&slow.entered);
        kthread_stop(t);
        // Copied into kernel arrays here because the user addresses are gone when this block ends.
        KEXPECT(copy_from_user(r, ur, sizeof(r)) == 0 && copy_from_user(g, ug, sizeof(g)) == 0 &&
                copy_from_user(b, ub, sizeof(b)) == 0);
    }
    __free_page(slow.page);
    KEXPECT(slow.waited, "the change never came");
    KEXPECT_EQ(c.failed, 0);
    KEXPECT_EQ(rc, 0);
    for (unsigned int i = 0; i < MAP_LEN; i++)
        KEXPECT(r[i] == 0x1111 && g[i] == 0x1111 && b[i] == 0x1111, "entry %u: %#x %#x %#x", i,
                r[i], g[i], b[i]);
    KEXPECT_EQ(fb.info->cmap.len, MAP_LEN);
    // The new map did reach the core, so the old values that were read can't be explained by a
    // change that failed.
    KEXPECT_EQ(fb.info->cmap.red[0], 0x2222);
}

KTEST(fb_core, a_program_uses_the_device_file)
{
    ktest_fs::mounted_fs dev(DEVDIR, "devtmpfs");
    KASSERT(dev.ok());
    test_fb fb(64, 32, 32, 0, 0, true);
    KASSERT(fb);
    struct page *regs = alloc_page(GFP_KERNEL);
    KASSERT(regs);
    memset(page_address(regs), 0xa5, PAGE_SIZE);
    // A page of RAM serves as the register area the frame buffer announces by its physical
    // address.
    fb.info->fix.mmio_start = page_to_phys(regs);
    fb.info->fix.mmio_len = PAGE_SIZE;
    KASSERT(fb.reg() == 0);
    char path[64];
    snprintf(path, sizeof(path), "%s/fb%d", DEVDIR, fb.info->node);
    const char *argv[] = { "fb", path, nullptr };
    uprog_ktest_program_args(__kt, "fb", argv);
    // Changed directly between the two runs. The second run gets an extra argument that tells the
    // program about it.
    fb.info->var.accel_flags = 1;
    const char *argv_accel[] = { "fb", path, "accel", nullptr };
    uprog_ktest_program_args(__kt, "fb", argv_accel);
    // Unregistered by hand, because the wrapper's cleanup would come after the page named as
    // register area has been freed.
    KEXPECT_EQ(fb.unreg(), 0);
    __free_page(regs);
}

KTEST(fb_core, system_ram_reads_and_writes)
{
    test_fb fb(100, 15, 32);   // 6000 bytes
    KASSERT(fb);
    const loff_t total = 6000;
    static char buf[8000];
    memset(buf, 0x3c, sizeof(buf));
    struct io {
        bool write;
        loff_t pos;
        size_t n;
        ssize_t result;
        loff_t pos_after;
        size_t written;    // bytes of the screen changed from pos
    };
    // Unlike the device file above, a write that is cut short returns the error and leaves the
    // position alone, even though the part that fits was stored. 5996 + 10 runs over the end and
    // gives -ENOSPC, while 8000 exceeds the whole screen and gives -EFBIG. The writes come before
    // the reads because a read fills buf with the screen's zeros.
    static const io ios[] = {
        { true, total - 4, 10, -ENOSPC, total - 4, 4 },   // written, the error reported
        { true, 0, 8000, -EFBIG, 0, 6000 },
        { true, total + 1, 1, -EFBIG, total + 1, 0 },
        { true, 100, 8, 8, 108, 8 },
        { false, total - 4, 10, 4, total, 0 },
        { false, total, 10, 0, total, 0 },
        { false, 0, 8000, 6000, 6000, 0 },
    };
    ktest_fs::kernel_ds ds;
    for (const io &x : ios) {
        // The screen starts at zero and buf holds a nonzero byte, so counting nonzero bytes tells
        // how much was written.
        memset(fb.mem(), 0, total);
        loff_t pos = x.pos;
        ssize_t r = x.write ? fb_sys_write(fb.info, as_user_ptr((const char *)buf), x.n, &pos)
                            : fb_sys_read(fb.info, as_user_ptr(buf), x.n, &pos);
        KEXPECT_EQ(r, x.result, "%s %u at %lld", x.write ? "write" : "read", (unsigned)x.n, x.pos);
        KEXPECT_EQ(pos, x.pos_after);
        size_t changed = 0;
        for (loff_t i = 0; i < total; i++)
            changed += fb.mem()[i] != 0;
        KEXPECT_EQ(changed, x.written);
    }
    // Set directly: this frame buffer is not registered, and the state field is what the two
    // functions look at.
    fb.info->state = FB_STATE_SUSPENDED;
    loff_t pos = 0;
    KEXPECT_EQ(fb_sys_read(fb.info, as_user_ptr(buf), 1, &pos), -EPERM);
    KEXPECT_EQ(fb_sys_write(fb.info, as_user_ptr((const char *)buf), 1, &pos), -EPERM);
    fb.info->state = FB_STATE_RUNNING;
}

KTEST(fb_core, proc_fb_lists_the_slots)
{
    ktest_fs::mounted_fs proc("/ktfb_proc", "proc");
    KASSERT(proc.ok());
    test_fb a(16, 16, 8, 0, 0, false, "ktest-a");
    test_fb b(16, 16, 8, 0, 0, false, "ktest-b");
    KASSERT(a && b);
    KASSERT(a.reg() == 0 && b.reg() == 0);
    static char buf[2048];
    KASSERT(ktest_fs::read_text("/ktfb_proc/fb", buf, sizeof(buf)) > 0);
    char line[32];
    // Both lines form one string, so the search also checks that they are adjacent and in slot
    // order.
    snprintf(line, sizeof(line), "%d ktest-a\n%d ktest-b\n", a.info->node, b.info->node);
    KEXPECT(strstr(buf, line), "%s", buf);
    // Removes just the class device. The slot and its line in the proc file stay until the frame
    // buffer is unregistered.
    KEXPECT_EQ(unlink_framebuffer(a.info), 0);
    KEXPECT(!a.info->dev, "the class device is gone, the slot stays");
    KEXPECT(registered_fb[a.info->node] == a.info);
    KASSERT(ktest_fs::read_text("/ktfb_proc/fb", buf, sizeof(buf)) > 0);
    KEXPECT(strstr(buf, line));
}

KTEST(fb_core, pixmap_space_for_images)
{
    test_fb fb(16, 16, 8);
    KASSERT(fb);
    KASSERT(fb.reg() == 0);
    struct fb_pixmap &pm = fb.info->pixmap;
    // The driver supplied no buffer of its own, so registration allocated one and marked it as
    // belonging to the core.
    KEXPECT(pm.addr && pm.size == FB_PIXMAP_SIZE && pm.flags == FB_PIXMAP_CORE);
    KEXPECT(pm.blit_x == ~0u && pm.blit_y == ~0u, "every glyph size");
    // The first 100 bytes end at offset 100, which is rounded up to 104 for the next piece.
    pm.buf_align = 8;
    u8 *p1 = fb_get_buffer_offset(fb.info, &pm, 100);
    u8 *p2 = fb_get_buffer_offset(fb.info, &pm, 100);
    KEXPECT(p1 == pm.addr && p2 == pm.addr + 104, "aligned to 8 after the first");
    // After two pieces the offset is 204, rounded up to 208. Adding the size less 150 goes 58
    // bytes past the end, so the space is used from the start again, and the offset becomes the
    // length of this request.
    u8 *p3 = fb_get_buffer_offset(fb.info, &pm, FB_PIXMAP_SIZE - 150);
    KEXPECT(p3 == pm.addr, "no room left: from the start again");
    KEXPECT_EQ(pm.offset, (u32)FB_PIXMAP_SIZE - 150);

    // Rows of a packed image spread to the destination pitch.
    static const u8 src[6] = { 1, 2, 3, 4, 5, 6 };
    u8 dst[12];
    memset(dst, 0xee, sizeof(dst));
    // Three rows of two bytes go to rows four bytes apart. The gap bytes keep their 0xee, so only
    // image data is written.
    fb_pad_aligned_buffer(dst, 4, (u8 *)src, 2, 3);
    static const u8 want[12] = { 1, 2, 0xee, 0xee, 3, 4, 0xee, 0xee, 5, 6, 0xee, 0xee };
    KEXPECT(!memcmp(dst, want, sizeof(want)));
    // One byte per row at bit offset 3: the high bits kept, the byte split.
    memset(dst, 0xff, sizeof(dst));
    static const u8 one[2] = { 0xf0, 0x0f };
    // Each source byte is shifted right by 3 into the first byte, whose top three bits are kept,
    // and left by 5 into the second. 0xf0 gives 0xe0 | 0x1e = 0xfe and then 0x00, and 0x0f gives
    // 0xe1 and 0xe0.
    fb_pad_unaligned_buffer(dst, 4, (u8 *)one, 0, 2, 5, 3, 8);
    KEXPECT(dst[0] == (0xe0 | 0x1e) && dst[1] == (u8)(0xf0 << 5), "%x %x", dst[0], dst[1]);
    KEXPECT(dst[4] == (0xe0 | 0x01) && dst[5] == (u8)(0x0f << 5), "%x %x", dst[4], dst[5]);
}
