# skip REASON: the test cannot run here (a tool or package is missing).
# Sourced by the test scripts that need more than the build. Outside CI it
# ends the script with a "skipped: REASON" line and status 77, the status
# that tells a skipped test from a passed one (ctest's SKIP_RETURN_CODE 77
# for the suite's own script tests, tests/docs/CMakeLists.txt); under CI
# (CI=true) a test that cannot run is a failure, since CI installs all that
# the tests need (.ci/run).
skip() {
    if [ "${CI:-}" = true ]; then
        echo "${0##*/}: FAILED: cannot run under CI: $*"
        exit 1
    fi
    echo "skipped: $*"
    exit 77
}
