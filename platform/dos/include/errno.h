// errno of the MS-DOS build: set by strtol and strtoul.
#ifndef LPTBUS_DOS_ERRNO_H
#define LPTBUS_DOS_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif
extern int errno;
#ifdef __cplusplus
}
#endif

#define EDOM 33
#define EINVAL 22
#define ERANGE 34

#endif
