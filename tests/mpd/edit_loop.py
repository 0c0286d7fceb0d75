"""A client that edits the queue and a stored playlist of the server at
argv[1] without end, as fast as it is answered: a seeded run (argv[2]) of
add, delete, move, playlistadd and playlistdelete, over the songs of a
magazine of two discs of four and three tracks. Writes to the file
argv[3] each request line as it sends it ("> LINE") and "ok" (or the ACK)
once it is answered, flushing each, so that whoever kills the server knows
which edits were done. It ends when the connection does.

    /usr/bin/python3 edit_loop.py SOCKET SEED LOG
"""
import random
import socket
import sys

SONGS = ['Disc 001/Track 0%d' % t for t in range(1, 5)] + ['Disc 002/Track 0%d' % t for t in range(1, 4)]

rng = random.Random(int(sys.argv[2]))
log = open(sys.argv[3], 'w')
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
f = s.makefile('rb')
if not f.readline().startswith(b'OK MPD'):
    sys.exit(1)
try:
    while True:
        song = '"%s"' % rng.choice(SONGS)
        line = rng.choice(['add ' + song, 'add ' + song, 'delete 0', 'move 0 1', 'playlistadd mine ' + song,
                           'playlistdelete mine 0'])
        log.write('> ' + line + '\n')
        log.flush()
        s.sendall((line + '\n').encode())
        reply = f.readline()
        if not reply:
            break
        log.write('ok\n' if reply == b'OK\n' else reply.decode())
        log.flush()
except OSError:
    pass
