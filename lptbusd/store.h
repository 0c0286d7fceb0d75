// lptbusd's state folder: where what the user made (the MPD queue, stored
// playlists) and what lptbusd learnt (the magazine's inventory) outlive the
// process. Every file is written whole to a temporary name and renamed over
// the old one, so that a kill -9 or a power cut at any moment leaves the
// old file or the new one, never a torn one. The folder is private to the
// daemon's user, and held by one daemon at a time.
#ifndef LPTBUSD_STORE_H
#define LPTBUSD_STORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lptbus {

// Where the state folder is and whether its missing parents may be made.
struct StateLocation {
    std::string path;
    bool make_parents = false;
    // A folder that must be there already for its missing parents to be
    // made: the home folder, which lptbusd never makes.
    std::string must_exist;
};

// The state folder named by the environment, `lookup` giving a variable's
// value or nullptr:
//   LPTBUS_STATE_DIR, as given;
//   $STATE_DIRECTORY (systemd's StateDirectory=; its first folder when it
//   names several);
//   $XDG_STATE_HOME/lptbus, when that is an absolute path;
//   $HOME/.local/state/lptbus.
// The last two are made with their parents when missing. Nullopt, with the
// reason in `error`, when none is set.
std::optional<StateLocation> state_location(const std::function<const char *(const char *)> &lookup,
                                            std::string *error);
// The same from the process's environment.
std::optional<StateLocation> state_location(std::string *error);

class Store {
public:
    // Opens the folder, making it (mode 0700) when missing. Refused, with a
    // one-line reason in `error`, when it is a symbolic link or not a
    // folder, belongs to another user, is writable by its group or by
    // others, or is held by another process (an exclusive lock on the
    // folder, released when the Store and its sub-folders are gone).
    // Temporaries left by a writer that was killed are removed.
    static std::unique_ptr<Store> open(const StateLocation &where, std::string *error);

    // A folder inside this one (made when missing, with the same checks and
    // the same clean-up), held by this folder's lock. `name` is one plain
    // file name.
    std::unique_ptr<Store> folder(std::string_view name, std::string *error);

    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const std::string &path() const { return path_; }

    // A file name this folder takes: not empty, no '/', no NUL, not "." or
    // "..", at most 255 bytes, and not the name of a temporary
    // (NAME.tmp.DIGITS).
    static bool valid_name(std::string_view name);

    // Writes `bytes` as the whole content of `name`: to a temporary file
    // (mode 0600) first, flushed to the disc, then renamed over `name`, and
    // the folder flushed. On failure the old file is as it was, the
    // temporary is gone, and `error` says why in one line. With `replace`
    // false an existing `name` is left alone and the result is `exists`.
    enum class Write { ok, exists, failed };
    Write write_file(std::string_view name, std::string_view bytes, bool replace, std::string *error);
    bool write_file(std::string_view name, std::string_view bytes, std::string *error) {
        return write_file(name, bytes, true, error) == Write::ok;
    }

    // The whole content of `name`, at most `max_bytes`. A symbolic link, a
    // file that is not a regular one, or one larger than `max_bytes` is
    // refused (`failed`, with the reason in `error`).
    enum class Read { ok, missing, failed };
    Read read_file(std::string_view name, size_t max_bytes, std::string &out, std::string *error) const;

    // Removes `name`; `missing` when there is none.
    Read remove_file(std::string_view name, std::string *error);

    // Renames `from` to `to`, which must not exist (`exists`); `missing`
    // when there is no `from`.
    enum class Rename { ok, missing, exists, failed };
    Rename rename_file(std::string_view from, std::string_view to, std::string *error);

    // The regular files of the folder (no temporaries, folders or links),
    // sorted by name, with their time of last change.
    struct Entry {
        std::string name;
        int64_t mtime = 0;  // seconds since 1970 (UTC)
    };
    bool list(std::vector<Entry> &out, std::string *error) const;

    // Whether `name` exists (as anything).
    bool exists(std::string_view name) const;

private:
    struct Lock;
    Store(int fd, std::string path, std::shared_ptr<Lock> lock);
    static std::unique_ptr<Store> open_at(int parent_fd, const std::string &name, const std::string &path,
                                          std::shared_ptr<Lock> lock, std::string *error);
    std::string where(std::string_view name) const;
    void remove_temporaries();

    int fd_ = -1;
    std::string path_;
    std::shared_ptr<Lock> lock_;
};

}  // namespace lptbus

#endif
