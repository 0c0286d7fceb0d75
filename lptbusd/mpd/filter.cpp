/*
 * Reads the filter arguments of a query into a tree of conditions and tests songs against it.
 * Filter::parse() takes old-style type and value pairs as well as parenthesised expressions, which
 * Parser turns into nodes by recursive descent; the top-level clauses must all match. A song is
 * prepared once as an IndexedSong, with its tag types looked up and its values case-folded, so
 * that a comparison only has to pick the raw or the folded string. Both sides go through
 * fold_case(), which is what makes folded strings comparable. A regular expression that reaches
 * its work limit is recorded through the `failed` flag, which callers must consult besides the
 * result.
 */
#include "lptbusd/mpd/filter.h"

#include <strings.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#ifdef LPTBUS_HAVE_ICU
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#endif
#ifdef LPTBUS_HAVE_PCRE2
// The header needs this before it is included: it selects the 8-bit functions and types behind the
// plain pcre2_ names used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace lptbus {
namespace mpd {

namespace {

// Indexed by the numeric value of TagType, so the order here must be that of the enum. A name too
// many does not compile, but one too few leaves a null pointer at the end, on which
// parse_tag_name() would call strlen().
const char *const tag_names[tag_type_count] = {
    "Artist",
    "ArtistSort",
    "Album",
    "AlbumSort",
    "AlbumArtist",
    "AlbumArtistSort",
    "Title",
    "Track",
    "Name",
    "Genre",
    "Date",
    "OriginalDate",
    "Composer",
    "ComposerSort",
    "Performer",
    "Conductor",
    "Work",
    "Movement",
    "MovementNumber",
    "Ensemble",
    "Location",
    "Grouping",
    "Comment",
    "Disc",
    "Label",
    "MUSICBRAINZ_ARTISTID",
    "MUSICBRAINZ_ALBUMID",
    "MUSICBRAINZ_ALBUMARTISTID",
    "MUSICBRAINZ_TRACKID",
    "MUSICBRAINZ_RELEASETRACKID",
    "MUSICBRAINZ_WORKID",
};

// The lengths are compared first because strncasecmp() over a.size() characters alone would accept
// a prefix, such as "Art" for "Artist". It also means `a` needs no terminating NUL.
bool equal_ignoring_case(std::string_view a, const char *b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Changes A to Z only, whatever the locale. Bytes from 0x80 up stay as they are, so UTF-8
// sequences are not damaged.
std::string fold_ascii(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Gives an empty string for TagType::count, the value that stands for no known tag.
const char *tag_name(TagType type) {
    unsigned i = static_cast<unsigned>(type);
    return i < tag_type_count ? tag_names[i] : "";
}

// An unknown name gives TagType::count, so callers must test for it before they use the result as
// an index.
TagType parse_tag_name(std::string_view name) {
    for (unsigned i = 0; i < tag_type_count; ++i)
        if (equal_ignoring_case(name, tag_names[i]))
            return static_cast<TagType>(i);
    return TagType::count;
}

// One step of a chain that match_tag() follows until it gets TagType::count: AlbumArtistSort leads
// to AlbumArtist, then to Artist, then ends. A new entry must not close a circle, or that loop
// would not end.
TagType tag_fallback(TagType type) {
    switch (type) {
    case TagType::album_artist_sort:
        return TagType::album_artist;
    case TagType::album_artist:
    case TagType::artist_sort:
        return TagType::artist;
    case TagType::album_sort:
        return TagType::album;
    default:
        return TagType::count;
    }
}

// With ICU this is full Unicode folding, so "Straße" becomes "strasse"; without it only ASCII
// letters change. Text that ICU can't convert, such as invalid UTF-8, comes back unchanged rather
// than as an error, so it can still be compared byte for byte.
std::string fold_case(std::string_view text) {
#ifdef LPTBUS_HAVE_ICU
    // Pure ASCII needs no trip through UTF-16, and the simple folding gives the same result for
    // it.
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        return fold_ascii(text);
    // ICU counts in int32_t. At this bound the folding buffer below, three times the length plus
    // one, still fits that type.
    if (text.size() > static_cast<size_t>(INT32_MAX / 4))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_length = 0;
    // A first call without a buffer only measures. ICU reports U_BUFFER_OVERFLOW_ERROR when the
    // text is sound but has no room, so that one status counts as success here.
    u_strFromUTF8(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::string(text);
    std::u16string wide(static_cast<size_t>(wide_length), u'\0');
    // The status must be reset: ICU functions return at once when they are handed one that already
    // holds a failure.
    status = U_ZERO_ERROR;
    // The buffer has no room for a terminating NUL. ICU answers that with a warning, which
    // U_FAILURE() does not count, and the length is known anyway.
    u_strFromUTF8(wide.data(), wide_length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        return std::string(text);
    // Full folding may lengthen the text (ß becomes ss): at most threefold.
    std::u16string folded(wide.size() * 3 + 1, u'\0');
    int32_t n = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(), wide_length,
                              U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status))
        return std::string(text);
    // One UTF-16 unit needs at most three bytes of UTF-8; a surrogate pair needs four for its two
    // units. The string is cut to the real length afterwards.
    std::string out(static_cast<size_t>(n) * 3, '\0');
    int32_t bytes = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, folded.data(), n, &status);
    if (U_FAILURE(status))
        return std::string(text);
    out.resize(static_cast<size_t>(bytes));
    return out;
#else
    return fold_ascii(text);
#endif
}

// Builds `types` and `folded` parallel to song.tags: index i means the same tag in all three. A
// tag with an unknown name is kept as TagType::count instead of being dropped, since dropping it
// would shift the indexes. Changing song.tags later would break this.
IndexedSong::IndexedSong(Song s) : song(std::move(s)) {
    types.reserve(song.tags.size());
    folded.reserve(song.tags.size());
    for (auto &tag : song.tags) {
        types.push_back(parse_tag_name(tag.first));
        folded.push_back(fold_case(tag.second));
    }
    folded_file = fold_case(song.file);
}

// Returns the first value when a tag occurs several times. The pointer leads into this song's own
// tags, so it must not outlive them.
const std::string *IndexedSong::value(TagType type) const {
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == type)
            return &song.tags[i].second;
    return nullptr;
}

// The empty path is refused too, as its single segment is empty. "a/../b" fails at its second
// segment, while "a/..b" passes because only the exact names are refused.
bool is_safe_relative_path(std::string_view path) {
    // Every segment between slashes holds something other than one or two
    // dots: no empty segment (so no leading, trailing or double slash),
    // no "." and no "..".
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                     : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        // After a trailing slash this equals path.size(), which substr() still accepts; the next
        // round then finds an empty segment and refuses the path.
        start = end + 1;
    }
}

// A plain prefix test is not enough: "a/b" is a prefix of "a/bc" but not its folder, so the
// character after the prefix must be a slash. An empty folder contains every path.
bool is_same_or_inside(std::string_view folder, std::string_view path) {
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0)
        return false;
    if (path.size() == folder.size())
        return true;
    return folder.empty() || folder.back() == '/' || path[folder.size()] == '/';
}

// ---- time stamps ----

namespace {

// A run of `width` digits at `s`, as a number; false when there are not as
// many digits.
bool digits(const char *&s, const char *end, size_t width, unsigned &value) {
    // On failure `s` stays where it was, so a caller can try another width from the same place.
    // `value` may then hold a partial number and must not be used.
    if (static_cast<size_t>(end - s) < width)
        return false;
    value = 0;
    for (size_t i = 0; i < width; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    s += width;
    return true;
}

// "+HH:MM", "+HHMM" or "+HH" (or "-"), as seconds east of UTC.
bool zone_offset(const char *&s, const char *end, long &seconds, std::string *error) {
    // The caller has already seen a plus or minus at `s`, so it is read without a bounds check.
    bool negative = *s == '-';
    ++s;
    unsigned hours = 0, minutes = 0, both;
    const char *start = s;
    // Four digits are tried first: "0530" gives 530, thus 5 hours and 30 minutes. "05:30" fails
    // this at the colon and "05" for its length, and both go on to the two-digit branch.
    if (digits(s, end, 4, both)) {
        hours = both / 100;
        minutes = both % 100;
    } else if (s = start, digits(s, end, 2, hours)) {
        if (s < end && *s == ':') {
            ++s;
            if (!digits(s, end, 2, minutes)) {
                *error = "Failed to parse time zone offset";
                return false;
            }
        }
    } else {
        *error = "Failed to parse time zone offset";
        return false;
    }
    if (hours > 13) {
        *error = "Time offset hours out of range";
        return false;
    }
    if (minutes >= 60) {
        *error = "Time offset minutes out of range";
        return false;
    }
    // For "-05:30" this is (5 * 3600 + 30 * 60) * -1 = -19800.
    seconds = static_cast<long>(hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return true;
}

// ISO 8601 as MPD reads it: a date (with or without dashes), or a month,
// then optionally "T" and a time of day to the hour, minute or second,
// then "Z" or an offset. strptime() reads the fields, as MPD's reader
// does, so that what one accepts the other does.
bool parse_iso8601(const std::string &text, long long &out, std::string *error) {
    struct tm tm {};
    const char *s = text.c_str(), *end = s + text.size();
    const char *after = strptime(s, "%Y-%m", &tm);
    // Only a text that ends after the month counts as a month; "2024-05-01" also gets this far but
    // stops at the second dash, and is read again below.
    if (after && after == end) {
        // Without this the day would be 0, which timegm() takes as the last day of the month
        // before: "2024-05" would mean 30 April.
        tm.tm_mday = 1;
        out = static_cast<long long>(timegm(&tm));
        return true;
    }
    // Clears the fields that the first attempt filled in.
    tm = {};
    after = strptime(s, "%Y-%m-%d", &tm);
    if (!after)
        after = strptime(s, "%Y%m%d", &tm);
    if (!after) {
        *error = "Failed to parse date";
        return false;
    }
    s = after;
    if (s < end && *s == 'T') {
        ++s;
        // The hour, then minutes and seconds, each optional, with or
        // without colons between them.
        const char *p = strptime(s, "%H", &tm);
        if (p && p != s) {
            s = p;
            if (s < end && *s == ':') {
                // Once a colon has been read, digits must follow, so a failure here is an error.
                // Without a colon the minutes and seconds are optional.
                ++s;
                p = strptime(s, "%M", &tm);
                if (!p || p == s) {
                    *error = "Failed to parse time of day";
                    return false;
                }
                s = p;
                if (s < end && *s == ':') {
                    ++s;
                    p = strptime(s, "%S", &tm);
                    if (!p || p == s) {
                        *error = "Failed to parse time of day";
                        return false;
                    }
                    s = p;
                }
            } else {
                // If no minutes follow, `s` is left alone, so the "Z" of "T12Z" or the sign of
                // "T12+02" is still there for the zone step below.
                p = strptime(s, "%M", &tm);
                if (p && p != s) {
                    s = p;
                    p = strptime(s, "%S", &tm);
                    if (p && p != s)
                        s = p;
                }
            }
        } else if (!p) {
            *error = "Failed to parse time of day";
            return false;
        }
    }
    // The fields are first taken as UTC and the offset is subtracted afterwards: 12:00 at +02:00
    // is noon less 7200 seconds, which is 10:00 UTC. Without a zone the time stays UTC.
    long long t = static_cast<long long>(timegm(&tm));
    if (s < end && *s == 'Z') {
        ++s;
    } else if (s < end && (*s == '+' || *s == '-')) {
        long offset;
        if (!zone_offset(s, end, offset, error))
            return false;
        t -= offset;
    }
    if (s != end) {
        *error = "Garbage at end of time stamp";
        return false;
    }
    out = t;
    return true;
}

// ISO 8601, else a whole number of seconds since 1970.
bool parse_time_stamp(const std::string &text, long long &out, std::string *error) {
    // The readers below work on C strings and would stop at a NUL inside the text, taking what
    // comes before it for the whole.
    if (text.find('\0') != std::string::npos) {
        *error = "Failed to parse date";
        return false;
    }
    std::string why;
    // The date is tried first, so the eight digits 20240101 are the first of January 2024 and not
    // a number of seconds. A text like "1700000000" fails as a date, having month 00, and is then
    // read as seconds.
    if (parse_iso8601(text, out, &why))
        return true;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (end && end != text.c_str() && *end == '\0') {
        out = static_cast<long long>(v);
        return true;
    }
    *error = why;  // the ISO 8601 reader's reason stands
    return false;
}

// ---- audio formats: read, so that a mistake is told as MPD tells it ----

bool parse_number(const char *&s, unsigned long &value) {
    // `s` moves past the number only on success; strtoul() leaves `end` at the start when there is
    // nothing to read.
    char *end = nullptr;
    value = std::strtoul(s, &end, 10);
    if (end == s)
        return false;
    s = end;
    return true;
}

// Checks a format of the form rate:format:channels, such as "44100:16:2", or the short form
// "dsd64:2". With `mask` each of the three parts may also be "*". Nothing is kept of what was
// read: the only results are the verdict and the message.
bool parse_audio_format(const std::string &text, bool mask, std::string *error) {
    if (text.find('\0') != std::string::npos) {
        *error = "Failed to parse the sample rate";
        return false;
    }
    const char *s = text.c_str();
    // Returns false so that a check can set the message and leave in one statement.
    auto fail = [&](std::string why) {
        *error = std::move(why);
        return false;
    };
    // Reads the last part from wherever `s` then stands, for both the short and the long form, and
    // insists that the text ends there.
    auto channels = [&]() {
        if (mask && *s == '*') {
            ++s;
        } else {
            unsigned long n;
            if (!parse_number(s, n))
                return fail("Failed to parse the channel count");
            if (n < 1 || n > 8)
                return fail("Invalid channel count: " + std::to_string(static_cast<unsigned>(n)));
        }
        if (*s != '\0')
            return fail(std::string("Extra data after channel count: ") + s);
        return true;
    };
    if (std::strncmp(s, "dsd", 3) == 0) {
        char *end = nullptr;
        unsigned long rate = std::strtoul(s + 3, &end, 10);
        // If any of these conditions fails, `s` has not moved and the text goes on to the general
        // form, where "dsd" is then refused as a sample rate.
        if (end > s + 3 && *end == ':' && rate >= 32 && rate <= 4096 && rate % 2 == 0) {
            s = end + 1;
            return channels();
        }
    }
    if (mask && *s == '*') {
        ++s;
    } else {
        unsigned long rate;
        if (!parse_number(s, rate))
            return fail("Failed to parse the sample rate");
        if (rate == 0 || rate >= (1ul << 30))
            return fail("Invalid sample rate: " + std::to_string(rate));
    }
    // When the text ends here, `s` steps past the terminating NUL, but the function returns at
    // once and does not read from it again.
    if (*s++ != ':')
        return fail("Sample format missing");
    if (mask && *s == '*') {
        ++s;
    } else if (*s == 'f') {
        ++s;
    } else if (std::strncmp(s, "dsd", 3) == 0) {
        s += 3;
    } else {
        unsigned long bits;
        if (!parse_number(s, bits))
            return fail("Failed to parse the sample format");
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return fail("Invalid sample format: " + std::to_string(bits));
        // "24_3" is accepted besides "24"; the suffix is allowed after 24 only.
        if (bits == 24 && std::strncmp(s, "_3", 2) == 0)
            s += 2;
    }
    if (*s++ != ':')
        return fail("Channel count missing");
    return channels();
}

// ---- regular expressions ----

#ifdef LPTBUS_HAVE_PCRE2
// A compiled pattern with a bound on the work of each match: a pattern
// that would backtrack without end gives up, and the query that used it is
// refused.
class Regex {
public:
    // Steps of PCRE2's matcher, and its nesting, for one value.
    static constexpr uint32_t match_limit = 20000;
    static constexpr uint32_t depth_limit = 1000;

    static std::shared_ptr<Regex> compile(const std::string &pattern, bool caseless, std::string *error) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        // The dot also matches a newline, and plain parentheses only group, which spares the
        // matcher from keeping captures.
        uint32_t options = PCRE2_DOTALL | PCRE2_NO_AUTO_CAPTURE | (caseless ? PCRE2_CASELESS : 0);
        pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                       &code, &offset, nullptr);
        if (!re) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            *error = "Error in regex at offset " + std::to_string(offset) + ": " +
                     reinterpret_cast<const char *>(message);
            return nullptr;
        }
        // The object owns the compiled code from here on, so the early return below frees it
        // through the destructor. make_shared() can't be used because the constructor is private.
        auto r = std::shared_ptr<Regex>(new Regex(re));
        if (!r->context_ || !r->data_) {
            *error = "Out of memory";
            return nullptr;
        }
        return r;
    }
    ~Regex() {
        pcre2_match_data_free(data_);
        pcre2_match_context_free(context_);
        pcre2_code_free(code_);
    }
    // Whether `subject` matches; *failed when the bound was reached.
    bool match(const std::string &subject, bool *failed) const {
        // data_ is working space that each match overwrites, so although the method is const, one
        // Regex must not be used by two threads at the same time.
        int n = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data_,
                            context_);
        if (n == PCRE2_ERROR_MATCHLIMIT || n == PCRE2_ERROR_DEPTHLIMIT || n == PCRE2_ERROR_HEAPLIMIT ||
            n == PCRE2_ERROR_NOMEMORY)
            *failed = true;
        // A match cut short by a limit also gives false here. `*failed` is set but never cleared,
        // so it survives any number of later matches.
        return n >= 0;
    }

private:
    explicit Regex(pcre2_code *code) : code_(code) {
        context_ = pcre2_match_context_create(nullptr);
        if (context_) {
            pcre2_set_match_limit(context_, match_limit);
            pcre2_set_depth_limit(context_, depth_limit);
            pcre2_set_heap_limit(context_, 1024);  // KiB
        }
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    pcre2_code *code_;
    pcre2_match_context *context_ = nullptr;
    pcre2_match_data *data_ = nullptr;
};
#else
// Lets Node compile without PCRE2. No object of it is made, as Parser refuses the regex operators
// in that build.
class Regex {
public:
    bool match(const std::string &, bool *) const { return false; }
};
#endif

}  // namespace

// ---- the tree ----

struct Filter::Node {
    // `all` and `negate` use only `children`, `base` only `value`, `modified_since` only `since`;
    // the comparison fields belong to `tag` and `file`. The default is `nothing`, so a node whose
    // kind was never set matches no song.
    enum class Kind { all, negate, tag, file, base, modified_since, nothing } kind = Kind::nothing;
    std::vector<std::unique_ptr<Node>> children;  // all; negate: one

    // tag and file: how the value is compared.
    TagType tag = TagType::count;  // count: any tag
    std::string value;             // as given (base: the folder)
    std::string folded;            // folded, when fold
    bool fold = false, substring = false, negated = false;
    std::shared_ptr<Regex> regex;
    long long since = 0;

    // The comparison alone, without `negated`.
    bool compare(const std::string &raw, const std::string &raw_folded, bool *failed) const {
        // A regex sees the raw value even when folding is on, because ignoring case was already
        // compiled into the pattern.
        if (regex)
            return regex->match(raw, failed);
        const std::string &haystack = fold ? raw_folded : raw;
        const std::string &needle = fold ? folded : value;
        return substring ? haystack.find(needle) != std::string::npos : haystack == needle;
    }

    // Negation applies to the song as a whole, not to single values: with Artist values X and Y,
    // Artist != "X" fails because one value equals X, and it holds only when none does.
    bool match_tag(const IndexedSong &song, bool *failed) const {
        // MPD's rule: a value of the tag that compares decides; a tag the
        // song lacks is looked for in its fallbacks (AlbumArtist in
        // Artist...); a tag missing altogether equals the empty value.
        bool present[tag_type_count] = {};
        for (size_t i = 0; i < song.types.size(); ++i) {
            TagType t = song.types[i];
            // Tags with an unknown name are passed over, so a search in any tag does not look at
            // them either.
            if (t == TagType::count)
                continue;
            present[static_cast<unsigned>(t)] = true;
            if ((tag == TagType::count || t == tag) && compare(song.song.tags[i].second, song.folded[i], failed))
                return !negated;
        }
        // Fallbacks count only when the song has no value of the tag at all, and the first one
        // present decides. With AlbumArtist "A" and Artist "B", a search for AlbumArtistSort "B"
        // finds AlbumArtist, fails there and never reaches Artist.
        if (tag != TagType::count && !present[static_cast<unsigned>(tag)]) {
            for (TagType f = tag_fallback(tag); f != TagType::count; f = tag_fallback(f)) {
                if (!present[static_cast<unsigned>(f)])
                    continue;
                bool found = false;
                for (size_t i = 0; i < song.types.size() && !found; ++i)
                    found = song.types[i] == f && compare(song.song.tags[i].second, song.folded[i], failed);
                return found != negated;
            }
            // So Artist == "" finds songs without an artist, and Artist != "" leaves them out.
            if (value.empty())
                return !negated;
        }
        return negated;
    }

    // When `*failed` has been set the result means nothing: the aborted comparison counted as
    // false, and a negation around it turns that into true.
    bool match(const IndexedSong &song, bool *failed) const {
        switch (kind) {
        case Kind::all:
            for (auto &c : children)
                if (!c->match(song, failed))
                    return false;
            return true;
        case Kind::negate:
            return !children[0]->match(song, failed);
        case Kind::tag:
            return match_tag(song, failed);
        case Kind::file:
            return compare(song.song.file, song.folded_file, failed) != negated;
        case Kind::base:
            return is_same_or_inside(value, song.song.file);
        case Kind::modified_since:
            // A negative `modified` never matches, not even when `since` is itself negative, as it
            // is for a date before 1970.
            return song.song.modified >= 0 && song.song.modified >= since;
        case Kind::nothing:
            // A negation around such a node matches every song.
            return false;
        }
        return false;
    }
};

namespace {

using Node = Filter::Node;
using NodePtr = std::unique_ptr<Node>;

// The reader of one expression: MPD's grammar, with its messages, and
// bounds on depth and size.
class Parser {
public:
    // `clauses` is shared by all the expressions of one filter, so the limit holds for their sum.
    // `error` must be empty at the start, because fail() keeps a message that is already there.
    Parser(std::string_view text, bool fold, unsigned &clauses, std::string *error)
        : s_(text.data()), end_(text.data() + text.size()), fold_(fold), clauses_(clauses), error_(error) {}

    // The expression at the start, which must be the whole text.
    NodePtr whole() {
        NodePtr n = expression(0);
        if (n && s_ != end_)
            return fail("Unparsed garbage after expression");
        return n;
    }

private:
    // Gives NUL beyond the end, so the grammar can look ahead without checking bounds.
    char peek(size_t ahead = 0) const { return s_ + ahead < end_ ? s_[ahead] : '\0'; }
    static bool blank(char c) { return c > 0 && c <= 0x20; }
    static bool word_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    }
    void skip_blanks() {
        while (s_ < end_ && blank(*s_))
            ++s_;
    }
    NodePtr fail(const std::string &why) {
        // The first message wins: it comes from the innermost place, and outer levels can't
        // replace it with a vaguer one.
        if (error_->empty())
            *error_ = why;
        return nullptr;
    }
    NodePtr node(Node::Kind kind) {
        if (++clauses_ > Filter::max_clauses)
            return fail("Too many clauses in the filter (at most " + std::to_string(Filter::max_clauses) + ")");
        auto n = std::make_unique<Node>();
        n->kind = kind;
        return n;
    }

    // Digits are not part of a word, but the hyphen is, for "modified-since".
    bool word(std::string &out) {
        const char *start = s_;
        while (s_ < end_ && word_char(*s_))
            ++s_;
        if (s_ == start) {
            fail("Word expected");
            return false;
        }
        out.assign(start, s_);
        skip_blanks();
        return true;
    }

    // A backslash makes the next character literal, whichever it is, so a value can hold its own
    // quote: 'It\'s' reads as It's.
    bool quoted(std::string &out) {
        char q = peek();
        if (q != '\'' && q != '"') {
            fail("Quoted string expected");
            return false;
        }
        ++s_;
        out.clear();
        for (;;) {
            if (s_ == end_) {
                fail("Closing quote not found");
                return false;
            }
            if (*s_ == q)
                break;
            if (*s_ == '\\') {
                ++s_;
                if (s_ == end_) {
                    fail("Closing quote not found");
                    return false;
                }
            }
            out += *s_++;
            // Tested after each character is added, so the longest value accepted is one byte
            // shorter than max_value.
            if (out.size() >= Filter::max_value) {
                fail("Quoted value is too long");
                return false;
            }
        }
        ++s_;
        skip_blanks();
        return true;
    }

    bool close() {
        if (peek() != ')') {
            fail("')' expected");
            return false;
        }
        ++s_;
        skip_blanks();
        return true;
    }

    // Moves on only when the whole prefix is there; otherwise the caller can try another operator
    // at the same place.
    bool after_prefix_ignoring_case(const char *prefix) {
        size_t n = std::strlen(prefix);
        if (static_cast<size_t>(end_ - s_) < n || strncasecmp(s_, prefix, n) != 0)
            return false;
        s_ += n;
        return true;
    }

    // The operator and value of a tag or file comparison, into `n`.
    bool comparison(Node &n) {
        n.fold = fold_;
        // The space is part of the operator, so a quote directly after the word is not accepted.
        // These two are tried first because "!contains" starts with the same character as "!=" and
        // "!~".
        bool contains = after_prefix_ignoring_case("contains ");
        if (!contains && after_prefix_ignoring_case("!contains "))
            contains = n.negated = true;
        if (contains) {
            n.substring = true;
            skip_blanks();
            if (!quoted(n.value))
                return false;
        } else if ((peek() == '!' || peek() == '=') && peek(1) == '~') {
#ifdef LPTBUS_HAVE_PCRE2
            n.negated = peek() == '!';
            s_ += 2;
            skip_blanks();
            if (!quoted(n.value))
                return false;
            n.regex = Regex::compile(n.value, fold_, error_);
            if (!n.regex)
                return false;
#else
            fail("'==' or '!=' expected");
            return false;
#endif
        } else {
            if (peek() == '!' && peek(1) == '=')
                n.negated = true;
            else if (peek() != '=' || peek(1) != '=') {
                fail("'==' or '!=' expected");
                return false;
            }
            s_ += 2;
            skip_blanks();
            if (!quoted(n.value))
                return false;
        }
        // Folded once here rather than for every song, and by the function that folds the songs'
        // values.
        if (n.fold)
            n.folded = fold_case(n.value);
        return true;
    }

    // "(" at s_: one parenthesised expression.
    NodePtr expression(unsigned depth) {
        // Each nested parenthesis is one more recursive call, so this limit also bounds the use of
        // the stack.
        if (depth >= Filter::max_depth)
            return fail("The filter is nested too deeply (at most " + std::to_string(Filter::max_depth) +
                        " levels)");
        // Skipped without a test: each caller has already seen the parenthesis.
        ++s_;  // the "("
        skip_blanks();
        if (peek() == '(') {
            // One expression in parentheses, or several joined by AND.
            NodePtr first = expression(depth + 1);
            if (!first)
                return nullptr;
            // A single expression in extra parentheses is returned as it is, without a node of its
            // own.
            if (peek() == ')') {
                ++s_;
                return first;
            }
            NodePtr all = node(Node::Kind::all);
            if (!all)
                return nullptr;
            // ((Artist == 'A') AND (Album == 'B')) becomes one `all` node with two children, and
            // further ANDs add to the same node instead of nesting.
            all->children.push_back(std::move(first));
            for (;;) {
                std::string w;
                if (!word(w))
                    return nullptr;
                // AND must be in capitals, unlike tag names, which are matched in any case.
                if (w != "AND")
                    return fail("'AND' expected");
                if (peek() != '(')
                    return fail("'(' expected");
                NodePtr next = expression(depth + 1);
                if (!next)
                    return nullptr;
                all->children.push_back(std::move(next));
                if (peek() == ')') {
                    ++s_;
                    return all;
                }
            }
        }
        if (peek() == '!') {
            ++s_;
            skip_blanks();
            if (peek() != '(')
                return fail("'(' expected");
            NodePtr inner = expression(depth + 1);
            if (!inner)
                return nullptr;
            if (!close())
                return nullptr;
            NodePtr n = node(Node::Kind::negate);
            if (!n)
                return nullptr;
            n->children.push_back(std::move(inner));
            return n;
        }
        std::string type;
        if (!word(type))
            return nullptr;
        if (type == "modified-since") {
            NodePtr n = node(Node::Kind::modified_since);
            std::string v;
            if (!n || !quoted(v) || !close())
                return nullptr;
            if (!parse_time_stamp(v, n->since, error_))
                return nullptr;
            return n;
        }
        if (type == "base") {
            NodePtr n = node(Node::Kind::base);
            if (!n || !quoted(n->value) || !close())
                return nullptr;
            return n;
        }
        if (equal_ignoring_case(type, "AudioFormat")) {
            // "==" wants a complete format, while "=~" allows "*" for its parts.
            bool mask;
            if (peek() == '=' && peek(1) == '=')
                mask = false;
            else if (peek() == '=' && peek(1) == '~')
                mask = true;
            else
                return fail("'==' or '=~' expected");
            s_ += 2;
            skip_blanks();
            std::string v;
            if (!quoted(v))
                return nullptr;
            if (!parse_audio_format(v, mask, error_))
                return nullptr;
            if (!close())
                return nullptr;
            // The discs' songs have no file, and so no audio format to
            // compare: as MPD's songs without one, they never match.
            return node(Node::Kind::nothing);
        }
        Node::Kind kind = Node::Kind::tag;
        // Stays TagType::count for "any", which match_tag() takes as every known tag. For a file
        // it is not used.
        TagType tag = TagType::count;
        if (equal_ignoring_case(type, "file") || equal_ignoring_case(type, "filename"))
            kind = Node::Kind::file;
        else if (!equal_ignoring_case(type, "any") && (tag = parse_tag_name(type)) == TagType::count)
            return fail("Unknown filter type: " + type);
        NodePtr n = node(kind);
        if (!n)
            return nullptr;
        n->tag = tag;
        if (!comparison(*n) || !close())
            return nullptr;
        return n;
    }

    const char *s_, *end_;
    bool fold_;
    unsigned &clauses_;
    std::string *error_;
};

}  // namespace

// These are defined here, not in the class, because destroying the clauses needs the complete
// Node, which is defined only in this file.
Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter &&) noexcept = default;
Filter &Filter::operator=(Filter &&) noexcept = default;

// Reads args[begin] up to but not including args[end]; expressions and pairs may be mixed, so
// Artist, X, (Album == 'Y') gives two clauses. It only adds to clauses_, and what was read before
// a failure stays there, so a filter that returned false must not be used for matching.
bool Filter::parse(const std::vector<std::string> &args, size_t begin, size_t end, bool fold, std::string *error) {
    error->clear();
    if (begin >= end) {
        *error = "Incorrect number of filter arguments";
        return false;
    }
    unsigned clauses = 0;
    size_t i = begin;
    while (i < end) {
        const std::string &arg = args[i];
        if (!arg.empty() && arg[0] == '(') {
            NodePtr n = Parser(arg, fold, clauses, error).whole();
            if (!n)
                return false;
            clauses_.push_back(std::move(n));
            ++i;
            continue;
        }
        // A pair needs its value as well; a type left alone at the end is an error.
        if (end - i < 2) {
            *error = "Incorrect number of filter arguments";
            return false;
        }
        const std::string &type = arg, &value = args[i + 1];
        i += 2;
        if (++clauses > max_clauses) {
            *error = "Too many clauses in the filter (at most " + std::to_string(max_clauses) + ")";
            return false;
        }
        auto n = std::make_unique<Node>();
        if (type == "base") {
            if (!is_safe_relative_path(value)) {
                *error = "Bad URI";
                return false;
            }
            n->kind = Node::Kind::base;
            n->value = value;
        } else if (type == "modified-since") {
            n->kind = Node::Kind::modified_since;
            if (!parse_time_stamp(value, n->since, error))
                return false;
        } else {
            // `search`'s old form compares parts, folded; `find`'s whole
            // values, exactly.
            bool file = equal_ignoring_case(type, "file") || equal_ignoring_case(type, "filename");
            bool any = equal_ignoring_case(type, "any");
            TagType tag = file || any ? TagType::count : parse_tag_name(type);
            if (!file && !any && tag == TagType::count) {
                if (!equal_ignoring_case(type, "AudioFormat")) {
                    *error = "Unknown filter type";
                    return false;
                }
                n->kind = Node::Kind::nothing;  // as MPD: a pair that never matches
            } else {
                n->kind = file ? Node::Kind::file : Node::Kind::tag;
                n->tag = tag;
                n->value = value;
                // One flag chooses both: with `fold` the pair Artist, "beat" finds "The Beatles",
                // without it only a value that is exactly "beat".
                n->fold = n->substring = fold;
                if (fold)
                    n->folded = fold_case(value);
            }
        }
        clauses_.push_back(std::move(n));
    }
    return true;
}

// Compares the whole value with its case, and does not count towards max_clauses. An empty value
// also matches songs that lack the tag and its fallbacks.
void Filter::add_exact(TagType type, std::string value) {
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::tag;
    n->tag = type;
    n->value = std::move(value);
    clauses_.push_back(std::move(n));
}

bool Filter::empty() const { return clauses_.empty(); }

// A filter without clauses matches every song. failed_ is handed to every clause and collects over
// all songs tested, so it tells of any earlier match that was cut short.
bool Filter::matches(const IndexedSong &song) const {
    for (auto &c : clauses_)
        if (!c->match(song, &failed_))
            return false;
    return true;
}

namespace {

// The first base among clauses that must all match, looking into
// expressions joined by AND as well, as MPD flattens them.
const std::string *first_base(const std::vector<NodePtr> &clauses) {
    // Negations are not entered, since a base inside one names a folder to leave out. Only the
    // first base is returned even if there are several, so it can narrow a search but does not
    // replace matches().
    for (auto &c : clauses) {
        if (c->kind == Node::Kind::base)
            return &c->value;
        if (c->kind == Node::Kind::all)
            if (const std::string *b = first_base(c->children))
                return b;
    }
    return nullptr;
}

}  // namespace

// The pointer leads into the tree, so it holds only as long as the filter's clauses do; it is null
// when no base applies.
const std::string *Filter::base() const { return first_base(clauses_); }

}  // namespace mpd
}  // namespace lptbus
