// `tolvera --upscale FILE...` for the bus tests, until the application's own entry calls the
// same function. The usage events go to the file named by TOLVERA_TEST_EVENT_LOG, one JSON
// object a line, so that a test sees which process sent them.
#include "shell/ServiceCommand.h"
#include "store/UsageEvents.h"
#include "system/ThreadWaiting.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <memory>

namespace {

class FileLogger : public tolvera::UsageEventLogger
{
public:
    explicit FileLogger(const QString &path) : m_file(path) { m_file.open(QIODevice::WriteOnly | QIODevice::Append); }

    void log(const QString &name, const QVariantMap &properties) override
    {
        QMutexLocker lock(&m_mutex);
        const QJsonObject entry{{"name", name}, {"properties", QJsonObject::fromVariantMap(properties)}};
        m_file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
        m_file.flush();
    }

private:
    QMutex m_mutex;
    QFile m_file;
};

} // namespace

int main(int argc, char *argv[])
{
    tolvera::shortenThreadWaiting(argv);
    // The windowless request's application, which needs no display.
    const auto app = tolvera::makeWindowlessApplication(argc, argv);
    const QString eventLog = qEnvironmentVariable("TOLVERA_TEST_EVENT_LOG");
    std::unique_ptr<FileLogger> logger;
    if (!eventLog.isEmpty()) {
        logger = std::make_unique<FileLogger>(eventLog);
        tolvera::setUsageEventLogger(logger.get());
    }
    const int status = tolvera::runUpscaleCommand(app->arguments().mid(1));
    tolvera::setUsageEventLogger(nullptr);
    return status;
}
