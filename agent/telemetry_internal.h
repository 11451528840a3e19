// Internals of the telemetry objects shared by the object and post/subscribe
// modules and their tests: the attribute table and the text field helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/fields.h"

namespace eka {

// One row of the attribute table; index equals the row's position.
struct tm_attr {
    char name[64];
    int32_t index;
    int32_t kinds; // bit mask of the kind codes that carry the attribute
};

enum TmAttrIndex : int32_t {
    kAttrName = 0,
    kAttrDescription = 1,
    kAttrSeverity = 2,
    kAttrPriority = 3,
    kAttrData = 4,
    kAttrDatatype = 5,
    kAttrActive = 6,
    kAttrAck = 7,
    kAttrCondition = 8,
    kAttrAux = 9,
};

inline constexpr std::size_t kTmAttrCount = 10;

extern const tm_attr tm_attrs[kTmAttrCount];

// Index of the first row named exactly attr, or -1.
int tm_attr_index(const char *attr);

// An address as the 64-bit value carried in an object's pointer slots.
uint64_t address_of(const void *p);

} // namespace eka
