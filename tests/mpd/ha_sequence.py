"""The calls of Home Assistant's mpd integration, made with python-mpd2's
asyncio client (Debian's python3-mpd), against the server at argv[1].

Each poll opens a fresh connection and sends status, currentsong, commands
and listplaylists, as the integration does; the actions follow, each on a
connection of its own, with a poll after each. Prints one line per step:
the action and the state, song and elapsed time the poll saw. Any protocol
error, ACK or time-out ends it with status 1.

    /usr/bin/python3 ha_sequence.py SOCKET_OR_HOST [PORT] [PASSWORD]
"""
import asyncio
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
        print("%s: %s %s %s playlists=%d" % (label, status["state"], song.get("title", "-"),
                                             song.get("file", "-"), len(playlists)))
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
    await act("play", lambda c: c.play())
    await act("pause 1", lambda c: c.pause(1))
    await act("pause 0", lambda c: c.pause(0))
    await act("next", lambda c: c.next())
    await act("previous", lambda c: c.previous())
    _, _, playlists = await act("stop", lambda c: c.stop())
    source = playlists[1]["playlist"]

    async def select_source(c):
        await c.clear()
        await c.load(source)
        await c.play()
    await act("select " + source, select_source)
    await act("stop", lambda c: c.stop())


try:
    asyncio.run(main())
except Exception as e:  # the test shows what broke
    print("error: %s: %s" % (type(e).__name__, e))
    sys.exit(1)
