/*
 * Ties line numbers to gpio_desc records, whose chip pointer leads to the gpio_chip callbacks that
 * reach the hardware. A consumer gets a descriptor from a number, through gpio_to_desc, or from a
 * device and function name, through gpiod_get and the lookup tables. It then sets a direction,
 * works with levels, and gives the line back with the release call that matches the request. The
 * by-number inlines near the end look the descriptor up on each call and hand over to the gpiod_
 * functions.
 */
#pragma once
// General-purpose I/O lines: one number space of 256 lines with a
// descriptor each, the chips that cover ranges of it, requests by number or
// by device and function, directions, levels and interrupt marking.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/pinctrl/pinctrl.h>

struct device;
struct module;
struct seq_file;

extern "C" {

#define ARCH_NR_GPIOS 256

// Descriptor flag bits.
#define GPIO_DESC_REQUESTED   0
#define GPIO_DESC_IS_OUT      1
// These are bit positions in gpio_desc.flags, not masks: active low is 1 << 6, or 0x40. They must
// not be mixed with the lookup or request flags below, which are masks with other values.
#define GPIO_DESC_ACTIVE_LOW  6
#define GPIO_DESC_OPEN_DRAIN  7
#define GPIO_DESC_OPEN_SOURCE 8
#define GPIO_DESC_USED_AS_IRQ 9

struct gpio_chip;

struct gpio_desc {
    struct gpio_chip *chip;
    unsigned long flags;
    const char *label;
};

struct gpio_chip {
    const char *label;
    struct device *dev;
    struct module *owner;
    struct list_head list;
    int (*request)(struct gpio_chip *chip, unsigned offset);
    void (*free)(struct gpio_chip *chip, unsigned offset);
    int (*get_direction)(struct gpio_chip *chip, unsigned offset);
    int (*direction_input)(struct gpio_chip *chip, unsigned offset);
    int (*direction_output)(struct gpio_chip *chip, unsigned offset, int value);
    int (*get)(struct gpio_chip *chip, unsigned offset);
    void (*set)(struct gpio_chip *chip, unsigned offset, int value);
    int (*set_debounce)(struct gpio_chip *chip, unsigned offset, unsigned debounce);
    int (*to_irq)(struct gpio_chip *chip, unsigned offset);
    void (*dbg_show)(struct seq_file *s, struct gpio_chip *chip);
    int base;
    u16 ngpio;
    struct gpio_desc *desc;
    const char *const *names;
    // Tells whether access may sleep; such lines need the _cansleep calls, which must stay out of
    // atomic context.
    bool can_sleep;
    bool exported;
    struct list_head pin_ranges;
};

// Masks that may be combined, with active high being merely the absence of bit 0. In C++ an OR of
// two enumerators is an int, so a combination needs a cast back to this type before it can
// initialise gpiod_lookup.flags.
enum gpio_lookup_flags {
    GPIO_ACTIVE_HIGH = 0,
    GPIO_ACTIVE_LOW = 1,
    GPIO_OPEN_DRAIN = 2,
    GPIO_OPEN_SOURCE = 4,
};

struct gpiod_lookup {
    const char *chip_label;
    u16 chip_hwnum;
    const char *con_id;
    unsigned int idx;
    enum gpio_lookup_flags flags;
};

// The flexible array adds nothing to sizeof and no entry count is stored, so storage for the
// entries must be provided with the table. The list node is embedded, so a table must stay in
// place while it is linked.
struct gpiod_lookup_table {
    struct list_head list;
    const char *dev_id;
    struct gpiod_lookup table[];
};

// C++ requires designated initialisers in declaration order, so reordering the members of
// gpiod_lookup breaks this macro.
#define GPIO_LOOKUP_IDX(chip, hwnum, con, i, fl) \
    { .chip_label = (chip), .chip_hwnum = (hwnum), .con_id = (con), .idx = (i), .flags = (fl) }

// Legacy request flags.
#define GPIO_REQ_INPUT       0x01
#define GPIO_REQ_INIT_HIGH   0x02
// Not the same value as GPIO_OPEN_DRAIN, which is 2 and would read here as GPIO_REQ_INIT_HIGH
// without a compiler error.
#define GPIO_REQ_OPEN_DRAIN  0x08
#define GPIO_REQ_OPEN_SOURCE 0x10
#define GPIO_REQ_EXPORT      0x20
#define GPIOF_DIR_IN         GPIO_REQ_INPUT
// Output is the absence of GPIO_REQ_INPUT, so it cannot be tested with a bitwise AND. Flags of 0
// therefore ask for an output that starts low, and GPIOF_OUT_INIT_HIGH | GPIO_REQ_EXPORT is 0x22.
#define GPIOF_DIR_OUT        0
#define GPIOF_INIT_HIGH      GPIO_REQ_INIT_HIGH
#define GPIOF_IN             GPIO_REQ_INPUT
#define GPIOF_OUT_INIT_LOW   0
#define GPIOF_OUT_INIT_HIGH  GPIO_REQ_INIT_HIGH

// Holds the three arguments of gpio_request_one, so an array of these describes a group for
// gpio_request_array and gpio_free_array.
struct gpio {
    unsigned gpio;
    unsigned long flags;
    const char *label;
};

// A chip's lines tied to pins of a pin controller.
struct gpio_pin_range {
    struct list_head node;
    struct pinctrl_dev *pctldev;
    struct pinctrl_gpio_range range;
};

// Chips.
int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name,
                           unsigned int gpio_offset, unsigned int pin_offset, unsigned int npins);
int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev,
                                unsigned int gpio_offset, const char *pin_group);
void gpiochip_remove_pin_ranges(struct gpio_chip *chip);
int gpiochip_add(struct gpio_chip *chip);
int gpiochip_remove(struct gpio_chip *chip);
struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data));
const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset);

// Numbers and descriptors.
struct gpio_desc *gpio_to_desc(unsigned gpio);
int desc_to_gpio(const struct gpio_desc *desc);
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc);
// Checks the range only, not whether a chip covers the number. The signed parameter lets negative
// error codes fail: -1 and 256 are refused, 0 and 255 pass.
static inline bool gpio_is_valid(int number) { return number >= 0 && number < ARCH_NR_GPIOS; }

// Requests.
int gpiod_request(struct gpio_desc *desc, const char *label);
void gpiod_free(struct gpio_desc *desc);
int gpio_request(unsigned gpio, const char *label);
int gpio_request_one(unsigned gpio, unsigned long flags, const char *label);
int gpio_request_array(const struct gpio *array, size_t num);
void gpio_free(unsigned gpio);
void gpio_free_array(const struct gpio *array, size_t num);
struct gpio_desc *gpiod_get(struct device *dev, const char *con_id);
struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx);
void gpiod_put(struct gpio_desc *desc);
void gpiod_add_lookup_table(struct gpiod_lookup_table *table);

// Lines.
int gpiod_direction_input(struct gpio_desc *desc);
int gpiod_direction_output(struct gpio_desc *desc, int value);
int gpiod_get_direction(const struct gpio_desc *desc);
int gpiod_get_value(const struct gpio_desc *desc);
int gpiod_get_raw_value(const struct gpio_desc *desc);
void gpiod_set_value(struct gpio_desc *desc, int value);
void gpiod_set_raw_value(struct gpio_desc *desc, int value);
int gpiod_get_value_cansleep(const struct gpio_desc *desc);
int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc);
void gpiod_set_value_cansleep(struct gpio_desc *desc, int value);
void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value);
int gpiod_set_debounce(struct gpio_desc *desc, unsigned debounce);
int gpiod_is_active_low(const struct gpio_desc *desc);
int gpiod_cansleep(const struct gpio_desc *desc);
int gpiod_to_irq(const struct gpio_desc *desc);
int gpiod_lock_as_irq(struct gpio_desc *desc);
void gpiod_unlock_as_irq(struct gpio_desc *desc);
int gpio_lock_as_irq(struct gpio_chip *chip, unsigned int offset);
void gpio_unlock_as_irq(struct gpio_chip *chip, unsigned int offset);

// Legacy by-number forms.
static inline int gpio_direction_input(unsigned gpio) { return gpiod_direction_input(gpio_to_desc(gpio)); }
static inline int gpio_direction_output(unsigned gpio, int value)
{
    return gpiod_direction_output(gpio_to_desc(gpio), value);
}
// Reads through the raw variant, just as gpio_set_value writes through it, so levels read and
// written by number are treated alike.
static inline int gpio_get_value(unsigned gpio) { return gpiod_get_raw_value(gpio_to_desc(gpio)); }
static inline void gpio_set_value(unsigned gpio, int value) { gpiod_set_raw_value(gpio_to_desc(gpio), value); }
static inline int gpio_to_irq(unsigned gpio) { return gpiod_to_irq(gpio_to_desc(gpio)); }

// Device-managed.
int devm_gpio_request(struct device *dev, unsigned gpio, const char *label);
int devm_gpio_request_one(struct device *dev, unsigned gpio, unsigned long flags,
                          const char *label);
void devm_gpio_free(struct device *dev, unsigned int gpio);
struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id);
struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx);
void devm_gpiod_put(struct device *dev, struct gpio_desc *desc);

} // extern "C"
