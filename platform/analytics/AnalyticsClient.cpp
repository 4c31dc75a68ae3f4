#include "AnalyticsClient.h"

#include "AnalyticsQueue.h"
#include "Configuration.h"
#include "diagnostics/Print.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace tolvera {

namespace {

using std::chrono::milliseconds;

struct LoggedEvent {
    QString id;
    QString name;
    QVariantMap properties;
    QString timestamp;
};

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QJsonObject jsonProperties(const QVariantMap &properties)
{
    QJsonObject json;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const QVariant &value = it.value();
        switch (value.typeId()) {
        case QMetaType::Bool:
            json.insert(it.key(), value.toBool());
            break;
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            json.insert(it.key(), value.toLongLong());
            break;
        case QMetaType::Float:
        case QMetaType::Double:
            // JSON has no infinity or NaN.
            if (std::isfinite(value.toDouble()))
                json.insert(it.key(), value.toDouble());
            break;
        case QMetaType::QString:
            json.insert(it.key(), value.toString());
            break;
        default:
            break;
        }
    }
    return json;
}

// A random id made once per installation, kept beside the queue.
QString installationId(const QString &directory)
{
    const QString path = QDir(directory).filePath(QStringLiteral("installation-id"));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromLatin1(file.readAll()).trimmed();
        if (text.size() == 36 && !QUuid::fromString(text).isNull())
            return text;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDir().mkpath(directory);
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(id.toLatin1() + '\n');
        out.commit();
    }
    return id;
}

milliseconds retryDelay(int failures, milliseconds initial, milliseconds maximum)
{
    milliseconds delay = std::min(initial, maximum);
    for (int i = 1; i < failures && delay < maximum; ++i)
        delay = std::min(delay * 2, maximum);
    return delay;
}

} // namespace

// Lives on its own thread: owns the queue, the network access and the retry timer.
class AnalyticsWorker : public QObject
{
    Q_OBJECT

public:
    explicit AnalyticsWorker(AnalyticsOptions options) : m_options(std::move(options)), m_timer(new QTimer(this))
    {
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, &AnalyticsWorker::sendBatch);
    }

    void start()
    {
        const QDir folder(m_options.dataDirectory);
        m_installationId = installationId(m_options.dataDirectory);
        // One process at a time owns queue.jsonl. Another one running meanwhile (the file
        // manager's action while the application is open, say) keeps its events in a spool
        // file of its own, which the owner takes over once that process has gone; so no two
        // processes ever rewrite the same file. Locks left by a crash count as gone.
        m_lock = std::make_unique<QLockFile>(folder.filePath(QStringLiteral("queue.lock")));
        m_lock->setStaleLockTime(0); // stale only when its process is gone, however old
        m_owner = m_lock->tryLock(0);
        QString queueFile = folder.filePath(QStringLiteral("queue.jsonl"));
        if (!m_owner) {
            const QString spool =
                folder.filePath(QStringLiteral("spool-") + QUuid::createUuid().toString(QUuid::Id128));
            m_lock = std::make_unique<QLockFile>(spool + QStringLiteral(".lock"));
            m_lock->setStaleLockTime(0);
            m_lock->tryLock(0);
            queueFile = spool + QStringLiteral(".jsonl");
        }
        m_queue = AnalyticsQueue(queueFile, m_options.maximumQueuedEvents);
        m_queue.load();
        adoptSpools();

        m_network = new QNetworkAccessManager(this);
        // A proxy has no business seeing traffic meant for this machine.
        if (QHostAddress(m_options.endpoint.host()).isLoopback())
            m_network->setProxy(QNetworkProxy::NoProxy);
        if (!m_queue.isEmpty())
            m_timer->start(m_options.batchDelay);
    }

    void enqueue(const LoggedEvent &event)
    {
        const QJsonObject json{
            {QLatin1String("id"), event.id},
            {QLatin1String("name"), event.name},
            {QLatin1String("properties"), jsonProperties(event.properties)},
            {QLatin1String("timestamp"), event.timestamp},
            {QLatin1String("installation_id"), m_installationId},
            {QLatin1String("app_version"), m_options.appVersion},
        };
        m_queue.append({event.id.toUtf8(), QJsonDocument(json).toJson(QJsonDocument::Compact)});
        // While a request is out or a retry is waiting, this event rides along later.
        if (!m_reply && !m_timer->isActive())
            m_timer->start(m_options.batchDelay);
    }

    void stop()
    {
        m_timer->stop();
        if (m_reply) {
            // Not yet acknowledged, so its events stay queued; the server drops repeats by id.
            disconnect(m_reply, nullptr, this, nullptr);
            m_reply->abort();
            delete std::exchange(m_reply, nullptr);
        }
        delete std::exchange(m_network, nullptr);
        if (!m_owner && m_queue.isEmpty())
            QFile::remove(m_queue.filePath());
        m_lock.reset();
    }

signals:
    void batchDelivered(int eventCount);
    void deliveryFailed(int httpStatus, qint64 retryDelayMs);

private:
    void sendBatch()
    {
        if (m_reply || !m_network)
            return;
        adoptSpools();
        if (m_queue.isEmpty())
            return;
        const QList<AnalyticsQueue::Entry> batch = m_queue.head(m_options.maximumBatchSize);
        // The queued lines are already compact JSON objects; they go into the body as they are.
        QByteArray body = "{\"sent_at\":\"" + utcNow().toLatin1() + "\",\"events\":[";
        for (qsizetype i = 0; i < batch.size(); ++i) {
            if (i > 0)
                body += ',';
            body += batch[i].json;
            m_inFlight.insert(batch[i].id);
        }
        body += "]}";

        QNetworkRequest request(m_options.endpoint);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setHeader(QNetworkRequest::UserAgentHeader, QString(QStringLiteral("Tolvera/") + m_options.appVersion));
        request.setRawHeader(QByteArrayLiteral("X-API-Key"), m_options.apiKey.toLatin1());
        // A redirect would carry the key to wherever it points.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(int(m_options.requestTimeout.count()));
        m_reply = m_network->post(request, body);
        connect(m_reply, &QNetworkReply::finished, this, &AnalyticsWorker::replyFinished);
    }

    // Moves into the queue the spooled events of processes that have ended.
    void adoptSpools()
    {
        if (!m_owner)
            return;
        const QDir folder(m_options.dataDirectory);
        const QStringList spools = folder.entryList({QStringLiteral("spool-*.jsonl")}, QDir::Files, QDir::Name);
        for (const QString &name : spools) {
            const QString base = folder.filePath(name.chopped(int(qstrlen(".jsonl"))));
            QLockFile writer(base + QStringLiteral(".lock"));
            writer.setStaleLockTime(0);
            if (!writer.tryLock(0))
                continue; // still running; it sends them itself
            AnalyticsQueue spool(base + QStringLiteral(".jsonl"), m_options.maximumQueuedEvents);
            spool.load();
            QList<AnalyticsQueue::Entry> events = spool.head(spool.size());
            // Taken over before, then a crash came before the spool was removed.
            const QSet<QByteArray> known = m_queue.ids();
            events.removeIf([&known](const AnalyticsQueue::Entry &e) { return known.contains(e.id); });
            m_queue.append(events);
            QFile::remove(base + QStringLiteral(".jsonl"));
        }
    }

    void replyFinished()
    {
        QNetworkReply *reply = std::exchange(m_reply, nullptr);
        reply->deleteLater();
        const QSet<QByteArray> sent = std::exchange(m_inFlight, {});
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

        if (status >= 200 && status < 300) {
            m_failures = 0;
            m_queue.remove(sent);
            if (!m_queue.isEmpty())
                m_timer->start(0);
            emit batchDelivered(int(sent.size()));
            return;
        }

        ++m_failures;
        milliseconds delay = retryDelay(m_failures, m_options.initialRetryDelay, m_options.maximumRetryDelay);
        bool isSeconds = false;
        const int retryAfter = reply->rawHeader(QByteArrayLiteral("Retry-After")).trimmed().toInt(&isSeconds);
        if ((status == 429 || status == 503) && isSeconds && retryAfter > 0)
            delay = std::clamp(milliseconds(std::chrono::seconds(retryAfter)), delay, m_options.maximumRetryDelay);
        m_timer->start(delay);
        emit deliveryFailed(status, delay.count());
    }

    AnalyticsOptions m_options;
    AnalyticsQueue m_queue;
    QTimer *m_timer;
    QNetworkAccessManager *m_network = nullptr;
    QNetworkReply *m_reply = nullptr;
    QSet<QByteArray> m_inFlight;
    QString m_installationId;
    std::unique_ptr<QLockFile> m_lock;
    bool m_owner = false;
    int m_failures = 0;
};

AnalyticsClient::AnalyticsClient(QObject *parent) : QObject(parent) {}

AnalyticsClient::~AnalyticsClient()
{
    shutdown();
}

AnalyticsClient &AnalyticsClient::shared()
{
    // Never destroyed: it must outlive every caller of log(). Its thread stops with the
    // application object instead.
    static AnalyticsClient *const instance = [] {
        auto *client = new AnalyticsClient;
        if (const QCoreApplication *app = QCoreApplication::instance())
            client->moveToThread(app->thread());
        qAddPostRoutine([] { shared().shutdown(); });
        return client;
    }();
    return *instance;
}

QString AnalyticsClient::defaultDataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tolvera/analytics");
}

bool AnalyticsClient::isAllowedEndpoint(const QUrl &endpoint)
{
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        return false;
    if (endpoint.scheme() == QLatin1String("https"))
        return true;
    // Names are not trusted to stay local, so only loopback addresses written as such.
    return endpoint.scheme() == QLatin1String("http") && QHostAddress(endpoint.host()).isLoopback();
}

void AnalyticsClient::initialize(const QString &apiKey, const QUrl &endpoint)
{
    AnalyticsOptions options;
    options.apiKey = apiKey;
    options.endpoint = endpoint;
    initialize(options);
}

void AnalyticsClient::initialize(const AnalyticsOptions &options)
{
    shutdown();
    QList<EarlyEvent> early;
    {
        QMutexLocker lock(&m_mutex);
        m_initialized = true;
        early = std::exchange(m_earlyEvents, {});
    }
    if (options.endpoint.isEmpty() || !Configuration::isValidAnalyticsKey(options.apiKey))
        return;
    if (!isAllowedEndpoint(options.endpoint)) {
        print("Analytics: the endpoint is neither HTTPS nor a loopback address; analytics is off");
        return;
    }

    AnalyticsOptions resolved = options;
    if (resolved.dataDirectory.isEmpty())
        resolved.dataDirectory = defaultDataDirectory();
    if (resolved.appVersion.isEmpty())
        resolved.appVersion = QCoreApplication::applicationVersion();
    if (resolved.appVersion.isEmpty())
        resolved.appVersion = QStringLiteral(TOLVERA_VERSION);

    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("Analytics"));
    auto *worker = new AnalyticsWorker(resolved);
    worker->moveToThread(thread);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &AnalyticsWorker::batchDelivered, this, &AnalyticsClient::batchDelivered);
    connect(worker, &AnalyticsWorker::deliveryFailed, this, &AnalyticsClient::deliveryFailed);
    thread->start();
    // Posted before any event, so the queue is loaded before the first append.
    QMetaObject::invokeMethod(worker, &AnalyticsWorker::start, Qt::QueuedConnection);

    QMutexLocker lock(&m_mutex);
    // Posted under the lock, so events logged from other threads meanwhile come after them.
    for (const EarlyEvent &e : early) {
        QMetaObject::invokeMethod(
            worker, [worker, event = LoggedEvent{e.id, e.name, e.properties, e.timestamp}] { worker->enqueue(event); },
            Qt::QueuedConnection);
    }
    m_thread = thread;
    m_worker = worker;
}

bool AnalyticsClient::isEnabled() const
{
    QMutexLocker lock(&m_mutex);
    return m_worker != nullptr;
}

void AnalyticsClient::log(const QString &name)
{
    log(name, {});
}

void AnalyticsClient::log(const QString &name, const QVariantMap &properties)
{
    if (name.isEmpty())
        return;
    LoggedEvent event{QUuid::createUuid().toString(QUuid::WithoutBraces), name, properties, utcNow()};
    QMutexLocker lock(&m_mutex);
    if (!m_worker) {
        // The launch sequence starts the client; what comes before it (an image opened from
        // the command line, say) is kept until then.
        if (!m_initialized && m_earlyEvents.size() < maximumEarlyEvents)
            m_earlyEvents.append({event.id, event.name, event.properties, event.timestamp});
        return;
    }
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, event = std::move(event)] { worker->enqueue(event); }, Qt::QueuedConnection);
}

void AnalyticsClient::shutdown()
{
    QThread *thread = nullptr;
    AnalyticsWorker *worker = nullptr;
    {
        QMutexLocker lock(&m_mutex);
        thread = std::exchange(m_thread, nullptr);
        worker = std::exchange(m_worker, nullptr);
    }
    if (!thread)
        return;
    // Runs after every event already posted, so each of them reaches the queue file first.
    QMetaObject::invokeMethod(worker, &AnalyticsWorker::stop, Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    delete thread;
}

} // namespace tolvera

#include "AnalyticsClient.moc"
