#!/usr/bin/env python3
"""Runs the bus's sigrok protocol decoder through sigrok-cli on traces that
the tools write themselves and on Value Change Dumps written here, and
checks the frames and warnings it reports.

    check_decoder.py BUILD_DIR

Exits non-zero with a message for every case that fails.
"""

import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DECODERS = os.path.normpath(os.path.join(HERE, '..', '..', 'contrib', 'sigrok'))

build = sys.argv[1]
BUSCMD = os.path.join(build, 'buscmd', 'buscmd')
BUSMON = os.path.join(build, 'busmon', 'busmon')
BUSDECODE = os.path.join(build, 'busdecode', 'busdecode')
scratch = tempfile.mkdtemp(prefix='lptbus-sigrok-')
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL: ' + what, file=sys.stderr)


def decode(path, options=''):
    """Frames and warnings the decoder reports for a VCD file, with what
    sigrok-cli wrote on standard error and its exit status."""
    env = dict(os.environ, SIGROKDECODE_DIR=DECODERS)
    command = ['sigrok-cli', '-I', 'vcd', '-i', path, '-P', 'lptbus' + options,
               '-A', 'lptbus=frames:warnings']
    run = subprocess.run(command, env=env, capture_output=True, text=True)
    frames, warnings = [], []
    for line in run.stdout.splitlines():
        text = line.split(': ', 1)[1]
        (frames if re.fullmatch('[01]+', text) else warnings).append(text)
    return frames, warnings, run.stderr, run.returncode


def check_decodes(path, frames, what, options='', warnings=()):
    got_frames, got_warnings, err, status = decode(path, options)
    check(got_frames == frames, '%s: frames %s, expected %s' % (what, got_frames, frames))
    check(len(got_warnings) == len(warnings) and
          all(w in g for w, g in zip(warnings, got_warnings)),
          '%s: warnings %s, expected %s' % (what, got_warnings, list(warnings)))
    check(err == '' and status == 0, '%s: sigrok-cli status %d, %r' % (what, status, err))


def tool_env(trace, **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith('LPTBUS_')}
    env.update(LPTBUS_SIM_CLOCK='virtual', LPTBUS_TRACE=trace)
    env.update(settings)
    return env


def received(lines):
    """The frames in the output of buscmd -d or busmon: every line of bits."""
    frames = []
    for line in lines:
        line = line.split(' -> ')[0]
        if line.startswith('command: '):
            line = line[len('command: '):]
        if re.fullmatch('[01]+', line):
            frames.append(line)
    return frames


# Traces written by the tools: the decoder reads exactly the frames that
# buscmd sent and received, and that busmon heard.
def tool_traces():
    script = os.path.join(scratch, 'script.txt')
    with open(script, 'w') as f:
        # A second controller talking to both changers, and frames at the
        # ends of the unit range that the changers read, among them
        # busmon's longest: 100 bits. (busmon cuts a longer frame in two,
        # the decoder does not.)
        f.write('100 frame 1001000000000010\n'
                '300 frame 1001100001010000000000010000010100000011 unit=480\n'
                '500 frame 10011000 unit=720\n'
                '700 frame 1\n'
                '900 frame 0\n'
                '1100 frame %s\n'
                '1300 pulse 2400\n'
                '1500 frame 1001000100000000\n'
                '3000 key\n' % ('10' * 50))
    runs = [
        ('buscmd play_dt', [BUSCMD, '-d', '-w', '-t', '1000', 'play_dt', '3', '2'], {}),
        ('buscmd, two changers', [BUSCMD, '-d', '-w', '-t', '500', '-p', '3', 'query_disc', '3'],
         {'LPTBUS_SIM_PLAYERS': '1,3'}),
        # (With -t -1 it would end before the frame's quiet time is over,
        # and so would its trace: the decoder warns of a frame cut short.)
        ('buscmd, a 100-bit raw frame', [BUSCMD, '-d', '-t', '100', '1101' * 25], {}),
        ('busmon', [BUSMON], {'LPTBUS_SIM_SCRIPT': script, 'LPTBUS_SIM_PLAYERS': '1,2'}),
    ]
    traces = []
    for what, command, settings in runs:
        trace = os.path.join(scratch, 'trace%d.vcd' % len(traces))
        run = subprocess.run(command, env=tool_env(trace, **settings), capture_output=True,
                             text=True, stdin=subprocess.DEVNULL)
        check(run.returncode == 0, '%s: status %d, %r' % (what, run.returncode, run.stderr))
        frames = received(run.stdout.splitlines())
        check(frames, '%s: no frame on the bus' % what)
        check_decodes(trace, frames, what + ' trace')
        traces.append((trace, frames))
    return traces


def frame_levels(bits, unit):
    """(active, length) levels of one frame with the given unit."""
    levels = [(True, 4 * unit)]
    for b in bits:
        levels += [(False, unit), (True, 2 * unit if b == '1' else unit)]
    return levels + [(False, unit)]


def write_vcd(path, levels, jitter=0, seed=0, timescale_us=1, active_high=True, end_us=30000):
    """A Value Change Dump of the line: idle, then the levels in us, each
    edge moved by up to +-jitter us; then idle until end_us after the last."""
    rng = random.Random(seed)
    ticks = lambda t: int(round(t / timescale_us))
    unit = {1: '1 us', 0.1: '100 ns'}[timescale_us]
    on, off = ('1', '0') if active_high else ('0', '1')
    lines = ['$timescale %s $end' % unit, '$scope module bus $end', '$var wire 1 ! line $end',
             '$upscope $end', '$enddefinitions $end', '#0', '$dumpvars', off + '!', '$end']
    t = 1000.0
    for active, length in levels:
        lines += ['#%d' % ticks(t + rng.uniform(-jitter, jitter)), (on if active else off) + '!']
        t += length
    lines += ['#%d' % ticks(t + rng.uniform(-jitter, jitter)), off + '!']
    lines.append('#%d' % ticks(t + end_us))
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def random_frames(rng, count):
    return [''.join(rng.choice('01') for _ in range(rng.randint(1, 64))) for _ in range(count)]


def quiet(length):
    return [(False, length)]


# Frames with units from 460 to 880 us and every edge moved by up to 50 us.
def units_and_jitter():
    rng = random.Random(15)
    path = os.path.join(scratch, 'units.vcd')
    for unit in range(460, 881, 20):
        frames = random_frames(rng, 30)
        levels = []
        for bits in frames:
            levels += frame_levels(bits, unit) + quiet(20000)
        # With the receiver's thresholds the unit range itself reads exactly;
        # with every edge moved as well, a 1 of the shortest unit can come
        # down to 820 us and a 0 of the longest up to 980 us, so the
        # thresholds that go with the unit are given as options.
        write_vcd(path, levels)
        check_decodes(path, frames, 'unit %d us' % unit)
        scaled = ':zero_max_us=%d:quiet_us=%d:first_quiet_us=%d' % (1.5 * unit, 3 * unit, 9 * unit)
        write_vcd(path, levels, jitter=50, seed=unit)
        check_decodes(path, frames, 'unit %d us, jitter 50 us' % unit, scaled)
        if 520 <= unit <= 780:
            # Here the receiver's own thresholds leave room for the jitter.
            write_vcd(path, levels, jitter=50, seed=7)
            check_decodes(path, frames, 'unit %d us, jitter 50 us, receiver thresholds' % unit)

    # Another timescale and the other polarity.
    frames = random_frames(rng, 8)
    levels = []
    for bits in frames:
        levels += frame_levels(bits, 600) + quiet(10000)
    write_vcd(path, levels, jitter=50, seed=1, timescale_us=0.1)
    check_decodes(path, frames, '100 ns timescale')
    write_vcd(path, levels, jitter=50, seed=2, active_high=False)
    check_decodes(path, frames, 'active low', ':polarity=active-low')


# The receiver's limits, to the microsecond.
def thresholds():
    path = os.path.join(scratch, 'limits.vcd')
    sync, gap, one = (True, 2400), (False, 600), (True, 1200)
    cases = [
        ('a 900 us pulse is a 0', [sync, gap, (True, 900), gap], ['0'], []),
        ('a 901 us pulse is a 1', [sync, gap, (True, 901), gap], ['1'], []),
        ('a 1799 us gap is a gap', [sync, gap, one, (False, 1799), (True, 600), gap, one, gap],
         ['101'], []),
        # After 1800 us of quiet the next pulse is the sync of another frame.
        ('a 1800 us gap ends the frame', [sync, gap, one, (False, 1800), (True, 600), gap, one, gap],
         ['1', '1'], []),
        ('a 5399 us first gap is a gap', [sync, (False, 5399), one, gap, (True, 600), gap, one, gap],
         ['101'], []),
        ('a 5400 us first gap ends the frame', [sync, (False, 5400), one, gap, (True, 600), gap, one, gap],
         ['01'], []),
        ('a 1799 us pulse is a 1', [sync, gap, one, gap, (True, 1799), gap, (True, 600), gap],
         ['110'], []),
        # The line stays active for the frame's quiet time: the frame ends
        # there; the pulse's end is the end of the next sync.
        ('an 1800 us pulse ends the frame', [sync, gap, one, gap, (True, 1800), gap, (True, 600), gap],
         ['1', '0'], ['Pulse too long for a 1']),
        ('a 5000 us pulse ends the frame', [sync, gap, one, gap, (True, 5000), gap, (True, 600), gap],
         ['1', '0'], ['Pulse too long for a 1']),
        # A sync with nothing after it is no frame.
        ('a lone sync', [sync], [], []),
    ]
    for what, levels, frames, warnings in cases:
        write_vcd(path, levels)
        check_decodes(path, frames, what, warnings=warnings)


# Glitches and cut files give warnings, never an exception.
def damage(traces):
    path = os.path.join(scratch, 'glitch.vcd')
    sync, gap, one, zero = (True, 2400), (False, 600), (True, 1200), (True, 600)
    # A spike in a gap reads as the receiver reads it: as one more pulse.
    write_vcd(path, [sync, gap, one, (False, 290), (True, 20), (False, 290), zero, gap, one, gap])
    check_decodes(path, ['1001'], 'a spike in a gap', warnings=['Glitch: pulse 20 us'])
    # A drop in a pulse splits it.
    write_vcd(path, [sync, gap, (True, 590), (False, 20), (True, 590), gap, one, gap])
    check_decodes(path, ['001'], 'a drop in a pulse',
                  warnings=['Glitch: gap 20 us'])
    # A spike on the idle line is a sync with nothing after it.
    write_vcd(path, [(True, 5)] + quiet(10000) + [sync, gap, one, gap])
    check_decodes(path, ['1'], 'a spike on the idle line', warnings=['Glitch: pulse 5 us'])

    # A trace cut in the middle of a frame, at the end of a line and in
    # the middle of one: the frames before it, and a warning.
    trace, frames = traces[0]
    with open(trace) as f:
        text = f.read()
    stamps = [m.start() for m in re.finditer(r'^#', text, re.M)]
    body = text.index('$enddefinitions')
    stamps = [s for s in stamps if s > body]
    # The command frame has 32 bits: 2 edges for the sync, 2 per bit, so
    # the 30th change of the line is in its middle.
    cut = stamps[30]
    for what, end in (('at a line', cut), ('in a line', cut + 3)):
        with open(path, 'w') as f:
            f.write(text[:end])
        got_frames, got_warnings, err, status = decode(path)
        check(got_frames == [] and len(got_warnings) == 1 and
              got_warnings[0].startswith('Frame cut short by the end of the data after '),
              'trace cut %s: frames %s, warnings %s' % (what, got_frames, got_warnings))
        check('Traceback' not in err and 'rror' not in err and status == 0,
              'trace cut %s: sigrok-cli status %d, %r' % (what, status, err))
    # Cut after the first frame has ended: that frame, and a warning for
    # the second, ten changes after the first long quiet.
    times = [int(text[s + 1:text.index('\n', s)]) for s in stamps]
    quiet_end = next(i for i in range(1, len(times)) if times[i] - times[i - 1] > 5000)
    second = stamps[quiet_end + 10]
    with open(path, 'w') as f:
        f.write(text[:second])
    got_frames, got_warnings, err, status = decode(path)
    check(got_frames == frames[:1] and len(got_warnings) == 1 and 'cut short' in got_warnings[0],
          'trace cut in its second frame: frames %s, warnings %s' % (got_frames, got_warnings))


# The documented pipeline: sigrok-cli's frames, the decoder's prefix taken
# off, into busdecode.
def pipeline(traces):
    trace, frames = traces[0]
    env = dict(os.environ, SIGROKDECODE_DIR=DECODERS)
    command = ("sigrok-cli -I vcd -i '%s' -P lptbus -A lptbus=frames:warnings"
               " | sed 's/^lptbus-1: //' | '%s'" % (trace, BUSDECODE))
    run = subprocess.run(['sh', '-c', command], env=env, capture_output=True, text=True)
    expected = subprocess.run([BUSDECODE], input=''.join(f + '\n' for f in frames),
                              capture_output=True, text=True).stdout
    check(run.stdout == expected and run.stdout.startswith('player 1: play_dt 3 2\n'),
          'pipeline: %r, expected %r' % (run.stdout, expected))


traces = tool_traces()
units_and_jitter()
thresholds()
damage(traces)
pipeline(traces)
if failures:
    print('%d failed' % len(failures), file=sys.stderr)
    sys.exit(1)
print('sigrok decoder: all cases passed')
