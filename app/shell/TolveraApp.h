#pragma once

#include "AppDelegate.h"

#include "store/UpscaleStore.h"
#include "update/UpdaterController.h"

#include <QObject>

#include <memory>

namespace tolvera {

// The application value: the one store (made on first use, kept until exit), the
// application delegate, and the updater controller, in that order.
class TolveraApp : public QObject
{
    Q_OBJECT
public:
    // The updater starts at once, reading the configured feed.
    explicit TolveraApp(const QUrl &updateFeed, QObject *parent = nullptr);
    ~TolveraApp() override;

    UpscaleStore &store();
    AppDelegate &delegate() { return *m_delegate; }
    UpdaterController &updaterController() { return *m_updaterController; }

private:
    std::unique_ptr<UpscaleStore> m_store;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<UpdaterController> m_updaterController;
};

} // namespace tolvera
