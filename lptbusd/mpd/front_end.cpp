#include "lptbusd/mpd/front_end.h"

#include <signal.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "lptbusd/mpd/catalogue.h"
#include "lptbusd/mpd/changer_player.h"
#include "lptbusd/mpd/server.h"
#include "lptbusd/server.h"

namespace lptbus {
namespace mpd {

namespace {

const char *const program = "lptbusd";

void log_line(const std::string &line) { fprintf(stderr, "%s: %s\n", program, line.c_str()); }

class CoreLoop : public Loop {
public:
    explicit CoreLoop(daemon::Core &core) : core_(core) {}
    void watch(int fd, uint32_t events, std::function<void(uint32_t)> on_ready) override {
        core_.watch(fd, events, std::move(on_ready));
    }
    void change_watch(int fd, uint32_t events) override { core_.change_watch(fd, events); }
    void unwatch(int fd) override { core_.unwatch(fd); }
    uint64_t timer(int64_t ms, std::function<void()> fire) override {
        return core_.timer(daemon::monotonic_ms() + ms, std::move(fire));
    }
    void cancel(uint64_t timer) override { core_.cancel(timer); }

private:
    daemon::Core &core_;
};

// A setting that is a whole number: the environment's, within bounds, or
// the default. False with a one-line reason.
bool number_setting(const char *name, unsigned long min, unsigned long max, unsigned long &value,
                    std::string &error) {
    const char *set = getenv(name);
    if (!set || !*set)
        return true;
    unsigned long v;
    if (!parse_uint(set, max, v) || v < min) {
        error = std::string(name) + " must be " + std::to_string(min) + " to " + std::to_string(max) + " (" + set + ")";
        return false;
    }
    value = v;
    return true;
}

struct FrontEnd {
    daemon::Core &core;
    CoreLoop loop;
    SessionConfig config;
    ServerOptions options;
    Catalogue catalogue;
    std::string catalogue_path;  // the file named, or the user's own: read again on SIGHUP
    bool catalogue_named = false;
    bool catalogue_loaded = false;
    std::optional<Address> address[state::players + 1];
    std::unique_ptr<ChangerPlayer> player[state::players + 1];
    std::unique_ptr<Server> server[state::players + 1];
    daemon::Core::Id listener = 0, inventory_listener = 0;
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

    // Every player configured gets its server at start, whether it answers
    // or not: a changer switched on later is reached at once, and `status`
    // says when it does not answer. A server that cannot open is told, and
    // the rest go on.
    void open(int n) {
        SessionConfig c = config;
        c.name = "MPD server for player " + std::to_string(n);
        auto s = std::make_unique<Server>(loop, *player[n], c, options);
        std::string error;
        if (!s->listen(*address[n], error)) {
            log_line(c.name + ": " + error);
            return;
        }
        log_line(c.name + " on " + address[n]->text +
                 (is_local(*address[n]) ? "" : " (reachable from other machines)"));
        server[n] = std::move(s);
    }

    void changed(int n, uint32_t changes) {
        if (n < 1 || n > state::players || !player[n])
            return;
        unsigned subsystems = player[n]->changed(changes);
        if (server[n] && subsystems)
            server[n]->notify(subsystems);
    }

    void inventory_changed(int n, uint32_t changes) {
        if (n < 1 || n > state::players || !player[n])
            return;
        unsigned subsystems = player[n]->inventory_changed(changes);
        if (server[n] && subsystems)
            server[n]->notify(subsystems);
    }

    // Reads the catalogue file; a file that cannot be read leaves the
    // catalogue as it was. `again`: for SIGHUP.
    void read_catalogue(bool again) {
        if (catalogue_path.empty()) {
            log_line("SIGHUP: no MPD catalogue to read (LPTBUS_MPD_CATALOGUE, or ~/.config/lptbus/catalogue.toml)");
            return;
        }
        if (!catalogue_named && access(catalogue_path.c_str(), F_OK) != 0) {
            if (again)
                log_line("SIGHUP: no MPD catalogue " + catalogue_path);
            return;
        }
        std::string why;
        if (!catalogue.load(catalogue_path, &why)) {
            if (catalogue_loaded)
                log_line("catalogue not read again, the one before stays: " + why);
            else
                log_line("MPD catalogue not read, going on without it: " + why);
            return;
        }
        log_line("MPD catalogue " + catalogue_path + (catalogue_loaded ? " read again" : " read"));
        catalogue_loaded = true;
        if (!again)
            return;
        for (int n = 1; n <= state::players; ++n) {
            if (!player[n])
                continue;
            unsigned subsystems = player[n]->catalogue_changed();
            if (server[n])
                server[n]->notify(subsystems);
        }
    }

    bool settings(std::string &error);
};

bool FrontEnd::settings(std::string &error) {
    if (const char *pw = getenv("LPTBUS_MPD_PASSWORD"))
        config.password = pw;
    SessionLimits &l = config.limits;
    Catalogue::Limits &c = catalogue.limits;
    unsigned long clients = options.max_clients, line = l.max_line, list = l.max_command_list,
                  commands = l.max_list_commands, output = l.max_output, all = 64ul << 20, input = l.max_input,
                  delay = 500, file = c.max_file_bytes, depth = static_cast<unsigned long>(c.max_depth),
                  cover = c.max_cover_bytes;
    if (!number_setting("LPTBUS_MPD_MAX_CLIENTS", 1, 100000, clients, error) ||
        !number_setting("LPTBUS_MPD_MAX_LINE", 1024, 16ul << 20, line, error) ||
        !number_setting("LPTBUS_MPD_MAX_COMMAND_LIST", 1024, 1ul << 30, list, error) ||
        !number_setting("LPTBUS_MPD_MAX_LIST_COMMANDS", 1, 1ul << 24, commands, error) ||
        !number_setting("LPTBUS_MPD_MAX_OUTPUT", 64ul << 10, 1ul << 30, output, error) ||
        !number_setting("LPTBUS_MPD_MAX_OUTPUT_ALL", output, 1ul << 34, all, error))
        return false;
    // Unread input holds at least a whole line.
    input = std::max(input, line + 1);
    if (!number_setting("LPTBUS_MPD_MAX_INPUT", line + 1, 1ul << 30, input, error) ||
        !number_setting("LPTBUS_MPD_PASSWORD_DELAY", 0, 60000, delay, error) ||
        !number_setting("LPTBUS_MPD_MAX_CATALOGUE", 1024, 1ul << 30, file, error) ||
        !number_setting("LPTBUS_MPD_MAX_CATALOGUE_DEPTH", Catalogue::least_depth, Catalogue::most_depth, depth, error) ||
        !number_setting("LPTBUS_MPD_MAX_COVER", 1024, 1ul << 30, cover, error))
        return false;
    c.max_file_bytes = file;
    c.max_depth = int(depth);
    c.max_cover_bytes = cover;
    options.max_clients = clients;
    l.max_line = line;
    l.max_command_list = list;
    l.max_list_commands = commands;
    l.max_output = output;
    l.max_input = input;
    config.budget = std::make_shared<OutputBudget>();
    config.budget->limit = all;
    if (delay > 0)
        config.guard = std::make_shared<PasswordGuard>(int64_t(delay));
    config.http_log = std::make_shared<LogLimiter>();
    config.log = log_line;
    // A Unix socket gets the JSON socket's mode: the user's only, or the
    // system service's group's too; out of descriptors, a server stops
    // accepting for as long as the JSON socket does.
    options.unix_mode = daemon::server_settings.mode;
    options.pause_ms = daemon::server_settings.accept_pause_ms;
    return true;
}

std::unique_ptr<FrontEnd> front;

}  // namespace

bool start_mpd_front_end(daemon::Core &core, std::string *error) {
    const char *all = getenv("LPTBUS_MPD");
    if (all && std::string(all) == "off")
        return true;
    auto f = std::make_unique<FrontEnd>(core);
    if (!f->settings(*error))
        return false;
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
    FrontEnd *raw = f.get();
    // The catalogue: the file named, else the user's own if there is one.
    // One that cannot be read is told, and the front end goes on without
    // it: SIGHUP reads it again.
    f->catalogue_path = Catalogue::configured_path(&f->catalogue_named);
    if (!f->catalogue_path.empty())
        f->read_catalogue(false);
    for (int n = 1; n <= state::players; ++n) {
        f->player[n] = std::make_unique<ChangerPlayer>(core, n, &f->catalogue);
        f->player[n]->set_notify([raw, n](unsigned subsystems) {
            if (raw->server[n])
                raw->server[n]->notify(subsystems);
        });
        f->player[n]->restore();
    }
    // SIGHUP (blocked by main() in every thread) reads the catalogue anew.
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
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
    f->inventory_listener = core.on_inventory([raw](int n, uint32_t changes) { raw->inventory_changed(n, changes); });
    front = std::move(f);
    for (int n = 1; n <= state::players; ++n) {
        if (front->address[n])
            front->open(n);
        if (front->core.model().player(n).answers)
            front->changed(n, state::change_presence);
    }
    return true;
}

void reload_mpd_catalogue() {
    if (front)
        front->read_catalogue(true);
}

void stop_mpd_front_end() {
    if (!front)
        return;
    front->core.remove_listener(front->listener);
    front->core.remove_listener(front->inventory_listener);
    // What the changers did in the loop's last round, and while lptbusd
    // was ending, is written: the players' timer for it will not fire.
    for (auto &player : front->player)
        if (player)
            player->save();
    front.reset();
}

}  // namespace mpd
}  // namespace lptbus
