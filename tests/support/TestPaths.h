#pragma once

#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <utility>

namespace testpaths {

inline QString fixtureModel(const QString &name)
{
    return QDir(qEnvironmentVariable("TOLVERA_TEST_FIXTURES")).filePath("models/" + name + ".onnx");
}

// Debian's python3-skimage ships a handful of well-known photos and drawings.
inline QString sampleImage(const QString &fileName)
{
    return QDir(qEnvironmentVariable("TOLVERA_SAMPLE_IMAGES")).filePath(fileName);
}

inline QImage loadSample(const QString &fileName)
{
    QImage image(sampleImage(fileName));
    if (image.isNull())
        qFatal("sample image %s is missing; the set-up installs python3-skimage", qPrintable(sampleImage(fileName)));
    return image;
}

// A resource folder of the test's own, holding the given files under the given names, in
// force while the object lives.
class ScopedResourceDir
{
public:
    explicit ScopedResourceDir(std::initializer_list<std::pair<QString, QString>> files)
        : m_previous(qgetenv("TOLVERA_RESOURCE_DIR"))
    {
        for (const auto &[target, source] : files) {
            if (!QFile::copy(source, m_dir.filePath(target)))
                qFatal("cannot copy %s", qPrintable(source));
        }
        qputenv("TOLVERA_RESOURCE_DIR", m_dir.path().toUtf8());
    }
    ~ScopedResourceDir()
    {
        if (m_previous.isEmpty())
            qunsetenv("TOLVERA_RESOURCE_DIR");
        else
            qputenv("TOLVERA_RESOURCE_DIR", m_previous);
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

} // namespace testpaths
