/*
 * Checks how an image is saved as a PNG, from the panel to the finished file. tolvera::saveImage
 * takes the image, an optional default name and an optional function that stands in for the panel
 * and returns the destination; without that function a real QFileDialog opens. An empty path
 * counts as a cancel. Cancels and failures arrive as a thrown SaveError, which saveCase turns into
 * a value that can be compared. The file tests use a QTemporaryDir of their own, so they can check
 * what a save leaves in the folder.
 */
#include "views/crop/SavePanel.h"

#include "FileDialogs.h"
#include "ReadPng.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

using filedialogs::whenDialogOpens;
using testpaths::readPng;
using tolvera::SaveError;
using tolvera::SavePanelOptions;

// Makes the type known to Qt's meta-type system, which the test table needs to store it as a
// column. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Opaque on the left, fully transparent on the right.
QImage halfTransparent()
{
    // Of the 64 columns, 0 to 31 get the opaque colour and 32 to 63 stay at alpha 0; writesAPng
    // samples x = 10 and x = 50, one in each half.
    QImage image(64, 48, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so the right half is only transparent because of
    // this fill.
    image.fill(Qt::transparent);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width() / 2; ++x)
            image.setPixelColor(x, y, QColor(200, 40, 10));
    return image;
}

// Runs the save and returns the case of the SaveError it throws, or nullopt if it returns
// normally. Other exception types pass through.
std::optional<SaveError::Case> saveCase(const std::function<void()> &save)
{
    try {
        save();
    } catch (const SaveError &error) {
        return error.value;
    }
    return std::nullopt;
}

} // namespace

class TestSavePanel : public QObject
{
    Q_OBJECT

private slots:
    void noImageOpensNoPanel();
    void panelOptions_data();
    void panelOptions();
    void cancelThrowsUserCanceled();
    void writesAPng_data();
    void writesAPng();
    void replacesAnExistingFile();
    void unwritableDestinationThrows_data();
    void unwritableDestinationThrows();
    void realDialog();
    void realDialogDismissed();
};

void TestSavePanel::noImageOpensNoPanel()
{
    // Stays 0 only if the null image is refused before the panel function is called.
    int asked = 0;
    const auto result = saveCase([&] {
        tolvera::saveImage(QImage(), QStringLiteral("a.png"), [&](const SavePanelOptions &) {
            ++asked;
            return QStringLiteral("/tmp/never.png");
        });
    });
    // Wrapping the case in std::optional gives both sides of QCOMPARE the same type.
    QCOMPARE(result, std::optional(SaveError::noOutputImage));
    QCOMPARE(asked, 0);
}

void TestSavePanel::panelOptions_data()
{
    QTest::addColumn<std::optional<QString>>("filename");
    QTest::addColumn<QString>("shown");
    // Without a name the panel offers a fixed default; a given name is offered as it is, even with
    // an extension other than png.
    QTest::newRow("no name") << std::optional<QString>() << "Upscaled Image";
    QTest::newRow("name from the input, unchanged")
        << std::optional<QString>("beach - Tolvera.jpg") << "beach - Tolvera.jpg";
}

void TestSavePanel::panelOptions()
{
    QFETCH(std::optional<QString>, filename);
    QFETCH(QString, shown);
    std::optional<SavePanelOptions> seen;
    const auto result = saveCase([&] {
        tolvera::saveImage(halfTransparent(), filename, [&](const SavePanelOptions &options) {
            seen = options;
            // An empty path ends the save as a cancel, so the options can be inspected without
            // writing a file.
            return QString();
        });
    });
    QCOMPARE(result, std::optional(SaveError::userCanceled));
    QVERIFY(seen);
    QCOMPARE(seen->defaultName, shown);
    QCOMPARE(seen->message, QStringLiteral("Choose a destination for your upscaled image"));
    QCOMPARE(seen->nameFilter, QStringLiteral("PNG image (*.png)"));
    QCOMPARE(seen->defaultSuffix, QStringLiteral("png"));
}

void TestSavePanel::cancelThrowsUserCanceled()
{
    const auto result = saveCase([&] {
        tolvera::saveImage(halfTransparent(), std::nullopt, [](const SavePanelOptions &) { return QString(); });
    });
    QCOMPARE(result, std::optional(SaveError::userCanceled));
    QCOMPARE(QString(SaveError(SaveError::userCanceled).what()), QStringLiteral("userCanceled"));
}

void TestSavePanel::writesAPng_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("png name") << "Upscaled Image.png";
    // The extension doesn't choose the format: readPng has to find PNG data in the .jpg file as
    // well.
    QTest::newRow("the input's own extension") << "beach - Tolvera.jpg";
}

void TestSavePanel::writesAPng()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    const QImage image = halfTransparent();
    const auto result =
        saveCase([&] { tolvera::saveImage(image, name, [&](const SavePanelOptions &) { return path; }); });
    QCOMPARE(result, std::nullopt);

    const QImage written = readPng(path);
    QVERIFY2(!written.isNull(), "the destination holds no PNG");
    QCOMPARE(written.size(), QSize(64, 48));
    QVERIFY(written.hasAlphaChannel());
    QCOMPARE(written.pixelColor(10, 10), QColor(200, 40, 10));
    // Only alpha is compared here, since a fully transparent premultiplied pixel keeps no colour.
    QCOMPARE(written.pixelColor(50, 10).alpha(), 0);
    // Nothing but the file itself is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList{name});
}

void TestSavePanel::replacesAnExistingFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("result.png");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // These bytes are no PNG, so readPng can only succeed if the old contents were replaced from
    // the start of the file.
    old.write(QByteArray(10000, 'x'));
    old.close();

    tolvera::saveImage(halfTransparent(), std::nullopt, [&](const SavePanelOptions &) { return path; });

    const QImage written = readPng(path);
    QVERIFY2(!written.isNull(), "the old contents are still there");
    QCOMPARE(written.size(), QSize(64, 48));
}

void TestSavePanel::unwritableDestinationThrows_data()
{
    // Runs as root too, where file modes do not stop a write; these places cannot take a file
    // whoever asks.
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QStringList>("leftInFolder");
    QTest::newRow("an existing folder") << "folder" << QStringList{"folder"};
    QTest::newRow("in a folder that does not exist") << "missing/result.png" << QStringList{};
}

void TestSavePanel::unwritableDestinationThrows()
{
    QFETCH(QString, relativePath);
    QFETCH(QStringList, leftInFolder);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    // Gives the target folder some content, so the checks below can tell whether a failed save
    // removed or emptied it.
    QVERIFY(QDir(dir.path()).mkdir("folder/inside"));
    leftInFolder.sort();
    const QString path = dir.filePath(relativePath);

    // Keeps the whole error rather than using saveCase, because the path and the reason are
    // checked too.
    std::optional<SaveError> failure;
    try {
        tolvera::saveImage(halfTransparent(), std::nullopt, [&](const SavePanelOptions &) { return path; });
    } catch (const SaveError &error) {
        failure = error;
    }

    // Told as a failure with the destination and a reason, never as a save.
    QVERIFY(failure);
    QCOMPARE(failure->value, SaveError::writeFailed);
    QCOMPARE(failure->path, path);
    QVERIFY(!failure->reason.isEmpty());
    // No temporary file left behind, and the folder keeps what it held.
    QStringList entries = QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
    // This folder is set up for both rows, so whatever is left after taking it out was left by the
    // save.
    entries.removeAll("folder");
    QCOMPARE(entries, QStringList());
    QCOMPARE(QDir(dir.filePath("folder")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList{"inside"});
    QVERIFY(QFileInfo(dir.filePath("folder")).isDir());
    // The save must not create the missing parent folder to make room for its file.
    QVERIFY(!QFileInfo::exists(dir.filePath("missing")));
}

void TestSavePanel::realDialog()
{
    QTemporaryDir dir;
    std::optional<QString> title, filter, field;
    std::optional<QFileDialog::AcceptMode> mode;
    whenDialogOpens([&](QFileDialog *dialog) {
        // The title, filter, mode and name field are read before selectFile, which changes the
        // name field.
        title = dialog->windowTitle();
        filter = dialog->nameFilters().join(';');
        mode = dialog->acceptMode();
        // If the dialog has no child with this object name, field stays empty and the comparison
        // below fails.
        if (auto *edit = dialog->findChild<QLineEdit *>("fileNameEdit"))
            field = edit->text();
        dialog->setDirectory(dir.path());
        dialog->selectFile(dir.filePath("From the dialog"));
        static_cast<QDialog *>(dialog)->accept(); // public as a QDialog
    });
    // No panel function is passed, so this opens the dialog and returns after the handler has
    // accepted it.
    tolvera::saveImage(halfTransparent(), std::nullopt);

    QCOMPARE(title, QStringLiteral("Choose a destination for your upscaled image"));
    QCOMPARE(filter, QStringLiteral("PNG image (*.png)"));
    QCOMPARE(mode, QFileDialog::AcceptSave);
    QCOMPARE(field, QStringLiteral("Upscaled Image"));
    // The dialog adds the PNG suffix to a bare name.
    QCOMPARE(readPng(dir.filePath("From the dialog.png")).size(), QSize(64, 48));
}

void TestSavePanel::realDialogDismissed()
{
    QTemporaryDir dir;
    whenDialogOpens([&](QFileDialog *dialog) {
        dialog->setDirectory(dir.path());
        // Points the dialog at a place where a file could be written, so the empty folder below
        // shows that the dismissal stopped the save.
        dialog->selectFile(dir.filePath("kept out.png"));
        dialog->reject();
    });
    const auto result = saveCase([&] { tolvera::saveImage(halfTransparent(), QStringLiteral("kept out.png")); });
    QCOMPARE(result, std::optional(SaveError::userCanceled));
    QVERIFY(QDir(dir.path()).isEmpty());
}

QTEST_MAIN(TestSavePanel)
#include "tst_savepanel.moc"
