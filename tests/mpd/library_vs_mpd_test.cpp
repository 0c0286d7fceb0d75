// The library's commands side by side with Debian's mpd holding the same
// discs as tagged FLAC files (real_mpd.py): the same request lines to
// both, and the same replies, but for what must differ (the files'
// ".flac", the times, the audio format, the server's uptime). Needs mpd,
// sox and flac: skipped outside CI without them, failed under CI.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "library_fixture.h"
#include "run.h"

using namespace lptbus::mpd;

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// real_mpd.py as a process: its port, and its end.
class RealMpd {
public:
    bool start(const std::string &dir, std::string *why) {
        std::ofstream(dir + "/magazine") << test_magazine;
        std::ofstream(dir + "/catalogue.toml") << test_catalogue;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return *why = "pipe failed", false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", REAL_MPD, (dir + "/magazine").c_str(),
                  (dir + "/catalogue.toml").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // "port N" once mpd has read every disc.
        std::string text;
        double until = now_s() + 120;
        while (text.find('\n') == std::string::npos) {
            double left = until - now_s();
            struct pollfd p = {out[0], POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
                *why = "real_mpd.py did not start mpd within 120 s";
                break;
            }
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) {
                *why = "real_mpd.py ended without starting mpd (its error is above)";
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        return std::sscanf(text.c_str(), "port %d", &port_) == 1;
    }
    int port() const { return port_; }
    // SIGTERM, then SIGKILL if it has not ended within 20 s.
    ~RealMpd() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (double until = now_s() + 20; now_s() < until;) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A plain MPD connection, every read within a time limit.
class Connection {
public:
    bool open(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit = {20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        return line().rfind("OK MPD ", 0) == 0;
    }
    ~Connection() {
        if (fd_ >= 0)
            close(fd_);
    }
    std::string say(const std::string &request) {
        std::string bytes = request + "\n";
        if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return "(write failed)";
        std::string reply;
        for (;;) {
            std::string l = line();
            if (l.empty())
                return reply + "(no answer)";
            reply += l;
            if (l == "OK\n" || l.rfind("ACK ", 0) == 0)
                return reply;
        }
    }

private:
    std::string line() {
        std::string l;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                l = buffer_.substr(0, nl + 1);
                buffer_.erase(0, nl + 1);
                return l;
            }
            char buf[65536];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    std::string buffer_;
};

// What must differ goes: the extension, the times, the audio format.
std::string comparable(const std::string &reply, bool stats) {
    std::string out;
    std::istringstream in(reply);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("Last-Modified: ", 0) == 0 || l.rfind("Format: ", 0) == 0)
            continue;
        if (stats && (l.rfind("uptime: ", 0) == 0 || l.rfind("playtime: ", 0) == 0 || l.rfind("db_update: ", 0) == 0))
            continue;
        out += std::regex_replace(l, std::regex("\\.flac$"), "") + "\n";
    }
    return out;
}

TEST(LibraryVsMpd, SameRepliesAsDebiansMpd) {
    for (const char *program : {"/usr/bin/python3", "/usr/bin/mpd", "/usr/bin/sox", "/usr/bin/metaflac"}) {
        if (exists(program))
            continue;
        if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << program << " is not installed (packages mpd, sox, flac; see .ci/run)";
        GTEST_SKIP() << program << " is not installed (packages mpd, sox, flac)";
    }
    std::string dir = scratch_path("library_vs_mpd");
    mkdir(dir.c_str(), 0700);
    std::string why;
    RealMpd real;
    bool started = real.start(dir, &why);
    std::remove((dir + "/magazine").c_str());
    std::remove((dir + "/catalogue.toml").c_str());
    rmdir(dir.c_str());
    ASSERT_TRUE(started) << why;
    Connection theirs;
    ASSERT_TRUE(theirs.open(real.port()));

    LibraryClient ours;
    ours.load_test_library();

    // {F} stands for the files' extension: ".flac" for mpd, none for us.
    const std::vector<std::string> requests = {
        // Browsing.
        "lsinfo", "lsinfo \"Disc 001\"", "lsinfo \"Disc 001/Track 02{F}\"", "lsinfo \"Disc 099\"",
        "lsinfo \"Disc 001/\"", "listall", "listall \"Disc 002\"", "listall \"Disc 002/Track 01{F}\"",
        "listallinfo", "listallinfo \"Disc 003\"", "listall \"Disc 09\"",
        // list, with groups and filters.
        "list artist", "list album", "list albumartist", "list genre", "list date", "list title", "list track",
        "list album group albumartist", "list album group albumartist group date",
        "list album group date group albumartist", "list albumartistsort group albumsort",
        "list album artist \"Carla Frey\"", "list album albumartist \"Carla Frey\"", "list album \"Orbital Hum\"",
        "list title album \"Piano Works\"", "list album \"(artist == 'Carla Frey')\"", "list file",
        "list file album \"Low Tide\"", "list genre group date", "list album albumartist \"\"",
        // find and search, old pairs.
        "find album \"Low Tide\"", "find album \"low tide\"", "find album \"Low Tide\" sort -title",
        "find album \"Low Tide\" sort title window 1:3", "find album \"Low Tide\" sort track window 2:",
        "find album \"Low Tide\" window 5", "find artist \"\"", "find albumartist \"Orbital Hum\"",
        "find albumartist \"\"", "find albumartistsort \"Various Artists\"", "find artistsort \"Carla Frey\"",
        "find albumsort \"Piano Works\"", "find title \"Track 2\" sort -date", "find genre \"Folk\" sort album",
        "find base \"Disc 002\"", "find base \"Disc 002/Track 01{F}\"", "find base \"Disc 099\"",
        "find base \"Disc 002/\"", "find modified-since \"2000-01-01T00:00:00Z\" window 0:2",
        "find modified-since \"2200-01-01\"", "find file \"Disc 005/Track 03{F}\"",
        "search title \"or\"", "search title \"OR\"", "search any \"light\"", "search any \"HARBOUR\"",
        "search album \"straße\"", "search album \"STRASSE\"", "search title \"école\"", "search file \"track 01\"",
        "search any \"\" window 0:3", "search artist \"carla\" album \"low\"",
        // Expressions.
        "find \"(album == 'Low Tide')\"", "find \"((album == 'Low Tide') AND (track == '2'))\"",
        "find \"(!(album == 'Low Tide'))\"", "find \"(album != 'Low Tide')\"", "find \"(title contains 'or')\"",
        "find \"(title !contains 'or')\"", "search \"(title contains 'OR')\"", "search \"(album == 'low tide')\"",
        "find \"(album =~ '^N')\"", "search \"(album =~ '^n')\"", "find \"(album !~ 'i')\"",
        "find \"(base 'Disc 002')\"", "find \"((base 'Disc 099') AND (album == 'x'))\"", "find \"(base '')\"",
        "find \"(any == 'Folk')\"", "find \"(any != 'Folk')\" window 0:2", "find \"(albumartist == '')\"",
        "find \"(file contains 'Track 01')\"", "find \"(modified-since '2000')\" window 0:1",
        "find \"( album  ==  \\\"Night Drive\\\" ) \"", "find \"(title == 'Ebb')\" album \"Low Tide\"",
        "find \"(((album == 'x') AND (title == 'y')) AND (track == 'z'))\"",
        "find \"(((album == 'Low Tide') AND (artist == 'Carla Frey'))AND (track == '2'))\"",
        // count.
        "count album \"Low Tide\"", "count group artist", "count group album", "count artist \"Carla Frey\" group album",
        "count \"(genre == 'Folk')\" group date", "count group genre", "count group title",
        // stats, without the times.
        "stats",
        // Errors.
        "find bogus x", "find \"(bogus == 'x')\"", "find album", "find \"(album == 'x'\"", "find \"(album = 'x')\"",
        "find \"(album == x)\"", "find \"(album == 'x') AND\"", "find \"((album == 'x') OR (title == 'y'))\"",
        "find \"(! album == 'x')\"", "find \"(album == 'x\\\\')\"", "find album x window 3:1",
        "find album x window x", "find album x window -2", "find album x sort bogus", "find album x sort",
        "find \"(album =~ '(')\"", "find \"(AudioFormat == 'x')\"", "find \"(AudioFormat != '1:2:3')\"",
        "find modified-since junk", "find \"(modified-since '2020-01-01 ')\"", "list bogus",
        "list album group album", "list album group Bogus", "list title \"Orbital Hum\"", "list file group album",
        "count group bogus", "count album", "list", "find", "update \"../x\"",
        // The tags a client asked for.
        "tagtypes", "tagtypes clear", "tagtypes enable Title Artist", "lsinfo \"Disc 002\"",
        "find album \"Night Drive\"", "listallinfo \"Disc 007\"", "tagtypes all", "find album \"Night Drive\"",
    };
    for (const std::string &request : requests) {
        std::string for_them = std::regex_replace(request, std::regex("\\{F\\}"), ".flac");
        std::string for_us = std::regex_replace(request, std::regex("\\{F\\}"), "");
        bool stats = request == "stats";
        EXPECT_EQ(comparable(ours.say(for_us), stats), comparable(theirs.say(for_them), stats)) << request;
    }
}

}  // namespace
