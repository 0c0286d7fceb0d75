// Reading LPTBUS_PORT values for the GPIO back end.
#include <gtest/gtest.h>

#include "platform/gpio/lines.h"

using lptbus::gpio::Selection;

namespace {

TEST(GpioLines, ValuesAndTheirErrors) {
    const char *bad = "not /dev/gpiochipN:OUT,IN (line offsets or names, each maybe ending in =high or =low)";
    struct Case {
        const char *value;
        const char *want;  // "chip out/level in/level" or the error
    } cases[] = {
        {"/dev/gpiochip0:17,27", "/dev/gpiochip0 17/high 27/low"},
        {"/dev/gpiochip0:GPIO17,GPIO27", "/dev/gpiochip0 GPIO17/high GPIO27/low"},
        {"/dev/gpiochip1:17=low,27=high", "/dev/gpiochip1 17/low 27/high"},
        {"/dev/gpiochip0:17=high,P9_12", "/dev/gpiochip0 17/high P9_12/low"},
        {"/dev/gpiochip0:007,8", "/dev/gpiochip0 7/high 8/low"},
        {"/dev/gpiochip0", bad},
        {"/dev/gpiochip0:17", bad},
        {"/dev/gpiochip0:1,2,3", bad},
        {"/dev/gpiochip0:,27", bad},
        {"/dev/gpiochip0:17,=low", bad},
        {"/dev/:17,27", bad},
        {"/dev/gpiochip0:17=up,27", "OUT level 'up' is neither high nor low"},
        {"/dev/gpiochip0:17,27=", "IN level '' is neither high nor low"},
        {"/dev/gpiochip0:17,99999999999", "IN line 99999999999 is out of range"},
    };
    for (const Case &c : cases) {
        Selection s;
        std::string error;
        std::string got;
        if (lptbus::gpio::parse_selection(c.value, &s, &error)) {
            auto side = [](const lptbus::gpio::LineChoice &l) {
                std::string text = l.offset >= 0 ? std::to_string(l.offset) : l.text;
                return text + (l.active_high ? "/high" : "/low");
            };
            got = s.chip + " " + side(s.out) + " " + side(s.in);
        } else {
            got = error;
        }
        EXPECT_EQ(got, c.want) << c.value;
    }
}

}  // namespace
