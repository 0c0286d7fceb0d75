#!/bin/sh
# Builds the MS-DOS .COM files.
#
#   platform/dos/build.sh OUTDIR
#       buscmd.com, busmon.com and bustime.com from the core sources, into
#       OUTDIR (objects under OUTDIR/obj). A tool whose sources are not
#       there is reported and the script ends with status 1.
#   platform/dos/build.sh OUTDIR NAME SOURCE...
#       one more program, OUTDIR/NAME.com, from the given C++ sources, the
#       runtime and the DOS back end (for test programs).
#
# Needs g++ with -m16, nasm, ld and objcopy.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ $# -lt 1 ]; then
    echo "usage: $0 OUTDIR [NAME SOURCE...]" >&2
    exit 2
fi
out=$1
shift
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)

CXX=${CXX:-g++}
NASM=${NASM:-nasm}
LD=${LD:-ld}
OBJCOPY=${OBJCOPY:-objcopy}

gcc_include=$($CXX -print-file-name=include)
CXXFLAGS="-m16 -march=i386 -Os -std=c++17 -Wall -Wextra -DLPTBUS_DOS=1
 -ffreestanding -fno-exceptions -fno-rtti
 -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-pic -fno-pie
 -fno-stack-protector -fno-threadsafe-statics -fno-use-cxa-atexit
 -fno-delete-null-pointer-checks -fno-tree-loop-distribute-patterns
 -ffunction-sections -fdata-sections
 -nostdinc -I$here/include -isystem $gcc_include -I$root -I$here"

# compile SOURCE OBJECT
compile() {
    mkdir -p "$(dirname "$2")"
    # shellcheck disable=SC2086
    $CXX $CXXFLAGS -c "$1" -o "$2"
}

# object_for SOURCE: the object's path under OUTDIR/obj
object_for() {
    rel=${1#"$root"/}
    echo "$out/obj/${rel%.cpp}.o"
}

runtime_objects=""
build_runtime() {
    $NASM -f elf32 -o "$out/obj/crt0.o" "$here/crt0.asm"
    runtime_objects="$out/obj/crt0.o"
    for src in "$here"/runtime/*.cpp "$here/platform_dos.cpp"; do
        obj=$(object_for "$src")
        compile "$src" "$obj"
        runtime_objects="$runtime_objects $obj"
    done
}

# link NAME OBJECT...: OUTDIR/NAME.com
link() {
    name=$1
    shift
    # shellcheck disable=SC2086
    $LD -m elf_i386 -nostdlib --gc-sections -z noexecstack --no-warn-rwx-segments \
        -T "$here/com.ld" -Map "$out/obj/$name.map" -o "$out/obj/$name.elf" \
        $runtime_objects "$@"
    $OBJCOPY -O binary "$out/obj/$name.elf" "$out/$name.com"
    size=$(wc -c < "$out/$name.com")
    echo "built $name.com ($size bytes)"
}

build_runtime

if [ $# -gt 0 ]; then
    name=$1
    shift
    objects=""
    for src in "$@"; do
        src=$(cd "$(dirname "$src")" && pwd)/$(basename "$src")
        obj=$(object_for "$src")
        compile "$src" "$obj"
        objects="$objects $obj"
    done
    # shellcheck disable=SC2086
    link "$name" $objects
    exit 0
fi

# The core: bus/ for every tool, vocab/ for buscmd, and each tool's folder.
compile_all() {
    objects=""
    for src in "$@"; do
        [ -f "$src" ] || continue
        obj=$(object_for "$src")
        compile "$src" "$obj"
        objects="$objects $obj"
    done
    echo "$objects"
}

status=0
bus_objects=$(compile_all "$root"/bus/*.cpp)
vocab_objects=$(compile_all "$root"/vocab/*.cpp)
for tool in buscmd busmon bustime; do
    if [ ! -f "$root/$tool/$tool.cpp" ] || [ ! -f "$root/$tool/main.cpp" ]; then
        echo "not built: $tool ($tool/$tool.cpp or $tool/main.cpp missing)" >&2
        status=1
        continue
    fi
    tool_objects=$(compile_all "$root/$tool"/*.cpp)
    extra=""
    [ "$tool" = buscmd ] && extra=$vocab_objects
    # shellcheck disable=SC2086
    link "$tool" $tool_objects $extra $bus_objects
done
exit $status
