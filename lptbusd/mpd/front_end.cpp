/*
 * Runs an MPD server for each changer player that answers and keeps the servers told of changes.
 * start_mpd_front_end reads the settings, builds a FrontEnd and hooks it to the core; from then on
 * the core's changes go to the ChangerPlayer, which says what idle clients must hear, and then to
 * that player's Server. SIGHUP arrives through the same core loop and reloads the catalogue shared
 * by the players. The single instance lives in `front`; while that is null, reloading and stopping
 * do nothing.
 */
#include "lptbusd/mpd/front_end.h"

#include <signal.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>

#include "lptbusd/mpd/catalogue.h"
#include "lptbusd/mpd/changer_player.h"
#include "lptbusd/mpd/server.h"

namespace lptbus {
namespace mpd {

namespace {

const char *const program = "lptbusd";

// Lets the servers use the core's event loop through the Loop interface. It holds a reference, so
// the core must outlive it.
class CoreLoop : public Loop {
public:
    explicit CoreLoop(daemon::Core &core) : core_(core) {}
    void watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) override {
        core_.watch(fd, events, std::move(on_ready));
    }
    void change_watch(int fd, uint32_t events) override { core_.change_watch(fd, events); }
    void unwatch(int fd) override { core_.unwatch(fd); }

private:
    daemon::Core &core_;
};

// Member order matters: destruction runs backwards, so the servers go before the players they
// refer to, and the players before the catalogue they point to. The arrays are indexed by player
// number from 1; slot 0 stays empty.
struct FrontEnd {
    daemon::Core &core;
    CoreLoop loop;
    SessionConfig config;
    Catalogue catalogue;
    std::optional<Address> address[state::players + 1];
    std::unique_ptr<ChangerPlayer> player[state::players + 1];
    std::unique_ptr<Server> server[state::players + 1];
    bool failed[state::players + 1] = {};
    daemon::Core::Id listener = 0;
    int hangup_fd = -1;

    explicit FrontEnd(daemon::Core &c) : core(c), loop(c) {}
    ~FrontEnd() {
        if (hangup_fd >= 0) {
            // Unwatched before it is closed, so that the core does not keep a descriptor number
            // that may be reused.
            core.unwatch(hangup_fd);
            close(hangup_fd);
        }
    }

    // A player that answers gets its server.
    void open(int n) {
        // Called on each change, so it must be cheap to repeat. A failed listen is remembered,
        // which prevents a retry and a message at every later change. A server once open stays
        // when its player stops answering.
        if (server[n] || failed[n] || !address[n] || !core.model().player(n).answers)
            return;
        auto s = std::make_unique<Server>(loop, *player[n], config);
        std::string error;
        if (!s->listen(*address[n], error)) {
            fprintf(stderr, "%s: MPD server for player %d: %s\n", program, n, error.c_str());
            failed[n] = true;
            return;
        }
        fprintf(stderr, "%s: MPD server for player %d on %s%s\n", program, n, address[n]->text.c_str(),
                is_local(*address[n]) ? "" : " (reachable from other machines)");
        server[n] = std::move(s);
    }

    void changed(int n, uint32_t changes) {
        if (n < 1 || n > state::players || !player[n])
            return;
        unsigned subsystems = player[n]->changed(changes);
        open(n);
        if (server[n] && subsystems)
            server[n]->notify(subsystems);
    }
};

std::unique_ptr<FrontEnd> front;

}  // namespace

bool start_mpd_front_end(daemon::Core &core, std::string *error) {
    const char *all = getenv("LPTBUS_MPD");
    if (all && std::string(all) == "off")
        return true;
    auto f = std::make_unique<FrontEnd>(core);
    if (const char *pw = getenv("LPTBUS_MPD_PASSWORD"))
        f->config.password = pw;
    for (int n = 1; n <= state::players; ++n) {
        std::string name = "LPTBUS_MPD_" + std::to_string(n);
        const char *set = getenv(name.c_str());
        std::string text = set ? set : "127.0.0.1:" + std::to_string(6600 + n - 1);
        if (text == "off")
            continue;
        Address a;
        std::string why;
        if (!parse_address(text, a, why)) {
            *error = name + ": " + why;
            return false;
        }
        f->address[n] = a;
    }
    // The callbacks below keep this pointer; it remains valid when `f` is moved into `front`, as
    // the object itself does not move.
    FrontEnd *raw = f.get();
    // The catalogue: the file named, else the user's own if there is one.
    std::string path;
    bool named = false;
    if (const char *c = getenv("LPTBUS_MPD_CATALOGUE"); c && *c) {
        path = c;
        named = true;
    } else if (const char *x = getenv("XDG_CONFIG_HOME"); x && *x) {
        path = std::string(x) + "/lptbus/catalogue.toml";
    } else if (const char *h = getenv("HOME"); h && *h) {
        path = std::string(h) + "/.config/lptbus/catalogue.toml";
    }
    // A file named by the setting must load or the start fails; the default path is tried only if
    // the file exists.
    if (!path.empty() && (named || access(path.c_str(), F_OK) == 0)) {
        std::string why;
        if (!f->catalogue.load(path, &why)) {
            *error = "catalogue: " + why;
            return false;
        }
        fprintf(stderr, "%s: MPD catalogue %s\n", program, path.c_str());
    }
    // Players with their address off get one too, since the reload goes through all of them
    // without a null check.
    for (int n = 1; n <= state::players; ++n)
        f->player[n] = std::make_unique<ChangerPlayer>(core, n, &f->catalogue);
    // SIGHUP (blocked by main() in every thread) reads the catalogue anew.
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // Non-blocking, because the callback reads until nothing is left. Several pending signals then
    // cause one reload.
    f->hangup_fd = signalfd(-1, &hangup, SFD_CLOEXEC | SFD_NONBLOCK);
    if (f->hangup_fd < 0) {
        *error = std::string("cannot take SIGHUP (") + strerror(errno) + ")";
        return false;
    }
    core.watch(f->hangup_fd, EPOLLIN, [raw](uint32_t) {
        signalfd_siginfo info;
        bool any = false;
        while (read(raw->hangup_fd, &info, sizeof info) == sizeof info)
            any = true;
        if (any)
            reload_mpd_catalogue();
    });
    f->listener = core.on_change([raw](int n, uint32_t changes) { raw->changed(n, changes); });
    front = std::move(f);
    // Players that answered before the listener was added may bring no further change, so their
    // presence is replayed here to open their servers.
    for (int n = 1; n <= state::players; ++n)
        if (front->core.model().player(n).answers)
            front->changed(n, state::change_presence);
    return true;
}

void reload_mpd_catalogue() {
    if (!front)
        return;
    std::string why;
    if (front->catalogue.path().empty()) {
        fprintf(stderr, "%s: SIGHUP: no MPD catalogue to read again\n", program);
        return;
    }
    if (!front->catalogue.reload(&why)) {
        fprintf(stderr, "%s: catalogue not read again, the one before stays: %s\n", program, why.c_str());
        return;
    }
    fprintf(stderr, "%s: MPD catalogue %s read again\n", program, front->catalogue.path().c_str());
    for (int n = 1; n <= state::players; ++n) {
        unsigned subsystems = front->player[n]->catalogue_changed();
        if (front->server[n])
            front->server[n]->notify(subsystems);
    }
}

void stop_mpd_front_end() {
    if (!front)
        return;
    // The listener holds a raw pointer to the front end, so it has to go before the object does.
    front->core.remove_listener(front->listener);
    front.reset();
}

}  // namespace mpd
}  // namespace lptbus
