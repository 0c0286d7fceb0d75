# skip REASON: the test cannot run here (a tool or package is missing).
# Sourced by the test scripts that need more than the build. Outside CI it
# ends the script with status 0 and a "skipped: REASON" line; under CI
# (CI=true) a test that cannot run is a failure, since CI installs all that
# the tests need (.ci/run).
skip() {
    if [ "${CI:-}" = true ]; then
        echo "${0##*/}: FAILED: cannot run under CI: $*"
        exit 1
    fi
    echo "skipped: $*"
    exit 0
}
