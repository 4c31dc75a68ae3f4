#pragma once

#include "diagnostics/Print.h"

#include <QFuture>
#include <QPromise>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace tolvera {

// A one-shot hand-over from a callback to an awaiting caller. Exactly one resume wins; a
// second one is reported as misuse and ignored, and a continuation dropped without being
// resumed fails its future, so no waiter is ever left hanging.
template <typename T> class CheckedContinuation
{
public:
    explicit CheckedContinuation(std::string name)
        : m_state(std::make_shared<State>(std::move(name)))
    {
        m_state->promise.start();
    }

    QFuture<T> future() const { return m_state->promise.future(); }

    void resume(T value) const
    {
        if (!claim())
            return;
        m_state->promise.addResult(std::move(value));
        m_state->promise.finish();
    }

    void resume(std::exception_ptr error) const
    {
        if (!claim())
            return;
        m_state->promise.setException(error);
        m_state->promise.finish();
    }

    bool isResumed() const { return m_state->resumed.load(); }

private:
    struct State {
        explicit State(std::string n) : name(std::move(n)) {}
        ~State()
        {
            if (!resumed.load()) {
                print("continuation misuse:", name, "leaked its continuation without resuming it");
                promise.setException(std::make_exception_ptr(std::logic_error(name + " was never resumed")));
                promise.finish();
            }
        }
        std::string name;
        QPromise<T> promise;
        std::atomic<bool> resumed{false};
    };

    bool claim() const
    {
        bool expected = false;
        if (m_state->resumed.compare_exchange_strong(expected, true))
            return true;
        print("continuation misuse:", m_state->name, "tried to resume its continuation more than once");
        return false;
    }

    std::shared_ptr<State> m_state;
};

} // namespace tolvera
