#pragma once

#include "SoftwareUpdater.h"

#include <QObject>

namespace tolvera {

// What the application holds for the whole run: one SoftwareUpdater, started at once unless
// asked otherwise. The menu's update item reads updater().
class UpdaterController : public QObject
{
    Q_OBJECT

public:
    explicit UpdaterController(SoftwareUpdaterOptions options, bool startingUpdater = true, QObject *parent = nullptr);

    SoftwareUpdater *updater() const { return m_updater; }
    // For a controller made without starting; does nothing once started.
    void startUpdater() { m_updater->start(); }

public slots:
    void checkForUpdates() { m_updater->checkForUpdates(); }

private:
    SoftwareUpdater *m_updater;
};

} // namespace tolvera
