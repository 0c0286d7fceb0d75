#!/usr/bin/python3
"""Debian's mpd serving a changer's magazine as tagged FLAC files.

A magazine description (a line `slots N`, then `SLOT: m:ss m:ss ...` for
each disc, `#` starting a comment) and a catalogue (the TOML file of
docs/mpd.md) become one folder per disc, `Disc 012/Track 05.flac`, of silent
FLAC files of the tracks' exact lengths, tagged as lptbusd's library tags
the same tracks. The files are written here, at a very low sample rate,
which is much quicker than an encoder and a tagger run for each of 2000
files. mpd runs on them as a process of its own, with its configuration,
database and log in a temporary folder, on a free loopback port; once its
first database update is done, it serves the same library as lptbusd
does, with ".flac" at the end of each file.

As a module:

    with RealMpd(magazine_path, catalogue_path) as mpd:
        reply = mpd.command('list album')   # the reply's text, ending in OK or ACK

As a program (for tests in other languages):

    real_mpd.py MAGAZINE [CATALOGUE] [--player N]

prints "port N pid P" (mpd's port and process) once mpd is ready, then
keeps it running until it gets SIGTERM or SIGINT, and removes everything
it made. Every wait has a time limit; a failure is one line on stderr and
exit status 1.
"""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tomllib

MPD = '/usr/bin/mpd'
REQUIRED = (MPD,)


class Error(Exception):
    pass


class Stopped(Exception):
    pass


def parse_length(word, where):
    minutes, sep, seconds = word.partition(':')
    if (not sep or not minutes.isdigit() or not seconds.isdigit() or len(seconds) != 2
            or int(seconds) > 59):
        raise Error(f'{where}: a track length is m:ss, not {word!r}')
    return int(minutes) * 60 + int(seconds)


def read_magazine(path):
    """{slot: [seconds of each track]} and the slot count."""
    slots, discs = None, {}
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            where = f'{path}:{number}'
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            if line.startswith('slots'):
                words = line.split()
                if len(words) != 2 or not words[1].isdigit() or not 1 <= int(words[1]) <= 201:
                    raise Error(f'{where}: expected "slots N" with N from 1 to 201')
                slots = int(words[1])
                continue
            head, sep, tail = line.partition(':')
            if not sep or not head.strip().isdigit():
                raise Error(f'{where}: expected "SLOT: m:ss m:ss ..."')
            slot = int(head)
            lengths = [parse_length(w, where) for w in tail.split()]
            if not lengths or not 1 <= slot <= 201 or slot in discs:
                raise Error(f'{where}: slot {slot} is out of range, repeated or without tracks')
            discs[slot] = lengths
    if slots is None:
        raise Error(f'{path}: no "slots N" line')
    if any(s > slots for s in discs):
        raise Error(f'{path}: a slot past {slots}')
    return slots, discs


def read_catalogue(path, player):
    """{slot: the disc's table} for one player."""
    if not path:
        return {}
    with open(path, 'rb') as f:
        data = tomllib.load(f)
    discs = data.get('player', {}).get(str(player), {}).get('disc', {})
    return {int(k): v for k, v in discs.items()}


def song_path(slot, track):
    return f'Disc {slot:03d}/Track {track:02d}'


def song_tags(disc, track):
    """The tags of a track, as lptbusd's library gives them: (name, value)."""
    tracks = disc.get('tracks', [])
    entry = tracks[track - 1] if track <= len(tracks) else {}
    if isinstance(entry, str):
        entry = {'title': entry}
    tags = []
    artist = entry.get('artist') or disc.get('artist')
    if artist:
        tags.append(('ARTIST', artist))
    if disc.get('artist'):
        tags.append(('ALBUMARTIST', disc['artist']))
    if disc.get('album'):
        tags.append(('ALBUM', disc['album']))
    tags.append(('TITLE', entry.get('title') or f'Track {track}'))
    tags.append(('TRACKNUMBER', str(track)))
    if 'date' in disc:
        tags.append(('DATE', str(disc['date'])))
    if disc.get('genre'):
        tags.append(('GENRE', disc['genre']))
    return tags


RATE = 100     # samples a second: a very low rate keeps the files small
BLOCK = 4096   # samples a frame


def crc(data, poly, bits):
    """FLAC's CRC-8 (poly 0x07) or CRC-16 (poly 0x8005) of `data`."""
    value, top, mask = 0, 1 << (bits - 1), (1 << bits) - 1
    for byte in data:
        value ^= byte << (bits - 8)
        for _ in range(8):
            value = ((value << 1) ^ poly if value & top else value << 1) & mask
    return value


def silent_flac(seconds, tags):
    """A FLAC file of `seconds` of silence, mono, 8 bits at RATE, with a
    Vorbis comment of `tags` ((name, value) pairs). Each frame holds one
    constant subframe of 0."""
    samples = seconds * RATE
    # STREAMINFO: the least and most samples a frame, its least and most
    # bytes (0: not told), the rate, the channels less one, the bits a
    # sample less one, the samples, the MD5 of the samples.
    info = bytearray(BLOCK.to_bytes(2, 'big') * 2 + bytes(6))
    info += ((RATE << 44) | (0 << 41) | (7 << 36) | samples).to_bytes(8, 'big')
    info += hashlib.md5(bytes(samples)).digest()
    vendor = b'real_mpd.py'
    comment = len(vendor).to_bytes(4, 'little') + vendor + len(tags).to_bytes(4, 'little')
    for name, value in tags:
        entry = f'{name}={value}'.encode()
        comment += len(entry).to_bytes(4, 'little') + entry
    out = bytearray(b'fLaC')
    out += bytes([0]) + len(info).to_bytes(3, 'big') + info
    out += bytes([0x84]) + len(comment).to_bytes(3, 'big') + comment
    for number, first in enumerate(range(0, samples, BLOCK)):
        size = min(BLOCK, samples - first)
        # Fixed block size; 4096 samples (code 12) or the size at the end
        # (code 7); the rate of STREAMINFO; mono; 8 bits; the frame's
        # number in UTF-8's coding.
        head = bytearray([0xff, 0xf8, (12 if size == BLOCK else 7) << 4, 0x02])
        head += chr(number).encode()
        if size != BLOCK:
            head += (size - 1).to_bytes(2, 'big')
        head.append(crc(head, 0x07, 8))
        frame = head + bytes([0x00, 0x00])  # a constant subframe, its value 0
        out += frame + crc(frame, 0x8005, 16).to_bytes(2, 'big')
    return bytes(out)


def make_music(root, discs, catalogue):
    """The FLAC files, written here: quicker than an encoder run for each
    of 2000 files."""
    for slot, tracks in sorted(discs.items()):
        os.makedirs(os.path.join(root, 'music', song_path(slot, 1).split('/')[0]))
        for track, seconds in enumerate(tracks, 1):
            target = os.path.join(root, 'music', song_path(slot, track) + '.flac')
            with open(target, 'wb') as f:
                f.write(silent_flac(seconds, song_tags(catalogue.get(slot, {}), track)))


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class RealMpd:
    def __init__(self, magazine, catalogue=None, player=1, timeout=60):
        missing = [p for p in REQUIRED if not os.path.exists(p)]
        if missing:
            raise Error(f'{", ".join(missing)} not installed (package mpd)')
        self.slots, self.discs = read_magazine(magazine)
        self.catalogue = read_catalogue(catalogue, player)
        self.timeout = timeout
        self.songs = sum(len(v) for v in self.discs.values())
        self.dir = None
        self.process = None
        self.sock = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.dir = tempfile.mkdtemp(prefix='real_mpd.')
        for d in ('music', 'playlists'):
            os.mkdir(os.path.join(self.dir, d))
        make_music(self.dir, self.discs, self.catalogue)
        self.port = free_port()
        conf = os.path.join(self.dir, 'mpd.conf')
        with open(conf, 'w') as f:
            d = self.dir
            f.write(f'music_directory "{d}/music"\nplaylist_directory "{d}/playlists"\n'
                    f'db_file "{d}/database"\nlog_file "{d}/log"\n'
                    f'bind_to_address "127.0.0.1"\nport "{self.port}"\nauto_update "no"\n'
                    # More than MPD's default of 100: a benchmark opens 200.
                    f'max_connections "256"\n'
                    f'audio_output {{\n type "null"\n name "null"\n}}\n')
        self.process = subprocess.Popen([MPD, '--no-daemon', conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        until = time.monotonic() + self.timeout
        while self.sock is None:
            if self.process.poll() is not None:
                raise Error(f'mpd ended at its start: {self.process.stderr.read().decode(errors="replace").strip()}')
            if time.monotonic() > until:
                raise Error(f'mpd did not listen on port {self.port} within {self.timeout} s')
            try:
                self.sock = socket.create_connection(('127.0.0.1', self.port), timeout=self.timeout)
            except OSError:
                time.sleep(0.05)
        self.file = self.sock.makefile('rb')
        greeting = self.file.readline()
        if not greeting.startswith(b'OK MPD '):
            raise Error(f'mpd greeted with {greeting!r}')
        # The database is made at the first start; wait until it holds
        # every track.
        while True:
            stats = self.command('stats')
            status = self.command('status')
            if 'updating_db' not in status and f'songs: {self.songs}\n' in stats:
                return
            if time.monotonic() > until:
                raise Error(f'mpd did not read the {self.songs} songs within {self.timeout} s:\n{stats}')
            time.sleep(0.05)

    def command(self, line):
        """Sends one request line; returns the reply up to its OK or ACK line."""
        self.sock.sendall(line.encode() + b'\n')
        reply = b''
        while True:
            got = self.file.readline()
            if not got:
                raise Error(f'mpd closed the connection after {line!r}')
            reply += got
            if got == b'OK\n' or got.startswith(b'ACK '):
                return reply.decode()
            if got.startswith(b'binary: '):
                n = int(got[8:])
                reply += self.file.read(n + 1)

    def stop(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
            self.process.stderr.close()
            self.process = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def main(argv):
    args = argv[1:]
    player = 1
    if '--player' in args:
        i = args.index('--player')
        player = int(args[i + 1])
        del args[i:i + 2]
    if not 1 <= len(args) <= 2:
        print('usage: real_mpd.py MAGAZINE [CATALOGUE] [--player N]', file=sys.stderr)
        return 2
    def stop(signum, frame):
        raise Stopped()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        with RealMpd(args[0], args[1] if len(args) > 1 else None, player) as mpd:
            # The caller's connections are its own: this one stays idle.
            print(f'port {mpd.port} pid {mpd.process.pid}', flush=True)
            while True:
                signal.pause()
    except Stopped:
        return 0
    except (Error, OSError, tomllib.TOMLDecodeError, subprocess.TimeoutExpired) as e:
        print(f'real_mpd.py: {e}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
