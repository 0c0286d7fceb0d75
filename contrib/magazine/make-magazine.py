#!/usr/bin/env python3
"""Writes a magazine file for the simulated changers (LPTBUS_SIM_MAGAZINE,
see docs/changers.md) on standard output: a full magazine of SLOTS discs
(200 unless given), whose track counts pair up around 10 (10 - k and
10 + k, k from 0 to 5) so that it holds exactly ten times as many tracks as
discs, each 1:30 to 6:29 long.

The same seed always gives the same file: the numbers come from a
generator of this script's own, not from Python's random module, whose
algorithms may change between versions. 200-discs.magazine next to this
script is its output with the defaults; a test makes it again and compares.

usage: make-magazine.py [SLOTS [SEED]]
"""
import sys

MASK = (1 << 64) - 1


class Numbers:
    """A 64-bit linear congruential generator; each number is taken from
    the high bits of its state, the ones that vary best."""

    def __init__(self, seed):
        self.state = seed & MASK

    def below(self, n):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return (self.state >> 33) * n >> 31


def main(argv):
    slots = int(argv[1]) if len(argv) > 1 else 200
    seed = int(argv[2]) if len(argv) > 2 else 1
    if not 2 <= slots <= 200 or slots % 2:
        sys.exit('make-magazine.py: SLOTS must be an even number from 2 to 200')
    numbers = Numbers(seed)
    out = ['# %d discs of %d tracks in all, made by contrib/magazine/make-magazine.py %d %d.'
           % (slots, 10 * slots, slots, seed),
           '# Made, not written: run the script again rather than edit this file.',
           'slots %d' % slots]
    for pair in range(slots // 2):
        k = numbers.below(6)
        for slot, tracks in ((2 * pair + 1, 10 - k), (2 * pair + 2, 10 + k)):
            lengths = []
            for _ in range(tracks):
                seconds = 90 + numbers.below(300)
                lengths.append('%d:%02d' % (seconds // 60, seconds % 60))
            out.append('%d: %s' % (slot, ' '.join(lengths)))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main(sys.argv)
