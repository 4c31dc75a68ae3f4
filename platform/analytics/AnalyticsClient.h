#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <chrono>

namespace tolvera {

class AnalyticsWorker;

struct AnalyticsOptions {
    QString apiKey;
    // Where batches are POSTed. HTTPS, or plain HTTP to a loopback address.
    QUrl endpoint;
    // Folder of the queue and the installation id; empty means defaultDataDirectory().
    QString dataDirectory;
    // Empty means the application's version, else the project's.
    QString appVersion;
    // How long the first event waits for others to share its batch.
    std::chrono::milliseconds batchDelay{std::chrono::seconds(5)};
    // Waits after consecutive failed sends: the first, doubling up to the most.
    std::chrono::milliseconds initialRetryDelay{std::chrono::seconds(2)};
    std::chrono::milliseconds maximumRetryDelay{std::chrono::minutes(10)};
    // A request without progress for this long counts as failed.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
    int maximumQueuedEvents = 10000;
    int maximumBatchSize = 100;
};

// Usage analytics. Events are queued on disk at once and sent in batches from a worker
// thread; the wire format is in docs/analytics.md. Without an endpoint or a valid key the
// client is off: log() drops events and nothing is written or sent.
class AnalyticsClient : public QObject
{
    Q_OBJECT

public:
    explicit AnalyticsClient(QObject *parent = nullptr);
    ~AnalyticsClient() override;

    // The application's instance. Initialise it once at launch; until then it is off. It
    // stops with the application object.
    static AnalyticsClient &shared();

    // $XDG_DATA_HOME/tolvera/analytics
    static QString defaultDataDirectory();
    // HTTPS anywhere; plain HTTP only to a loopback address.
    static bool isAllowedEndpoint(const QUrl &endpoint);

    void initialize(const QString &apiKey, const QUrl &endpoint);
    // Replaces any earlier initialisation; events already queued stay queued. Events logged
    // before the first initialisation are kept in memory and queued now, in their order,
    // or dropped when the client turns out to be off.
    void initialize(const AnalyticsOptions &options);
    bool isEnabled() const;

    // Thread-safe and never waits on disk or network.
    void log(const QString &name);
    // Property values may be bool, integer, floating point or text; others are left out.
    void log(const QString &name, const QVariantMap &properties);

    // Stops sending; whatever is queued stays on disk for the next launch.
    void shutdown();

    // How many events the client keeps before its first initialisation.
    static constexpr int maximumEarlyEvents = 1000;

signals:
    // On this object's thread. The server accepted this many events.
    void batchDelivered(int eventCount);
    // On this object's thread. httpStatus is 0 when no response came; the next attempt is
    // retryDelayMs from now.
    void deliveryFailed(int httpStatus, qint64 retryDelayMs);

private:
    struct EarlyEvent {
        QString id;
        QString name;
        QVariantMap properties;
        QString timestamp;
    };

    mutable QMutex m_mutex;
    bool m_initialized = false;
    QList<EarlyEvent> m_earlyEvents;
    QThread *m_thread = nullptr;
    AnalyticsWorker *m_worker = nullptr;
};

} // namespace tolvera
