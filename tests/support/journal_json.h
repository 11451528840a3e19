// Reading the agent simulator's journal lines, which are JSON objects. The
// tests that include this header need nlohmann_json; without it CMake
// skips them and says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace testsupport {

// A journal line parsed as JSON (keys in the order written); std::nullopt
// when the line is not one valid JSON object.
std::optional<nlohmann::ordered_json> journal_entry(std::string_view line);

// The value of the first member named `key` in a journal line, nested
// objects included, in document order: a string's text, or a number, true,
// false, null or object in JSON notation. std::nullopt when the key does not
// occur; a line that is not valid JSON fails the test.
std::optional<std::string> json_field(std::string_view line, std::string_view key);

// True when `line` is the journal line of a message of type `type_name`.
bool is_type(std::string_view line, std::string_view type_name);

} // namespace testsupport
