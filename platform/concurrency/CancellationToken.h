#pragma once

#include <atomic>
#include <memory>

namespace tolvera {

// A shared flag that asks long work to stop. Copies share one flag; a default-made token
// is never cancelled, so code that does not care passes nothing.
class CancellationToken
{
public:
    static CancellationToken make() { return CancellationToken(std::make_shared<std::atomic<bool>>(false)); }
    CancellationToken() = default;

    void cancel() const
    {
        if (m_flag)
            m_flag->store(true, std::memory_order_relaxed);
    }
    bool isCancelled() const { return m_flag && m_flag->load(std::memory_order_relaxed); }
    bool canBeCancelled() const { return bool(m_flag); }

private:
    explicit CancellationToken(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace tolvera
