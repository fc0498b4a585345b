// The dummy console: draws nothing, and keeps the virtual consoles alive
// when there is no text adapter, until a real console driver takes over.
#include <tovra/console_struct.h>
#include <tovra/vt_kern.h>

namespace {

constexpr unsigned int DUMMY_COLUMNS = 80, DUMMY_ROWS = 25;

// Returning a non-null description reports success, so this console can start with no hardware at
// all.
const char *dummycon_startup(void)
{
    return "dummy device";
}

// On the first set-up the size is simply stored. Later calls go through vc_resize, because the
// text buffer of a live console has to change together with its grid.
void dummycon_init(struct vc_data *vc, int init)
{
    vc->vc_can_do_color = 1;
    if (init) {
        vc->vc_cols = DUMMY_COLUMNS;
        vc->vc_rows = DUMMY_ROWS;
    } else {
        vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS);
    }
}

// One no-op for every slot whose result is 0.
template <typename... Args> int dummycon_dummy(Args...) { return 0; }
// The table below spells out the argument types, so that each instance has exactly the function
// type of its slot.
template <typename... Args> void dummycon_void(Args...) {}

} // namespace

// The no-op slots can be called freely and report 0 where a result is expected. con_resize and the
// slots not named here are null, so a caller has to test them first.
extern "C" const struct consw dummy_con = {
    .owner = nullptr,
    .con_startup = dummycon_startup,
    .con_init = dummycon_init,
    .con_deinit = dummycon_void<struct vc_data *>,
    .con_clear = dummycon_void<struct vc_data *, int, int, int, int>,
    .con_putc = dummycon_void<struct vc_data *, int, int, int>,
    .con_putcs = dummycon_void<struct vc_data *, const unsigned short *, int, int, int>,
    .con_cursor = dummycon_void<struct vc_data *, int>,
    .con_scroll = dummycon_dummy<struct vc_data *, int, int, int, int>,
    .con_bmove = dummycon_void<struct vc_data *, int, int, int, int, int, int>,
    .con_switch = dummycon_dummy<struct vc_data *>,
    .con_blank = dummycon_dummy<struct vc_data *, int, int>,
    .con_font_set = dummycon_dummy<struct vc_data *, struct console_font *, unsigned int>,
    .con_font_get = dummycon_dummy<struct vc_data *, struct console_font *>,
    .con_font_default = dummycon_dummy<struct vc_data *, struct console_font *, char *>,
    .con_font_copy = dummycon_dummy<struct vc_data *, int>,
    .con_resize = nullptr,
    .con_set_palette = dummycon_dummy<struct vc_data *, const unsigned char *>,
    .con_scrolldelta = dummycon_dummy<struct vc_data *, int>,
};
