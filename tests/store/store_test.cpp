// lptbusd's state folder in process: where it is, which folders it
// refuses, and that its files are written whole or not at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "lptbusd/store.h"
#include "scratch.h"

using lptbus::StateLocation;
using lptbus::Store;

namespace {

// Reads by plain path, past the store, so the checks don't rest on the code under test. A file
// that cannot be opened gives an empty string, just like an empty file; names_in tells the two
// apart.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the bytes are flushed and the file closed by the end of the
// statement; the next line of a test can already read them.
void spit(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The names in a folder, sorted.
std::string names_in(const std::string &path) {
    // Sorting is needed because a directory iterator promises no order. Dot files are listed too,
    // so a stray hidden file shows up in the comparison; an empty folder gives "".
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

// lstat looks at a link itself, not at its target. The mask drops the file type but keeps the
// set-id and sticky bits, so an unexpected one fails the comparison. A missing path gives 0, which
// matches none of the modes expected here.
mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Bypasses state_location, so no environment variable plays a part. With `parents` left false,
// only the last folder of the path may be made; a refusal comes back as a null pointer with the
// reason in `error`.
std::unique_ptr<Store> open_store(const std::string &path, std::string *error, bool parents = false) {
    return Store::open(StateLocation{path, parents, {}}, error);
}

}  // namespace

// The rows fix the order of precedence: LPTBUS_STATE_DIR, then the first entry of the
// colon-separated STATE_DIRECTORY, then XDG_STATE_HOME, then HOME. An empty variable counts as
// unset and a relative XDG_STATE_HOME is passed over. Only the paths built from XDG_STATE_HOME or
// HOME may have their parents made.
TEST(StateFolder, WhereTheEnvironmentSaysItIs) {
    struct Case {
        std::map<std::string, std::string> env;
        const char *path;  // nullptr: none
        bool parents;
    } cases[] = {
        {{{"LPTBUS_STATE_DIR", "/srv/lptbus"}, {"STATE_DIRECTORY", "/var/lib/lptbus"}, {"HOME", "/home/u"}},
         "/srv/lptbus", false},
        {{{"STATE_DIRECTORY", "/var/lib/lptbus"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/home/u"}},
         "/var/lib/lptbus", false},
        {{{"STATE_DIRECTORY", "/var/lib/lptbus:/var/lib/other"}}, "/var/lib/lptbus", false},
        {{{"XDG_STATE_HOME", "/home/u/state"}, {"HOME", "/home/u"}}, "/home/u/state/lptbus", true},
        {{{"XDG_STATE_HOME", "relative/state"}, {"HOME", "/home/u"}}, "/home/u/.local/state/lptbus", true},
        {{{"LPTBUS_STATE_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.local/state/lptbus", true},
        {{{"HOME", "/home/u"}}, "/home/u/.local/state/lptbus", true},
        {{{"HOME", "relative"}}, nullptr, false},
        {{}, nullptr, false},
    };
    for (const Case &c : cases) {
        // The pointer returned points into the case's own map, so it stays valid for as long as
        // the case does.
        auto lookup = [&](const char *name) -> const char * {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        std::string error;
        std::optional<StateLocation> where = lptbus::state_location(lookup, &error);
        // The map is ordered by name, so the label shows the alphabetically first variable, not
        // the one that decides: the first case is labelled HOME=/home/u although LPTBUS_STATE_DIR
        // wins there.
        std::string context = c.env.empty() ? "(nothing set)" : c.env.begin()->first + "=" + c.env.begin()->second;
        if (!c.path) {
            EXPECT_FALSE(where) << context;
            EXPECT_EQ(error, "no state folder: set LPTBUS_STATE_DIR (or HOME)") << context;
            continue;
        }
        ASSERT_TRUE(where) << context;
        EXPECT_EQ(where->path, c.path) << context;
        EXPECT_EQ(where->make_parents, c.parents) << context;
    }
}

// A home folder that is not there is never made (a service's home is
// often /nonexistent): the state folder under it is refused.
TEST(StateFolder, AMissingHomeIsNotMade) {
    Scratch scratch;
    std::string home = scratch / "nonexistent";
    auto lookup = [&](const char *name) -> const char * { return std::string(name) == "HOME" ? home.c_str() : nullptr; };
    std::string error;
    // Finding the location succeeds even though the home is missing; it is the opening below that
    // refuses it.
    std::optional<StateLocation> where = lptbus::state_location(lookup, &error);
    ASSERT_TRUE(where) << error;
    EXPECT_FALSE(Store::open(*where, &error));
    EXPECT_EQ(error, "state folder " + home + "/.local/state/lptbus: no home folder " + home);
    struct stat st;
    // lstat must fail: a refusal that came only after making the home folder would pass the two
    // checks above but not this one.
    EXPECT_NE(lstat(home.c_str(), &st), 0) << home << " was made";
}

TEST(StateFolder, MadeWhenMissingPrivateWhateverTheUmask) {
    Scratch scratch;
    // With a umask of 0 nothing is taken off the modes the store asks for, so a folder or file
    // made with wider permissions would show. The umask belongs to the whole process, hence the
    // old value is put back below.
    mode_t old = umask(0);
    std::string error;
    {
        auto store = open_store(scratch / "state", &error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(mode_of(scratch / "state"), 0700u);
        ASSERT_TRUE(store->write_file("queue", "abc", &error)) << error;
        EXPECT_EQ(mode_of(scratch / "state/queue"), 0600u);
    }
    // The XDG folders with their parents, each private.
    {
        // Here "home" itself is missing and gets made along with the rest, unlike in
        // AMissingHomeIsNotMade, where the location came from state_location.
        auto store = open_store(scratch / "home/.local/state/lptbus", &error, true);
        ASSERT_TRUE(store) << error;
        for (const char *made : {"home", "home/.local", "home/.local/state", "home/.local/state/lptbus"})
            EXPECT_EQ(mode_of(scratch / made), 0700u) << made;
    }
    umask(old);
    // Without leave to make parents, a missing parent is an error.
    EXPECT_FALSE(open_store(scratch / "none/state", &error));
    EXPECT_EQ(error, "state folder " + (scratch / "none/state") + ": cannot make it (No such file or directory)");
}

TEST(StateFolder, RefusedFolders) {
    Scratch scratch;
    ASSERT_EQ(mkdir((scratch / "good").c_str(), 0700), 0);
    // The link's target would be accepted if opened directly, so the refusal can only be about the
    // link.
    ASSERT_EQ(symlink((scratch / "good").c_str(), (scratch / "link").c_str()), 0);
    spit(scratch / "file", "x");
    ASSERT_EQ(mkdir((scratch / "open").c_str(), 0700), 0);
    // mkdir's mode is cut by the umask but chmod's is not; without the chmod the folder might come
    // out as 0755 and the expected "mode 0777" would not match.
    ASSERT_EQ(chmod((scratch / "open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((scratch / "group").c_str(), 0700), 0);
    ASSERT_EQ(chmod((scratch / "group").c_str(), 0770), 0);
    // A folder of another user: one made here and given away when this
    // runs as root, else the root folder itself.
    std::string foreign = "/";
    uid_t owner = 0;
    // Root owns "/", so for root that folder would not be foreign; but root may chown, which an
    // ordinary user may not. The message names both ids: as root it ends "(uid 65534, not 0)", as
    // user 1000 "(uid 0, not 1000)".
    if (geteuid() == 0) {
        foreign = scratch / "foreign";
        owner = 65534;
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), owner, owner), 0);
    }
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {scratch / "link", "is a symbolic link"},
        {scratch / "file", "not a folder"},
        {scratch / "file/state", "cannot open it (Not a directory)"},
        {scratch / "open", "writable by other users (mode 0777)"},
        {scratch / "group", "writable by other users (mode 0770)"},
        {foreign, "belongs to another user (uid " + std::to_string(owner) + ", not " + std::to_string(geteuid()) + ")"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(open_store(c.path, &error)) << c.path;
        EXPECT_EQ(error, "state folder " + c.path + ": " + c.error);
    }
    // Nothing was made or changed through the link.
    EXPECT_EQ(names_in(scratch / "good"), "");
}

// One process holds the folder at a time; its sub-folders hold it too.
TEST(StateFolder, HeldByOneAtATime) {
    Scratch scratch;
    std::string error;
    auto first = open_store(scratch / "state", &error);
    ASSERT_TRUE(first) << error;
    auto playlists = first->folder("playlists", &error);
    ASSERT_TRUE(playlists) << error;
    EXPECT_EQ(mode_of(scratch / "state/playlists"), 0700u);
    // This second open comes from the same process and must still fail, so the hold cannot be of a
    // kind that a process shares with itself, as fcntl record locks are.
    EXPECT_FALSE(open_store(scratch / "state", &error));
    EXPECT_EQ(error, "state folder " + (scratch / "state") + ": in use by another process");
    // The parent is let go first on purpose: the sub-folder alone must keep the state folder held
    // until it is released too.
    first.reset();
    EXPECT_FALSE(open_store(scratch / "state", &error)) << "the sub-folder still holds it";
    playlists.reset();
    // The store returned here is a temporary, gone at the end of the statement, so the folder is
    // free again for the open that follows.
    EXPECT_TRUE(open_store(scratch / "state", &error)) << error;
    // A sub-folder is checked as the folder is.
    ASSERT_TRUE(first = open_store(scratch / "state", &error)) << error;
    // The mode is changed after the state folder was opened, which shows that the check is made at
    // each call of folder() and not once at the start.
    ASSERT_EQ(chmod((scratch / "state/playlists").c_str(), 0777), 0);
    EXPECT_FALSE(first->folder("playlists", &error));
    EXPECT_EQ(error, "state folder " + (scratch / "state/playlists") + ": writable by other users (mode 0777)");
    EXPECT_FALSE(first->folder("../elsewhere", &error));
}

TEST(StateFolder, WritesWholeFilesAndReadsThemBack) {
    Scratch scratch;
    std::string error;
    auto store = open_store(scratch / "state", &error);
    ASSERT_TRUE(store) << error;
    std::string big(300000, '\0');
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so blocks swapped or
    // written twice show. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256. Zero
    // bytes occur too, so content cut at a NUL would be noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
    // The order matters: the empty and the short content follow the large one, so bytes left over
    // from a longer file would be seen.
    for (const std::string &content : {std::string("first"), big, std::string(), std::string("last\n")}) {
        ASSERT_TRUE(store->write_file("queue.json", content, &error)) << error;
        EXPECT_EQ(slurp(scratch / "state/queue.json"), content);
        std::string back;
        // The limit equals the size exactly, so it is inclusive; for the empty content it is 0 and
        // the read must still succeed.
        EXPECT_EQ(store->read_file("queue.json", content.size(), back, &error), Store::Read::ok) << error;
        EXPECT_EQ(back, content);
        EXPECT_EQ(names_in(scratch / "state"), "queue.json") << "no temporary is left";
    }
    // Without replace, a file there is kept.
    EXPECT_EQ(store->write_file("queue.json", "other", false, &error), Store::Write::exists);
    EXPECT_EQ(slurp(scratch / "state/queue.json"), "last\n");
    EXPECT_EQ(store->write_file("new", "n", false, &error), Store::Write::ok) << error;
    EXPECT_EQ(names_in(scratch / "state"), "new queue.json");
    // Names that are not one plain file name.
    for (const std::string &name : std::vector<std::string>{"", ".", "..", "a/b", "/etc/passwd", "q.tmp.123",
                                                           std::string("a\0b", 3)}) {
        // "q.tmp.123" is refused because it has the form of a temporary, which the next open would
        // delete. The last name is built with its length, 3, since as a plain C string it would
        // end at the NUL and be the valid name "a".
        EXPECT_FALSE(store->write_file(name, "x", &error)) << name;
        std::string out;
        EXPECT_EQ(store->read_file(name, 10, out, &error), Store::Read::failed) << name;
    }
    EXPECT_EQ(names_in(scratch / "state"), "new queue.json");
}

TEST(StateFolder, ReadRefusesWhatIsNotAFileOfItsSize) {
    Scratch scratch;
    std::string error;
    auto store = open_store(scratch / "state", &error);
    ASSERT_TRUE(store) << error;
    spit(scratch / "state/ten", "0123456789");
    spit(scratch / "target", "secret");
    ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "state/link").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here: a store that
    // opened it in blocking mode would hang this test.
    ASSERT_EQ(mkfifo((scratch / "state/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((scratch / "state/folder").c_str(), 0700), 0);
    struct Case {
        const char *name;
        size_t max;
        Store::Read result;
        const char *error;
    } cases[] = {
        {"ten", 10, Store::Read::ok, ""},
        {"ten", 9, Store::Read::failed, "too large (10 bytes, at most 9)"},
        {"missing", 10, Store::Read::missing, ""},
        {"link", 100, Store::Read::failed, "is a symbolic link"},
        {"fifo", 100, Store::Read::failed, "not a regular file"},
        {"folder", 100, Store::Read::failed, "not a regular file"},
    };
    for (const Case &c : cases) {
        // `out` starts non-empty to show that a failed read or a missing file clears it, so a
        // caller cannot mistake old content for the file's.
        std::string out = "left over", why;
        EXPECT_EQ(store->read_file(c.name, c.max, out, &why), c.result) << c.name;
        if (c.result == Store::Read::failed) {
            // The / binds tighter than the +, so this is the scratch path with "state/" joined on,
            // then the name, then the reason.
            EXPECT_EQ(why, scratch / "state/" + std::string(c.name) + ": " + c.error);
        }
        EXPECT_EQ(out, c.result == Store::Read::ok ? "0123456789" : "") << c.name;
    }
}

// A write that fails half way (the file size limit, as a full disc would)
// leaves the old file as it was and no temporary.
TEST(StateFolder, AFailedWriteLeavesTheOldFile) {
    Scratch scratch;
    std::string error;
    auto store = open_store(scratch / "state", &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->write_file("queue.json", "the old queue", &error)) << error;
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct sigaction ignore = {}, old_action;
    ignore.sa_handler = SIG_IGN;
    // By default SIGXFSZ ends the process; once it is ignored, a write past the limit fails with
    // EFBIG instead, the "File too large" expected below.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard one stays, so an unprivileged process can raise the
    // soft limit again afterwards.
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // 10000 bytes against a limit of 4096: the first part fits and the rest does not, so the
    // failure comes with a temporary already partly written.
    bool written = store->write_file("queue.json", std::string(10000, 'n'), &error);
    // Limit and signal action are restored before anything is checked, so that the test program's
    // own output is not subject to them.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, scratch / "state/queue.json" + ": cannot write (File too large)");
    EXPECT_EQ(slurp(scratch / "state/queue.json"), "the old queue");
    EXPECT_EQ(names_in(scratch / "state"), "queue.json");
}

// Temporaries left by a writer that was killed go when the folder is
// opened; files that only look like them stay.
TEST(StateFolder, StaleTemporariesRemovedAtOpen) {
    Scratch scratch;
    ASSERT_EQ(mkdir((scratch / "state").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((scratch / "state/playlists").c_str(), 0700), 0);
    // A temporary is a non-empty name, then ".tmp.", then digits to the end. "x.tmp.1" qualifies;
    // "keep.tmp." has no digits, "keep.tmp.12x" has a letter after them and ".tmp.5" has nothing
    // in front, so those three stay.
    for (const char *name : {"queue.json", "queue.json.tmp.4242", "x.tmp.1", "keep.tmp.", "keep.tmp.12x", ".tmp.5",
                             "playlists/a.m3u", "playlists/a.m3u.tmp.77"})
        spit(scratch / "state/" + name, "x");
    std::string error;
    auto store = open_store(scratch / "state", &error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(names_in(scratch / "state"), ".tmp.5 keep.tmp. keep.tmp.12x playlists queue.json");
    // Opening the state folder does not clean below it; a sub-folder's temporaries go when
    // folder() opens that sub-folder.
    EXPECT_EQ(names_in(scratch / "state/playlists"), "a.m3u a.m3u.tmp.77");
    ASSERT_TRUE(store->folder("playlists", &error)) << error;
    EXPECT_EQ(names_in(scratch / "state/playlists"), "a.m3u");
}

TEST(StateFolder, ListRenameRemove) {
    Scratch scratch;
    std::string error;
    auto store = open_store(scratch / "state", &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->write_file("b", "2", &error));
    ASSERT_TRUE(store->write_file("a", "1", &error));
    ASSERT_EQ(mkdir((scratch / "state/folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("a", (scratch / "state/link").c_str()), 0);
    // The two entries are access and modification time; a fixed one makes the mtime in the listing
    // predictable.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (scratch / "state/a").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    std::vector<Store::Entry> entries;
    ASSERT_TRUE(store->list(entries, &error)) << error;
    // Only regular files are listed, sorted by name although "b" was written first; the folder and
    // the link are left out. This is an ASSERT because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[0].mtime, 1700000000);
    EXPECT_EQ(entries[1].name, "b");
    // A second listing sees the same (no reader's position shared).
    ASSERT_TRUE(store->list(entries, &error)) << error;
    // Still two, not four: list() replaces what the vector held.
    EXPECT_EQ(entries.size(), 2u);

    // A rename never replaces: with "b" there, both files stay as they were.
    EXPECT_EQ(store->rename_file("a", "b", &error), Store::Rename::exists);
    EXPECT_EQ(slurp(scratch / "state/b"), "2");
    EXPECT_EQ(store->rename_file("none", "c", &error), Store::Rename::missing);
    EXPECT_EQ(store->rename_file("a", "c", &error), Store::Rename::ok) << error;
    EXPECT_EQ(slurp(scratch / "state/c"), "1");
    EXPECT_FALSE(store->exists("a"));
    EXPECT_TRUE(store->exists("c"));
    EXPECT_EQ(store->remove_file("c", &error), Store::Read::ok) << error;
    EXPECT_EQ(store->remove_file("c", &error), Store::Read::missing);
    EXPECT_EQ(store->remove_file("folder", &error), Store::Read::failed);
    EXPECT_EQ(names_in(scratch / "state"), "b folder link");
}

// The store's descriptors never take standard input, output or error,
// even when one of them is closed.
TEST(StateFolder, DescriptorsAboveStandardOnes) {
    Scratch scratch;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new descriptor takes the lowest free number, so after this a plain open in the child
        // would get 0.
        close(0);
        std::string error, back;
        auto store = open_store(scratch / "state", &error);
        bool ok = store && store->write_file("f", "content", &error) &&
                  store->read_file("f", 100, back, &error) == Store::Read::ok && back == "content";
        // Descriptor 0 is still closed: nothing of the store took it.
        _exit(ok && fcntl(0, F_GETFD) == -1 ? 0 : 1);
    }
    // -1 does not read as a normal exit, so if the loop runs out with the child still going, the
    // status is unchanged and the check below sees it.
    int status = -1;
    // waitpid gives 0 while the child runs; 500 rounds of 10 ms make the 5 s limit, so a child
    // that hangs cannot hang the test.
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        // Waiting again after the kill collects the child, so no zombie is left.
        waitpid(child, &status, 0);
        FAIL() << "the child did not end within 5 s";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
