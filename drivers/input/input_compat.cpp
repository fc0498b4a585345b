// The user-visible records of the event interfaces, copied whole.
#include <tovra/input.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" {

int input_event_from_user(user_ptr<const char> buffer, struct input_event *event)
{
    return copy_from_user(event, buffer, sizeof(struct input_event)) ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(input_event_from_user);

int input_event_to_user(user_ptr<char> buffer, const struct input_event *event)
{
    return copy_to_user(buffer, event, sizeof(struct input_event)) ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(input_event_to_user);

int input_ff_effect_from_user(user_ptr<const char> buffer, size_t size, struct ff_effect *effect)
{
    if (size != sizeof(struct ff_effect))
        return -EINVAL;
    return copy_from_user(effect, buffer, size) ? -EFAULT : 0;
}
EXPORT_SYMBOL_GPL(input_ff_effect_from_user);

}
