'''
The one-wire control bus of lptbus's disc changers, as the tools' receiver
reads it: every active level that is not part of a frame is a sync, and
its return to idle starts a frame; then each active pulse is a bit, 0 when
it is short, 1 when it is long, until the line stays quiet.

The frame is shown as a bit string and nothing more: what the bits mean is
lptbus's business. Pipe the frames into busdecode to read them.
'''

from .pd import Decoder
