#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sim {

void append_json_string(std::string &out, std::string_view text)
{
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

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
    append_json_string(body_, text);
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
    if (!std::isfinite(d))
        return add(k, std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf"));
    key(k);
    char buf[64];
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

} // namespace sim
