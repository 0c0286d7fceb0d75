## SPDX-License-Identifier: GPL-2.0-or-later
##
## Protocol decoder for the one-wire bus of lptbus's disc changers.
##
## A frame: a sync pulse (the line active), then for each bit an idle gap
## and an active pulse, short for 0 and long for 1, then a closing gap
## after which the line rests idle. The nominal unit is 600 us: a 4-unit
## sync, 1-unit gaps, 1-unit pulses for 0 and 2-unit pulses for 1.
##
## Pulses are classified as the tools' receiver classifies them, with its
## thresholds as the defaults: a pulse of up to 900 us is a 0, a longer one
## a 1; the frame ends once the line has not changed for 5400 us after the
## sync, or for 1800 us after any later edge. Every edge counts, however
## short the level before it (a glitch gets a warning, and then reads as
## it would for the receiver).

import sigrokdecode as srd

# Annotation classes.
ANN_SYNC, ANN_BIT, ANN_FRAME, ANN_WARNING = range(4)


def us(samples, samplerate):
    return samples * 1e6 / samplerate


class Decoder(srd.Decoder):
    api_version = 3
    id = 'lptbus'
    name = 'lptbus'
    longname = 'lptbus disc changer bus'
    desc = 'One-wire disc changer control bus, frames of pulse-length coded bits.'
    license = 'gplv2+'
    inputs = ['logic']
    outputs = []
    tags = ['Embedded/industrial']
    channels = (
        {'id': 'line', 'name': 'line', 'desc': 'The bus line'},
    )
    options = (
        {'id': 'polarity', 'desc': 'Line level while active',
         'default': 'active-high', 'values': ('active-high', 'active-low')},
        {'id': 'zero_max_us', 'desc': 'Longest pulse read as 0 (us)',
         'default': 900},
        {'id': 'first_quiet_us', 'desc': 'Quiet after the sync that ends a frame (us)',
         'default': 5400},
        {'id': 'quiet_us', 'desc': 'Quiet after a later edge that ends a frame (us)',
         'default': 1800},
        {'id': 'glitch_us', 'desc': 'Levels shorter than this are glitches (us)',
         'default': 100},
    )
    annotations = (
        ('sync', 'Sync'),
        ('bit', 'Bit'),
        ('frame', 'Frame'),
        ('warning', 'Warning'),
    )
    annotation_rows = (
        ('syncs', 'Sync', (ANN_SYNC,)),
        ('bits', 'Bits', (ANN_BIT,)),
        ('frames', 'Frames', (ANN_FRAME,)),
        ('warnings', 'Warnings', (ANN_WARNING,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None
        self.active = None      # the line is active (after the polarity)
        self.edge_at = None     # where the current level began; None before the first edge
        self.frame_at = None    # where the sync of the frame being read began; None between frames
        self.first_interval = False  # the gap after the sync is being timed
        self.bits = ''
        self.last_pulse_end = None

    def metadata(self, key, value):
        if key == srd.SRD_CONF_SAMPLERATE:
            self.samplerate = value

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)
        self.active_value = 1 if self.options['polarity'] == 'active-high' else 0

    def samples(self, option):
        return max(1, int(round(self.options[option] * self.samplerate / 1e6)))

    def put_ann(self, ss, es, cls, texts):
        self.put(ss, es, self.out_ann, [cls, texts])

    def warn(self, ss, es, texts):
        self.put_ann(ss, es, ANN_WARNING, texts)

    def duration(self, ss, es):
        return '%d us' % round(us(es - ss, self.samplerate))

    def level_ended(self, at, line_was_active):
        '''The level that began at self.edge_at ends at sample at.'''
        start = self.edge_at if self.edge_at is not None else 0
        if self.edge_at is not None and at - self.edge_at < self.glitch:
            what = 'pulse' if line_was_active else 'gap'
            self.warn(start, at, ['Glitch: %s %s' % (what, self.duration(start, at)),
                                  'Glitch', 'G'])
        if self.frame_at is not None:
            self.first_interval = False
            if line_was_active:
                bit = '0' if at - start <= self.zero_max else '1'
                self.bits += bit
                self.last_pulse_end = at
                self.put_ann(start, at, ANN_BIT, [bit])
        elif line_was_active:
            # The end of any active level outside a frame starts one.
            self.put_ann(start, at, ANN_SYNC, ['Sync %s' % self.duration(start, at),
                                               'Sync', 'S'])
            self.frame_at = start
            self.first_interval = True
            self.bits = ''

    def edge(self, at, active):
        self.level_ended(at, self.active)
        self.active = active
        self.edge_at = at

    def frame_ended(self, at):
        '''No change of the line for the frame's quiet time, up to sample at.'''
        if self.active:
            self.warn(self.edge_at, at,
                      ['Pulse too long for a 1 (%s or more): the frame ends'
                       % self.duration(self.edge_at, at), 'Pulse too long', 'L'])
        if self.bits:
            self.put_ann(self.frame_at, self.last_pulse_end, ANN_FRAME, [self.bits])
        self.frame_at = None
        self.bits = ''

    def data_ended(self):
        at = self.samplenum
        if self.frame_at is not None:
            self.warn(self.frame_at, at,
                      ['Frame cut short by the end of the data after %d bits: %s'
                       % (len(self.bits), self.bits or '(none)'), 'Frame cut short', 'C'])
        elif self.active and self.edge_at is not None:
            self.warn(self.edge_at, at, ['The data ends with the line active',
                                         'Cut short', 'C'])

    def wait_for(self, conditions):
        try:
            return self.wait(conditions)
        except (EOFError, SystemError):
            # The end of the data. libsigrokdecode 0.5 breaks off wait()
            # without an exception of its own, which Python turns into a
            # SystemError; later versions raise EOFError.
            self.data_ended()
            raise

    def decode(self):
        if not self.samplerate:
            self.warn(0, 0, ['No sample rate: pulses cannot be timed', 'No sample rate'])
            return
        self.zero_max = self.samples('zero_max_us')
        self.first_quiet = self.samples('first_quiet_us')
        self.quiet = self.samples('quiet_us')
        self.glitch = self.options['glitch_us'] * self.samplerate / 1e6

        pins = self.wait_for({})
        self.active = pins[0] == self.active_value
        while True:
            if self.frame_at is None:
                pins = self.wait_for({0: 'e'})
                self.edge(self.samplenum, pins[0] == self.active_value)
                continue
            limit = self.first_quiet if self.first_interval else self.quiet
            pins = self.wait_for([{0: 'e'}, {'skip': limit}])
            active = pins[0] == self.active_value
            if self.matched[1]:
                self.frame_ended(self.samplenum)
                # An edge exactly at the end of the quiet time comes after it.
                if active != self.active:
                    self.edge(self.samplenum, active)
            else:
                self.edge(self.samplenum, active)
