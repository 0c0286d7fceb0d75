#include "lptbusd/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace lptbus {

namespace {

// Every descriptor the store keeps or uses lies above standard input,
// output and error, so that a write meant for a file can never reach a
// terminal or a pipe.
int high_descriptor(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

std::string because(int err) { return std::string("(") + strerror(err) + ")"; }

std::string mode_text(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// NAME.tmp.DIGITS: the temporary a writer makes before its rename.
bool temporary_name(std::string_view name) {
    size_t mark = name.rfind(".tmp.");
    if (mark == std::string_view::npos || mark == 0 || mark + 5 == name.size()) return false;
    return std::all_of(name.begin() + mark + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Makes each missing folder of `path` but the last, mode 0700.
bool make_parents(const std::string &path, std::string *error) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "state folder " + path + ": cannot make " + parent + " " + because(errno);
            return false;
        }
    }
    return true;
}

// A listing of the folder `fd` of its own: a duplicate descriptor would
// share the position of every other reader.
DIR *open_listing(int fd) {
    int own = high_descriptor(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own < 0) return nullptr;
    DIR *dir = fdopendir(own);
    if (!dir) close(own);
    return dir;
}

// The next entry, or nullptr at the end or on an error (then errno is set).
struct dirent *next_entry(DIR *dir) {
    errno = 0;
    return readdir(dir);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

std::optional<StateLocation> state_location(const std::function<const char *(const char *)> &lookup,
                                            std::string *error) {
    auto set = [&](const char *name) -> std::string {
        const char *value = lookup(name);
        return value ? value : "";
    };
    std::string dir = set("LPTBUS_STATE_DIR");
    if (!dir.empty()) return StateLocation{dir, false, {}};
    dir = set("STATE_DIRECTORY");
    if (!dir.empty()) return StateLocation{dir.substr(0, dir.find(':')), false, {}};
    // The XDG rules: a relative XDG_STATE_HOME is ignored.
    dir = set("XDG_STATE_HOME");
    if (!dir.empty() && dir[0] == '/') return StateLocation{dir + "/lptbus", true, {}};
    dir = set("HOME");
    if (!dir.empty() && dir[0] == '/') return StateLocation{dir + "/.local/state/lptbus", true, dir};
    *error = "no state folder: set LPTBUS_STATE_DIR (or HOME)";
    return std::nullopt;
}

std::optional<StateLocation> state_location(std::string *error) {
    return state_location([](const char *name) { return getenv(name); }, error);
}

// The exclusive lock on the top folder: held by a descriptor of its own,
// shared by the folder and its sub-folders, and released with the last.
struct Store::Lock {
    int fd = -1;
    ~Lock() {
        if (fd >= 0) close(fd);
    }
};

Store::Store(int fd, std::string path, std::shared_ptr<Lock> lock)
    : fd_(fd), path_(std::move(path)), lock_(std::move(lock)) {}

Store::~Store() {
    if (fd_ >= 0) close(fd_);
}

bool Store::valid_name(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           !temporary_name(name);
}

std::string Store::where(std::string_view name) const { return path_ + "/" + std::string(name); }

std::unique_ptr<Store> Store::open(const StateLocation &where, std::string *error) {
    if (where.path.empty()) {
        *error = "state folder: empty path";
        return nullptr;
    }
    std::string path = where.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat home;
    if (!where.must_exist.empty() && (stat(where.must_exist.c_str(), &home) != 0 || !S_ISDIR(home.st_mode))) {
        *error = "state folder " + path + ": no home folder " + where.must_exist;
        return nullptr;
    }
    if (where.make_parents && !make_parents(path, error)) return nullptr;
    std::unique_ptr<Store> store = open_at(AT_FDCWD, path, path, nullptr, error);
    if (!store) return nullptr;
    auto lock = std::make_shared<Lock>();
    lock->fd = high_descriptor(fcntl(store->fd_, F_DUPFD_CLOEXEC, 3));
    if (lock->fd < 0) {
        *error = "state folder " + path + ": cannot lock it " + because(errno);
        return nullptr;
    }
    if (flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? "state folder " + path + ": in use by another process"
                                      : "state folder " + path + ": cannot lock it " + because(errno);
        return nullptr;
    }
    store->lock_ = std::move(lock);
    // Held now: any temporary left is a killed writer's.
    store->remove_temporaries();
    return store;
}

std::unique_ptr<Store> Store::folder(std::string_view name, std::string *error) {
    if (!valid_name(name)) {
        *error = "state folder " + where(name) + ": not a plain name";
        return nullptr;
    }
    std::unique_ptr<Store> store = open_at(fd_, std::string(name), where(name), lock_, error);
    if (store) store->remove_temporaries();
    return store;
}

std::unique_ptr<Store> Store::open_at(int parent_fd, const std::string &name, const std::string &path,
                                      std::shared_ptr<Lock> lock, std::string *error) {
    auto fail = [&](const std::string &why) {
        *error = "state folder " + path + ": " + why;
        return nullptr;
    };
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent_fd, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        if (mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("cannot make it " + because(errno));
        fd = openat(parent_fd, name.c_str(), flags);
    }
    if (fd < 0) {
        int err = errno;
        struct stat st;
        if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return fail("is a symbolic link");
            if (!S_ISDIR(st.st_mode)) return fail("not a folder");
        }
        return fail("cannot open it " + because(err));
    }
    fd = high_descriptor(fd);
    if (fd < 0) return fail("cannot open it " + because(errno));
    std::unique_ptr<Store> store(new Store(fd, path, std::move(lock)));
    struct stat st;
    if (fstat(fd, &st) != 0) return fail("cannot open it " + because(errno));
    if (st.st_uid != geteuid())
        return fail("belongs to another user (uid " + std::to_string(st.st_uid) + ", not " +
                    std::to_string(geteuid()) + ")");
    if (st.st_mode & 022) return fail("writable by other users (mode " + mode_text(st.st_mode) + ")");
    return store;
}

void Store::remove_temporaries() {
    DIR *dir = open_listing(fd_);
    if (!dir) return;
    std::vector<std::string> stale;
    while (struct dirent *e = next_entry(dir)) {
        struct stat st;
        if (temporary_name(e->d_name) && fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            stale.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const std::string &name : stale) unlinkat(fd_, name.c_str(), 0);
    if (!stale.empty()) fsync(fd_);
}

Store::Write Store::write_file(std::string_view name, std::string_view bytes, bool replace, std::string *error) {
    if (!valid_name(name)) {
        *error = where(name) + ": not a plain file name";
        return Write::failed;
    }
    std::string file(name);
    std::string temporary = file + ".tmp." + std::to_string(getpid());
    auto fail = [&](int fd, const char *what, int err) {
        if (fd >= 0) close(fd);
        unlinkat(fd_, temporary.c_str(), 0);
        *error = where(name) + ": " + what + " " + because(err);
        return Write::failed;
    };
    // One left by an earlier process of the same number is stale.
    unlinkat(fd_, temporary.c_str(), 0);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = high_descriptor(openat(fd_, temporary.c_str(), flags, 0600));
    if (fd < 0) {
        int err = errno;
        *error = where(name) + ": cannot write " + because(err);
        return Write::failed;
    }
    // 0600 whatever the umask.
    if (fchmod(fd, 0600) != 0) return fail(fd, "cannot write", errno);
    if (!write_all(fd, bytes)) return fail(fd, "cannot write", errno);
    if (fsync(fd) != 0) return fail(fd, "cannot write", errno);
    if (close(fd) != 0) return fail(-1, "cannot write", errno);
    if (replace) {
        if (renameat(fd_, temporary.c_str(), fd_, file.c_str()) != 0) return fail(-1, "cannot write", errno);
    } else if (renameat2(fd_, temporary.c_str(), fd_, file.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        // A file system without the flag: a hard link is made only when
        // the name is free.
        if ((err == EINVAL || err == ENOSYS) && linkat(fd_, temporary.c_str(), fd_, file.c_str(), 0) == 0) {
            unlinkat(fd_, temporary.c_str(), 0);
        } else {
            if (err == EINVAL || err == ENOSYS) err = errno;
            if (err == EEXIST) {
                unlinkat(fd_, temporary.c_str(), 0);
                return Write::exists;
            }
            return fail(-1, "cannot write", err);
        }
    }
    // The rename itself reaches the disc with the folder.
    if (fsync(fd_) != 0) {
        *error = where(name) + ": written, but the folder cannot be flushed " + because(errno);
        return Write::failed;
    }
    return Write::ok;
}

Store::Read Store::read_file(std::string_view name, size_t max_bytes, std::string &out, std::string *error) const {
    out.clear();
    if (!valid_name(name)) {
        *error = where(name) + ": not a plain file name";
        return Read::failed;
    }
    std::string file(name);
    int fd = high_descriptor(openat(fd_, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return Read::missing;
        *error = where(name) + (err == ELOOP ? ": is a symbolic link" : ": cannot read " + because(err));
        return Read::failed;
    }
    auto fail = [&](const std::string &why) {
        close(fd);
        out.clear();
        *error = where(name) + ": " + why;
        return Read::failed;
    };
    struct stat st;
    if (fstat(fd, &st) != 0) return fail("cannot read " + because(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    auto too_large = [&](uint64_t size) {
        return fail("too large (" + std::to_string(size) + " bytes, at most " + std::to_string(max_bytes) + ")");
    };
    if (uint64_t(st.st_size) > max_bytes) return too_large(uint64_t(st.st_size));
    out.reserve(size_t(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot read " + because(errno));
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (out.size() + size_t(n) > max_bytes) return too_large(out.size() + size_t(n));
        out.append(buffer, size_t(n));
    }
    close(fd);
    return Read::ok;
}

Store::Read Store::remove_file(std::string_view name, std::string *error) {
    if (!valid_name(name)) {
        *error = where(name) + ": not a plain file name";
        return Read::failed;
    }
    if (unlinkat(fd_, std::string(name).c_str(), 0) != 0) {
        if (errno == ENOENT) return Read::missing;
        *error = where(name) + ": cannot remove " + because(errno);
        return Read::failed;
    }
    if (fsync(fd_) != 0) {
        *error = where(name) + ": removed, but the folder cannot be flushed " + because(errno);
        return Read::failed;
    }
    return Read::ok;
}

Store::Rename Store::rename_file(std::string_view from, std::string_view to, std::string *error) {
    if (!valid_name(from) || !valid_name(to)) {
        *error = where(valid_name(from) ? to : from) + ": not a plain file name";
        return Rename::failed;
    }
    std::string a(from), b(to);
    if (renameat2(fd_, a.c_str(), fd_, b.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // Without the flag: a hard link is made only when the name is
            // free, then the old name goes.
            if (linkat(fd_, a.c_str(), fd_, b.c_str(), 0) == 0)
                err = unlinkat(fd_, a.c_str(), 0) == 0 ? 0 : errno;
            else
                err = errno;
        }
        if (err == ENOENT) return Rename::missing;
        if (err == EEXIST) return Rename::exists;
        if (err != 0) {
            *error = where(from) + ": cannot rename to " + b + " " + because(err);
            return Rename::failed;
        }
    }
    if (fsync(fd_) != 0) {
        *error = where(from) + ": renamed, but the folder cannot be flushed " + because(errno);
        return Rename::failed;
    }
    return Rename::ok;
}

bool Store::list(std::vector<Entry> &out, std::string *error) const {
    out.clear();
    DIR *dir = open_listing(fd_);
    if (!dir) {
        *error = path_ + ": cannot list " + because(errno);
        return false;
    }
    struct dirent *e;
    while ((e = next_entry(dir)) != nullptr) {
        std::string_view name = e->d_name;
        struct stat st;
        if (!valid_name(name) || fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back(Entry{std::string(name), int64_t(st.st_mtime)});
    }
    // readdir's own error, not one of fstatat's above.
    int err = errno;
    closedir(dir);
    if (err != 0) {
        *error = path_ + ": cannot list " + because(err);
        out.clear();
        return false;
    }
    std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return true;
}

bool Store::exists(std::string_view name) const {
    struct stat st;
    return valid_name(name) && fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace lptbus
