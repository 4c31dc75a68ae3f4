#pragma once

#include "ServiceProvider.h"

#include <QObject>

#include <memory>

namespace tolvera {

class Configuration;

// Runs the launch sequence once the application is up.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    explicit AppDelegate(QObject *parent = nullptr);
    // The application is quitting: the service takes no more requests and drops those it has
    // not finished, writing nothing more.
    ~AppDelegate() override;

    // In this order: the file-manager service, crash-on-exceptions, the crash reporter, the
    // analytics client, then the launch is counted and reported.
    void applicationDidFinishLaunching(const Configuration &configuration);

    ServiceProvider *serviceProvider() const { return m_serviceProvider.get(); }

private:
    std::unique_ptr<ServiceProvider> m_serviceProvider;
    bool m_registered = false;
};

// Written true at every launch: an uncaught exception ends the application, and the crash
// reporter records it.
inline constexpr char crashOnExceptionsKey[] = "NSApplicationCrashOnExceptions";

} // namespace tolvera
