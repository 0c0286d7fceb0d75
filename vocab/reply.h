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

// The same for a reader of recorded frames (busdecode), which must never
// show a cut reply as a whole one:
// - a reply shorter than its layout shows only the fields that stand whole
//   in it, followed by " (cut: N of M bits)": N bits of the M its layout
//   has (a flag of the mode reply is a field of one bit);
// - player_type's bits are not copied into the text, which ends with the
//   space before them: *rest points at them in the line, to be printed
//   after the text, so that they come out whole however long the line.
//   For every other line *rest is an empty text.
const char *decode_reply_whole(const char *line, const char **rest);

#endif
