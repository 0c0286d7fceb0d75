// Access to data shared between the main flow and a line handler.
//
// Under MS-DOS the handler is an interrupt, and these are plain
// loads and stores the compiler may not cache. Where a back end runs the
// handler on a thread, the release and acquire order makes each byte of
// the receive buffer visible no earlier than the bytes written before it.
#ifndef LPTBUS_BUS_SHARED_H
#define LPTBUS_BUS_SHARED_H

template <class T>
inline T shared_load(const T *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

template <class T>
inline void shared_store(T *p, T value) {
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
}

#endif
