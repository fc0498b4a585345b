// The LED triggers named after each power supply, driven by its changes.
#include "power_supply.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/leds.h>
#include <tovra/slab.h>

namespace psy_detail {

namespace {

struct trig_slot {
    const char *fmt;
    struct led_trigger *power_supply::*trig;
    char *power_supply::*name;
};

constexpr trig_slot battery_slots[] = {
    { "%s-charging-or-full", &power_supply::charging_full_trig, &power_supply::charging_full_trig_name },
    { "%s-charging", &power_supply::charging_trig, &power_supply::charging_trig_name },
    { "%s-full", &power_supply::full_trig, &power_supply::full_trig_name },
    { "%s-charging-blink-full-solid", &power_supply::charging_blink_full_solid_trig,
      &power_supply::charging_blink_full_solid_trig_name },
};
constexpr trig_slot online_slots[] = {
    { "%s-online", &power_supply::online_trig, &power_supply::online_trig_name },
};

template <size_t N>
int create_slots(struct power_supply *psy, const trig_slot (&slots)[N])
{
    for (size_t i = 0; i < N; i++) {
        psy->*slots[i].name = kasprintf(GFP_KERNEL, slots[i].fmt, psy->name);
        if (!(psy->*slots[i].name)) {
            for (size_t j = 0; j < i; j++) {
                kfree(psy->*slots[j].name);
                psy->*slots[j].name = nullptr;
            }
            return -ENOMEM;
        }
    }
    // A trigger that fails to register is simply absent.
    for (auto &s : slots)
        led_trigger_register_simple(psy->*s.name, &(psy->*s.trig));
    return 0;
}

template <size_t N>
void remove_slots(struct power_supply *psy, const trig_slot (&slots)[N])
{
    for (auto &s : slots) {
        led_trigger_unregister_simple(psy->*s.trig);
        psy->*s.trig = nullptr;
        kfree(psy->*s.name);
        psy->*s.name = nullptr;
    }
}

} // namespace

int create_triggers(struct power_supply *psy)
{
    return psy->type == POWER_SUPPLY_TYPE_BATTERY ? create_slots(psy, battery_slots)
                                                  : create_slots(psy, online_slots);
}

void remove_triggers(struct power_supply *psy)
{
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY)
        remove_slots(psy, battery_slots);
    else
        remove_slots(psy, online_slots);
}

void update_leds(struct power_supply *psy)
{
    union power_supply_propval val;
    if (psy->type != POWER_SUPPLY_TYPE_BATTERY) {
        if (psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &val))
            return;
        led_trigger_event(psy->online_trig, val.intval ? LED_FULL : LED_OFF);
        return;
    }
    if (psy->get_property(psy, POWER_SUPPLY_PROP_STATUS, &val))
        return;
    switch (val.intval) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_FULL);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
        break;
    case POWER_SUPPLY_STATUS_CHARGING: {
        led_trigger_event(psy->charging_full_trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, LED_OFF);
        unsigned long on = 0, off = 0;
        led_trigger_blink(psy->charging_blink_full_solid_trig, &on, &off);
        break;
    }
    default:
        led_trigger_event(psy->charging_full_trig, LED_OFF);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        break;
    }
}

} // namespace psy_detail
