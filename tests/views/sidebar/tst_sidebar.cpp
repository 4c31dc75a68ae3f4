// The sidebar and its output section as a user meets them: real widgets offscreen over a
// store running the tiny fixture models, with links and files caught where the desktop
// would take them.

#include "views/dragout/FinderDraggable.h"
#include "views/sidebar/OutputSection.h"
#include "views/sidebar/RatingConfirmation.h"
#include "views/sidebar/SidebarView.h"
#include "views/common/VisualEffectBackground.h"

#include "analytics/Configuration.h"
#include "store/UpscaleStore.h"
#include "store/UsageEvents.h"

#include "MessageBoxes.h"
#include "PrintCapture.h"
#include "RecordingLogger.h"
#include "StoreFixtures.h"
#include "TestPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tolvera;
using storefixtures::fixtureResources;
using testpaths::ScopedResourceDir;

namespace {

// The addresses all differ, so a comparison with the opened URLs also shows that the right link
// was followed.
const QUrl helpUrl("https://help.example.org/tolvera");
const QUrl surveyUrl("https://forms.example.org/survey");
const QUrl featureUrl("https://forms.example.org/feature");
const QUrl webmailUrl("https://mail.example.org/");
const QString feedbackEmail("feedback@example.org");

// With withLinks false only the help, survey and feature addresses are left out. The feedback
// address and the web-mail page are set in both cases, since the rating card needs them.
Configuration configuration(bool withLinks = true)
{
    QProcessEnvironment environment;
    // Asks Configuration for the variable's name, so the tests do not repeat the names and cannot
    // drift from them.
    const auto set = [&](Configuration::Key key, const QString &value) {
        environment.insert(Configuration::environmentVariable(key), value);
    };
    set(Configuration::Key::FeedbackEmail, feedbackEmail);
    set(Configuration::Key::WebmailUrl, webmailUrl.toString());
    if (withLinks) {
        set(Configuration::Key::HelpUrl, helpUrl.toString());
        set(Configuration::Key::SurveyUrl, surveyUrl.toString());
        set(Configuration::Key::FeatureRequestUrl, featureUrl.toString());
    }
    // Neither file exists, so the values come from the environment built above and not from
    // settings on the machine running the tests.
    return Configuration::load(QStringLiteral("/nonexistent/shipped.conf"), QStringLiteral("/nonexistent/user.conf"),
                               environment);
}

QImage photo(int w = 300, int h = 200)
{
    // The aspect ratio is ignored so that the result is exactly w by h. switchingModelReruns()
    // depends on this for its input of exactly 3 to 1.
    return testpaths::loadSample("coffee.png").scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Where the desktop would open links and files.
class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    OpenedUrls()
    {
        // Handlers are registered per scheme for the whole process and called by name, so open()
        // must remain a slot that takes a QUrl. Two of these objects alive at once would compete
        // for the same schemes.
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~OpenedUrls() override
    {
        // Limits the interception to this object's lifetime, so a test that creates none is
        // unaffected by an earlier one.
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // In the order of opening, with repeats kept, so tests can count how often a link was opened.
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// A shown sidebar over a store whose models have finished loading. Tests build it first and their
// RecordingLogger afterwards, so that only events caused by the step under test are recorded.
struct Fixture {
    explicit Fixture(const Configuration &config = configuration()) : sidebar(store, config)
    {
        sidebar.resize(SidebarView::columnWidth, 760);
        sidebar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
        // Loading finishes while events are processed, so the check is repeated and runs the event
        // loop in between. A run started by a test can then count on the models.
        QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 10000);
    }
    OutputSection &output() { return *sidebar.outputSection(); }
    // Also runs the event loop, which the store needs to deliver the results of its run.
    void waitUntilIdle() { QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 10000); }
    void runToEnd(const QImage &image = photo(), const QUrl &url = {})
    {
        // This only starts the run; the outputs arrive during the wait that follows.
        store.process(image, url, true);
        waitUntilIdle();
        QVERIFY(!store.outputImage().isNull());
    }

    // Members are built in this order and destroyed in reverse. The resource directory must be in
    // place before the store is built, and the sidebar must go before the store it was given.
    ScopedResourceDir resources = fixtureResources();
    UpscaleStore store;
    SidebarView sidebar;
};

// What the output section shows, in the words of its state table.
QString look(Fixture &f)
{
    OutputSection &o = f.output();
    // The result has four parts joined by " | ": header, card, preview box and save button. A
    // finished run reads "Output up down | no card | background + enlargement | save enabled". The
    // data rows are compared with it character for character, so a change of wording here has to
    // be made there too.
    QStringList header{QStringLiteral("Output")};
    // isVisibleTo() asks whether the row would show if the section did, so the answer does not
    // depend on the state of the window.
    if (o.ratingRow()->isVisibleTo(&o)) {
        if (o.thumbsUpButton()->isVisibleTo(&o))
            header << QStringLiteral("up");
        if (o.thumbsDownButton()->isVisibleTo(&o))
            header << QStringLiteral("down");
        if (!o.ratingRow()->isEnabled())
            header << QStringLiteral("disabled");
    }
    ExportablePreview *preview = o.exportablePreview();
    // This word is fixed, like "Output" in the header; only what follows it depends on the
    // preview.
    QStringList box{QStringLiteral("background")};
    if (preview->showsCheckerboard())
        box << QStringLiteral("checkerboard");
    // Images are matched by cache key and not by pixels. Copies of a QImage that share their data
    // share the key, so a match means the preview holds the store's own image; a scaled or
    // converted copy would be reported as "some other image".
    if (!preview->image().isNull()) {
        if (preview->image().cacheKey() == f.store.outputImage().cacheKey())
            box << QStringLiteral("enlargement");
        else if (preview->image().cacheKey() == f.store.outputImageNoBackground().cacheKey())
            box << QStringLiteral("background-free image");
        else
            box << QStringLiteral("some other image");
    }
    if (preview->showsProgress())
        box << QStringLiteral("progress");
    return QStringList{header.join(' '), o.ratingConfirmation() ? QStringLiteral("card") : QStringLiteral("no card"),
                       box.join(QStringLiteral(" + ")),
                       o.saveButton()->isEnabled() ? QStringLiteral("save enabled") : QStringLiteral("save disabled")}
        .join(QStringLiteral(" | "));
}

// The moment at which the section is looked at: before any run, right after process() returns,
// during the signal that brings the first output, after the run, or after the run and a press on
// one thumb.
enum class Stage { idle, started, enlargementPublished, finished, ratedGood, ratedBad };

// Radio buttons and check boxes take clicks on their indicator and text only.
QPoint onIndicator(QWidget *widget)
{
    // Eight pixels in from the left edge at half height lies on the indicator. The centre of a
    // wide button can lie beyond its text, where a click does nothing.
    return QPoint(8, widget->height() / 2);
}

// A null point stands for the centre, so the corner 0, 0 cannot be asked for. The widget must be
// visible but may be disabled; tests use that to show that a click then has no effect.
void press(QWidget *widget, QPoint at = {})
{
    QVERIFY(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton, {}, at.isNull() ? widget->rect().center() : at);
}

} // namespace

// The macro specialises a Qt template, so it has to stand outside the unnamed namespace even
// though the enum is declared inside it.
Q_DECLARE_METATYPE(Stage)

class TestSidebar : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before every data row, not just once per test function.
    void init()
    {
        // Tests compare absolute values such as an export count of 0 or 1, so settings written by
        // an earlier row must not remain.
        QSettings().clear();
        QGuiApplication::clipboard()->clear();
    }

    void outputSectionFollowsTheStore_data()
    {
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<bool>("removeBg");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no result, not running")
            << Stage::idle << false << "Output | no card | background | save disabled";
        QTest::newRow("run started, first stage under way")
            << Stage::started << false << "Output | no card | background + progress | save disabled";
        QTest::newRow("enlargement published, background pass under way, switch off")
            << Stage::enlargementPublished << false
            << "Output up down | no card | background + enlargement + progress | save enabled";
        // With the switch on, the section waits for the background-free image. The enlargement is
        // not shown in its place and saving stays disabled, yet the result can already be rated.
        QTest::newRow("same, switch on")
            << Stage::enlargementPublished << true
            << "Output up down | no card | background + checkerboard + progress | save disabled";
        QTest::newRow("run finished") << Stage::finished << false
                                      << "Output up down | no card | background + enlargement | save enabled";
        QTest::newRow("run finished, switch on")
            << Stage::finished << true
            << "Output up down | no card | background + checkerboard + background-free image | save enabled";
        // After a rating the other thumb disappears and the chosen one stays as a disabled mark.
        // Of the two ratings, only the bad one brings up the card.
        QTest::newRow("rated good") << Stage::ratedGood << false
                                    << "Output up disabled | no card | background + enlargement | save enabled";
        QTest::newRow("rated bad") << Stage::ratedBad << false
                                   << "Output down disabled | card | background + enlargement | save enabled";
    }
    void outputSectionFollowsTheStore()
    {
        QFETCH(Stage, stage);
        QFETCH(bool, removeBg);
        QFETCH(QString, expected);
        Fixture f;
        // Set before the run starts, so the switch does not change while the stages are being
        // watched.
        f.store.setRemoveBg(removeBg);

        // Empty means that no look has been taken yet; look() itself never returns an empty
        // string.
        QString seen;
        if (stage == Stage::idle) {
            seen = look(f);
        } else {
            // The section has taken each change by the time later observers hear of it, and
            // the background pass is published by a later event, so this is the in-between.
            connect(&f.store, &UpscaleStore::outputImageChanged, this, [&] {
                // The signal can come more than once. The null check skips a cleared output, and
                // the test for an empty string keeps the first look, taken before the background
                // pass has delivered.
                if (stage == Stage::enlargementPublished && seen.isEmpty() && !f.store.outputImage().isNull())
                    seen = look(f);
            });
            // The observer above has to be connected before this call, or it could miss the first
            // image.
            f.store.process(photo(), {}, true);
            // No event has been handled since process() returned, so the first stage cannot have
            // delivered anything yet.
            if (stage == Stage::started)
                seen = look(f);
            f.waitUntilIdle();
            if (stage == Stage::ratedGood)
                press(f.output().thumbsUpButton());
            if (stage == Stage::ratedBad)
                press(f.output().thumbsDownButton());
            // Covers the finished and rated stages. It also lets a missed in-between stage fail
            // plainly, because a look taken at the end lacks "progress".
            if (seen.isEmpty())
                seen = look(f);
        }
        QCOMPARE(seen, expected);
    }

    void thumbsSendOneRating_data()
    {
        QTest::addColumn<ResultRating>("rating");
        QTest::addColumn<QString>("name");
        QTest::newRow("thumbs up") << ResultRating::good << "good";
        QTest::newRow("thumbs down") << ResultRating::bad << "bad";
    }
    void thumbsSendOneRating()
    {
        QFETCH(ResultRating, rating);
        QFETCH(QString, name);
        Fixture f;
        f.runToEnd();
        // Created after the run, so that whatever the run itself logs stays out of the comparison.
        RecordingLogger events;
        QAbstractButton *thumb =
            rating == ResultRating::good ? f.output().thumbsUpButton() : f.output().thumbsDownButton();
        press(thumb);
        QCOMPARE(f.store.rating(), std::optional(rating));
        QCOMPARE(events.names(), QStringList{"rate result"});
        // The rating event must carry the same properties as an export of this result, with the
        // rating's name added and nothing else.
        QVariantMap expected = f.store.exportMetadata()->properties();
        expected.insert("rating", name);
        QCOMPARE(events.events().first().second, expected);
        // Only the chosen thumb stays, disabled: pressing it again sends nothing.
        QVERIFY(!thumb->isEnabled());
        // The click lands on a disabled button, so the number of events has to stay at 1.
        press(thumb);
        QCOMPARE(events.names().size(), 1);
        // A rating must not be counted as an export.
        QCOMPARE(exportCount().value(), 0);
    }

    void saveCountsOnlyACompletedExport_data()
    {
        QTest::addColumn<bool>("withResult");
        QTest::addColumn<bool>("chooseFile");
        QTest::addColumn<int>("exports");
        QTest::newRow("completed") << true << true << 1;
        QTest::newRow("cancelled") << true << false << 0;
        // The chooser would return a path here, so the missing export can only come from the
        // missing result and not from a cancelled choice.
        QTest::newRow("nothing to save") << false << true << 0;
    }
    void saveCountsOnlyACompletedExport()
    {
        QFETCH(bool, withResult);
        QFETCH(bool, chooseFile);
        QFETCH(int, exports);
        Fixture f;
        if (withResult)
            f.runToEnd(photo(), QUrl::fromLocalFile("/pictures/beans.jpg"));
        QTemporaryDir dir;
        const QString path = dir.filePath("saved.png");
        QStringList offeredNames;
        // Takes the place of the save dialog. An empty string means that the user cancelled. The
        // lambda refers to local variables, which therefore have to outlive the press below.
        f.output().setSaveDestinationChooser([&](const SavePanelOptions &options) {
            offeredNames << options.defaultName;
            return chooseFile ? path : QString();
        });
        RecordingLogger events;
        // Without a result the save button is disabled and would swallow the click, so the action
        // is called directly to test its own check.
        if (withResult)
            press(f.output().saveButton());
        else
            f.output().saveOutputImage();

        QCOMPARE(events.names().count("export"), exports);
        // Together with the count above, this shows that nothing other than the export was logged.
        QCOMPARE(events.names().size(), exports);
        QCOMPARE(exportCount().value(), exports);
        QCOMPARE(QFile::exists(path), exports == 1);
        if (exports == 1) {
            // The suggested name takes the source's base name and replaces its extension:
            // beans.jpg becomes "beans - Tolvera.png". A list of one entry also shows that the
            // chooser was asked only once.
            QCOMPARE(offeredNames, QStringList{"beans - Tolvera.png"});
            QCOMPARE(QImage(path).size(), f.store.outputImage().size());
            // The test selects no model, so this is the store's initial choice.
            QCOMPARE(events.events().first().second.value("model name").toString(), QString("Photo"));
        }
    }

    void failedSaveTellsWhyAndCountsNothing_data()
    {
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("destination is a folder") << true;
        QTest::newRow("cancelled") << false;
    }
    void failedSaveTellsWhyAndCountsNothing()
    {
        QFETCH(bool, writeFails);
        Fixture f;
        f.runToEnd();
        QTemporaryDir dir;
        const QString path = dir.filePath("taken.png");
        QVERIFY(QDir(dir.path()).mkdir("taken.png")); // no write lands there, root's included
        f.output().setSaveDestinationChooser([&](const SavePanelOptions &) { return writeFails ? path : QString(); });
        // The recorders have to exist before the press, because the message and the printed line
        // appear while the click is being handled.
        MessageBoxes boxes;
        RecordingLogger events;
        PrintCapture capture;
        press(f.output().saveButton());

        // Holds for both rows: a failed write is counted no more than a cancelled one.
        QVERIFY(events.names().isEmpty());
        QCOMPARE(exportCount().value(), 0);
        if (writeFails) {
            QCOMPARE(boxes.seen.size(), 1);
            // The message has to name the destination, so that the user knows which file was not
            // written.
            QVERIFY2(boxes.seen[0].contains(path), qPrintable(boxes.seen[0]));
            QCOMPARE(capture.linesStartingWith("Could not save").size(), 1);
        } else {
            QVERIFY(boxes.seen.isEmpty());
            QVERIFY(capture.linesStartingWith("Could not save").isEmpty());
        }
        // The failed save must leave the folder in place and not replace it with a file.
        QVERIFY(QFileInfo(path).isDir());
    }

    void exportFollowsTheSwitch()
    {
        Fixture f;
        f.runToEnd();
        PrintCapture capture;
        press(f.sidebar.removeBackgroundSwitch(), onIndicator(f.sidebar.removeBackgroundSwitch()));
        QVERIFY(f.store.removeBg());
        // The finished run has already produced both images, so the switch only selects between
        // them. A new run or a "reset" line here would mean needless work.
        QVERIFY(!f.store.isRunning());
        QCOMPARE(capture.linesStartingWith("reset").size(), 0);
        QCOMPARE(f.output().exportablePreview()->image().cacheKey(), f.store.outputImageNoBackground().cacheKey());
        QTemporaryDir dir;
        f.output().setSaveDestinationChooser([&](const SavePanelOptions &) { return dir.filePath("out.png"); });
        RecordingLogger events;
        press(f.output().saveButton());
        QCOMPARE(events.names(), QStringList{"export"});
        // The run started with the switch off. The event has to describe the switch at the time of
        // saving.
        QCOMPARE(events.events().first().second.value("remove background").toBool(), true);
        // The background-free copy is what was written: it has transparent pixels.
        QVERIFY(QImage(dir.filePath("out.png")).hasAlphaChannel());
    }

    void switchingModelReruns_data()
    {
        QTest::addColumn<bool>("withResult");
        QTest::addColumn<bool>("withCrop");
        QTest::addColumn<AvailableModel>("choice");
        QTest::addColumn<bool>("runs");
        QTest::newRow("another kind, with a result") << true << false << AvailableModel::graphicUpscaler << true;
        QTest::newRow("another kind, after a crop") << true << true << AvailableModel::graphicUpscaler << true;
        QTest::newRow("the kind already selected") << true << false << AvailableModel::photoUpscaler << false;
        // The choice is still taken and the button checked, but there is nothing to enlarge.
        QTest::newRow("another kind, before any image") << false << false << AvailableModel::graphicUpscaler << false;
    }
    void switchingModelReruns()
    {
        QFETCH(bool, withResult);
        QFETCH(bool, withCrop);
        QFETCH(AvailableModel, choice);
        QFETCH(bool, runs);
        Fixture f;
        const QImage input = photo(300, 100);
        const QUrl url = QUrl::fromLocalFile("/pictures/wide.png");
        if (withResult) {
            f.runToEnd(input, url);
            // Leaves a rating and an open card behind. The rows that run must see both disappear,
            // and the row that keeps its model must see the card stay.
            press(f.output().thumbsDownButton());
            QVERIFY(f.output().ratingConfirmation());
        }
        // The crop is square on purpose: if only the crop were enlarged, the result would be 1 to
        // 1 and fail the 3 to 1 check at the end.
        if (withCrop)
            f.store.setInputImageCropRect(QRectF(0, 0, 50, 50));
        // Without an image this is 0, the key of a null QImage, so the comparison below also works
        // for the row that has no result.
        const qint64 outputBefore = f.store.outputImage().cacheKey();

        // Starts here so that lines printed by the first run are not counted.
        PrintCapture capture;
        press(f.sidebar.modelButton(choice), onIndicator(f.sidebar.modelButton(choice)));
        QCOMPARE(f.store.upscalerModel(), choice);
        QVERIFY(f.sidebar.modelButton(choice)->isChecked());
        // This counts the exact line and the next check counts every line that starts with
        // "reset". Both being 1 means one reset and none of another kind.
        QCOMPARE(capture.lines().count("reset - ev? false"), runs ? 1 : 0);
        QCOMPARE(capture.linesStartingWith("reset").size(), runs ? 1 : 0);
        // Checked without waiting: the click itself has to start the new run.
        QCOMPARE(f.store.isRunning(), runs);
        if (!runs) {
            QCOMPARE(f.store.outputImage().cacheKey(), outputBefore);
            // The card exists only where a result was rated before, and choosing the same model
            // must not close it.
            QCOMPARE(f.output().ratingConfirmation() != nullptr, withResult);
            return;
        }
        // Reset false: the input, its crop and the URL stay; outputs and rating go at once.
        QCOMPARE(f.store.inputImage().cacheKey(), input.cacheKey());
        QCOMPARE(f.store.droppedURL(), url);
        QCOMPARE(f.store.inputImageCropRect().has_value(), withCrop);
        QVERIFY(f.store.outputImage().isNull());
        QVERIFY(!f.store.rating());
        QVERIFY(!f.output().ratingConfirmation());
        QVERIFY(!f.output().ratingRow()->isVisibleTo(&f.output()));
        f.waitUntilIdle();
        // The whole input was enlarged, not the crop: the result is three times as wide as high.
        const QSize output = f.store.outputImage().size();
        // The tolerance allows for sides rounded to whole pixels; a square result would be off by
        // 2.
        QVERIFY2(qAbs(double(output.width()) / output.height() - 3.0) < 0.1,
                 qPrintable(QString::number(output.width())));
        // The new result is unrated, so the thumb hidden by the earlier bad rating is back and can
        // be pressed.
        QVERIFY(f.output().thumbsUpButton()->isEnabled() && f.output().thumbsUpButton()->isVisibleTo(&f.output()));
        QCOMPARE(f.store.exportMetadata()->modelName, QString("Graphic"));
    }

    void cardSlidesInAndOut()
    {
        Fixture f;
        f.runToEnd();
        press(f.output().thumbsDownButton());
        // A QPointer, because the card outlives its place in the section and is deleted later; the
        // pointer then turns null by itself.
        QPointer<RatingConfirmation> card = f.output().ratingConfirmation();
        QVERIFY(card);
        // The slide has only just begun, so more than half of the way is still to go. At 0 the
        // card rests in its final place.
        QVERIFY(card->slideOffset() > 0.5);
        QTRY_COMPARE(card->slideOffset(), 0.0);
        QCOMPARE(card->card()->geometry(), card->rect());
        QCOMPARE(card->button()->text(), QString("Copy email"));

        f.store.setRating(std::nullopt);
        // The section gives up the card at once, while the widget lives on until its slide out has
        // ended. Code that asks the section must therefore not expect the old card during the
        // animation.
        QVERIFY(!f.output().ratingConfirmation());
        QVERIFY(card && card->isSlidingOut());
        QTRY_VERIFY(!card);
    }

    void cardCopiesThenOpens()
    {
        // The card is used on its own here; it needs only the rating and the two addresses, not a
        // store.
        RatingConfirmation card(ResultRating::bad, feedbackEmail, webmailUrl);
        card.resize(180, card.heightForWidth(180));
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        OpenedUrls opened;
        RecordingLogger events;
        // Known text in the clipboard makes sure that the address found later was put there by the
        // press.
        QGuiApplication::clipboard()->setText("something else");

        QCOMPARE(card.button()->text(), QString("Copy email"));
        press(card.button());
        QCOMPARE(QGuiApplication::clipboard()->text(), feedbackEmail);
        // Exactly one format: the address is copied as plain text, without a link or rich text
        // beside it.
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->formats(), QStringList{"text/plain"});
        QCOMPARE(card.button()->text(), QString("Open Gmail"));
        QVERIFY(opened.urls.isEmpty());

        // Overwritten so that a second copy would show: from here on the button must only open the
        // page.
        QGuiApplication::clipboard()->setText("left alone");
        // Pressed twice because the button stays in its second state; each press opens the page
        // again.
        press(card.button());
        press(card.button());
        QCOMPARE(opened.urls, (QList<QUrl>{webmailUrl, webmailUrl}));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("left alone"));
        QCOMPARE(card.button()->text(), QString("Open Gmail"));
        QVERIFY(events.names().isEmpty());
    }

    void cardWithoutAddresses_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QUrl>("webmail");
        QTest::addColumn<bool>("copyEnabled");
        QTest::addColumn<bool>("openEnabled");
        // Without an address the copy step cannot happen, so the button never reaches its second
        // state, even though a web-mail page is set.
        QTest::newRow("no feedback address") << QString() << webmailUrl << false << false;
        QTest::newRow("no web-mail page") << feedbackEmail << QUrl() << true << false;
    }
    void cardWithoutAddresses()
    {
        QFETCH(QString, email);
        QFETCH(QUrl, webmail);
        QFETCH(bool, copyEnabled);
        QFETCH(bool, openEnabled);
        RatingConfirmation card(ResultRating::bad, email, webmail);
        OpenedUrls opened;
        QCOMPARE(card.button()->isEnabled(), copyEnabled);
        // Called directly, since a disabled button would not pass on a click. The method has to
        // refuse an empty address itself.
        card.copyFeedbackAddress();
        QCOMPARE(card.didCopy(), copyEnabled);
        // Only after a copy does the button stand for opening the page, so only then does its
        // state depend on the web-mail address.
        if (copyEnabled)
            QCOMPARE(card.button()->isEnabled(), openEnabled);
        // The action itself opens only a configured page.
        card.openWebMail();
        // In the first row nothing was copied and the page opens all the same: the action depends
        // on the page alone, not on an earlier copy.
        QCOMPARE(opened.urls.size(), webmail.isEmpty() ? 0 : 1);
    }

    void cardForAGoodRatingIsEmpty()
    {
        // The class also accepts a good rating but then builds no widgets and takes no height, so
        // a layout holding it gains no gap.
        RatingConfirmation card(ResultRating::good, feedbackEmail, webmailUrl);
        QVERIFY(!card.card());
        QVERIFY(!card.button());
        QCOMPARE(card.heightForWidth(180), 0);
        QCOMPARE(card.sizeHint().height(), 0);
    }

    void helpLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<int>("surveyCounter");
        QTest::addColumn<int>("launches");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QUrl>("opens");
        QTest::newRow("help") << "help" << 0 << 0 << true << true << helpUrl;
        QTest::newRow("feature request") << "feature" << 0 << 0 << true << true << featureUrl;
        QTest::newRow("survey offered") << "survey" << 4 << 2 << true << true << surveyUrl;
        // This row and the next each lower one value of the offered case by one, the counter from
        // 4 to 3 or the launches from 2 to 1. Either alone is enough to hide the survey.
        QTest::newRow("survey, counter too low") << "survey" << 3 << 2 << true << false << QUrl();
        QTest::newRow("survey, first launch") << "survey" << 4 << 1 << true << false << QUrl();
        QTest::newRow("help, not configured") << "help" << 0 << 0 << false << true << QUrl();
        QTest::newRow("feature request, not configured") << "feature" << 0 << 0 << false << true << QUrl();
        // Unlike the other two links, a survey without an address is hidden and not just disabled.
        QTest::newRow("survey offered, not configured") << "survey" << 4 << 2 << false << false << QUrl();
    }
    void helpLinks()
    {
        QFETCH(QString, link);
        QFETCH(int, surveyCounter);
        QFETCH(int, launches);
        QFETCH(bool, configured);
        QFETCH(bool, shown);
        QFETCH(QUrl, opens);
        Fixture f(configuration(configured));
        // The survey gate is read at each change of the store, not observed.
        tolvera::surveyCounter().setValue(surveyCounter);
        launchCount().setValue(launches);
        // Any change of the store would do; it has to come after both counters are set, so that
        // the sidebar reads the new values.
        f.store.setRemoveBg(true);
        QAbstractButton *button = link == "help"      ? f.sidebar.helpButton()
                                  : link == "feature" ? f.sidebar.featureRequestButton()
                                                      : f.sidebar.surveyButton();
        QCOMPARE(button->isVisibleTo(&f.sidebar), shown);
        // "Help" and "Request a feature" are always there; without an address they are
        // disabled and say why.
        for (QAbstractButton *always : {f.sidebar.helpButton(), f.sidebar.featureRequestButton()}) {
            QVERIFY(always->isVisibleTo(&f.sidebar));
            QCOMPARE(always->isEnabled(), configured);
            QCOMPARE(always->toolTip(), configured ? QString() : QString("No address is configured"));
        }
        OpenedUrls opened;
        RecordingLogger events;
        if (shown)
            press(button);
        // Emitting the signal gets past the disabled or hidden button and reaches the connected
        // action itself.
        if (!configured)
            emit button->clicked(); // the action itself opens nothing without an address
        // One opening at most, and only for a link that is both shown and configured.
        QCOMPARE(opened.urls, shown && configured ? QList<QUrl>{opens} : QList<QUrl>{});
        QVERIFY(events.names().isEmpty());
    }

    void doubleClickOpensATemporaryPNG_data()
    {
        QTest::addColumn<QUrl>("source");
        QTest::addColumn<QString>("namePattern");
        QTest::newRow("known source file") << QUrl::fromLocalFile("/pictures/beans.jpg") << "^beans - Tolvera\\.png$";
        // Without a source the name ends in four upper-case hexadecimal digits, so the test can
        // match only a pattern.
        QTest::newRow("no source file") << QUrl() << "^Upscaled Image [0-9A-F]{4}\\.png$";
    }
    void doubleClickOpensATemporaryPNG()
    {
        QFETCH(QUrl, source);
        QFETCH(QString, namePattern);
        Fixture f;
        f.runToEnd(photo(), source);
        OpenedUrls opened;
        RecordingLogger events;
        ExportablePreview *preview = f.output().exportablePreview();
        // Taken from the image's own rectangle, because the image need not fill the whole preview.
        const QPoint centre = preview->imageRect().center().toPoint();

        QTest::mouseDClick(preview, Qt::LeftButton, {}, centre);
        QCOMPARE(opened.urls.size(), 1);
        const QFileInfo file(opened.urls.first().toLocalFile());
        QVERIFY2(QRegularExpression(namePattern).match(file.fileName()).hasMatch(), qPrintable(file.fileName()));
        // The file must lie directly in the temporary directory and not in a folder below it.
        QCOMPARE(file.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        QCOMPARE(QImage(file.filePath()).size(), f.store.outputImage().size());

        // Written again at each double-click.
        QFile::remove(file.filePath());
        QTest::mouseDClick(preview, Qt::LeftButton, {}, centre);
        QCOMPARE(opened.urls.size(), 2);
        QVERIFY(QFile::exists(opened.urls.last().toLocalFile()));
        // Opening a look at the result is not an export: no event is sent and the counter stays at
        // 0.
        QVERIFY(events.names().isEmpty());
        QCOMPARE(exportCount().value(), 0);
        // The files lie in the shared temporary directory and not in a QTemporaryDir, so the test
        // has to remove them itself.
        for (const QUrl &url : opened.urls)
            QFile::remove(url.toLocalFile());
    }

    void everyDragStartSendsOneExport()
    {
        Fixture f;
        f.runToEnd(photo(), QUrl::fromLocalFile("/pictures/dragged.png"));
        ExportablePreview *preview = f.output().exportablePreview();
        QList<QList<QUrl>> drags;
        // Stands in for running the drag, which would otherwise hand control to the platform. It
        // keeps the file URLs and reports that nothing accepted the drop, yet each drag must still
        // count as an export: the start is what matters.
        f.output().draggable()->setDragExecutor([&](QDrag &drag) {
            drags << drag.mimeData()->urls();
            return Qt::IgnoreAction; // dropped nowhere
        });
        RecordingLogger events;
        const QPoint from = preview->rect().center();
        for (int i = 0; i < 2; ++i) {
            QTest::mousePress(preview, Qt::LeftButton, {}, from);
            // A press turns into a drag only after the pointer has moved by the platform's start
            // distance; the extra 5 pixels go clearly past it.
            QTest::mouseMove(preview, from + QPoint(QApplication::startDragDistance() + 5, 0));
            QTest::mouseRelease(preview, Qt::LeftButton, {}, from + QPoint(QApplication::startDragDistance() + 5, 0));
        }
        QCOMPARE(drags.size(), 2);
        QCOMPARE(events.names(), (QStringList{"export", "export"}));
        QCOMPARE(exportCount().value(), 2);
        QCOMPARE(drags.first().size(), 1);
        QCOMPARE(QFileInfo(drags.first().first().toLocalFile()).fileName(), QString("dragged - Tolvera.png"));
        QFile::remove(drags.first().first().toLocalFile());
    }

    void columnIsTwoHundredWide_data()
    {
        QTest::addColumn<QSize>("size");
        // One width below and one above the fixed 200, so both shrinking and stretching are
        // refused while the height follows.
        QTest::newRow("small") << QSize(120, 500);
        QTest::newRow("large") << QSize(900, 1200);
    }
    void columnIsTwoHundredWide()
    {
        QFETCH(QSize, size);
        UpscaleStore store;
        SidebarView sidebar(store, configuration());
        sidebar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
        sidebar.resize(size);
        // Waits for the window to take the new height, so that the width below is read after the
        // resize and not before it.
        QTRY_COMPARE(sidebar.height(), size.height());
        QCOMPARE(sidebar.width(), 200);
        QCOMPARE(sidebar.background()->geometry(), sidebar.rect());
        QCOMPARE(sidebar.background()->material(), VisualEffectBackground::Material::sidebar);
        QCOMPARE(sidebar.background()->blendingMode(), VisualEffectBackground::BlendingMode::behindWindow);
        QCOMPARE(sidebar.background()->isEmphasized(), false);
        QCOMPARE(sidebar.outputSection()->exportablePreview()->height(), 100);
        QCOMPARE(sidebar.scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    }

    void backgroundTakesOtherValuesInPlace()
    {
        QWidget host;
        // The host has to be declared first: locals are destroyed in reverse, so the child leaves
        // its parent before the parent would delete it.
        VisualEffectBackground background(VisualEffectBackground::Material::sidebar,
                                          VisualEffectBackground::BlendingMode::behindWindow, false, &host);
        const QColor before = background.fillColour(host.palette());
        // The same object takes all three values at once, so no new widget is needed when they
        // change.
        background.setAppearance(VisualEffectBackground::Material::headerView,
                                 VisualEffectBackground::BlendingMode::withinWindow, true);
        QCOMPARE(background.material(), VisualEffectBackground::Material::headerView);
        QCOMPARE(background.blendingMode(), VisualEffectBackground::BlendingMode::withinWindow);
        QVERIFY(background.isEmphasized());
        QVERIFY(background.fillColour(host.palette()) != before);
        // The sidebar colour is partly transparent, so that what lies behind it can show through.
        QVERIFY(before.alphaF() < 1);
    }

    // The sidebar in its main states, light and dark; saved for a look when
    // TOLVERA_SCREENSHOT_DIR is set.
    void appearance_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void appearance()
    {
        QFETCH(bool, dark);
        // The application palette is shared by all tests. The destructor puts it back even when a
        // failed check returns early, and the member reads the original before anything is
        // changed.
        struct PaletteRestorer {
            QPalette original = QApplication::palette();
            ~PaletteRestorer() { QApplication::setPalette(original); }
        } restorer;
        if (dark) {
            // Derived roles (light, mid, shadow) from the button and window colours, as a
            // desktop's dark scheme gives them.
            QPalette palette(QColor(0x3a, 0x3a, 0x3c), QColor(0x2b, 0x2b, 0x2d));
            palette.setColor(QPalette::WindowText, QColor(0xea, 0xea, 0xea));
            palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
            palette.setColor(QPalette::Text, QColor(0xea, 0xea, 0xea));
            palette.setColor(QPalette::ButtonText, QColor(0xea, 0xea, 0xea));
            palette.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
            // Set before the fixture is built, so the widgets are created with the dark colours.
            QApplication::setPalette(palette);
        }
        const QString dir = qEnvironmentVariable("TOLVERA_SCREENSHOT_DIR");
        const QString theme = dark ? "dark" : "light";
        Fixture f;
        // Takes a picture of the whole sidebar and returns it for the pixel checks; a file is
        // written only when a directory is set. With settle false nothing waits, so a state that
        // passes quickly can still be caught.
        const auto shot = [&](const QString &state, bool settle = true) {
            if (settle)
                QTest::qWait(450); // fades and the slide settle
            const QImage image = f.sidebar.grab().toImage();
            if (!dir.isEmpty())
                image.save(QDir(dir).filePath(QString("sidebar-%1-%2.png").arg(theme, state)));
            return image;
        };
        const QImage empty = shot("empty");
        // The empty preview is only its faint background: no pixel far from the panel.
        const QRect box(f.output().exportablePreview()->mapTo(&f.sidebar, QPoint(4, 4)),
                        f.output().exportablePreview()->size() - QSize(8, 8));
        // The picture is in device pixels while widget coordinates are logical, hence the factor:
        // at a ratio of 2, logical 100 is pixel 200.
        const QColor boxColour = empty.pixelColor(int(box.center().x() * empty.devicePixelRatio()),
                                                  int(box.center().y() * empty.devicePixelRatio()));
        // Lightness runs from 0 to 1. Comparing with the panel's fill colour and not with a fixed
        // value makes the check work for both themes.
        QVERIFY(qAbs(boxColour.lightnessF() - f.sidebar.background()->fillColour(f.sidebar.palette()).lightnessF()) <
                0.15);
        f.store.process(photo(600, 400), QUrl::fromLocalFile("/pictures/coffee.png"), true);
        // The tiny models finish within a fade, so the run is taken at once.
        const QImage running = shot("running", false);
        // The waiting step was skipped above, so the run has had no chance to finish.
        QVERIFY(f.output().exportablePreview()->showsProgress());
        f.waitUntilIdle();
        const QImage result = shot("result");
        // The thumbs are drawn in the text colour, away from the panel's own.
        QAbstractButton *thumb = f.output().thumbsUpButton();
        const QRect thumbRect(thumb->mapTo(&f.sidebar, QPoint(0, 0)), thumb->size());
        const QColor panel = f.sidebar.background()->fillColour(f.sidebar.palette());
        const qreal ratio = result.devicePixelRatio();
        // One pixel that stands out is enough, since most of the button's area is panel colour.
        // The difference of 0.3 is twice what is allowed for the faint preview background.
        bool inked = false;
        for (int y = thumbRect.top(); y <= thumbRect.bottom(); ++y)
            for (int x = thumbRect.left(); x <= thumbRect.right(); ++x)
                inked |=
                    qAbs(result.pixelColor(int(x * ratio), int(y * ratio)).lightnessF() - panel.lightnessF()) > 0.3;
        QVERIFY(inked);
        // The states build on each other: the switch stays on, so the last picture shows the card
        // together with the background-free image.
        press(f.sidebar.removeBackgroundSwitch(), onIndicator(f.sidebar.removeBackgroundSwitch()));
        shot("background-removed");
        press(f.output().thumbsDownButton());
        const QImage card = shot("thumbs-down-card");

        // The pictures are only required to differ; how the card looks is left to whoever opens
        // the saved files.
        QVERIFY(card != result);
    }
};

QTEST_MAIN(TestSidebar)
#include "tst_sidebar.moc"
