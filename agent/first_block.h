// Storage for the blocks the library hands out (handles, telemetry objects):
// the first one of a kind in a process comes from static storage, the others
// from the heap. A short command then makes no heap allocation at all, and
// setting up the allocator is a measurable share of its start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace eka {

template <std::size_t Size>
class FirstBlock {
public:
    // A zero-filled block of at least size bytes (at most Size), or null
    // when the heap has none.
    void *take_zeroed(std::size_t size = Size)
    {
        bool expected = false;
        if (size <= Size && taken_.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return storage_;
        return std::calloc(1, size);
    }

    // Gives back a block from take_zeroed (null is ignored). The static one
    // is cleared first: a pointer kept after the release then reads as no
    // valid block, as freed heap memory would not.
    void give_back(void *block)
    {
        if (block != storage_) {
            std::free(block);
            return;
        }
        std::memset(storage_, 0, Size);
        taken_.store(false, std::memory_order_release);
    }

private:
    alignas(std::max_align_t) unsigned char storage_[Size]{};
    std::atomic<bool> taken_{false};
};

} // namespace eka
