// The stdlib functions of the MS-DOS build: number conversion and exit.
#ifndef LPTBUS_DOS_STDLIB_H
#define LPTBUS_DOS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

// long is 32 bits here, so "3000000000" gives 2147483647 with errno set to ERANGE.
long strtol(const char *text, char **end, int base);
unsigned long strtoul(const char *text, char **end, int base);
int atoi(const char *text);
long atol(const char *text);
int abs(int value);
long labs(long value);

int atexit(void (*function)(void));
// noreturn lets the compiler drop whatever follows a call, so the definition must never return.
__attribute__((noreturn)) void exit(int status);
__attribute__((noreturn)) void _Exit(int status);
__attribute__((noreturn)) void abort(void);

#ifdef __cplusplus
}
#endif

#endif
