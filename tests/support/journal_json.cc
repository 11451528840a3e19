/*
 * Parses journal lines into key-ordered JSON objects through journal_entry, which both lookups
 * use: json_field searches the whole tree for a key and fails the running test on a line that is
 * not an object, while is_type checks only the top-level "type" member and just answers false for
 * a bad line.
 */
#include "support/journal_json.h"

#include <gtest/gtest.h>

namespace testsupport {

std::optional<nlohmann::ordered_json> journal_entry(std::string_view line)
{
    // Without exceptions, bad text comes back as a discarded value, and the object check also
    // refuses valid arrays or scalars.
    auto entry = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (entry.is_discarded() || !entry.is_object())
        return std::nullopt;
    return entry;
}

namespace {

// The first member named `key` in document order, searching nested objects
// depth first (the journal keeps its keys in the order it wrote them).
const nlohmann::ordered_json *find_member(const nlohmann::ordered_json &j, std::string_view key)
{
    if (!j.is_object())
        return nullptr;
    for (const auto &[name, value] : j.items()) {
        if (name == key)
            return &value;
        // Descending before later siblings means {"a":{"k":1},"k":2} yields 1, not 2.
        if (const auto *found = find_member(value, key))
            return found;
    }
    return nullptr;
}

} // namespace

std::optional<std::string> json_field(std::string_view line, std::string_view key)
{
    auto entry = journal_entry(line);
    if (!entry) {
        ADD_FAILURE() << "not a JSON object: " << line;
        return std::nullopt;
    }
    const auto *value = find_member(*entry, key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return value->get<std::string>();
    return value->dump();
}

bool is_type(std::string_view line, std::string_view type_name)
{
    auto entry = journal_entry(line);
    if (!entry)
        return false;
    auto type = entry->find("type");
    return type != entry->end() && type->is_string() && type->get_ref<const std::string &>() == type_name;
}

} // namespace testsupport
