// The reply vocabulary: reply addresses, the response table, and the decoder
// that turns one received frame into readable text.
#ifndef LPTBUS_VOCAB_REPLY_H
#define LPTBUS_VOCAB_REPLY_H

// Decodes one received line of bit characters (without its newline) into
// "player N: name" followed by the reply's fields. Returns a static buffer
// of 256 characters that the next call overwrites, or an empty text (never
// that buffer) when the reply address or the reply code is unknown.
//
// The line is only read, never past its terminator, and the text is cut at
// 255 characters, so a line of any length fits.
const char *decode_reply(const char *line);

#endif
