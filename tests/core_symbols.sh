#!/bin/sh
# tests/core_symbols.sh LIBRARY...: fails when a core library references the
# heap, exceptions or the C++ library (the core must also build for the
# 16-bit DOS target), and also when there is nothing to look at or nm
# cannot read a library: a check that read nothing has found nothing.
if [ $# -eq 0 ]; then
    echo "core_symbols: FAILED: no core library to check"
    exit 1
fi
bad='operator new|operator delete|malloc|calloc|realloc|[^_]free$|__cxa_|std::|_Unwind'
status=0
for lib in "$@"; do
    if ! symbols=$(nm -C --undefined-only "$lib"); then
        echo "core_symbols: FAILED: nm cannot read $lib"
        status=1
        continue
    fi
    found=$(printf '%s\n' "$symbols" | grep -E "$bad")
    if [ -n "$found" ]; then
        echo "core_symbols: FAILED: $lib references:"
        printf '%s\n' "$found"
        status=1
    fi
done
exit $status
