#!/bin/sh
# The README's first command (the main job: build buscmd, run `buscmd
# play`) on a machine without lptbusd's libraries, as a fresh Debian is:
# CMake is kept from finding them. Configuring goes on without lptbusd,
# lptbusctl and the MPD front end and says so in one line naming the
# packages, for each library missing; buscmd builds and plays.
#
# The README's test command on such a machine builds everything that
# configuring gives, and fails with one test that says what is missing.
# Building it all here would cost minutes, so each configuration is looked
# at where that build goes wrong: every folder (tests, benchmarks, the
# fuzz targets, which only clang builds) is configured with links to
# targets only (CMAKE_LINK_LIBRARIES_ONLY_TARGETS), so that a program that
# links a part of lptbusd that was left out stops the configure instead of
# the build's link; and the test that says what is missing fails, saying
# so.
#
#   main_job_test.sh SOURCE_DIR SCRATCH_PARENT [COMPILER_LAUNCHER]
# The command runs in SOURCE_DIR with its build folder in a scratch folder
# made in SCRATCH_PARENT (in the suite's build folder, where a compiler
# cache finds the suite's own objects); COMPILER_LAUNCHER (ccache) is the
# one of the suite's own build, if any. Ends with status 77 (skipped) when
# all it could check passed but clang is not installed (under CI, a
# failure).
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

# The fuzz targets are configured by clang only.
clang=$(command -v clang++)
left_out=""
if [ -z "$clang" ]; then
    if [ "${CI:-}" = true ]; then
        fail "clang++ is not installed, under CI: the fuzz targets' folder not checked without lptbusd's libraries"
    else
        left_out="clang++ is not installed: the fuzz targets' folder not checked"
    fi
fi

hide_json=-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
hide_toml=-DCMAKE_DISABLE_FIND_PACKAGE_tomlplusplus=ON
strict=-DCMAKE_LINK_LIBRARIES_ONLY_TARGETS=ON
# The libraries hidden | the packages configuring must name
cases="$hide_json $hide_toml|nlohmann-json3-dev libtomlplusplus-dev
$hide_json|nlohmann-json3-dev
$hide_toml|libtomlplusplus-dev"

n=0
while IFS='|' read -r hide packages; do
    n=$((n + 1))
    build=$work/build$n
    expected="lptbus: lptbusd, lptbusctl and the MPD front end are left out: apt-get install $packages to build them"
    options="$hide $strict"
    [ -z "$launcher" ] || options="$options -DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
    if [ "$n" -eq 1 ]; then
        # The whole command, with the first case: its build folder moved
        # to the scratch folder, the libraries hidden from its configure.
        run=$(printf '%s\n' "$command" |
            sed -e "s# -B build -G Ninja # -B $build -G Ninja $options #" \
                -e "s#--build build #--build $build #" -e "s#\./build/#$build/#")
    elif [ -n "$clang" ]; then
        # The other cases: the configure alone, with clang for the fuzz
        # targets (the first case's compiler is the default one).
        run="cmake -S . -B $build -G Ninja $options -DCMAKE_CXX_COMPILER=$clang"
    else
        run="cmake -S . -B $build -G Ninja $options"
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
    # The suite's test that says what was not built, and why.
    ctest --test-dir "$build" -R '^lptbusd_is_built$' --output-on-failure >"$work/ctest" 2>&1
    status=$?
    told="lptbusd, lptbusctl and the MPD front end were not built, nor their tests: apt-get install $packages"
    [ "$status" -ne 0 ] && grep -qxF "$told" "$work/ctest" ||
        { cat "$work/ctest"; fail "$hide: the suite's lptbusd_is_built did not fail saying \"$told\""; }
done <<END
$cases
END
[ "$failed" -eq 0 ] || exit 1
if [ -n "$left_out" ]; then
    echo "main_job_test: skipped in part: $left_out"
    exit 77
fi
echo "main_job_test: passed"
