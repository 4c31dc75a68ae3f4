#include "TolveraApp.h"

namespace tolvera {

namespace {
SoftwareUpdaterOptions updaterOptions(const QUrl &feed)
{
    SoftwareUpdaterOptions options;
    options.feedUrl = feed;
    return options;
}
} // namespace

TolveraApp::TolveraApp(const QUrl &updateFeed, QObject *parent)
    : QObject(parent), m_delegate(std::make_unique<AppDelegate>()),
      m_updaterController(std::make_unique<UpdaterController>(updaterOptions(updateFeed), true))
{
}

TolveraApp::~TolveraApp() = default;

UpscaleStore &TolveraApp::store()
{
    // Made when the window first needs it, which starts the model loading.
    if (!m_store)
        m_store = std::make_unique<UpscaleStore>();
    return *m_store;
}

} // namespace tolvera
