// rtcheck: the DOS runtime as a program sees it.
//
// Without arguments it prints the format, strtol, atoi and string cases;
// run.sh builds it for the host as well and compares the two outputs. With
// an argument it checks one DOS-only part (standard output's buffering, the
// time of day, the interrupt entries, the argument list) and prints what it
// found, for run.sh to compare with what it expects.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "format_cases.h"

#ifdef LPTBUS_DOS
#include "bus/platform.h"
#include "bus/receive.h"
#include "runtime/dosrt.h"
#else
#include <stdint.h>
#endif

namespace {

void print_case(const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    printf("%s => [", format);
    vprintf(format, args);
    char small[8];
    int n = vsnprintf(small, sizeof small, format, again);
    printf("] snprintf 8: %d [%s]\n", n, small);
    va_end(again);
    va_end(args);
}

// strtol where long is 32 bits.
long strtol32(const char *text, char **end, int base)
{
#if LONG_MAX == 2147483647L
    return strtol(text, end, base);
#else
    long long value = strtoll(text, end, base);
    if (value > INT32_MAX || value < INT32_MIN)
        errno = ERANGE;
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : (long)value;
#endif
}

void print_strtol(const char *text, int base)
{
    char *end;
    errno = 0;
    long value = strtol32(text, &end, base);
    printf("strtol(\"%s\", %d) = %ld, end +%d%s\n", text, base, value, (int)(end - text),
           errno == ERANGE ? ", ERANGE" : "");
}

void print_strings(void)
{
    const char *path = "C:\\BIN\\TOOL.V2.EXE";
    printf("strrchr: %s\n", strrchr(path, '\\'));
    printf("strrchr none: %d\n", strrchr(path, '/') == NULL);
    printf("strchr: %s\n", strchr(path, '.'));
    printf("strchr end: %d\n", strchr(path, '\0') == path + strlen(path));
    printf("strlen: %d\n", (int)strlen(path));
    printf("strcmp: %d %d %d\n", strcmp("abc", "abd") < 0, strcmp("abc", "abc") == 0,
           strcmp("b", "abc") > 0);
    printf("strncmp: %d %d\n", strncmp("abcx", "abcy", 3) == 0, strncmp("ab", "abc", 3) < 0);
    char buffer[16];
    memset(buffer, 'z', sizeof buffer);
    strncpy(buffer, "ab", 5);
    printf("strncpy: %d %d %d %c\n", buffer[2], buffer[3], buffer[4], buffer[5]);
    strcpy(buffer, "0123456789");
    memmove(buffer + 2, buffer, 5);
    printf("memmove up: %s\n", buffer);
    strcpy(buffer, "0123456789");
    memmove(buffer, buffer + 3, 5);
    printf("memmove down: %s\n", buffer);
    memcpy(buffer, "xy", 2);
    printf("memcpy: %s %d\n", buffer, memcmp(buffer, "xy", 2));
    strcpy(buffer, "ab");
    strcat(buffer, "cd");
    printf("strcat: %s\n", buffer);
}

void print_cases(void)
{
#define PRINT_FORMAT(format, value) print_case(format, value);
    FORMAT_CASES(PRINT_FORMAT)
#define PRINT_STRTOL(text, base) print_strtol(text, base);
    STRTOL_CASES(PRINT_STRTOL)
#define PRINT_ATOI(text) printf("atoi(\"%s\") = %d\n", text, atoi(text));
    ATOI_CASES(PRINT_ATOI)
    print_strings();
    char buffer[4];
    int n = snprintf(buffer, sizeof buffer, "%s", "abcdef");
    printf("snprintf 4: %d [%s]\n", n, buffer);
    n = snprintf(NULL, 0, "%d", 12345);
    printf("snprintf 0: %d\n", n);
}

#ifdef LPTBUS_DOS

// The line interrupt's entry, entered by a software interrupt: the handler
// sees the program's DS and ES and its own stack, and every register of
// the interrupted code is as it was.
volatile int isr_calls;
volatile uint32_t isr_esp;
volatile uint16_t isr_ds, isr_es;
volatile int isr_flag_after_enable;

int interrupt_flag(void)
{
    uint32_t flags;
    __asm__ volatile("pushfl; popl %0" : "=r"(flags));
    return (flags >> 9) & 1;
}

void test_handler(void)
{
    uint32_t esp;
    uint16_t ds, es;
    __asm__ volatile("movl %%esp, %0; movw %%ds, %1; movw %%es, %2" : "=r"(esp), "=r"(ds), "=r"(es));
    isr_esp = esp;
    isr_ds = ds;
    isr_es = es;
    isr_calls = isr_calls + 1;
    plat_end_of_interrupt();
    // As a handler's last step: the flag stays clear until the return.
    plat_enable_interrupts();
    isr_flag_after_enable = interrupt_flag();
}

// The interrupt `number` with DS and ES pointing elsewhere; returns 1 when
// all general registers came back unchanged.
template <int number>
int interrupt_keeps_registers(void)
{
    uint32_t a = 0x11112222, b = 0x33334444, c = 0x55556666, d = 0x77778888;
    uint32_t s = 0x9999aaaa, di = 0xbbbbcccc;
    uint32_t a0 = a, b0 = b, c0 = c, d0 = d, s0 = s, di0 = di;
    __asm__ volatile(
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "pushl %%eax\n\t"
        "movw $0x40, %%ax\n\t"
        "movw %%ax, %%ds\n\t"
        "movw %%ax, %%es\n\t"
        "popl %%eax\n\t"
        "int %6\n\t"
        "popw %%es\n\t"
        "popw %%ds"
        : "+a"(a), "+b"(b), "+c"(c), "+d"(d), "+S"(s), "+D"(di)
        : "i"(number)
        : "memory", "cc");
    return a == a0 && b == b0 && c == c0 && d == d0 && s == s0 && di == di0;
}

void check_line_entry(void)
{
    bus_vector saved = plat_get_bus_vector();
    plat_set_bus_vector(plat_handler_vector(test_handler));
    int kept = interrupt_keeps_registers<0x0F>();
    plat_set_bus_vector(saved);
    uint32_t stack = (uint32_t)(uintptr_t)dosrt_isr_stack;
    int on_own_stack = isr_esp > stack && isr_esp < stack + dosrt_isr_stack_size;
    uint16_t cs;
    __asm__("movw %%cs, %0" : "=r"(cs));
    printf("line entry: calls %d, own stack %d, data segments %d, registers kept %d, vector back %d\n",
           isr_calls, on_own_stack, isr_ds == cs && isr_es == cs, kept,
           plat_get_bus_vector() == saved);
    printf("interrupt flag: in the handler after enabling %d, after the return %d\n",
           isr_flag_after_enable, interrupt_flag());

    // The receiver's own handler, entered the same way. The emulator's
    // status register never changes, so the frame it times has no bits:
    // a lone newline.
    receiver_setup(command_receiver);
    install_bus_irq();
    int hooked = plat_get_bus_vector() != saved && (plat_read_irq_mask() & 0x80) == 0;
    __asm__ volatile("int $0x0f" : : : "memory");
    __asm__ volatile("int $0x0f" : : : "memory");
    remove_bus_irq();
    printf("receiver: hooked %d, text %d %d %d, write position %ld, vector back %d, masked %d\n",
           hooked, receive_buffer_at(0), receive_buffer_at(1), receive_buffer_at(2),
           (long)receive_write_pos(), plat_get_bus_vector() == saved,
           (plat_read_irq_mask() & 0x80) != 0);
}

volatile int break_calls;
int break_result;

int test_break_handler(void)
{
    break_calls = break_calls + 1;
    return break_result;
}

// Ctrl-Break through exit 23h. With the handler returning 1 the program
// goes on; with 0, or with no handler, it ends with status 0 at once, the
// line interrupt given back (and without a handler, standard output
// flushed first).
void check_break(const char *how)
{
    // As a tool that ends while its line handler is still hooked.
    plat_set_bus_vector(plat_handler_vector(test_handler));
    plat_write_irq_mask(plat_read_irq_mask() & 0x7F);
    if (strcmp(how, "go-on") == 0) {
        break_result = 1;
        plat_hook_ctrl_break(test_break_handler);
        printf("before\n");
        int kept = interrupt_keeps_registers<0x23>();
        printf("after: calls %d, registers kept %d\n", break_calls, kept);
        return;  // main's return puts the vector back
    }
    if (strcmp(how, "end") == 0) {
        break_result = 0;
        plat_hook_ctrl_break(test_break_handler);
    }
    printf("written before the break\n");
    __asm__ volatile("int $0x23" : : : "memory");
    printf("not reached\n");
}

#endif

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_cases();
        return 0;
    }
#ifdef LPTBUS_DOS
    const char *what = argv[1];
    if (strcmp(what, "order") == 0) {
        printf("out 1\n");
        fprintf(stderr, "err 1\n");
        printf("out 2\n");
        fputs("err 2\n", stderr);
        putchar('x');
        putchar('\n');
        return 0;
    }
    if (strcmp(what, "time") == 0) {
        struct time_of_day now;
        plat_time_of_day(&now);
        printf("%ld %d\n", (long)now.seconds, now.msecs);
        return 0;
    }
    if (strcmp(what, "args") == 0) {
        const char *name = strrchr(argv[0], '\\');
        printf("argv[0] %s, argc %d\n", name ? name + 1 : argv[0], argc);
        for (int i = 2; i < argc; i++)
            printf("[%s]\n", argv[i]);
        return 0;
    }
    if (strcmp(what, "line") == 0) {
        check_line_entry();
        return 0;
    }
    if (strcmp(what, "break") == 0 && argc > 2) {
        check_break(argv[2]);
        return 0;
    }
#endif
    fprintf(stderr, "rtcheck: unknown check %s\n", argv[1]);
    return 2;
}
