/*
 * Checks how a picked file becomes an image in memory. tolvera::chooseImage is called either with
 * a lambda that stands in for the panel and returns a path, or with no argument, which opens a
 * real QFileDialog. A result pairs the decoded image with its file URL; a cancelled panel or an
 * undecodable file gives an empty optional. For the real dialog, the whenDialogOpens handler is
 * registered before chooseImage, which returns only once the dialog has been answered.
 */
#include "views/crop/OpenPanel.h"

#include "FileDialogs.h"
#include "TestPaths.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using filedialogs::whenDialogOpens;
using tolvera::OpenPanelOptions;

class TestOpenPanel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void choose_data();
    void choose();
    void panelOptions();
    void realDialog();
    void realDialogDismissed();

private:
    QTemporaryDir m_dir;
};

void TestOpenPanel::initTestCase()
{
    // A failure in initTestCase makes Qt Test skip the test functions, so a missing sample is
    // reported here.
    QVERIFY(QFile::exists(testpaths::sampleImage("coffee.png")));
    QFile text(m_dir.filePath("notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a picture\n");
    text.close();
    // The close above flushes the text first, so the copy holds the same bytes; only its content
    // shows that it is no image.
    QVERIFY(QFile::copy(m_dir.filePath("notes.txt"), m_dir.filePath("text-named.png")));
}

void TestOpenPanel::choose_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("expectedSize"); // invalid: nothing comes back
    QTest::newRow("a photo") << testpaths::sampleImage("coffee.png") << QSize(600, 400);
    QTest::newRow("cancelled") << QString() << QSize();
    QTest::newRow("a text file") << m_dir.filePath("notes.txt") << QSize();
    QTest::newRow("text with an image's name") << m_dir.filePath("text-named.png") << QSize();
    QTest::newRow("a file that is gone") << m_dir.filePath("gone.png") << QSize();
}

void TestOpenPanel::choose()
{
    QFETCH(QString, path);
    QFETCH(QSize, expectedSize);
    int asked = 0;
    // The count has to be 1 for the bad files too: a file that can't be read must not bring the
    // panel up again.
    const auto chosen = tolvera::chooseImage([&](const OpenPanelOptions &) {
        ++asked;
        return path;
    });
    QCOMPARE(asked, 1);
    // QSize() is -1 by -1 and so invalid, which marks the rows that expect no result.
    if (!expectedSize.isValid()) {
        QVERIFY(!chosen);
        return;
    }
    QVERIFY(chosen);
    const auto &[image, url] = *chosen;
    QCOMPARE(image.size(), expectedSize);
    QCOMPARE(url, QUrl::fromLocalFile(path));
    // The same pixels as the file holds.
    QCOMPARE(image.convertToFormat(QImage::Format_RGB32), QImage(path).convertToFormat(QImage::Format_RGB32));
}

void TestOpenPanel::panelOptions()
{
    std::optional<OpenPanelOptions> seen;
    tolvera::chooseImage([&](const OpenPanelOptions &options) {
        seen = options;
        return QString();
    });
    QVERIFY(seen);
    QCOMPARE(seen->message, QStringLiteral("Choose an image to upscale"));
    // One filter for all image types the decoder reads.
    QCOMPARE(seen->nameFilters.size(), 1);
    const QString filter = seen->nameFilters.first();
    for (const char *pattern : {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif"})
        QVERIFY2(filter.contains(QLatin1String(pattern)), pattern);
    QVERIFY(!filter.contains("*.txt"));
}

void TestOpenPanel::realDialog()
{
    const QString path = testpaths::sampleImage("coffee.png");
    std::optional<QString> title;
    std::optional<QFileDialog::FileMode> mode;
    // The handler runs while chooseImage is still waiting, so it can fill these locals by
    // reference; accept() then ends the wait.
    whenDialogOpens([&](QFileDialog *dialog) {
        title = dialog->windowTitle();
        mode = dialog->fileMode();
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // public as a QDialog
    });
    const auto chosen = tolvera::chooseImage();

    QCOMPARE(title, QStringLiteral("Choose an image to upscale"));
    QCOMPARE(mode, QFileDialog::ExistingFile);
    QVERIFY(chosen);
    QCOMPARE(chosen->first.size(), QSize(600, 400));
    QCOMPARE(chosen->second, QUrl::fromLocalFile(path));
}

void TestOpenPanel::realDialogDismissed()
{
    whenDialogOpens([&](QFileDialog *dialog) {
        // A readable file is selected before the reject, so an empty result can only come from the
        // dismissal.
        dialog->selectFile(testpaths::sampleImage("coffee.png"));
        dialog->reject();
    });
    QVERIFY(!tolvera::chooseImage());
}

QTEST_MAIN(TestOpenPanel)
#include "tst_openpanel.moc"
