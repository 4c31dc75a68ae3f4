// The window as a user meets it: its columns, drops, crops and menu commands, driven through
// real widgets offscreen over a store running the tiny fixture models.

#include "shell/AppCommands.h"
#include "shell/MainWindow.h"
#include "views/window/ContentView.h"
#include "views/crop/CroppableImage.h"
#include "views/drop/DropInvitationView.h"
#include "views/crop/LegacyImageView.h"
#include "views/preview/CountingSizeLabel.h"
#include "views/preview/OutputImageView.h"
#include "views/sidebar/SidebarView.h"
#include "views/preview/SizeLabel.h"
#include "analytics/Configuration.h"

#include "store/UpscaleStore.h"
#include "system/PlatformCapabilities.h"

#include "DropEvents.h"
#include "FileDialogs.h"
#include "MessageBoxes.h"
#include "PrintCapture.h"
#include "RecordingLogger.h"
#include "StoreFixtures.h"
#include "TestPaths.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvera;
using storefixtures::fixtureResources;
using storefixtures::solid;

namespace {
// Members are declared in dependency order: commands and window take references to the store, and
// window also to the configuration. Destruction runs in reverse, so the window goes first and the
// store last. Reordering the fields would break both.
struct Window {
    // Unshown, nothing has run the event loop yet, so the models' loading is not reported.
    explicit Window(bool shown = true) : commands(store, nullptr), window(store, commands, configuration)
    {
        // An explicit size keeps layouts the same from test to test; a test of the window's own
        // first size can't use this struct.
        window.resize(1200, 800);
        if (shown)
            show();
    }
    // Tests that pass false to the constructor call this later themselves. Waiting for exposure
    // runs the event loop, so from here on the models' loading can be reported. A failing QVERIFY
    // here leaves this helper, not the test that called it.
    void show()
    {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    ContentView &content() { return *window.contentView(); }
    void waitUntilLoaded() { QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 10000); }
    // Returns at once when no run is under way, so it must come after whatever starts the run.
    // Tests also end with it so that a run is over before the window and store are destroyed.
    void waitUntilIdle() { QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 10000); }

    UpscaleStore store;
    Configuration configuration;
    AppCommands commands;
    MainWindow window;
};

} // namespace

// Qt Test calls the private slots in the order they are declared, all in one process. Each test
// builds its own store, so only process-wide state such as settings, the clipboard and
// PlatformCapabilities can pass from one to the next.
class TestWindow : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every test and every data row. The tests compare exportCount() with absolute
    // values such as 0, 1 and 2, so stored settings must not carry over.
    void init() { QSettings().clear(); }

    void columnsThroughLoading()
    {
        // Held in a local declared before the store, so it is destroyed only after the store and
        // the views are gone.
        const auto resources = fixtureResources();
        UpscaleStore store;
        // Loading is reported through the event loop, so before it runs the column waits.
        const Configuration configuration;
        ContentView view(store, configuration);
        view.resize(1100, 720);
        auto *ready = view.imageArea();
        QCOMPARE(ready->objectName(), QString("gettingReady"));
        QVERIFY(ready->findChild<QProgressBar *>());
        QVERIFY(view.outputColumn()->isHidden());
        QCOMPARE(view.sidebarColumn()->maximumWidth(), 200);
        QCOMPARE(view.sidebarColumn()->minimumWidth(), 200);
        QVERIFY(qobject_cast<SidebarView *>(view.sidebarColumn()));
        // Laid out before the event loop runs: the box is 200 wide where the column has room,
        // its label above the bar.
        view.layout()->activate();
        // Layouts are activated from the outside in, since each can only place its children within
        // the size its parent has already received. In another order the inner ones would work
        // from stale sizes.
        view.imageColumn()->layout()->activate();
        ready->layout()->activate();
        // Shows that the measurements below are taken in the waiting state, not after the column
        // has been replaced.
        QVERIFY(!store.modelsLoaded());
        QCOMPARE(ready->width(), 200);
        auto *label = ready->findChild<QLabel *>();
        QVERIFY(label);
        QCOMPARE(label->text(), QString("Getting ready..."));
        QVERIFY(label->geometry().bottom() < ready->findChild<QProgressBar *>()->geometry().top());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 10000);
        // The image area is fetched again because loading puts another widget in its place; the
        // earlier pointer to the waiting box is not used after this point.
        auto *invitation = qobject_cast<DropInvitationView *>(view.imageArea());
        QVERIFY(invitation);
        // The invitation takes the whole column, and its disc follows the column's width.
        const QWidget *column = view.imageColumn();
        // The column's width less its margins, taking the right margin to equal the left. It is
        // retried because the layout settles through the event loop.
        QTRY_VERIFY(invitation->width() >= column->width() - 2 * column->layout()->contentsMargins().left());
        QVERIFY(invitation->height() >= column->height() - 2 * column->layout()->contentsMargins().top());
        // The expected disc is derived from the invitation's real width: the frame width for that
        // size, less the padding on both sides.
        const qreal frame = DropInvitationView::discFrameWidth(invitation->width());
        QCOMPARE(invitation->discRect().width(), frame - 2 * DropInvitationView::padding);
    }

    void gettingReadyFitsANarrowColumn()
    {
        const auto resources = fixtureResources();
        UpscaleStore store;
        const Configuration configuration;
        ContentView view(store, configuration);
        auto *ready = view.imageArea();
        QCOMPARE(ready->objectName(), QString("gettingReady"));
        // Narrower than the 200 the box takes when there is room. The box has to shrink to 150 or
        // less, yet stay above 100 so that it doesn't collapse.
        view.imageColumn()->resize(150, 300);
        view.imageColumn()->layout()->activate();
        QVERIFY(ready->width() <= 150);
        QVERIFY(ready->width() > 100);
    }

    void invitationFadesOutWhenAnImageArrives()
    {
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        // The QPointer turns null when the widget is deleted, which is how the end of the fade is
        // detected below.
        QPointer<DropInvitationView> invitation = qobject_cast<DropInvitationView *>(w.content().imageArea());
        QVERIFY(invitation);
        QTest::qWait(400); // its own fade in is over
        auto *data = new QMimeData;
        data->setImageData(solid(300, 200, Qt::red));
        // The clipboard takes ownership of the mime data, so the test must not delete it.
        QGuiApplication::clipboard()->setMimeData(data);
        w.commands.pasteAction()->trigger();
        // Checked without running the event loop: the new image is in place as soon as the action
        // returns, while the old invitation is still fading.
        QVERIFY(qobject_cast<CroppableImage *>(w.content().imageArea()));
        // Still there for a moment, fading, and blind to the pointer; then gone.
        QVERIFY(invitation);
        QVERIFY(invitation->isVisible());
        QVERIFY(invitation->testAttribute(Qt::WA_TransparentForMouseEvents));
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(invitation->graphicsEffect());
        QVERIFY(effect);
        // The effect belongs to the widget and dies with it, so the null check has to come first.
        // A slow machine may see the invitation already gone, which counts as faded.
        QTRY_VERIFY(!invitation || effect->opacity() < 0.9);
        QTRY_VERIFY_WITH_TIMEOUT(!invitation, 2000);
        w.waitUntilIdle();
    }

    void imageBeforeLoadingIsShownAtOnce()
    {
        const auto resources = fixtureResources();
        // Left unshown so that the event loop does not run and the paste is certain to come before
        // the models are reported.
        Window w(false);
        auto *data = new QMimeData;
        data->setImageData(solid(300, 200, Qt::red));
        QGuiApplication::clipboard()->setMimeData(data);
        w.commands.pasteAction()->trigger();
        // Nothing has reported the models yet: this is the image before loading.
        QVERIFY(!w.store.modelsLoaded());
        auto *croppable = qobject_cast<CroppableImage *>(w.content().imageArea());
        QVERIFY(croppable);
        // Never more than one point per pixel, however large the window.
        QCOMPARE(croppable->maximumSize(), QSize(300, 200));
        QCOMPARE(w.content().sizeLabel()->text(), QString("300 × 200"));
        w.show();
        QTRY_VERIFY(croppable->width() <= 300 && croppable->height() <= 200);
        // The label's geometry is in the column's coordinates, so equality with rect() means it
        // covers the whole column from its top left corner.
        QCOMPARE(w.content().sizeLabel()->geometry(), w.content().imageColumn()->rect());
        w.waitUntilLoaded();
        // The run that started before loading found no models and ended; the image stays.
        w.waitUntilIdle();
        // The very same widget, not just an equal one: finishing the load must not rebuild the
        // image area.
        QCOMPARE(w.content().imageArea(), croppable);
    }

    // At the least size the window allows, with and without a result, every control and label
    // lies whole inside the window and the sidebar's image section needs no scrolling.
    void smallestWindowKeepsEveryControl()
    {
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        // Deliberately below what the window allows, so that it is held at its minimum. The next
        // two checks show that the limit took effect and that it is the declared minimum size.
        w.window.resize(200, 150);
        QVERIFY(w.window.width() > 200 && w.window.height() > 150);
        QCOMPARE(w.window.size(), w.window.minimumSize());

        // Called once per state; the text passed in names the state in failure messages. A failed
        // check inside ends only this lambda, though the test is still marked as failed.
        const auto verifyWhole = [&](const char *when) {
            QTest::qWait(400); // fades and layouts settle
            const QRect inside = w.window.rect();
            int checked = 0;
            for (QWidget *widget : w.window.findChildren<QWidget *>()) {
                const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLabel *>(widget);
                // Skips hidden widgets, those belonging to another top-level window, and those
                // that let the mouse through, such as an invitation still fading out.
                if (!control || !widget->isVisible() || widget->window() != &w.window ||
                    widget->testAttribute(Qt::WA_TransparentForMouseEvents))
                    continue;
                // Positions are relative to each widget's parent, so they are mapped to the window
                // before being compared with its rectangle.
                const QRect at(widget->mapTo(&w.window, QPoint(0, 0)), widget->size());
                const QString name = widget->objectName() + " " + widget->metaObject()->className() + " " +
                                     (qobject_cast<QAbstractButton *>(widget)
                                          ? qobject_cast<QAbstractButton *>(widget)->text()
                                          : qobject_cast<QLabel *>(widget)->text());
                QVERIFY2(inside.contains(at), qPrintable(QString("%1: %2 outside the window").arg(when, name)));
                // Lying inside the window is not enough: a label squeezed below its minimum hint
                // would fit and still cut off its text.
                QVERIFY2(widget->width() >= widget->minimumSizeHint().width(),
                         qPrintable(QString("%1: %2 clipped").arg(when, name)));
                ++checked;
            }
            // Guards against an empty pass: if the search matched few or no widgets, the checks in
            // the loop would prove nothing.
            QVERIFY(checked >= 6);
            // A scroll bar whose maximum is 0 has nowhere to go, so the whole section is in view.
            QCOMPARE(w.content().sidebarColumn()->scrollArea()->verticalScrollBar()->maximum(), 0);
        };
        verifyWhole("with the invitation");

        auto *data = new QMimeData;
        // Far larger than the window, so the image and its result have to be scaled down to fit
        // rather than set the layout's size.
        data->setImageData(solid(4000, 3000, Qt::darkCyan));
        QGuiApplication::clipboard()->setMimeData(data);
        w.commands.pasteAction()->trigger();
        w.waitUntilIdle();
        QVERIFY(w.content().outputColumn()->isVisible());
        QCOMPARE(w.window.size(), w.window.minimumSize()); // the preview did not push the window
        verifyWhole("with a result");
        // The preview's counting label keeps its capsule inside the preview.
        QWidget *capsule = w.content().outputColumn()->sizeLabel()->capsule();
        // The capsule is nested below the label, so its corner is mapped to the output column
        // first.
        QVERIFY(w.content().outputColumn()->rect().contains(
            QRect(capsule->mapTo(w.content().outputColumn(), QPoint(0, 0)), capsule->size())));
    }

    void opensWithinTheScreen()
    {
        // The offscreen screen is 800 pixels wide, narrower than the window's usual first size.
        const auto resources = fixtureResources();
        // Built by hand because the Window struct resizes to 1200 by 800, which would hide the
        // size the window chooses for itself.
        UpscaleStore store;
        Configuration configuration;
        AppCommands commands(store, nullptr);
        MainWindow window(store, commands, configuration);
        const QSize available = window.screen()->availableGeometry().size();
        const QSize least = window.minimumSizeHint();
        // The test only means something on a screen narrower than 1100 that can still hold the
        // minimum size. Elsewhere the checks below could pass without any limiting, so it fails
        // here with a message instead.
        QVERIFY2(available.width() < 1100 && least.width() <= available.width() && least.height() <= available.height(),
                 "this screen cannot show the difference");
        QVERIFY2(window.width() <= available.width() && window.height() <= available.height(),
                 qPrintable(QString("%1 × %2 on a screen of %3 × %4")
                                .arg(window.width())
                                .arg(window.height())
                                .arg(available.width())
                                .arg(available.height())));
        QVERIFY(window.width() >= least.width() && window.height() >= least.height());
        QCOMPARE(window.height(), 720);   // still the usual height where it fits
    }

    // Each row runs the test of the same name once, with init() before it. The column name must
    // match the one given to QFETCH.
    void dropReachesTheStore_data()
    {
        QTest::addColumn<bool>("asFile");
        QTest::newRow("a photo file from the file manager") << true;
        QTest::newRow("image data from a browser") << false;
    }
    void dropReachesTheStore()
    {
        QFETCH(bool, asFile);
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        // The recorders are created after loading, so that the counts below cover only the drop.
        RecordingLogger events;
        PrintCapture capture;
        auto *data = new QMimeData;
        if (asFile) {
            data->setUrls({QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"))});
        } else {
            data->setImageData(solid(120, 80, Qt::blue));
        }
        // A drop is preceded by an enter with the same data, as in a real drag. The events do not
        // take ownership of the data, so unlike the clipboard tests this one deletes it at the
        // end.
        dropevents::sendEnter(w.content().imageColumn(), data);
        dropevents::sendDrop(w.content().imageColumn(), data);
        QTRY_VERIFY_WITH_TIMEOUT(!w.store.inputImage().isNull(), 10000);
        // The file's own pixel size or the size of the solid image, which shows that the image
        // arrives unscaled on both paths.
        QCOMPARE(w.store.inputImage().size(), asFile ? QSize(600, 400) : QSize(120, 80));
        QTRY_COMPARE(events.names().count("import"), 1);
        QCOMPARE(events.events().first().second.value("location").toString(), QString("drag"));
        QCOMPARE(capture.lines().count("reset - ev? true"), 1);
        // Image data is read through a temporary file, whose URL the store keeps.
        QVERIFY(w.store.droppedURL().isLocalFile());
        w.waitUntilIdle();
        delete data;
    }

    void cropStartsARunOnTheCut()
    {
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        w.store.process(solid(400, 300, Qt::green), QUrl::fromLocalFile("/photos/field.png"), true);
        w.waitUntilIdle();
        // Created after the first run has ended, so the first line and last event below belong to
        // the crop.
        RecordingLogger events;
        PrintCapture capture;

        w.store.setInputImageCropRect(QRectF(-50, 100, 200, 100)); // reaches past the left edge
        w.content().cropToSelection(w.store.inputImage());
        QCOMPARE(capture.lines().first(), QString("reset - ev? false"));
        QCOMPARE(events.events().last().first, QString("crop"));
        // The event reports the selection as it was drawn, 200 by 100, not the 150 by 100 that is
        // left inside the image.
        QCOMPARE(events.events().last().second, QVariantMap({{"width", 200.0}, {"height", 100.0}}));
        w.waitUntilIdle();
        // The store still holds the full image as its input; only the run works on the cut.
        QCOMPARE(w.store.inputImage().size(), QSize(400, 300));
        // Fitting 150 by 100 into 16 by 16 gives 16 by 10.67, taken as 11 rows; four times that is
        // 64 by 44.
        QCOMPARE(w.store.outputImage().size(), QSize(64, 44)); // the 150x100 cut, in the 16-to-64 fixture
        QCOMPARE(w.store.droppedURL(), QUrl::fromLocalFile("/photos/field.png"));

        // A cut that misses the image starts nothing but still reports the crop.
        capture.clear();
        events.clear();
        // A QImage's cache key changes when its pixels are replaced or modified, so an equal key
        // later shows that the result was left alone.
        const qint64 before = w.store.outputImage().cacheKey();
        w.store.setInputImageCropRect(QRectF(1000, 1000, 50, 50));
        w.content().cropToSelection(w.store.inputImage());
        // An accepted cut prints a reset line first, so no output at all means that no run was
        // started.
        QVERIFY(capture.lines().isEmpty());
        QCOMPARE(events.names(), QStringList({"crop"}));
        QCOMPARE(w.store.outputImage().cacheKey(), before);
        QVERIFY(!w.content().outputColumn()->isVisible());
    }

    void withoutCropTheInputToggles()
    {
        const auto resources = fixtureResources();
        // This setting outlives the test, and others expect a CroppableImage, so it is set back
        // before the end.
        PlatformCapabilities::setCropOffered(false);
        Window w;
        w.waitUntilLoaded();
        w.store.process(solid(64, 48, Qt::white), {}, true);
        auto *legacy = qobject_cast<LegacyImageView *>(w.content().imageArea());
        QVERIFY(legacy);
        QVERIFY(!legacy->showsStretchedImage());
        QTest::mouseClick(legacy, Qt::LeftButton);
        QVERIFY(legacy->showsStretchedImage());
        // The stretched copy follows the target size as it animates.
        QTRY_COMPARE_WITH_TIMEOUT(legacy->stretchedImageSize(), QSize(2048, 1536), 5000);
        QTest::mouseClick(legacy, Qt::LeftButton);
        QVERIFY(!legacy->showsStretchedImage());
        PlatformCapabilities::setCropOffered(true);
        w.waitUntilIdle();
    }

    void copy()
    {
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        RecordingLogger events;
        PrintCapture capture;
        // Known content, to show that copying with no result leaves the clipboard untouched.
        QGuiApplication::clipboard()->setText("keep me");

        // Through the shortcut, as a user presses it.
        QApplication::setActiveWindow(&w.window);
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        QTest::keyClick(&w.window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(capture.lines(), QStringList({"Copy"}));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("keep me"));
        // With no result the copy is still recorded and counted, but its event carries no
        // properties. That is why the count below goes from 1 to 2.
        QCOMPARE(events.events().size(), 1);
        QVERIFY(events.events().first().second.isEmpty());
        QCOMPARE(exportCount().value(), 1);

        w.store.process(solid(16, 16, Qt::magenta), {}, true);
        w.waitUntilIdle();
        w.commands.copyAction()->trigger();
        // Owned by the clipboard and valid only until its content changes, so it is read here and
        // never deleted.
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data->hasFormat("image/png"));
        QImage pasted;
        // Decoding the bytes shows that they are a real PNG and not just labelled as one; the 16
        // by 16 input comes back four times as large.
        QVERIFY(pasted.loadFromData(data->data("image/png"), "PNG"));
        QCOMPARE(pasted.size(), QSize(64, 64));
        QVERIFY(!data->hasText());
        QCOMPARE(exportCount().value(), 2);
        QCOMPARE(events.events().last().second.value("output width").toInt(), 64);
    }

    void saveAndOpen()
    {
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        RecordingLogger events;
        QList<QImage> saved;
        bool accept = false;
        // Takes the place of the save dialog. It returns false for a cancelled save and keeps the
        // image only when accepted. The captures are by reference, so changing accept later alters
        // the next save.
        w.commands.setImageSaver([&](const QImage &image, const std::optional<QString> &) {
            if (accept)
                saved << image;
            return accept;
        });

        w.commands.saveAction()->trigger(); // nothing to save yet: no dialog
        QVERIFY(saved.isEmpty() && events.events().isEmpty());

        std::optional<std::pair<QImage, QUrl>> choice;
        int dialogs = 0;
        // Takes the place of the open dialog: an empty choice means the user cancelled. It is also
        // captured by reference, so setting choice below changes what the next call returns.
        w.commands.setImageChooser([&] {
            ++dialogs;
            return choice;
        });
        QApplication::setActiveWindow(&w.window);
        QVERIFY(QTest::qWaitForWindowActive(&w.window));
        QTest::keyClick(&w.window, Qt::Key_O, Qt::ControlModifier); // cancelled
        QCOMPARE(dialogs, 1);
        QVERIFY(events.events().isEmpty() && w.store.inputImage().isNull());

        // The image is handed over with its URL, so no such file has to exist. The URL supplies
        // the suggested name: "sky.jpg" becomes "sky - Tolvera.png".
        choice = std::pair{solid(16, 16, Qt::cyan), QUrl::fromLocalFile("/photos/sky.jpg")};
        w.commands.openAction()->trigger();
        QCOMPARE(events.names(), QStringList({"import"}));
        QCOMPARE(events.events().first().second.value("location").toString(), QString("file menu"));
        QCOMPARE(w.store.suggestedFilename(), std::optional<QString>("sky - Tolvera.png"));
        // The last save below needs the version without background, so the test waits for that
        // image in particular.
        QTRY_VERIFY_WITH_TIMEOUT(!w.store.outputImageNoBackground().isNull(), 10000);

        w.commands.saveAction()->trigger(); // cancelled: nothing recorded
        QCOMPARE(events.names().count("export"), 0);
        accept = true;
        w.commands.saveAction()->trigger();
        // From here the save must take the image without background; the two saved images are told
        // apart by cache key below.
        w.store.setRemoveBg(true);
        w.commands.saveAction()->trigger();
        QCOMPARE(saved.size(), 2);
        // Equal keys mean that the saver received the store's own image rather than a converted or
        // redrawn copy.
        QCOMPARE(saved[0].cacheKey(), w.store.outputImage().cacheKey());
        QCOMPARE(saved[1].cacheKey(), w.store.outputImageNoBackground().cacheKey());
        QCOMPARE(events.names().count("export"), 2);
        QCOMPARE(exportCount().value(), 2);
    }

    // File ▸ Save... through the real dialog to a place that takes no file: the user is told
    // where and why, and no export is counted.
    void menuSaveThatFailsTellsWhy()
    {
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        auto *data = new QMimeData;
        data->setImageData(solid(40, 30, Qt::darkYellow));
        QGuiApplication::clipboard()->setMimeData(data);
        w.commands.pasteAction()->trigger();
        w.waitUntilIdle();

        QTemporaryDir dir;
        const QString path = dir.filePath("taken.png");
        // A folder already has the chosen name, so writing a file to that path must fail whatever
        // the user's permissions.
        QVERIFY(QDir(dir.path()).mkdir("taken.png"));
        // Set up before the action is triggered, since the dialog opens and is answered while
        // trigger() is still running.
        filedialogs::whenDialogOpens([&](QFileDialog *dialog) {
            dialog->setDirectory(dir.path());
            dialog->selectFile(path);
            // Closed as accepted: its own accept would open the folder instead.
            static_cast<QDialog *>(dialog)->done(QDialog::Accepted); // public as a QDialog
        });
        MessageBoxes boxes;
        RecordingLogger events;
        PrintCapture capture;
        w.commands.saveAction()->trigger();
        QCOMPARE(boxes.seen.size(), 1);
        // The message has to hold the full path, so the user learns where the save failed.
        QVERIFY2(boxes.seen[0].contains(path), qPrintable(boxes.seen[0]));
        QCOMPARE(capture.linesStartingWith("Could not save").size(), 1);
        QCOMPARE(events.names().count("export"), 0);
        QCOMPARE(exportCount().value(), 0);
    }

    void resetAndNewWindowShareTheStore()
    {
        const auto resources = fixtureResources();
        Window w;
        w.waitUntilLoaded();
        w.store.process(solid(16, 16, Qt::red), {}, true);
        // A second window over the same store, commands and configuration, opened while the run is
        // under way. It must show the current image at once, not only react to later changes.
        MainWindow second(w.store, w.commands, w.configuration);
        second.show();
        QVERIFY(qobject_cast<CroppableImage *>(second.contentView()->imageArea()));
        PrintCapture capture;
        w.commands.resetAction()->trigger(); // during the run; it has no shortcut
        QCOMPARE(capture.lines().first(), QString("reset - ev? true"));
        // Leaves time for anything the stopped run might still deliver; a late result must not
        // bring the output back after the reset.
        QTest::qWait(300);
        QVERIFY(w.store.inputImage().isNull() && !w.store.isRunning() && w.store.outputImage().isNull());
        // The second window follows the store back to the invitation, though the reset came
        // through the shared commands.
        QTRY_VERIFY(qobject_cast<DropInvitationView *>(second.contentView()->imageArea()));

        // The menus are the same in every window.
        QStringList titles;
        // The ampersands that mark keyboard mnemonics are removed so that the plain titles can be
        // compared, in order.
        for (QAction *menu : second.menuBar()->actions())
            titles << menu->text().remove('&');
        QCOMPARE(titles, QStringList({"File", "Edit", "Image", "Help"}));
    }
};

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is declared in this source file rather than in a header.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
