/*
 * Builds JSON objects in a growing string: key adds the comma and the quoted key, each add appends
 * the value, and str wraps the body in braces. Every text passes through append_json_string, which
 * checks UTF-8 one sequence at a time with utf8_sequence_length; when it had to replace a byte,
 * add also writes the hex bytes under a sibling key.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sim {

// Expects non-empty text. For example C3 A9 gives 2; E0 80 80 gives 0 (overlong, second byte below
// 0xa0); ED A0 80 gives 0 (surrogate); a lead of C0, C1 or above F4 gives 0.
std::size_t utf8_sequence_length(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // The lead byte fixes the length and the allowed range of the second
    // byte; that range is what excludes overlong forms, surrogates and
    // code points above U+10FFFF.
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        len = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        len = 3;
        if (lead == 0xe0)
            lo = 0xa0;
        else if (lead == 0xed)
            hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        len = 4;
        if (lead == 0xf0)
            lo = 0x90;
        else if (lead == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text also gives 0.
    if (text.size() < len || byte(1) < lo || byte(1) > hi)
        return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return len;
}

bool append_json_string(std::string &out, std::string_view text)
{
    bool exact = true;
    out += '"';
    while (!text.empty()) {
        std::size_t len = utf8_sequence_length(text);
        // Only the one bad byte is replaced and scanning resumes at the next byte, so the valid
        // text after it survives.
        if (len == 0) {
            out += "\\ufffd";
            exact = false;
            text.remove_prefix(1);
            continue;
        }
        if (len > 1) {
            out.append(text.data(), len);
            text.remove_prefix(len);
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[0]);
        text.remove_prefix(1);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return exact;
}

// An empty body means this is the first key, so no comma goes before it.
void JsonObject::key(std::string_view k)
{
    if (!body_.empty())
        body_ += ',';
    append_json_string(body_, k);
    body_ += ':';
}

JsonObject &JsonObject::add(std::string_view k, std::string_view text)
{
    key(k);
    if (append_json_string(body_, text))
        return *this;
    // Not valid UTF-8: keep every byte beside the readable text.
    static constexpr char digits[] = "0123456789abcdef";
    key(std::string(k) + "_bytes");
    body_ += '"';
    for (unsigned char c : text) {
        body_ += digits[c >> 4];
        body_ += digits[c & 0xf];
    }
    body_ += '"';
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, std::int64_t n)
{
    key(k);
    body_ += std::to_string(n);
    return *this;
}

JsonObject &JsonObject::add_bool(std::string_view k, bool b)
{
    key(k);
    body_ += b ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::add_number(std::string_view k, double d)
{
    // JSON has no NaN or infinity, so these are written as the strings "nan", "inf" or "-inf".
    if (!std::isfinite(d))
        return add(k, std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf"));
    key(k);
    char buf[64];
    // Without a format argument, to_chars writes the shortest form that reads back as the same
    // double, e.g. 0.1 becomes "0.1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    body_.append(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
    return *this;
}

JsonObject &JsonObject::add_null(std::string_view k)
{
    key(k);
    body_ += "null";
    return *this;
}

JsonObject &JsonObject::add_object(std::string_view k, const JsonObject &o)
{
    key(k);
    body_ += o.str();
    return *this;
}

JsonObject &JsonObject::add_raw(std::string_view k, std::string_view json)
{
    key(k);
    body_ += json;
    return *this;
}

} // namespace sim
