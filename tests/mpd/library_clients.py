#!/usr/bin/python3
"""The library views of an MPD client written with python-mpd2, as a phone
app asks for them, printed as plain lines that a test compares between two
servers holding the same discs:

  - connecting: `commands`, `tagtypes`;
  - the album view: `stats`, then `list album` grouped by the tags that
    `tagtypes` lists of albumartist, albumartistsort, musicbrainz_albumid
    and date;
  - an artist's albums: `list album artist A` and `list album albumartist A`;
  - an album's tracks: `find album X`;
  - the folders: a walk of `lsinfo` from the root, which must reach every
    song that `listall` names and that `stats` counts.

A song's file is printed without ".flac", the extension of a server that
holds the discs as files. The stored playlists at the root are a line of
their own ("playlists at the root: N"): a server of files has none.

usage: library_clients.py ADDRESS ARTIST ALBUM
ADDRESS is a Unix socket's path or HOST:PORT. Every request has a time
limit of 20 s; a failure is one line on stderr and exit status 1.
"""

import sys

import mpd


def plain(path):
    return path[:-5] if path.endswith('.flac') else path


def shown(value):
    return '[' + '; '.join(value) + ']' if isinstance(value, list) else value


def connect(address):
    client = mpd.MPDClient()
    client.timeout = 20
    if address.startswith('/'):
        client.connect(address)
    else:
        host, _, port = address.rpartition(':')
        client.connect(host, int(port))
    return client


def album_view(client, out):
    tags = {t.lower() for t in client.tagtypes()}
    stats = client.stats()
    out.append('stats: artists %s, albums %s, songs %s, db_playtime %s, db_update %s' % (
        stats['artists'], stats['albums'], stats['songs'], stats['db_playtime'],
        'given' if int(stats.get('db_update', '0')) > 0 else 'missing'))
    groups = [t for t in ('albumartist', 'albumartistsort', 'musicbrainz_albumid', 'date') if t in tags]
    out.append('album view grouped by ' + ', '.join(groups))
    arguments = []
    for g in groups:
        arguments += ['group', g]
    # python-mpd2 makes a row of each value of the outermost group, with a
    # list of the values within it where there are more than one.
    for row in client.list('album', *arguments):
        out.append('  ' + ' | '.join(shown(row.get(k, '')) for k in ['album'] + groups))
    return int(stats['songs'])


def artist_albums(client, artist, out):
    for tag in ('artist', 'albumartist'):
        albums = [row['album'] for row in client.list('album', tag, artist)]
        out.append('albums of %s %s: %s' % (tag, artist, '; '.join(albums)))


def album_tracks(client, album, out):
    out.append('tracks of %s:' % album)
    for song in client.find('album', album):
        out.append('  %s. %s - %s (%s) %s' % (song.get('track', '?'), song.get('artist', ''), song.get('title', ''),
                                              song.get('time', '?'), plain(song['file'])))


def walk(client, songs_counted, out):
    folders, songs, playlists = 0, set(), 0
    todo = ['']
    while todo:
        path = todo.pop()
        for entry in client.lsinfo(path) if path else client.lsinfo():
            if 'directory' in entry:
                folders += 1
                todo.append(entry['directory'])
            elif 'file' in entry:
                songs.add(plain(entry['file']))
            elif 'playlist' in entry:
                playlists += 1
    listed = {plain(e['file']) for e in client.listall() if 'file' in e}
    out.append('walk: %d folders, %d songs; every song of listall reached: %s; as many as stats counts: %s' % (
        folders, len(songs), 'yes' if songs == listed else 'no', 'yes' if len(songs) == songs_counted else 'no'))
    return playlists


def main(argv):
    if len(argv) != 4:
        print('usage: library_clients.py ADDRESS ARTIST ALBUM', file=sys.stderr)
        return 2
    address, artist, album = argv[1:]
    out = []
    try:
        client = connect(address)
        commands = client.commands()
        out.append('commands: list %s, find %s, lsinfo %s, listall %s' % tuple(
            'yes' if c in commands else 'no' for c in ('list', 'find', 'lsinfo', 'listall')))
        songs = album_view(client, out)
        artist_albums(client, artist, out)
        album_tracks(client, album, out)
        playlists = walk(client, songs, out)
        client.close()
        client.disconnect()
    except (mpd.MPDError, OSError) as e:
        print('library_clients.py: %s: %s' % (address, e), file=sys.stderr)
        return 1
    print('\n'.join(out))
    print('playlists at the root: %d' % playlists)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
