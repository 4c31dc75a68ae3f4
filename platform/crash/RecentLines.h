#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvera::crash {

// The last printed diagnostic lines, kept in fixed storage so that a signal handler can read
// them without taking a lock or touching the heap. Writers never block: a line that finds its
// slot busy (only possible when more than `capacity` threads record at once) is dropped.
class RecentLines
{
public:
    static constexpr std::size_t capacity = 32;
    static constexpr std::size_t lineBytes = 256;

    void record(std::string_view line) noexcept;

    // Calls `sink` for each complete line still held, oldest first. Async-signal-safe as long
    // as `sink` is. A line being written at that moment is left out.
    template <typename Sink> void forEach(Sink &&sink) const noexcept
    {
        const std::uint64_t end = m_next.load(std::memory_order_acquire);
        const std::uint64_t begin = end > capacity ? end - capacity : 0;
        char copy[lineBytes];
        for (std::uint64_t sequence = begin; sequence < end; ++sequence) {
            const std::size_t length = read(sequence, copy);
            if (length != npos)
                sink(copy, length);
        }
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // A slot's stamp is 2*sequence+2 once the line of that sequence is complete, and odd while
    // a writer fills it, so a reader can tell a whole line from a torn one.
    struct Slot {
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<std::uint32_t> length{0};
        std::atomic<char> text[lineBytes]{};
    };

    std::size_t read(std::uint64_t sequence, char *out) const noexcept;

    std::atomic<std::uint64_t> m_next{0};
    Slot m_slots[capacity];

    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    static_assert(std::atomic<char>::is_always_lock_free);
};

// The one instance that printed lines feed and the crash report reads.
RecentLines &recentLines() noexcept;

} // namespace tolvera::crash
