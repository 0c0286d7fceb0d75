// What a long script costs: generates a script of a million frames (48-bit
// replies 100 ms apart, then a key), runs busmon on it in virtual time with
// no changer on the line, and prints the program's peak memory (its maximum
// resident set, from wait4) and the bytes each frame adds to it, against a
// run of the same script without its frames. The key comes after the first
// thousand frames: busmon prints those, while the rest stay in the script.
//
// Usage: script_memory [busmon] [frames]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

const long frames_heard = 1000;
const long spacing_ms = 100;

// Replies of a changer: playing, time, disc_info.
const char *const frame_bits[] = {
    "100110000101000000000001000001010000001101000101",
    "100110100101000100000111000001000001100100000000",
    "100110100110000000000011000000010000001000000100",
};

struct Run {
    long max_rss_kb = 0;
    double wall = 0;
    long lines = 0;
    int status = -1;
};

std::string scratch(const char *name) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/lptbus-bench-" + std::to_string(getpid()) + "-" + name;
}

bool write_script(const std::string &path, long frames) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    for (long i = 0; i < frames; ++i)
        fprintf(f, "%ld frame %s\n", (i + 1) * spacing_ms, frame_bits[i % 3]);
    fprintf(f, "%ld key\n", frames_heard * spacing_ms + spacing_ms / 2);
    return fclose(f) == 0;
}

Run run_once(const char *busmon, const std::string &script, const std::string &output) {
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LPTBUS_", 7) != 0) environment.push_back(*e);
    environment.push_back("LPTBUS_SIM_CLOCK=virtual");
    environment.push_back("LPTBUS_SIM_PLAYERS=");
    environment.push_back("LPTBUS_SIM_SCRIPT=" + script);
    std::vector<char *> envp;
    for (auto &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const char *argv[] = {busmon, nullptr};

    Run run;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(out, 1);
        execve(busmon, const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    clock_gettime(CLOCK_MONOTONIC, &end);
    run.wall = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    run.max_rss_kb = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The frames busmon printed: every non-empty line.
    if (FILE *f = fopen(output.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (line[0] != '\n') ++run.lines;
        fclose(f);
    }
    return run;
}

}  // namespace

int main(int argc, char **argv) {
    const char *busmon = argc > 1 ? argv[1] : BUSMON_PATH;
    long frames = argc > 2 ? atol(argv[2]) : 1000000;
    if (frames < frames_heard) frames = frames_heard;
    std::string script = scratch("script"), empty = scratch("empty"), output = scratch("output");
    if (!write_script(script, frames) || !write_script(empty, 0)) {
        fprintf(stderr, "script_memory: cannot write the scripts\n");
        return 1;
    }
    Run base = run_once(busmon, empty, output);
    Run full = run_once(busmon, script, output);
    unlink(script.c_str());
    unlink(empty.c_str());
    unlink(output.c_str());
    if (base.status != 0 || full.status != 0) {
        fprintf(stderr, "script_memory: busmon ended with status %d and %d\n", base.status, full.status);
        return 1;
    }
    printf("busmon, virtual clock, a script of %ld frames of 48 bits, %ld of them heard\n", frames, frames_heard);
    printf("frames printed: %ld of %ld\n", full.lines, frames_heard);
    printf("peak memory: %.1f MB (without the frames: %.1f MB)\n", double(full.max_rss_kb) / 1024,
           double(base.max_rss_kb) / 1024);
    printf("bytes per frame: %.1f\n", double(full.max_rss_kb - base.max_rss_kb) * 1024 / double(frames));
    printf("wall time: %.2f s (without the frames: %.2f s)\n", full.wall, base.wall);
    return full.lines == frames_heard ? 0 : 1;
}
