// The string and memory functions of the MS-DOS build.
#include <string.h>

extern "C" {

// DS and ES both hold the program's segment and the direction flag is
// clear whenever C++ code runs, so the string instructions serve directly.
void *memcpy(void *dest, const void *src, size_t n)
{
    // Works on a copy because rep movsb advances the pointer, and dest must be returned unchanged.
    void *d = dest;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dest;
}

void *memmove(void *dest, const void *src, size_t n)
{
    // An ascending copy is right when dest starts at or below src or past its end; otherwise it
    // would overwrite source bytes not yet read. With src at 100 and n = 10, dest 104 is copied
    // from the end down, dest 110 goes to memcpy.
    if ((const char *)dest <= (const char *)src || (const char *)dest >= (const char *)src + n)
        return memcpy(dest, src, n);
    char *d = (char *)dest + n;
    const char *s = (const char *)src + n;
    while (n--)
        *--d = *--s;
    return dest;
}

void *memset(void *dest, int c, size_t n)
{
    void *d = dest;
    // stosb stores AL, so only the low byte of c counts.
    __asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return dest;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (; n; n--, p++, q++)
        if (*p != *q)
            return *p - *q;
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return (void *)p;
    return 0;
}

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return (size_t)(p - s);
}

char *strcpy(char *dest, const char *src)
{
    char *d = dest;
    while ((*d++ = *src++) != 0) {
    }
    return dest;
}

char *strncpy(char *dest, const char *src, size_t n)
{
    size_t i = 0;
    // With n = 3, "ab" is stored with a terminator, but "abc" fills dest without one.
    for (; i < n && src[i]; i++)
        dest[i] = src[i];
    for (; i < n; i++)
        dest[i] = 0;
    return dest;
}

char *strcat(char *dest, const char *src)
{
    strcpy(dest + strlen(dest), src);
    return dest;
}

char *strncat(char *dest, const char *src, size_t n)
{
    char *d = dest + strlen(dest);
    // At most n characters and then a terminator are appended, so dest needs room for strlen(dest)
    // + n + 1.
    while (n-- && *src)
        *d++ = *src++;
    *d = 0;
    return dest;
}

int strcmp(const char *a, const char *b)
{
    // b needs no end test: a character equal to a nonzero *a is not its terminator.
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return (unsigned char)*a - (unsigned char)*b;
        // Both strings end here; going on would read past their terminators.
        if (!*a)
            break;
    }
    return 0;
}

size_t strspn(const char *s, const char *accept)
{
    size_t n = 0;
    // The end is tested first, because strchr finds the terminator of accept when given 0.
    while (s[n] && strchr(accept, s[n]))
        n++;
    return n;
}

size_t strcspn(const char *s, const char *reject)
{
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n]))
        n++;
    return n;
}

}  // extern "C"

const char *strchr(const char *s, int c)
{
    for (;; s++) {
        // Compared before the end test, so that c = 0 finds the terminator.
        if (*s == (char)c)
            return s;
        if (!*s)
            return 0;
    }
}

// The cast selects the const overload; without it this would call itself.
char *strchr(char *s, int c) { return (char *)strchr((const char *)s, c); }

const char *strrchr(const char *s, int c)
{
    const char *found = 0;
    for (;; s++) {
        if (*s == (char)c)
            found = s;
        if (!*s)
            return found;
    }
}

char *strrchr(char *s, int c) { return (char *)strrchr((const char *)s, c); }

const char *strstr(const char *haystack, const char *needle)
{
    size_t n = strlen(needle);
    for (; *haystack; haystack++)
        if (strncmp(haystack, needle, n) == 0)
            return haystack;
    // An empty needle gets here only with an empty haystack; otherwise it matches at the first
    // character.
    return n == 0 ? haystack : 0;
}

char *strstr(char *haystack, const char *needle)
{
    return (char *)strstr((const char *)haystack, needle);
}
