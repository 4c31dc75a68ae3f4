#include "AppDelegate.h"

#include "ServiceBus.h"

#include "analytics/AnalyticsClient.h"
#include "analytics/Configuration.h"
#include "crash/CrashReporter.h"
#include "settings/IntegerSetting.h"
#include "store/UsageEvents.h"

#include <QCoreApplication>

namespace tolvera {

AppDelegate::AppDelegate(QObject *parent) : QObject(parent) {}

AppDelegate::~AppDelegate()
{
    // The name goes first, so callers from now on serve their requests themselves.
    if (m_registered)
        unregisterServiceProvider();
    if (m_serviceProvider)
        m_serviceProvider->shutdown();
}

void AppDelegate::applicationDidFinishLaunching(const Configuration &configuration)
{
    m_serviceProvider = std::make_unique<ServiceProvider>();
    // Another instance may own the name already; its requests then go there. A bus that
    // does not answer would hold the window up for ever inside QtDBus.
    m_registered = sessionBusAnswers(2000) && registerServiceProvider(m_serviceProvider.get());

    setBooleanSetting(QString::fromLatin1(crashOnExceptionsKey), true);

    CrashReporterOptions crash;
    crash.applicationSecret = configuration.crashSecret();
    crash.serviceUrl = configuration.crashEndpoint();
    crash.appVersion = QCoreApplication::applicationVersion();
    CrashReporter::start(crash);

    AnalyticsClient::shared().initialize(configuration.analyticsKey(), configuration.analyticsEndpoint());

    logLaunch();
}

} // namespace tolvera
