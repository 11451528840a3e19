// A small builder for the one-line JSON objects of the journal.
#pragma once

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

    std::string str() const { return "{" + body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_;
};

// Appends `text` as a quoted JSON string; bytes outside printable ASCII are
// written as \u00XX, so any input gives valid JSON.
void append_json_string(std::string &out, std::string_view text);

} // namespace sim
