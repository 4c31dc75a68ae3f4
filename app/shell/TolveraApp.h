#pragma once

#include "AppDelegate.h"

#include "store/UpscaleStore.h"

#include <QObject>

#include <memory>

namespace tolvera {

// The application value: the one store (made on first use, kept until exit), the
// application delegate, and the updater controller, in that order.
class TolveraApp : public QObject
{
    Q_OBJECT
public:
    explicit TolveraApp(QObject *parent = nullptr);
    ~TolveraApp() override;

    UpscaleStore &store();
    AppDelegate &delegate() { return *m_delegate; }

private:
    std::unique_ptr<UpscaleStore> m_store;
    std::unique_ptr<AppDelegate> m_delegate;
};

} // namespace tolvera
