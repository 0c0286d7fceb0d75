// The string and memory functions of the MS-DOS build.
#ifndef LPTBUS_DOS_STRING_H
#define LPTBUS_DOS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The two regions must not overlap; memmove takes those that do.
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);

size_t strlen(const char *s);
char *strcpy(char *dest, const char *src);
// Fills exactly n bytes: zeros after a shorter src, but no terminator when src has n characters or
// more.
char *strncpy(char *dest, const char *src, size_t n);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t n);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
#ifdef __cplusplus
}
// As in C++'s <cstring>: the search functions keep the constness of their
// argument.
const char *strchr(const char *s, int c);
// Two overloads of one name cannot both have C linkage, so these pairs stand outside the extern
// "C" block, which is reopened after them.
char *strchr(char *s, int c);
const char *strrchr(const char *s, int c);
char *strrchr(char *s, int c);
const char *strstr(const char *haystack, const char *needle);
char *strstr(char *haystack, const char *needle);
extern "C" {
#else
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
#endif
size_t strspn(const char *s, const char *accept);
// Gives the whole length of s when no character of reject occurs in it; strcspn("ab=c", "=") is 2.
size_t strcspn(const char *s, const char *reject);

#ifdef __cplusplus
}
#endif

#endif
