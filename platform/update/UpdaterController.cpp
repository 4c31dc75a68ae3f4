/*
 * Creates the SoftwareUpdater as its child object, so the two end together, and optionally starts
 * it.
 */
#include "UpdaterController.h"

namespace tolvera {

UpdaterController::UpdaterController(SoftwareUpdaterOptions options, bool startingUpdater, QObject *parent)
    : QObject(parent), m_updater(new SoftwareUpdater(std::move(options), this))
{
    if (startingUpdater)
        m_updater->start();
}

} // namespace tolvera
