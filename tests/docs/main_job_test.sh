#!/bin/sh
# The README's first command (the main job: build buscmd, run `buscmd
# play`) on a machine without lptbusd's libraries, as a fresh Debian is:
# CMake is kept from finding them. Configuring goes on without lptbusd,
# lptbusctl and the MPD front end and says so in one line naming the
# packages, for each library missing; buscmd builds and plays.
#
#   main_job_test.sh SOURCE_DIR SCRATCH_PARENT [COMPILER_LAUNCHER]
# The command runs in SOURCE_DIR with its build folder in a scratch folder
# made in SCRATCH_PARENT (in the suite's build folder, where a compiler
# cache finds the suite's own objects); COMPILER_LAUNCHER (ccache) is the
# one of the suite's own build, if any.
set -u
src=$1
work=$(mktemp -d "$2/main_job.XXXXXX") || exit 1
launcher=${3:-}
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "main_job_test: FAILED: $*"
    failed=1
}

command=$(grep -m 1 -e '--target buscmd && ./build/buscmd/buscmd play' "$src/README.md")
[ -n "$command" ] || { echo "main_job_test: FAILED: no main-job command in README.md"; exit 1; }
case $command in
"cmake -S . -B build -G Ninja && "*) ;;
*) echo "main_job_test: FAILED: the main-job command does not start as expected: $command"; exit 1 ;;
esac

hide_json=-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
hide_toml=-DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON
# The libraries hidden | the line configuring must print
cases="$hide_json $hide_toml|lptbus: lptbusd, lptbusctl and the MPD front end are left out: apt-get install nlohmann-json3-dev libtomlplusplus-dev to build them
$hide_json|lptbus: lptbusd, lptbusctl and the MPD front end are left out: apt-get install nlohmann-json3-dev to build them
$hide_toml|lptbus: lptbusd, lptbusctl and the MPD front end are left out: apt-get install libtomlplusplus-dev to build them"

n=0
while IFS='|' read -r hide expected; do
    n=$((n + 1))
    build=$work/build$n
    options="$hide"
    [ -z "$launcher" ] || options="$options -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
    if [ "$n" -eq 1 ]; then
        # The whole command, with the first case: its build folder moved
        # to the scratch folder, the libraries hidden from its configure.
        run=$(printf '%s\n' "$command" |
            sed -e "s# -B build -G Ninja # -B $build -G Ninja $options #" \
                -e "s#--build build #--build $build #" -e "s#\./build/#$build/#")
    else
        # The other cases: the configure alone, of the programs alone.
        run="cmake -S . -B $build -G Ninja $options -DLPTBUS_TESTS=OFF -DLPTBUS_BENCH=OFF"
    fi
    (cd "$src" && sh -c "$run") >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" -eq 0 ] || { cat "$work/out" "$work/err"; fail "$hide: status $status"; continue; }
    said=$(grep -e 'lptbusd' "$work/err")
    [ "$said" = "$expected" ] ||
        fail "$hide: configuring said, of lptbusd, \"$said\", not \"$expected\""
    [ ! -e "$build/lptbusd" ] || fail "$hide: lptbusd was configured all the same"
    if [ "$n" -eq 1 ]; then
        played=$(tail -n 1 "$work/out")
        [ "$played" = "player 0: playing disc 1 trk 1 len 04:12" ] ||
            { cat "$work/out" "$work/err"; fail "buscmd play printed \"$played\""; }
    fi
done <<END
$cases
END
[ "$failed" -eq 0 ] && echo "main_job_test: passed"
exit "$failed"
