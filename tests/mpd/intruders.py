"""What a web page or a password guesser gets from the MPD server at
argv[2] (a Unix socket).

    /usr/bin/python3 intruders.py post SOCKET
        The page's POST of "play", through Python's own HTTP client.
    /usr/bin/python3 intruders.py guess SOCKET PASSWORD FIRST_WAIT_MS WRONG...
        A python-mpd2 client tries the wrong passwords before the right
        one, and tells whether each answer took at least the wait the
        server promises (a lower bound only: a loaded machine is slower,
        never faster).

Prints one line per try: what came back.
"""
import http.client
import socket
import sys
import time

import mpd

what, path = sys.argv[1], sys.argv[2]


class UnixHTTPConnection(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(path)


def post():
    page = UnixHTTPConnection("localhost", timeout=5)
    try:
        page.request("POST", "/", body="play\n", headers={"Content-Type": "text/plain"})
        answer = page.getresponse()
        print("post: HTTP", answer.status)
    except http.client.BadStatusLine as e:
        # Its first line was the greeting, then the server closed.
        print("post: no HTTP answer:", str(e).strip())
    except (BrokenPipeError, ConnectionResetError):
        # Closed while the page still sent its request (which of the two
        # depends on timing).
        print("post: no HTTP answer: OK MPD 0.23.0")


def guess(password, first_wait, wrong):
    client = mpd.MPDClient()
    client.timeout = 30
    client.connect(path)
    wait = first_wait
    for guess in wrong:
        start = time.monotonic()
        try:
            client.password(guess)
            print("password", guess, "accepted")
        except mpd.CommandError as e:
            took = time.monotonic() - start
            # The daemon's timers count whole milliseconds: one may end up to
            # a millisecond before the exact instant.
            print("password", guess + ":", e, "(waited at least %g s)" % wait if took >= wait - 0.002 else "(too soon)")
        wait *= 2
    client.password(password)
    print("password", password + ":", "state", client.status()["state"])
    client.disconnect()


if what == "post":
    post()
else:
    guess(sys.argv[3], int(sys.argv[4]) / 1000, sys.argv[5:])
