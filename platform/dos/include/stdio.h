// Standard output for the MS-DOS build: the few stdio functions the tools
// use, on DOS file handles 1 and 2.
#ifndef LPTBUS_DOS_STDIO_H
#define LPTBUS_DOS_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Left incomplete here, so callers can hold a FILE pointer but cannot create or copy the object.
typedef struct dos_file FILE;

extern FILE *stdout;
extern FILE *stderr;

// Negative, so it differs from any character returned as an unsigned char.
#define EOF (-1)
#define BUFSIZ 512
#define _IOFBF 0
#define _IOLBF 1
#define _IONBF 2

// f is the position of the format and a that of the first argument checked against it, both
// counted from 1. An a of 0 has the format checked alone, as the va_list functions need: their
// arguments cannot be seen at the call.
#define DOSRT_PRINTF(f, a) __attribute__((format(printf, f, a)))

int printf(const char *format, ...) DOSRT_PRINTF(1, 2);
int fprintf(FILE *stream, const char *format, ...) DOSRT_PRINTF(2, 3);
int sprintf(char *buffer, const char *format, ...) DOSRT_PRINTF(2, 3);
int snprintf(char *buffer, size_t size, const char *format, ...) DOSRT_PRINTF(3, 4);
int vprintf(const char *format, va_list args) DOSRT_PRINTF(1, 0);
int vfprintf(FILE *stream, const char *format, va_list args) DOSRT_PRINTF(2, 0);
int vsprintf(char *buffer, const char *format, va_list args) DOSRT_PRINTF(2, 0);
int vsnprintf(char *buffer, size_t size, const char *format, va_list args) DOSRT_PRINTF(3, 0);

int fputc(int c, FILE *stream);
int putc(int c, FILE *stream);
int putchar(int c);
int fputs(const char *text, FILE *stream);
int puts(const char *text);
size_t fwrite(const void *data, size_t size, size_t count, FILE *stream);
int fflush(FILE *stream);
int setvbuf(FILE *stream, char *buffer, int mode, size_t size);
void setbuf(FILE *stream, char *buffer);

#undef DOSRT_PRINTF

#ifdef __cplusplus
}
#endif

#endif
