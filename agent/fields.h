// Filling and reading wire records: a zeroed message and bounded text
// fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/wire.h"

namespace eka {

// A message of the given type; every byte not set here is zero.
inline eka_msg blank_msg(int32_t type, int64_t client_id = 0)
{
    eka_msg msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_type = type;
    msg.client_id = client_id;
    return msg;
}

// Stores at most N - 1 characters of src in a fixed text field and clears
// the rest, so the field always ends in NUL. src may point into the field;
// null stores an empty text.
template <std::size_t N>
void copy_text(char (&field)[N], const char *src)
{
    static_assert(N > 0);
    std::size_t len = 0;
    if (src != nullptr) { // memmove must never see null: the compiler would assume src is set
        len = strnlen(src, N - 1);
        std::memmove(field, src, len);
    }
    std::memset(field + len, 0, N - len);
}

// A terminated copy of a text field that the agent may have filled to its
// last byte without a NUL.
template <std::size_t N>
std::array<char, N + 1> terminated_copy(const char (&field)[N])
{
    std::array<char, N + 1> text{};
    std::memcpy(text.data(), field, strnlen(field, N));
    return text;
}

} // namespace eka
