"""The calls of Home Assistant's mpd integration, made with python-mpd2's
asyncio client (Debian's python3-mpd), against the server at argv[1].

Each poll opens a fresh connection and sends status, currentsong, commands
and listplaylists, as the integration does; the actions follow, each on a
connection of its own, with a poll after each. Prints one line per step:
the action, the state, song and stored playlists the poll saw, and what
the changer does as lptbusctl tells it (LPTBUSCTL, with LPTBUS_SOCKET in
the environment). Any protocol error, ACK or time-out ends it with status
1.

    /usr/bin/python3 ha_sequence.py SOCKET_OR_HOST [PORT] [PASSWORD]
"""
import asyncio
import os
import re
import subprocess
import sys

from mpd.asyncio import MPDClient

host = sys.argv[1]
port = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else 6600
password = sys.argv[3] if len(sys.argv) > 3 else None


async def connected():
    client = MPDClient()
    await asyncio.wait_for(client.connect(host, port), 5)
    if password:
        await client.password(password)
    return client


def line():
    """What player 1 does on the line: "playing disc 1 track 3"."""
    out = subprocess.run([os.environ["LPTBUSCTL"], "status"], capture_output=True, text=True, timeout=10).stdout
    found = re.search(r"player 1: (\w+ disc \d+ track \d+)", out.split("\n")[0])
    return found.group(1) if found else out.split("\n")[0]


async def poll(label):
    client = await connected()
    try:
        status = await client.status()
        song = await client.currentsong()
        commands = list(await client.commands())
        playlists = await client.listplaylists()
        # The integration waits between polls; the client idles meanwhile
        # (its own idle "database" after 0.1 s) and must come back from it.
        await asyncio.sleep(0.3)
        assert "volume" not in status, status
        assert "albumart" in commands and "readpicture" in commands, commands
        print("%s: %s %s %s playlists=%d repeat=%s%s random=%s, %s" % (
            label, status["state"], song.get("title", "-"), song.get("file", "-"), len(playlists),
            status["repeat"], status["single"], status["random"], line()))
        return status, song, playlists
    finally:
        client.disconnect()


async def act(label, call):
    client = await connected()
    try:
        await asyncio.wait_for(call(client), 10)
    finally:
        client.disconnect()
    return await poll(label)


async def main():
    await poll("poll")

    # play_media of a song or folder of the media browser, and the choice
    # of a source (a stored playlist).
    def play_media(media_id, playlist=False):
        async def call(c):
            await c.clear()
            await (c.load(media_id) if playlist else c.add(media_id))
            await c.play()
        return call

    # Its repeat: off, all (repeat) or one (repeat and single).
    def set_repeat(mode):
        async def call(c):
            await c.repeat(0 if mode == "off" else 1)
            await c.single(1 if mode == "one" else 0)
        return call

    await act("play_media Disc 001", play_media("Disc 001"))
    await act("pause 1", lambda c: c.pause(1))
    await act("pause 0", lambda c: c.pause(0))
    await act("next", lambda c: c.next())
    await act("previous", lambda c: c.previous())
    await act("repeat one", set_repeat("one"))
    await act("repeat all", set_repeat("all"))
    await act("repeat off", set_repeat("off"))
    await act("shuffle on", lambda c: c.random(1))
    await act("shuffle off", lambda c: c.random(0))
    await act("seek 0", lambda c: c.seekcur(0))
    await act("play_media Disc 002/Track 03", play_media("Disc 002/Track 03"))
    _, _, playlists = await act("stop", lambda c: c.stop())
    source = playlists[1]["playlist"]
    await act("select " + source, play_media(source, playlist=True))
    await act("stop", lambda c: c.stop())


try:
    asyncio.run(main())
except Exception as e:  # the test shows what broke
    print("error: %s: %s" % (type(e).__name__, e))
    sys.exit(1)
