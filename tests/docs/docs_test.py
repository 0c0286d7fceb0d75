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
  (the README's first command builds buscmd alone).

usage: docs_test.py SOURCE_DIR BUILD_DIR
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE, BUILD = sys.argv[1], sys.argv[2]
PROGRAMS = ['buscmd', 'busmon', 'bustime', 'busdecode', 'buschangers']
failures = []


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


def check_readme_sessions(readme):
    env = dict(os.environ)
    env['PATH'] = os.pathsep.join(os.path.join(BUILD, p) for p in PROGRAMS) + os.pathsep + env['PATH']
    for key in list(env):
        if key.startswith('LPTBUS_'):
            del env[key]
    # The simulated port gives the same output on either clock; the virtual
    # one takes no wall time.
    env['LPTBUS_SIM_CLOCK'] = 'virtual'
    ran = 0
    for block in console_blocks(readme):
        pairs = sessions(block)
        if not pairs or any(c.startswith('export ') for c, _ in pairs):
            continue
        if 'sigrok-cli' in block and shutil.which('sigrok-cli') is None:
            print('docs_test: sigrok-cli not installed: a session left out')
            continue
        work = tempfile.mkdtemp()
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
                ran += 1
                got = r.stdout.decode('utf-8', 'replace')
                if got != shown:
                    fail('README session "%s" prints\n%s\nnot, as shown,\n%s' % (command, got, shown))
        finally:
            shutil.rmtree(work)
    if ran < 8:
        fail('only %d README commands were run: the sessions were not found' % ran)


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


readme = read('README.md')
check_readme_sessions(readme)
check_manual_page_note(readme)
check_part_names()
check_commands(readme)
if failures:
    sys.exit(1)
print('docs_test: passed')
