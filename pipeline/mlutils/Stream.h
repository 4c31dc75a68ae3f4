#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvera {

// Ends a subscription when cancelled or destroyed, and keeps the stream it belongs to (and
// every stage upstream of it) alive until then.
class StreamSubscription
{
public:
    StreamSubscription() = default;
    StreamSubscription(std::shared_ptr<void> stream, std::function<void()> cancel)
        : m_stream(std::move(stream)), m_cancel(std::move(cancel))
    {
    }
    StreamSubscription(StreamSubscription &&other) noexcept
        : m_stream(std::move(other.m_stream)), m_cancel(std::exchange(other.m_cancel, {}))
    {
    }
    StreamSubscription &operator=(StreamSubscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_stream = std::move(other.m_stream);
            m_cancel = std::exchange(other.m_cancel, {});
        }
        return *this;
    }
    StreamSubscription(const StreamSubscription &) = delete;
    StreamSubscription &operator=(const StreamSubscription &) = delete;
    ~StreamSubscription() { cancel(); }

    void cancel()
    {
        if (auto cancel = std::exchange(m_cancel, {}))
            cancel();
        m_stream.reset();
    }

private:
    std::shared_ptr<void> m_stream;
    std::function<void()> m_cancel;
};

namespace detail {

// The shared state of one stream. Elements are delivered one at a time, on the thread that
// sends them, before send returns; after the completion nothing more is delivered.
template <typename T> class StreamCore : public std::enable_shared_from_this<StreamCore<T>>
{
public:
    using ValueHandler = std::function<void(const T &)>;
    using CompletionHandler = std::function<void(std::exception_ptr error)>;

    StreamSubscription subscribe(ValueHandler onValue, CompletionHandler onCompletion)
    {
        auto handlers = std::make_shared<Handlers>(Handlers{std::move(onValue), std::move(onCompletion)});
        std::unique_lock lock(m_mutex);
        if (m_completed) {
            const std::exception_ptr failure = m_failure;
            lock.unlock();
            if (handlers->onCompletion)
                handlers->onCompletion(failure);
            return {};
        }
        const std::uint64_t id = m_nextId++;
        m_subscribers.emplace(id, std::move(handlers));
        std::weak_ptr<StreamCore> weak = this->shared_from_this();
        return StreamSubscription(this->shared_from_this(), [weak, id] {
            if (auto core = weak.lock()) {
                std::lock_guard guard(core->m_mutex);
                core->m_subscribers.erase(id);
            }
        });
    }

    void send(const T &value)
    {
        std::lock_guard guard(m_mutex);
        if (m_completed)
            return;
        for (const auto &handlers : snapshot()) {
            if (handlers->onValue)
                handlers->onValue(value);
        }
    }

    // A null error finishes the stream; any other fails it.
    void complete(std::exception_ptr error)
    {
        std::lock_guard guard(m_mutex);
        if (m_completed)
            return;
        m_completed = true;
        m_failure = error;
        const auto subscribers = snapshot();
        m_subscribers.clear();
        m_upstream.clear();
        for (const auto &handlers : subscribers) {
            if (handlers->onCompletion)
                handlers->onCompletion(error);
        }
    }

    bool isCompleted() const
    {
        std::lock_guard guard(m_mutex);
        return m_completed;
    }

    // What this stream listens to; dropped when it completes or goes away.
    void addUpstream(StreamSubscription subscription)
    {
        std::lock_guard guard(m_mutex);
        m_upstream.push_back(std::make_shared<StreamSubscription>(std::move(subscription)));
    }

private:
    struct Handlers {
        ValueHandler onValue;
        CompletionHandler onCompletion;
    };

    // Handlers may subscribe or cancel while being called, so they run from a copy.
    std::vector<std::shared_ptr<Handlers>> snapshot() const
    {
        std::vector<std::shared_ptr<Handlers>> out;
        out.reserve(m_subscribers.size());
        for (const auto &[id, handlers] : m_subscribers)
            out.push_back(handlers);
        return out;
    }

    // Recursive, so a handler may send into the stream that called it.
    mutable std::recursive_mutex m_mutex;
    std::map<std::uint64_t, std::shared_ptr<Handlers>> m_subscribers;
    std::uint64_t m_nextId = 1;
    bool m_completed = false;
    std::exception_ptr m_failure;
    std::vector<std::shared_ptr<StreamSubscription>> m_upstream;
};

} // namespace detail

// A stream of values that ends at most once, by finishing or failing.
template <typename T> class Stream
{
public:
    using ValueHandler = typename detail::StreamCore<T>::ValueHandler;
    using CompletionHandler = typename detail::StreamCore<T>::CompletionHandler;

    Stream() : m_core(std::make_shared<detail::StreamCore<T>>()) {}
    explicit Stream(std::shared_ptr<detail::StreamCore<T>> core) : m_core(std::move(core)) {}

    // A subscriber to a stream that has already ended gets the completion at once.
    [[nodiscard]] StreamSubscription subscribe(ValueHandler onValue, CompletionHandler onCompletion = {}) const
    {
        return m_core->subscribe(std::move(onValue), std::move(onCompletion));
    }
    bool isCompleted() const { return m_core->isCompleted(); }

    const std::shared_ptr<detail::StreamCore<T>> &core() const { return m_core; }

protected:
    std::shared_ptr<detail::StreamCore<T>> m_core;
};

// A stream its owner feeds by hand.
template <typename T> class StreamSubject : public Stream<T>
{
public:
    void send(const T &value) const { this->m_core->send(value); }
    void finish() const { this->m_core->complete(nullptr); }
    void fail(std::exception_ptr error) const { this->m_core->complete(std::move(error)); }
};

} // namespace tolvera
