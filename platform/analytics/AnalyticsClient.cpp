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

struct LoggedEvent
{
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
    explicit AnalyticsWorker(AnalyticsOptions options)
        : options_(std::move(options)), timer_(new QTimer(this))
    {
        timer_->setSingleShot(true);
        connect(timer_, &QTimer::timeout, this, &AnalyticsWorker::sendBatch);
    }

    void start()
    {
        const QDir folder(options_.dataDirectory);
        installationId_ = installationId(options_.dataDirectory);
        // One process at a time owns queue.jsonl. Another one running meanwhile (the file
        // manager's action while the application is open, say) keeps its events in a spool
        // file of its own, which the owner takes over once that process has gone; so no two
        // processes ever rewrite the same file. Locks left by a crash count as gone.
        lock_ = std::make_unique<QLockFile>(folder.filePath(QStringLiteral("queue.lock")));
        lock_->setStaleLockTime(0); // stale only when its process is gone, however old
        owner_ = lock_->tryLock(0);
        QString queueFile = folder.filePath(QStringLiteral("queue.jsonl"));
        if (!owner_) {
            const QString spool = folder.filePath(QStringLiteral("spool-") + QUuid::createUuid().toString(QUuid::Id128));
            lock_ = std::make_unique<QLockFile>(spool + QStringLiteral(".lock"));
            lock_->setStaleLockTime(0);
            lock_->tryLock(0);
            queueFile = spool + QStringLiteral(".jsonl");
        }
        queue_ = AnalyticsQueue(queueFile, options_.maximumQueuedEvents);
        queue_.load();
        adoptSpools();

        network_ = new QNetworkAccessManager(this);
        // A proxy has no business seeing traffic meant for this machine.
        if (QHostAddress(options_.endpoint.host()).isLoopback())
            network_->setProxy(QNetworkProxy::NoProxy);
        if (!queue_.isEmpty())
            timer_->start(options_.batchDelay);
    }

    void enqueue(const LoggedEvent &event)
    {
        const QJsonObject json{
            {QLatin1String("id"), event.id},
            {QLatin1String("name"), event.name},
            {QLatin1String("properties"), jsonProperties(event.properties)},
            {QLatin1String("timestamp"), event.timestamp},
            {QLatin1String("installation_id"), installationId_},
            {QLatin1String("app_version"), options_.appVersion},
        };
        queue_.append({event.id.toUtf8(), QJsonDocument(json).toJson(QJsonDocument::Compact)});
        // While a request is out or a retry is waiting, this event rides along later.
        if (!reply_ && !timer_->isActive())
            timer_->start(options_.batchDelay);
    }

    void stop()
    {
        timer_->stop();
        if (reply_) {
            // Not yet acknowledged, so its events stay queued; the server drops repeats by id.
            disconnect(reply_, nullptr, this, nullptr);
            reply_->abort();
            delete std::exchange(reply_, nullptr);
        }
        delete std::exchange(network_, nullptr);
        if (!owner_ && queue_.isEmpty())
            QFile::remove(queue_.filePath());
        lock_.reset();
    }

signals:
    void batchDelivered(int eventCount);
    void deliveryFailed(int httpStatus, qint64 retryDelayMs);

private:
    void sendBatch()
    {
        if (reply_ || !network_)
            return;
        adoptSpools();
        if (queue_.isEmpty())
            return;
        const QList<AnalyticsQueue::Entry> batch = queue_.head(options_.maximumBatchSize);
        // The queued lines are already compact JSON objects; they go into the body as they are.
        QByteArray body = "{\"sent_at\":\"" + utcNow().toLatin1() + "\",\"events\":[";
        for (qsizetype i = 0; i < batch.size(); ++i) {
            if (i > 0)
                body += ',';
            body += batch[i].json;
            inFlight_.insert(batch[i].id);
        }
        body += "]}";

        QNetworkRequest request(options_.endpoint);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setHeader(QNetworkRequest::UserAgentHeader, QString(QStringLiteral("Tolvera/") + options_.appVersion));
        request.setRawHeader(QByteArrayLiteral("X-API-Key"), options_.apiKey.toLatin1());
        // A redirect would carry the key to wherever it points.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(int(options_.requestTimeout.count()));
        reply_ = network_->post(request, body);
        connect(reply_, &QNetworkReply::finished, this, &AnalyticsWorker::replyFinished);
    }

    // Moves into the queue the spooled events of processes that have ended.
    void adoptSpools()
    {
        if (!owner_)
            return;
        const QDir folder(options_.dataDirectory);
        const QStringList spools = folder.entryList({QStringLiteral("spool-*.jsonl")}, QDir::Files, QDir::Name);
        for (const QString &name : spools) {
            const QString base = folder.filePath(name.chopped(int(qstrlen(".jsonl"))));
            QLockFile writer(base + QStringLiteral(".lock"));
            writer.setStaleLockTime(0);
            if (!writer.tryLock(0))
                continue; // still running; it sends them itself
            AnalyticsQueue spool(base + QStringLiteral(".jsonl"), options_.maximumQueuedEvents);
            spool.load();
            QList<AnalyticsQueue::Entry> events = spool.head(spool.size());
            // Taken over before, then a crash came before the spool was removed.
            const QSet<QByteArray> known = queue_.ids();
            events.removeIf([&known](const AnalyticsQueue::Entry &e) { return known.contains(e.id); });
            queue_.append(events);
            QFile::remove(base + QStringLiteral(".jsonl"));
        }
    }

    void replyFinished()
    {
        QNetworkReply *reply = std::exchange(reply_, nullptr);
        reply->deleteLater();
        const QSet<QByteArray> sent = std::exchange(inFlight_, {});
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

        if (status >= 200 && status < 300) {
            failures_ = 0;
            queue_.remove(sent);
            if (!queue_.isEmpty())
                timer_->start(0);
            emit batchDelivered(int(sent.size()));
            return;
        }

        ++failures_;
        milliseconds delay = retryDelay(failures_, options_.initialRetryDelay, options_.maximumRetryDelay);
        bool isSeconds = false;
        const int retryAfter = reply->rawHeader(QByteArrayLiteral("Retry-After")).trimmed().toInt(&isSeconds);
        if ((status == 429 || status == 503) && isSeconds && retryAfter > 0)
            delay = std::clamp(milliseconds(std::chrono::seconds(retryAfter)), delay, options_.maximumRetryDelay);
        timer_->start(delay);
        emit deliveryFailed(status, delay.count());
    }

    AnalyticsOptions options_;
    AnalyticsQueue queue_;
    QTimer *timer_;
    QNetworkAccessManager *network_ = nullptr;
    QNetworkReply *reply_ = nullptr;
    QSet<QByteArray> inFlight_;
    QString installationId_;
    std::unique_ptr<QLockFile> lock_;
    bool owner_ = false;
    int failures_ = 0;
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
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/tolvera/analytics");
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

    QMutexLocker lock(&mutex_);
    thread_ = thread;
    worker_ = worker;
}

bool AnalyticsClient::isEnabled() const
{
    QMutexLocker lock(&mutex_);
    return worker_ != nullptr;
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
    QMutexLocker lock(&mutex_);
    if (!worker_)
        return;
    QMetaObject::invokeMethod(worker_, [worker = worker_, event = std::move(event)] { worker->enqueue(event); },
                              Qt::QueuedConnection);
}

void AnalyticsClient::shutdown()
{
    QThread *thread = nullptr;
    AnalyticsWorker *worker = nullptr;
    {
        QMutexLocker lock(&mutex_);
        thread = std::exchange(thread_, nullptr);
        worker = std::exchange(worker_, nullptr);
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
