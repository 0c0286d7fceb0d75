#include "lptbusd/socket_folder.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

namespace lptbus {
namespace daemon {

std::string socket_folder(const std::string &socket_path) {
    size_t slash = socket_path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return socket_path.substr(0, slash);
}

namespace {

std::string mode_text(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Owned by one of `owners` (or root, when `root_too`) and writable by
// nobody else, or, when `sticky_will_do`, sticky.
bool keeps_out(const std::string &folder, const struct stat &st, const std::vector<uid_t> &owners, bool root_too,
               bool sticky_will_do, std::string *why) {
    if (!S_ISDIR(st.st_mode)) {
        *why = folder + ": not a folder";
        return false;
    }
    bool trusted = (root_too && st.st_uid == 0) || std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
    if (!trusted) {
        *why = folder + ": belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky_will_do && (st.st_mode & S_ISVTX))) {
        *why = folder + ": writable by others (mode " + mode_text(st.st_mode) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool folder_is_safe(const std::string &folder, const std::vector<uid_t> &owners, std::string *why) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
        *why = folder + ": " + strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = folder + ": a symbolic link";
        return false;
    }
    if (!keeps_out(folder, st, owners, false, false, why)) return false;
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved)) {
        *why = folder + ": " + strerror(errno);
        return false;
    }
    std::string above = resolved;
    while (above != "/") {
        above = socket_folder(above);
        if (stat(above.c_str(), &st) != 0) {
            *why = above + ": " + strerror(errno);
            return false;
        }
        if (!keeps_out(above, st, owners, true, true, why)) return false;
    }
    return true;
}

}  // namespace daemon
}  // namespace lptbus
