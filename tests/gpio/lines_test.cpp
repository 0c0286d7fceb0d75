// Reading LPTBUS_PORT values for the GPIO back end.
#include <gtest/gtest.h>

#include "platform/gpio/lines.h"

using lptbus::gpio::Selection;

namespace {

// Each row goes through parse_selection, and either the parsed selection or the error is turned
// into one string. A single comparison thus covers accepted and refused values alike, and a row
// that changes from one to the other fails with both texts shown.
TEST(GpioLines, ValuesAndTheirErrors) {
    // Shared by the rows whose shape is wrong: a missing, empty or third line, or a chip path
    // without a name. A bad level or an offset out of range gets its own message, which names the
    // side, OUT or IN.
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
        // Named without a chip: the chip is found later.
        {"gpio:GPIO17,GPIO27", " GPIO17/high GPIO27/low"},
        {"gpio:GPIO17=low,P9_12=high", " GPIO17/low P9_12/high"},
        {"gpio:GPIO17", "not gpio:OUT,IN (line names, each maybe ending in =high or =low)"},
        {"gpio:a,b,c", "not gpio:OUT,IN (line names, each maybe ending in =high or =low)"},
        {"gpio:,GPIO27", "not gpio:OUT,IN (line names, each maybe ending in =high or =low)"},
        {"gpio:GPIO17=up,GPIO27", "OUT level 'up' is neither high nor low"},
        {"gpio:17,GPIO27", "OUT line 17 is an offset, which needs its chip: /dev/gpiochipN:17,GPIO27"},
        {"gpio:GPIO17,27=high", "IN line 27 is an offset, which needs its chip: /dev/gpiochipN:GPIO17,27=high"},
    };
    // The selection and the error are new for each row, so nothing left by one value can reach the
    // next.
    for (const Case &c : cases) {
        Selection s;
        std::string error;
        std::string got;
        if (lptbus::gpio::parse_selection(c.value, &s, &error)) {
            // An offset of 0 or more means the line was given by number, and the number is
            // printed, not the text typed: "007" comes out as 7. A negative offset means it was
            // given by name. With no level in the value, OUT comes out high and IN low.
            auto side = [](const lptbus::gpio::LineChoice &l) {
                std::string text = l.offset >= 0 ? std::to_string(l.offset) : l.text;
                return text + (l.active_high ? "/high" : "/low");
            };
            // For a "gpio:" value the chip is still empty here, so the wanted text of those rows
            // begins with a space, as in " GPIO17/high GPIO27/low".
            got = s.chip + " " + side(s.out) + " " + side(s.in);
        } else {
            got = error;
        }
        EXPECT_EQ(got, c.want) << c.value;
    }
}

// Lines named without a chip, found on a set of fake chips: the chip
// numbers and the chips' order change between boards and kernels, the
// names do not.
TEST(GpioLines, ANamedPairIsFoundOnWhicheverChipHasIt) {
    using lptbus::gpio::ChipLines;
    // An empty string in the names is a line without a name. The last field is the reason a chip
    // could not be read, empty when it could.
    const ChipLines small{"/dev/gpiochip0", {"", "LED", "RESET"}, ""};
    const ChipLines header{"/dev/gpiochip4", {"ID_SDA", "ID_SCL", "GPIO17", "GPIO27", "GPIO22"}, ""};
    // Has the same pair as header, at other offsets, so that the two together make the choice
    // ambiguous.
    const ChipLines other_header{"/dev/gpiochip5", {"GPIO17", "GPIO27"}, ""};
    // Has GPIO17 but not GPIO27: a search that stopped at the first chip with OUT would wrongly
    // take this one.
    const ChipLines only_out{"/dev/gpiochip6", {"GPIO17", "X"}, ""};
    // Its reason becomes the error only when no readable chip has the pair; with header also in
    // the list, the pair is still found.
    const ChipLines unreadable{"/dev/gpiochip7", {}, "permission denied (the chip belongs to group root: ...)"};
    struct Case {
        const char *what;
        // In the order they are searched, which is also the order in which an error lists them.
        // The row with three chips holds header twice, and its path is then listed twice.
        std::vector<ChipLines> chips;
        const char *value;
        const char *want;  // the chip, or the error
    } cases[] = {
        {"on the first chip", {header, small}, "gpio:GPIO17,GPIO27", "/dev/gpiochip4"},
        {"on a later chip", {small, header}, "gpio:GPIO17,GPIO27=high", "/dev/gpiochip4"},
        {"IN before OUT", {small, header}, "gpio:GPIO27,GPIO17", "/dev/gpiochip4"},
        {"one name also elsewhere, the pair once", {only_out, header}, "gpio:GPIO17,GPIO27", "/dev/gpiochip4"},
        {"two chips with both",
         {header, small, other_header},
         "gpio:GPIO17,GPIO27",
         "lines named GPIO17 and GPIO27 are on 2 chips, /dev/gpiochip4 and /dev/gpiochip5: name the chip, as "
         "/dev/gpiochipN:GPIO17,GPIO27"},
        {"three chips with both",
         {header, other_header, header},
         "gpio:GPIO17,GPIO27",
         "lines named GPIO17 and GPIO27 are on 3 chips, /dev/gpiochip4, /dev/gpiochip5 and /dev/gpiochip4: name the "
         "chip, as /dev/gpiochipN:GPIO17,GPIO27"},
        {"no OUT", {small, header}, "gpio:GPIO5,GPIO27", "no GPIO chip has a line named GPIO5 for OUT"},
        {"no IN", {small, header}, "gpio:GPIO17,GPIO99", "no GPIO chip has a line named GPIO99 for IN"},
        {"names are whole and case-sensitive", {header}, "gpio:gpio17,GPIO2", "no GPIO chip has a line named gpio17 for OUT"},
        {"an unnamed line is no name", {small}, "gpio:LED,RESET", "/dev/gpiochip0"},
        {"on two chips, neither with both",
         {only_out, small, header},
         "gpio:X,LED",
         "no GPIO chip has both lines: X is on /dev/gpiochip6, LED on /dev/gpiochip0"},
        {"not found, a chip unreadable", {small, unreadable}, "gpio:GPIO17,GPIO27",
         "/dev/gpiochip7: permission denied (the chip belongs to group root: ...)"},
        {"found, a chip unreadable", {unreadable, header}, "gpio:GPIO17,GPIO27", "/dev/gpiochip4"},
        {"no chip at all", {}, "gpio:GPIO17,GPIO27", "no GPIO chip found (no /dev/gpiochipN)"},
    };
    for (const Case &c : cases) {
        Selection s;
        std::string error, chip;
        // Every value in this table is well formed, so a refusal here is a mistake in the row or
        // the parser, and the test stops before choosing from a half-filled selection.
        ASSERT_TRUE(lptbus::gpio::parse_selection(c.value, &s, &error)) << c.value << ": " << error;
        // The chip's path on success, the error otherwise, so one wanted string serves both
        // outcomes.
        std::string got = lptbus::gpio::choose_chip(c.chips, s, &chip, &error) ? chip : error;
        EXPECT_EQ(got, c.want) << c.what;
    }
}

}  // namespace
