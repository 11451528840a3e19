// A small builder for the one-line JSON objects of the journal.
//
// Texts are written as JSON strings that hold exactly the text when it is
// valid UTF-8 (multi-byte characters as they are, control characters as
// \n, \t, \r or \u00XX). A text that is not valid UTF-8 is written as
// "<key>": the text with each byte that belongs to no valid UTF-8 sequence
// replaced by U+FFFD (written \ufffd), and beside it "<key>_bytes": every
// byte of the text as two lower-case hex digits. The sibling key appears
// only then, so a plain string always means exactly that text, and the
// bytes are never lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

class JsonObject {
public:
    JsonObject &add(std::string_view key, std::string_view text);
    JsonObject &add(std::string_view key, const char *text) { return add(key, std::string_view(text)); }
    JsonObject &add(std::string_view key, std::int64_t n);
    JsonObject &add(std::string_view key, std::int32_t n) { return add(key, static_cast<std::int64_t>(n)); }
    JsonObject &add(std::string_view key, std::uint32_t n) { return add(key, static_cast<std::int64_t>(n)); }
    JsonObject &add_bool(std::string_view key, bool b);
    JsonObject &add_number(std::string_view key, double d); // non-finite numbers become strings
    JsonObject &add_null(std::string_view key);
    JsonObject &add_object(std::string_view key, const JsonObject &o);
    // `json` must be one complete JSON value (an array built by the caller, say).
    JsonObject &add_raw(std::string_view key, std::string_view json);

    std::string str() const { return "{" + body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_;
};

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), or 0
// when its first byte starts none: a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF or a cut-off sequence.
std::size_t utf8_sequence_length(std::string_view text);

// Appends `text` as a quoted JSON string: valid UTF-8 as it is, control
// characters escaped, and U+FFFD for each byte outside a valid sequence.
// Returns false when it had to replace a byte.
bool append_json_string(std::string &out, std::string_view text);

} // namespace sim
