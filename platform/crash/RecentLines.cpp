#include "RecentLines.h"

#include <algorithm>

namespace tolvera::crash {

void RecentLines::record(std::string_view line) noexcept
{
    const std::uint64_t sequence = m_next.fetch_add(1, std::memory_order_relaxed);
    Slot &slot = m_slots[sequence % capacity];

    std::uint64_t stamp = slot.stamp.load(std::memory_order_relaxed);
    if ((stamp & 1) != 0 || !slot.stamp.compare_exchange_strong(stamp, 2 * sequence + 1, std::memory_order_relaxed))
        return;
    // Pairs with the reader's fence: a reader that sees any of the new text sees the odd stamp.
    std::atomic_thread_fence(std::memory_order_release);

    const std::size_t length = std::min(line.size(), lineBytes);
    for (std::size_t i = 0; i < length; ++i)
        slot.text[i].store(line[i], std::memory_order_relaxed);
    slot.length.store(static_cast<std::uint32_t>(length), std::memory_order_relaxed);
    slot.stamp.store(2 * sequence + 2, std::memory_order_release);
}

std::size_t RecentLines::read(std::uint64_t sequence, char *out) const noexcept
{
    const Slot &slot = m_slots[sequence % capacity];
    const std::uint64_t complete = 2 * sequence + 2;
    if (slot.stamp.load(std::memory_order_acquire) != complete)
        return npos;
    const std::size_t length = std::min<std::size_t>(slot.length.load(std::memory_order_relaxed), lineBytes);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = slot.text[i].load(std::memory_order_relaxed);
    // Seen again unchanged after the copy means no writer touched the slot meanwhile.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.stamp.load(std::memory_order_relaxed) != complete)
        return npos;
    return length;
}

RecentLines &recentLines() noexcept
{
    // Constant-initialised, so it exists before main and is never destroyed mid-crash.
    static constinit RecentLines lines;
    return lines;
}

} // namespace tolvera::crash
