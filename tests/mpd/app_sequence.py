"""A phone app's library views and play flows (M.A.L.P.'s calls), made
with python-mpd2 (Debian's python3-mpd) against the server at argv[1].

It connects as the app does (password, commands, tagtypes), opens its
album view, then plays an album (clear, find, a command list of adds,
play 0), a song not in the queue (add, status, play of the last), a song
that is (playlistfind, play of its position) and a stored playlist
(listplaylists, listplaylistinfo, clear, load, play 0). Prints one line
per flow: what the queue holds, the song MPD says is current, and what the
changer does as lptbusctl tells it (LPTBUSCTL, with LPTBUS_SOCKET in the
environment). Any protocol error or ACK ends it with status 1.

    /usr/bin/python3 app_sequence.py SOCKET_OR_HOST [PORT] [PASSWORD]
"""
import os
import re
import subprocess
import sys

from mpd import MPDClient

host = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else 6600
password = sys.argv[3] if len(sys.argv) > 3 else None


def line():
    """What player 1 does on the line: "playing disc 1 track 3"."""
    out = subprocess.run([os.environ["LPTBUSCTL"], "status"], capture_output=True, text=True, timeout=10).stdout
    found = re.search(r"player 1: (\w+ disc \d+ track \d+)", out.split("\n")[0])
    return found.group(1) if found else out.split("\n")[0]


def show(label, c):
    status = c.status()
    song = c.currentsong()
    print("%s: %d songs, %s #%s %s, %s" % (label, int(status["playlistlength"]), status["state"],
                                          status.get("song", "-"), song.get("file", "-"), line()))


def main():
    c = MPDClient()
    c.timeout = 10
    c.connect(host, port)
    if password:
        c.password(password)
    commands = c.commands()
    tags = c.tagtypes()
    # The album view: its list grouped by the tags the server has.
    c.stats()
    groups = [t for t in ("albumartist", "albumartistsort", "musicbrainz_albumid", "date")
              if t.lower() in [x.lower() for x in tags]]
    args = ["album"]
    for g in groups:
        args += ["group", g]
    names = set()
    for row in c.list(*args):
        names.update(row["album"] if isinstance(row["album"], list) else [row["album"]])
    album = sorted(n for n in names if n)[0]

    # Play an album.
    c.clear()
    songs = c.find("album", album)
    c.command_list_ok_begin()
    for s in songs:
        c.add(s["file"])
    c.command_list_end()
    c.play(0)
    show("play album " + album, c)

    # Play a song: already in the queue, or added at its end.
    def play_song(file):
        found = c.playlistfind("file", file) if "playlistfind" in commands else []
        if found:
            c.play(int(found[0]["pos"]))
        else:
            c.add(file)
            c.play(int(c.status()["playlistlength"]) - 1)
        show("play song " + file, c)
    play_song("Disc 002/Track 01")
    play_song("Disc 001/Track 03")

    # A stored playlist.
    name = c.listplaylists()[1]["playlist"]
    c.listplaylistinfo(name)
    c.clear()
    c.load(name)
    c.play(0)
    show("play playlist " + name, c)
    c.stop()
    c.disconnect()


try:
    main()
except Exception as e:  # the test shows what broke
    print("error: %s: %s" % (type(e).__name__, e))
    sys.exit(1)
