/*
 * Checks the size rules, the layout, the button and the drag reaction of DropInvitationView inside
 * a Column, a shown widget that is also the DropHandler's drop target. The tests send drag events
 * to the column's widget and not to the view; the handler takes them and the view follows the
 * handler's state. The view's fades take time, so opacity is polled with QTRY_COMPARE, while the
 * change of look is checked at once. Choosing a file by button goes through a replaceable chooser
 * and ends in the handler's completion.
 */
#include "views/drop/DropHandler.h"
#include "views/drop/DropInvitationView.h"

#include "concurrency/TaskPools.h"

#include "PrintCapture.h"
#include "TestPaths.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

using namespace tolvera;

namespace {

// The image column of the window: the drop target, with the invitation filling it.
struct Column {
    QWidget widget;
    DropHandler handler;
    // Becomes a child of widget when the layout takes it in, so widget deletes it.
    DropInvitationView *view;

    explicit Column(QSize size)
    {
        handler.attachTo(&widget);
        auto *layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new DropInvitationView(handler);
        layout->addWidget(view);
        // Fixed colours make the pixel checks independent of the desktop's theme.
        QPalette palette = widget.palette();
        palette.setColor(QPalette::Window, Qt::white);
        palette.setColor(QPalette::WindowText, Qt::black);
        widget.setPalette(palette);
        widget.setAutoFillBackground(true);
        widget.resize(size);
        widget.show();
        // Lets the show and the layout take effect before a test measures or grabs.
        QCoreApplication::processEvents();
    }
};

QMimeData *coffeeDrag()
{
    auto *mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"))});
    return mime;
}

void saveRender(const QImage &image, const QString &name)
{
    // Renders are looked at by hand: TOLVERA_RENDER_DIR=/tmp keeps them.
    const QString dir = qEnvironmentVariable("TOLVERA_RENDER_DIR");
    if (!dir.isEmpty())
        image.save(QDir(dir).filePath(name));
}

// Integer mean of the three channels; for example (230, 230, 229) gives 229.
int brightness(const QColor &c)
{
    return (c.red() + c.green() + c.blue()) / 3;
}

} // namespace

class DropInvitationViewTest : public QObject
{
    Q_OBJECT

private slots:
    void sizes_data();
    void sizes();
    void laidOutInTheColumn();
    void openImage_data();
    void openImage();
    void reactsToDrag();
};

void DropInvitationViewTest::sizes_data()
{
    QTest::addColumn<QSizeF>("view");
    QTest::addColumn<qreal>("disc");
    QTest::addColumn<qreal>("arrow");
    // The expected values fit half the width up to 400 for the disc, and a tenth of width plus
    // height up to 100 for the arrow. So 799 x 100 gives 399.5 and 79.9 + 10 = 89.9, while 1000 x
    // 700 would give 500 and 170 and is held at 400 and 100.
    QTest::newRow("600 wide") << QSizeF(600, 400) << 300.0 << 100.0;
    QTest::newRow("600 wide, low") << QSizeF(600, 250) << 300.0 << 85.0;
    QTest::newRow("799 wide") << QSizeF(799, 100) << 399.5 << 89.9;
    QTest::newRow("1000 wide") << QSizeF(1000, 700) << 400.0 << 100.0;
    QTest::newRow("1000 wide, no height") << QSizeF(1000, 0) << 400.0 << 100.0;
    QTest::newRow("300 wide") << QSizeF(300, 200) << 150.0 << 50.0;
}

void DropInvitationViewTest::sizes()
{
    QFETCH(QSizeF, view);
    QFETCH(qreal, disc);
    QFETCH(qreal, arrow);
    QCOMPARE(DropInvitationView::discFrameWidth(view.width()), disc);
    QCOMPARE(DropInvitationView::arrowSize(view.width(), view.height()), arrow);
}

void DropInvitationViewTest::laidOutInTheColumn()
{
    Column column({600, 500});
    DropInvitationView &view = *column.view;
    QCOMPARE(view.size(), QSize(600, 500));
    const QRectF disc = view.discRect();
    // The disc's frame is half the width; its padding lies inside the frame.
    QCOMPARE(disc.width(), 300.0 - 2 * DropInvitationView::padding);
    QCOMPARE(disc.height(), disc.width());
    QCOMPARE(disc.center().x(), 300.0);
    QPushButton *button = view.openImageButton();
    QCOMPARE(button->text(), "Open Image...");
    QCOMPARE(button->width(), DropInvitationView::maximumButtonWidth);
    // mapTo() gives the position in the view's coordinates even if the button sits in a nested
    // widget.
    const QRect buttonRect(button->mapTo(&view, QPoint(0, 0)), button->size());
    // QRect's right edge is left + width - 1, so an even-width button centred in 600 has edges
    // adding up to 599, halved to 299.
    QCOMPARE(buttonRect.center().x(), 299);
    QVERIFY(buttonRect.top() >= disc.bottom() + DropInvitationView::padding);
    const QList<QLabel *> labels = view.findChildren<QLabel *>();
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first()->text(), "Or drag an image anywhere");
    QVERIFY(labels.first()->mapTo(&view, QPoint(0, 0)).y() > buttonRect.bottom());

    const QImage image = column.widget.grab().toImage();
    saveRender(image, "drop-invitation.png");
    // The faint disc, the darker arrow over its centre, white around it.
    QCOMPARE(image.pixelColor(5, 5), QColor(Qt::white));
    // Taken 20 pixels inside the left edge at mid height, clear of the arrow in the centre.
    const QColor discColour = image.pixelColor(int(disc.left() + 20), int(disc.center().y()));
    QVERIFY2(qAbs(brightness(discColour) - 230) <= 3, qPrintable(discColour.name()));
    const QColor arrowColour = image.pixelColor(disc.center().toPoint());
    QVERIFY2(brightness(arrowColour) < brightness(discColour) - 30, qPrintable(arrowColour.name()));
}

void DropInvitationViewTest::openImage_data()
{
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<bool>("completionInstalled");
    QTest::addColumn<int>("deliveries");
    QTest::newRow("image chosen") << true << true << 1;
    QTest::newRow("panel cancelled") << false << true << 0;
    QTest::newRow("no completion") << true << false << 0;
}

void DropInvitationViewTest::openImage()
{
    QFETCH(bool, chosen);
    QFETCH(bool, completionInstalled);
    QFETCH(int, deliveries);
    Column column({600, 400});
    const QImage photo = testpaths::loadSample("coffee.png");
    const QUrl url = QUrl::fromLocalFile(testpaths::sampleImage("coffee.png"));
    int chooserCalls = 0;
    // Takes the place of the file panel, so the test needs no dialog; nullopt means cancelled.
    column.view->setImageChooser([&]() -> std::optional<std::pair<QImage, QUrl>> {
        ++chooserCalls;
        if (!chosen)
            return std::nullopt;
        return std::pair{photo, url};
    });
    QList<std::pair<QImage, QUrl>> received;
    bool onGuiThread = false;
    if (completionInstalled) {
        column.handler.setCompletion([&](const QImage &image, const QUrl &u) {
            received.append({image, u});
            onGuiThread = QThread::currentThread() == qApp->thread();
        });
    }
    int requests = 0;
    connect(column.view, &DropInvitationView::openImageRequested, this, [&] { ++requests; });

    QTest::mouseClick(column.view->openImageButton(), Qt::LeftButton);
    // The request is signalled in each row, even when the panel is cancelled or no completion is
    // set. No events are run after the click, so a chosen image has to be delivered within it, on
    // the GUI thread.
    QCOMPARE(requests, 1);
    QCOMPARE(chooserCalls, 1);
    QCOMPARE(received.size(), deliveries);
    if (deliveries) {
        QCOMPARE(received.first().first, photo);
        QCOMPARE(received.first().second, url);
        QVERIFY(onGuiThread);
    }
}

void DropInvitationViewTest::reactsToDrag()
{
    // Low enough that the height limits the disc, so it grows when the block leaves.
    Column column({700, 300});
    DropInvitationView &view = *column.view;
    PrintCapture printed;
    const QRectF restingDisc = view.discRect();
    QPushButton *button = view.openImageButton();
    QVERIFY(button->isVisible());
    QCOMPARE(view.blockOpacity(), 1.0);
    QCOMPARE(view.arrowPresence(), 1.0);

    std::unique_ptr<QMimeData> mime(coffeeDrag());
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&column.widget, &enter);
    QVERIFY(view.showsDragLook());
    QDragMoveEvent move(QPoint(120, 45), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&column.widget, &move);

    // The fade has to be over before the button is expected to be hidden and the disc to have its
    // final size.
    QTRY_COMPARE(view.blockOpacity(), 0.0);
    QTRY_COMPARE(view.arrowPresence(), 0.0);
    QVERIFY(!button->isVisible());
    const QRectF dragDisc = view.discRect();
    QVERIFY2(dragDisc.height() > restingDisc.height() + 20, qPrintable(QString::number(dragDisc.height())));
    QCOMPARE(dragDisc.center(), QPointF(350, 150));
    QCOMPARE(dragDisc, DropInvitationView::discRectFor(view.size(), 0, false));
    saveRender(column.widget.grab().toImage(), "drop-invitation-dragging.png");

    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&column.widget, &leave);
    QVERIFY(!view.showsDragLook());
    // The button is back at once, without waiting for the fade-in to finish.
    QVERIFY(button->isVisible());
    QTRY_COMPARE(view.blockOpacity(), 1.0);
    QTRY_COMPARE(view.arrowPresence(), 1.0);
    QCOMPARE(view.discRect(), restingDisc);

    // Waits for the preload that the enter started, so nothing is left printing while the capture
    // is read.
    QVERIFY(userInitiatedPool().waitForDone(10000));
    const QStringList points = printed.linesStartingWith("new point");
    // The second line comes from the leave, which prints the reset as (0.0, 0.0); the enter at
    // (10, 10) prints no point.
    QCOMPARE(points, (QStringList{"new point (120.0, 45.0)", "new point (0.0, 0.0)"}));
}

QTEST_MAIN(DropInvitationViewTest)
#include "tst_dropinvitationview.moc"
