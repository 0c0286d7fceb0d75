#!/usr/bin/env python3
"""What the README and the guides show, checked against the programs:

- every console session of the README that runs on the simulated port is
  run, its files written from its `cat`, and prints exactly what the README
  shows (sessions in several terminals are left out);
- the README's note on reading the manual pages names every page;
- a part name (R1, Q1, ...) means the same part in every guide;
- the commands that add the user to a group run it with sudo from the
  user's shell (in a root shell "$USER" is root);
- setcap and getcap name the programs where the README's install puts them;
- a guide whose bring-up runs the programs shows the build of all of them
  (the README's first command builds buscmd alone);
- the README's count of programs is the build's;
- what lptbusd does, as the guides tell it, against lptbusd run on the
  simulated changer in a network namespace of its own (so that its MPD
  front end takes the ports it takes by default): what it sends on the line
  of its own at start (busmon on the line), what it listens on, and the
  mpc sessions of docs/mpd.md.

usage: docs_test.py SOURCE_DIR BUILD_DIR
       docs_test.py --daemon SOURCE_DIR BUILD_DIR   (the daemon's part, run
                                                     in the namespace)

Ends with status 77 (skipped, for ctest) when all it checked passed but a
check could not run here (a program not installed); under CI that is a
failure.
"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DAEMON_PART = sys.argv[1] == '--daemon'
SOURCE, BUILD = sys.argv[-2], sys.argv[-1]
failures = []
left_out = []  # checks that could not run here
SKIPPED = 77   # the status of a test that could not run all its checks


def built_programs():
    """The programs of this build, as `cmake --install` checks for them
    (the target `tools`)."""
    with open(os.path.join(BUILD, 'lptbus_install_check.cmake')) as f:
        return re.findall(r'list\(APPEND missing (\w+)\)', f.read())


PROGRAMS = built_programs()


def fail(what):
    failures.append(what)
    print('docs_test: FAILED: ' + what)


def read(path):
    with open(os.path.join(SOURCE, path), encoding='utf-8') as f:
        return f.read()


def console_blocks(text):
    return re.findall(r'```console\n(.*?)```', text, re.S)


def sessions(block):
    """The block as (command, output) pairs; a command may go on over
    lines ending in a backslash."""
    pairs = []
    lines = block.split('\n')[:-1]
    i = 0
    while i < len(lines):
        if not lines[i].startswith('$ '):
            return None  # output without a command: not a session
        command = lines[i][2:]
        while command.endswith('\\') and i + 1 < len(lines):
            i += 1
            command = command[:-1] + ' ' + lines[i].strip()
        i += 1
        output = []
        while i < len(lines) and not lines[i].startswith('$ '):
            output.append(lines[i])
            i += 1
        pairs.append((command, ''.join(line + '\n' for line in output)))
    return pairs


def under_ci():
    return os.environ.get('CI') == 'true'


def cannot_check(what, why):
    """A check that cannot run here: left out, saying so; a failure under
    CI, which installs all that the tests need."""
    if under_ci():
        fail('%s: cannot run under CI: %s' % (what, why))
    else:
        left_out.append(what)
        print('docs_test: %s left out: %s' % (what, why))


def programs_env():
    """The environment for the programs: the built ones first on PATH, none
    of the caller's LPTBUS_* settings."""
    env = dict(os.environ)
    env['PATH'] = os.pathsep.join(os.path.join(BUILD, p) for p in PROGRAMS) + os.pathsep + env['PATH']
    for key in list(env):
        if key.startswith('LPTBUS_'):
            del env[key]
    return env


def run_sessions(text, where, env, cwd):
    """Runs every console session in `text` (files written from its `cat`)
    and checks that each command prints what is shown; the number of
    commands found (those of a session left out here too)."""
    found = 0
    for block in console_blocks(text):
        pairs = sessions(block)
        if not pairs or any(c.startswith('export ') for c, _ in pairs):
            continue
        if 'sigrok-cli' in block and shutil.which('sigrok-cli') is None:
            cannot_check('a session of %s' % where, 'sigrok-cli is not installed')
            found += sum(1 for c, _ in pairs if not re.fullmatch(r'cat (\S+)', c))
            continue
        work = tempfile.mkdtemp(dir=cwd)
        try:
            os.symlink(os.path.join(SOURCE, 'contrib'), os.path.join(work, 'contrib'))
            for command, shown in pairs:
                m = re.fullmatch(r'cat (\S+)', command)
                if m:
                    with open(os.path.join(work, m.group(1)), 'w') as f:
                        f.write(shown)
                    continue
                r = subprocess.run(['sh', '-c', command], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                found += 1
                got = r.stdout.decode('utf-8', 'replace')
                if got != shown:
                    fail('%s session "%s" prints\n%s\nnot, as shown,\n%s' % (where, command, got, shown))
        finally:
            shutil.rmtree(work)
    return found


def check_readme_sessions(readme):
    env = programs_env()
    # The simulated port gives the same output on either clock; the virtual
    # one takes no wall time.
    env['LPTBUS_SIM_CLOCK'] = 'virtual'
    found = run_sessions(readme, 'README', env, None)
    if found < 8:
        fail('only %d README commands were found: the sessions were not found' % found)


def check_manual_page_note(readme):
    m = re.search(r'The manual pages can be read before installing:(.*?)\n\n', readme, re.S)
    if not m:
        fail('no note on reading the manual pages before installing')
        return
    for page in sorted(glob.glob(os.path.join(SOURCE, 'docs', '*.1'))):
        name = os.path.basename(page)
        if name not in m.group(1):
            fail('the manual page note does not name %s' % name)


def check_part_names():
    seen = {}
    for path in ['docs/hardware.md', 'docs/gpio.md', 'docs/dos.md']:
        if not os.path.exists(os.path.join(SOURCE, path)):
            continue
        text = read(path)
        parts = re.findall(r'^\| ([RQ]\d+) \| ([0-9.]+ kΩ|[^|,]+)', text, re.M)
        parts += re.findall(r'\b(R\d+),? (?:a )?([0-9.]+ kΩ)', text)
        for name, value in parts:
            value = value.strip()
            if name in seen and seen[name][1] != value:
                fail('%s is %s in %s but %s in %s' % (name, seen[name][1], seen[name][0], value, path))
            seen.setdefault(name, (path, value))
    if 'R4' not in seen:
        fail('no part found in the guides')


def check_commands(readme):
    m = re.search(r'cmake --install build --prefix (\S+)', readme)
    if not m:
        fail('no install command in the README')
        return
    bin_dir = m.group(1) + '/bin'
    for path in ['README.md'] + sorted(os.path.relpath(p, SOURCE) for p in glob.glob(os.path.join(SOURCE, 'docs', '*.md'))):
        for n, line in enumerate(read(path).split('\n'), 1):
            if 'usermod' in line and '$USER' in line and 'sudo usermod' not in line:
                fail('%s:%d: usermod for "$USER" without sudo: in a root shell it adds root' % (path, n))
            if re.search(r'^1\. .*\b(bustime|busmon)\b', line) and '--target tools' not in read(path):
                fail('%s:%d: the bring-up runs a program that the build it shows does not build' % (path, n))
            for tool in re.findall(r'\b[sg]etcap\b[^`|]*?(\S+/bus\w+)', line):
                if os.path.dirname(tool) != bin_dir:
                    fail('%s:%d: %s is not where the README installs the programs (%s)' % (path, n, tool, bin_dir))


NUMBERS = ['one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten']


def check_program_count(readme):
    """Wherever the README counts the programs ("Seven programs", "all
    seven programs"), the count is the build's."""
    if 'lptbusd' not in PROGRAMS:
        print('docs_test: lptbusd is not built: the README\'s count of programs not checked')
        return
    counts = re.findall(r'\b(%s) programs\b' % '|'.join(NUMBERS), readme, re.I)
    if not counts:
        fail('the README does not say how many programs there are')
    for word in counts:
        if NUMBERS.index(word.lower()) + 1 != len(PROGRAMS):
            fail('the README says "%s programs"; the build has %d: %s' % (word, len(PROGRAMS), ', '.join(PROGRAMS)))


def wait_until(what, condition, seconds):
    """Polls `condition` until it holds, for at most `seconds`; False, and a
    failure naming `what`, when the time runs out."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    fail('waited %d s in vain for %s' % (seconds, what))
    return False


def section(text, start, end):
    """The text from the line starting with `start` to the next one
    starting with `end`."""
    m = re.search(r'^%s.*?(?=^%s)' % (re.escape(start), re.escape(end)), text, re.S | re.M)
    return m.group(0) if m else ''


def check_mpd_servers(listening, players):
    """docs/mpd.md's servers, one per player at the addresses of its table:
    each listens from the start, whether its changer answers or not (here
    only player 1's does), and the guide does not tie a server to a player
    that answers."""
    mpd_guide = read('docs/mpd.md')
    intro = mpd_guide[:mpd_guide.find('| Player |')].strip()
    table = re.findall(r'^\| (\d) \| (\d+\.\d+\.\d+\.\d+:\d+) \|', mpd_guide, re.M)
    silent = [p['player'] for p in players if not p['answers']]
    if not table or not silent:
        fail('docs/mpd.md has no table of servers, or every player answers: %s, %s' % (table, silent))
    for player, address in table:
        if address not in listening:
            fail("docs/mpd.md's server for player %s, %s, does not listen" % (player, address))
    if re.search(r'\banswers?\b', intro.split('\n\n')[-1]):
        fail('docs/mpd.md ties a player\'s server to its answer ("%s"), but the servers of players %s, which do '
             'not answer, listen' % (intro.split('\n\n')[-1].strip(), ', '.join(map(str, silent))))


def armed_timers(pid):
    """The seconds until each of the process's timer descriptors expires,
    for those that are armed (/proc/PID/fdinfo): for lptbusd, its next
    timer."""
    armed = []
    for fd in glob.glob('/proc/%d/fdinfo/*' % pid):
        try:
            with open(fd) as f:
                info = f.read()
        except OSError:
            continue
        m = re.search(r'it_value: \((\d+), (\d+)\)', info)
        if 'clockid:' in info and m and m.groups() != ('0', '0'):
            armed.append(int(m.group(1)) + int(m.group(2)) / 1e9)
    return armed


def bcd(n):
    """A number under 100 in the bus's number code, as bits."""
    return format((n // 10) << 4 | n % 10, '08b')


def check_own_frames_and_rest(guide, daemon, env, start, output, query):
    """What lptbusd sends of its own after the start, against docs/lptbusd.md:
    another sender on the line turns the playing changer's time code off,
    stops it, and forges a disc_info for a disc lptbusd knows otherwise;
    lptbusd's own frames are those its watch stream gives as sent by
    lptbusd while none of its clients sends anything. Then, at rest, it has
    no timer set and sends nothing."""
    query(['lptbusctl', 'send', 'play'])

    def player_1():
        try:
            return json.loads(query(['lptbusctl', '-j', 'status']))['players'][0]
        except ValueError:
            return {}
    watch = start(['lptbusctl', '-j', 'watch'], 'watch.out')

    def frames():
        """The frames watched so far: (sent by lptbusd, text)."""
        seen = []
        for line in output('watch.out').split('\n'):
            try:
                o = json.loads(line)
            except ValueError:
                continue
            if o.get('class') == 'frame':
                seen.append((o.get('source') == 'lptbusd', o.get('text', '')))
        return seen

    def own_since(start_at):
        """What lptbusd sent from the frame numbered `start_at` on: the
        command words."""
        return [re.sub(r'^player \d: (\w+).*', r'\1', text) for own, text in frames()[start_at:] if own and text]

    def taken(answer, reply):
        """Whether buscmd's command was carried out: answered `reply`, or
        already_did_that when a try before was taken unheard."""
        return re.search(r'^player 0: (%s|already_did_that)$' % reply, answer, re.M) is not None

    if not wait_until('the changer to play with its time code running',
                      lambda: any(not own and ': time ' in text for own, text in frames()), 10):
        return

    # Another sender's timecode_off: the time frames stop, and lptbusd asks
    # the changer after its silence (3 s), then turns the time code on. (A
    # player that plays has its time code turned on once, at once: a first
    # timecode_off may be answered so, and a second one then goes the way
    # of the silence. A frame of buscmd's that meets a time frame on the
    # line is lost: it is sent again.)
    for _ in range(2):
        silent_from = len(frames())
        if not wait_until('the changer to take buscmd\'s timecode_off',
                          lambda: taken(query(['buscmd', '-t', '500', 'timecode_off']), 'ready'), 10):
            return
        if not wait_until('lptbusd to turn the time code on again', lambda: 'timecode_on' in own_since(silent_from),
                          15):
            return
        sent = own_since(silent_from)
        if 'mode' in sent[:sent.index('timecode_on')]:
            break
    else:
        fail('lptbusd did not ask its mode of a playing changer whose time code stopped: %s' % sent)
        return
    # The changer stopped by another sender: no more time frames to meet
    # on the line.
    if not wait_until('the changer to stop at buscmd\'s stop',
                      lambda: taken(query(['buscmd', '-t', '500', 'stop']), 'stop')
                      and player_1().get('state') == 'stopped', 10):
        return
    # A disc_info nobody asked for, one track more than the disc has: the
    # changer's own answer for the disc, its track count changed.
    heard = output('busmon.out').split('\n')
    decoded = subprocess.run(['busdecode'], input='\n'.join(heard).encode(), env=env, stdout=subprocess.PIPE,
                             timeout=10).stdout.decode().split('\n')
    forged = None
    for bits, text in zip(heard, decoded):
        m = re.fullmatch(r'player 0: disc_info disc (\d+) index 1 trk (\d+) len (\d+):(\d+) frame (\d+)', text)
        if m and int(m.group(2)) < 99:
            disc, tracks, minutes, seconds, frame = map(int, m.groups())
            forged = bits[:-48] + ''.join(bcd(n) for n in (disc, 1, tracks + 1, minutes, seconds, frame))
            break
    if forged is None:
        fail('busmon saw no disc_info of the changer')
        return

    def forge():
        query(['buscmd', '-t', '300', forged])
        return 'player 1: query_disc %d' % disc in [text for own, text in frames() if own]
    if not wait_until('lptbusd to ask the changer of the disc a forged frame spoke of', forge, 10):
        return
    # The guide's sentence on what it sends of its own after the start.
    at_start = section(guide, '- **At start**', '- **')
    later = re.search(r'After the start (.*?)\.\s', at_start, re.S)
    named = set(re.findall(r'`(\w+)`', later.group(1))) if later else set()
    sent = set(own_since(0))
    if not later or not sent <= named:
        fail('lptbusd sends of its own, after the start, %s; docs/lptbusd.md\'s "After the start ..." names %s' %
             (', '.join(sorted(sent)), ', '.join(sorted(named)) or 'nothing'))

    # At rest: lptbusd's last question answered.
    if not wait_until('lptbusd to rest with no timer set, as docs/lptbusd.md says it does ("At rest it sleeps")',
                      lambda: not armed_timers(daemon.pid), 15):
        return
    rested = len(frames())
    time.sleep(2)
    if armed_timers(daemon.pid) or len(frames()) != rested:
        fail('docs/lptbusd.md says that at rest nothing wakes lptbusd, but it set a timer (%s s) or a frame '
             'went on the line: %s' % (armed_timers(daemon.pid), frames()[rested:]))
    watch.terminate()


def daemon_part():
    """Run inside a network namespace of its own (see check_daemon)."""
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True, timeout=10)
    guide = read('docs/lptbusd.md')
    work = tempfile.mkdtemp()
    env = programs_env()
    for key in ('MPD_HOST', 'MPD_PORT', 'XDG_CONFIG_HOME'):
        env.pop(key, None)
    # The shared line's file goes in the scratch folder (XDG_RUNTIME_DIR),
    # and with it, whatever ends the programs on the line.
    env.update({'HOME': work, 'XDG_RUNTIME_DIR': work, 'LPTBUS_SIM_CLOCK': 'real',
                'LPTBUS_PORT': 'sim:docs%d' % os.getpid(),
                'LPTBUS_SOCKET': os.path.join(work, 'lptbusd.sock'),
                'LPTBUS_MPD_CATALOGUE': os.path.join(SOURCE, 'contrib/lptbusd/catalogue.toml')})
    started = []

    def start(program, out, extra=None):
        argv = program if isinstance(program, list) else [program]
        p = subprocess.Popen(argv, env=dict(env, **(extra or {})), stdin=subprocess.DEVNULL,
                             stdout=open(os.path.join(work, out), 'w'), stderr=subprocess.STDOUT)
        started.append(p)
        return p

    def output(name):
        with open(os.path.join(work, name), errors='replace') as f:
            return f.read()

    def query(args):
        return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=10).stdout.decode('utf-8', 'replace')

    try:
        # busmon and the simulated changer on a line of their own; busmon is
        # on the line once it has seen a question answered.
        start('busmon', 'busmon.out')
        start('buschangers', 'buschangers.out', {'LPTBUS_SIM_PLAYERS': '1'})
        if not wait_until('busmon to see a question of buscmd answered',
                          lambda: 'disc_info' in query(['buscmd', '-t', '1000', 'query_disc', '1'])
                          and len(re.findall('^1', output('busmon.out'), re.M)) >= 2, 30):
            return
        before = len(output('busmon.out'))
        daemon = start('lptbusd', 'lptbusd.out')

        # Its start is over once the scan of the magazine it makes of its
        # own ends: a scan asked for waits for it, then checks the slots.
        def started_up():
            return subprocess.run(['lptbusctl', 'scan'], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=60).returncode == 0
        if not wait_until('lptbusd to finish its start', started_up, 60):
            print(output('lptbusd.out'))
            return

        # What it sent of its own: the commands busmon saw (replies, from the
        # one changer at player 1, show as "player 0"; a frame that met
        # another on the line, which busdecode prints as bits, is sent again).
        frames = output('busmon.out')[before:]
        decoded = subprocess.run(['busdecode'], input=frames.encode(), env=env, stdout=subprocess.PIPE,
                                 timeout=10).stdout.decode()
        sent = set(re.findall(r'^player [1-9]: (\w+)', decoded, re.M))
        at_start = section(guide, '- **At start**', '- **')
        named = set(re.findall(r'`(\w+)`', at_start))
        if not sent:
            fail('busmon saw lptbusd send nothing:\n' + decoded)
        if not sent <= named:
            fail('lptbusd sends at start %s, which docs/lptbusd.md does not name among what it sends of its '
                 'own (%s)' % (', '.join(sorted(sent - named)), ', '.join(sorted(named))))

        # What it listens on: every TCP socket listening in this namespace
        # is lptbusd's; each must be one docs/lptbusd.md names.
        listening = set()
        for table in ('/proc/net/tcp', '/proc/net/tcp6'):
            with open(table) as f:
                for row in f.read().split('\n')[1:]:
                    fields = row.split()
                    if len(fields) > 3 and fields[3] == '0A':
                        address, port = fields[1].split(':')
                        if len(address) == 8:
                            address = '.'.join(str(int(address[i:i + 2], 16)) for i in (6, 4, 2, 0))
                        listening.add('%s:%d' % (address, int(port, 16)))
        socket_section = section(guide, '## The socket', '## ')
        documented = set(re.findall(r'`(\d+\.\d+\.\d+\.\d+:\d+)`', socket_section))
        if not listening:
            fail('lptbusd listens on no TCP port')
        if not listening <= documented:
            fail('lptbusd listens on %s; docs/lptbusd.md names %s' %
                 (', '.join(sorted(listening)), ', '.join(sorted(documented)) or 'none'))
        check_mpd_servers(listening, json.loads(query(['lptbusctl', '-j', 'status']))['players'])

        # The MPD guide's mpc sessions, with these programs.
        if shutil.which('mpc') is None:
            cannot_check("docs/mpd.md's mpc sessions", 'mpc is not installed')
        elif run_sessions(read('docs/mpd.md'), 'docs/mpd.md', env, work) == 0:
            fail('no mpc session found in docs/mpd.md')

        check_own_frames_and_rest(guide, daemon, env, start, output, query)
        daemon.send_signal(signal.SIGTERM)
        if daemon.wait(timeout=10) != 0:
            fail('lptbusd ended with status %d:\n%s' % (daemon.returncode, output('lptbusd.out')))
    finally:
        for p in started:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        shutil.rmtree(work)


def check_daemon():
    """lptbusd against its guides, run in a network namespace (and a user
    namespace, so that no privilege is needed) of its own."""
    if 'lptbusd' not in PROGRAMS:
        print('docs_test: lptbusd is not built: the guides of lptbusd not checked against it')
        return
    if subprocess.run(['unshare', '-rn', 'true'], stderr=subprocess.DEVNULL).returncode != 0:
        cannot_check('lptbusd against its guides', 'no network namespace can be made (unshare -rn)')
        return
    if shutil.which('ip') is None:
        cannot_check('lptbusd against its guides', 'ip is not installed (package iproute2)')
        return
    r = subprocess.run(['unshare', '-rn', sys.executable, os.path.abspath(__file__), '--daemon', SOURCE, BUILD],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
    print(r.stdout.decode('utf-8', 'replace'), end='')
    if r.returncode == SKIPPED:
        left_out.append('part of lptbusd against its guides')
    elif r.returncode != 0:
        failures.append('lptbusd against its guides')


if DAEMON_PART:
    daemon_part()
else:
    readme = read('README.md')
    check_readme_sessions(readme)
    check_manual_page_note(readme)
    check_part_names()
    check_commands(readme)
    check_program_count(readme)
    check_daemon()
if failures:
    sys.exit(1)
if left_out:
    if not DAEMON_PART:
        print('docs_test: skipped in part: ' + ', '.join(left_out))
    sys.exit(SKIPPED)
if not DAEMON_PART:
    print('docs_test: passed')
