// The C++ side of the start: arguments from the program segment prefix,
// static constructors, the Ctrl-Break exit.
#include <stdint.h>

#include "dosrt.h"

extern "C" {
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
// The program segment prefix, at offset 0 of the program's segment (placed
// there by com.ld).
extern const volatile unsigned char dosrt_psp[256];
}

namespace {

// The command tail holds at most 127 characters, so at most 64 words.
const int max_arguments = 64;
char tail[128];

}  // namespace

extern "C" {

char *dosrt_argv[max_arguments + 2];

// Splits the command tail at blanks and tabs; double quotes group words
// with blanks in them and are removed.
uint32_t dosrt_init(void)
{
    const volatile unsigned char *psp_tail = dosrt_psp + 0x80;
    int length = psp_tail[0] < 127 ? psp_tail[0] : 127;
    for (int i = 0; i < length; i++)
        tail[i] = (char)psp_tail[1 + i];
    tail[length] = 0;

    int argc = 0;
    dosrt_argv[argc++] = dosrt_argv0;
    char *in = tail;
    while (argc <= max_arguments) {
        while (*in == ' ' || *in == '\t' || *in == '\r')
            in++;
        if (!*in)
            break;
        char *word = in;
        char *out = in;
        int quoted = 0;
        for (; *in; in++) {
            if (*in == '"')
                quoted = !quoted;
            else if (!quoted && (*in == ' ' || *in == '\t' || *in == '\r'))
                break;
            else
                *out++ = *in;
        }
        if (*in)
            in++;
        *out = 0;
        dosrt_argv[argc++] = word;
    }
    dosrt_argv[argc] = 0;

    dosrt_record_startup();
    dosrt_set_vector(0x23, dosrt_far_pointer(dosrt_break_entry));

    for (void (**f)(void) = __init_array_start; f < __init_array_end; f++)
        (*f)();
    return (uint32_t)argc;
}

}  // extern "C"
