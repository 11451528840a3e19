#include "agent/channel_path.h"

#include <cstring>

#include "eka_platform.h"

namespace eka {

char *make_channel_path(char (&buf)[wire::kChannelPathBuf], const char *name)
{
    if (name == nullptr)
        return eka_get_channel_name(buf, sizeof buf, wire::kChannelDir, 0, nullptr);
    // No more of the name than the path buffer can hold is ever used.
    char safe[wire::kChannelPathBuf];
    std::size_t len = strnlen(name, sizeof safe - 1);
    for (std::size_t i = 0; i < len; ++i)
        safe[i] = name[i] == '/' ? '_' : name[i];
    safe[len] = '\0';
    return eka_get_channel_name(buf, sizeof buf, wire::kChannelDir, 0, safe);
}

} // namespace eka
