// Standard output and standard error on DOS handles 1 and 2, and the ways
// out of the program.
//
// Text goes out with each newline as CR LF. Standard error is written at
// the end of every call. Standard output is too while it is a character
// device (the screen, a printer); when it is redirected to a file, it is
// buffered and written when the buffer fills, on fflush and at exit.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "dosrt.h"
#include "format.h"

int errno;

struct dos_file {
    uint16_t handle;
    int16_t mode;  // _IOFBF, _IOLBF, _IONBF, or -1 until the first write
    char *buffer;
    int16_t size;
    int16_t used;
};

namespace {

char stdout_buffer[BUFSIZ];
char stderr_buffer[128];
dos_file stdout_file = {1, -1, stdout_buffer, sizeof stdout_buffer, 0};
dos_file stderr_file = {2, _IONBF, stderr_buffer, sizeof stderr_buffer, 0};

void dos_write(uint16_t handle, const char *data, uint16_t count)
{
    uint32_t ax = 0x4000;
    __asm__ volatile("int $0x21"
                     : "+a"(ax)
                     : "b"((uint32_t)handle), "c"((uint32_t)count), "d"(data)
                     : "cc", "memory");
}

// IOCTL 4400h: bit 7 of the device word is set for a character device.
int is_device(uint16_t handle)
{
    uint32_t ax = 0x4400;
    uint32_t dx = 0;
    uint8_t failed;
    __asm__ volatile("int $0x21; setc %2"
                     : "+a"(ax), "+d"(dx), "=q"(failed)
                     : "b"((uint32_t)handle)
                     : "cc");
    return !failed && (dx & 0x80);
}

int mode_of(dos_file *f)
{
    if (f->mode < 0)
        f->mode = is_device(f->handle) ? _IONBF : _IOFBF;
    return f->mode;
}

void flush_file(dos_file *f)
{
    // Empty the buffer before the write: a Ctrl-Break during the write that
    // ends the program flushes again, and must not repeat it.
    uint16_t n = (uint16_t)f->used;
    f->used = 0;
    if (n)
        dos_write(f->handle, f->buffer, n);
}

void put_raw(dos_file *f, char c)
{
    if (f->used == f->size)
        flush_file(f);
    f->buffer[f->used++] = c;
}

void put_text_char(dos_file *f, char c)
{
    if (c == '\n')
        put_raw(f, '\r');
    put_raw(f, c);
    if (c == '\n' && mode_of(f) == _IOLBF)
        flush_file(f);
}

// At the end of every call: written at once unless fully buffered.
int end_call(dos_file *f, int result)
{
    if (mode_of(f) != _IOFBF)
        flush_file(f);
    return result;
}

struct file_sink {
    dosrt_sink base;
    dos_file *file;
};

void put_to_file(dosrt_sink *sink, char c)
{
    put_text_char(((file_sink *)sink)->file, c);
}

struct buffer_sink {
    dosrt_sink base;
    char *buffer;
    size_t size;
    size_t used;
};

void put_to_buffer(dosrt_sink *sink, char c)
{
    buffer_sink *b = (buffer_sink *)sink;
    if (b->used + 1 < b->size)
        b->buffer[b->used] = c;
    b->used++;
}

void (*exit_functions[32])(void);
int exit_function_count;

}  // namespace

extern "C" {

FILE *stdout = &stdout_file;
FILE *stderr = &stderr_file;

int vfprintf(FILE *stream, const char *format, va_list args)
{
    file_sink sink = {{put_to_file}, stream};
    return end_call(stream, dosrt_format(&sink.base, format, args));
}

int fprintf(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vfprintf(stream, format, args);
    va_end(args);
    return n;
}

int vprintf(const char *format, va_list args) { return vfprintf(stdout, format, args); }

int printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vfprintf(stdout, format, args);
    va_end(args);
    return n;
}

int vsnprintf(char *buffer, size_t size, const char *format, va_list args)
{
    buffer_sink sink = {{put_to_buffer}, buffer, size, 0};
    int n = dosrt_format(&sink.base, format, args);
    if (size)
        buffer[sink.used < size ? sink.used : size - 1] = 0;
    return n;
}

int snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int vsprintf(char *buffer, const char *format, va_list args)
{
    return vsnprintf(buffer, 0xFFFF, format, args);
}

int sprintf(char *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

int fputc(int c, FILE *stream)
{
    put_text_char(stream, (char)c);
    return end_call(stream, (unsigned char)c);
}

int putc(int c, FILE *stream) { return fputc(c, stream); }

int putchar(int c) { return fputc(c, stdout); }

int fputs(const char *text, FILE *stream)
{
    while (*text)
        put_text_char(stream, *text++);
    return end_call(stream, 0);
}

int puts(const char *text)
{
    while (*text)
        put_text_char(stdout, *text++);
    put_text_char(stdout, '\n');
    return end_call(stdout, 0);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    const char *p = (const char *)data;
    for (size_t i = 0; i < size * count; i++)
        put_text_char(stream, p[i]);
    end_call(stream, 0);
    return size ? count : 0;
}

int fflush(FILE *stream)
{
    if (stream) {
        flush_file(stream);
    } else {
        flush_file(stdout);
        flush_file(stderr);
    }
    return 0;
}

// The buffer stays the file's own; only the mode is taken.
int setvbuf(FILE *stream, char *buffer, int mode, size_t size)
{
    (void)buffer;
    (void)size;
    if (mode != _IOFBF && mode != _IOLBF && mode != _IONBF)
        return -1;
    flush_file(stream);
    stream->mode = (int16_t)mode;
    return 0;
}

void setbuf(FILE *stream, char *buffer)
{
    setvbuf(stream, buffer, buffer ? _IOFBF : _IONBF, BUFSIZ);
}

void dosrt_flush_all(void)
{
    flush_file(stdout);
    flush_file(stderr);
}

int atexit(void (*function)(void))
{
    if (exit_function_count == (int)(sizeof exit_functions / sizeof exit_functions[0]))
        return -1;
    exit_functions[exit_function_count++] = function;
    return 0;
}

void exit(int status)
{
    while (exit_function_count > 0)
        exit_functions[--exit_function_count]();
    dosrt_flush_all();
    dosrt_release_bus();
    dosrt_terminate((uint32_t)status & 0xFF);
}

void _Exit(int status)
{
    dosrt_release_bus();
    dosrt_terminate((uint32_t)status & 0xFF);
}

void abort(void)
{
    dosrt_flush_all();
    _Exit(3);
}

long strtol(const char *text, char **end, int base)
{
    int range_error;
    long value = dosrt_strtol32(text, end, base, &range_error);
    if (range_error)
        errno = ERANGE;
    return value;
}

unsigned long strtoul(const char *text, char **end, int base)
{
    int range_error;
    unsigned long value = dosrt_strtoul32(text, end, base, &range_error);
    if (range_error)
        errno = ERANGE;
    return value;
}

int atoi(const char *text) { return dosrt_atoi(text); }
long atol(const char *text) { return dosrt_atoi(text); }
int abs(int value) { return value < 0 ? -value : value; }
long labs(long value) { return value < 0 ? -value : value; }

}  // extern "C"
