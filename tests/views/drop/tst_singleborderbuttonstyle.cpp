/*
 * Renders a single button styled by SingleBorderButtonStyle inside a white column and checks its
 * size, outline, label colour and click area. Column gives the colour roles distinct values, so a
 * sampled pixel tells which role painted it: black outline, blue label, orange when pressed. The
 * colour checks read pixels from a grab of the whole column, so positions are taken from the
 * button's geometry in that column.
 */
#include "views/common/SingleBorderButtonStyle.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

using namespace tolvera;

namespace {

// A column of the given width holding one styled button, rendered on a known background.
struct Column {
    QWidget widget;
    QPushButton *button;

    explicit Column(int width, int buttonMaximumWidth = QWIDGETSIZE_MAX)
    {
        QPalette palette = widget.palette();
        palette.setColor(QPalette::Window, Qt::white);
        palette.setColor(QPalette::WindowText, Qt::black);
        palette.setColor(QPalette::ButtonText, QColor(0, 0, 160));
        palette.setColor(QPalette::Highlight, QColor(255, 120, 0));
        widget.setPalette(palette);
        widget.setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        button = new QPushButton("Save...");
        SingleBorderButtonStyle::apply(button);
        // Without a limit the maximum is left as apply() leaves it.
        if (buttonMaximumWidth != QWIDGETSIZE_MAX)
            button->setMaximumWidth(buttonMaximumWidth);
        layout->addWidget(button);
        // Takes up the rest of the 120 pixels of height, so the button keeps its own height.
        layout->addStretch();
        widget.resize(width, 120);
        widget.show();
        QCoreApplication::processEvents();
    }
    QImage render() { return widget.grab().toImage(); }
};

int brightness(const QColor &c)
{
    return (c.red() + c.green() + c.blue()) / 3;
}

} // namespace

class SingleBorderButtonStyleTest : public QObject
{
    Q_OBJECT

private slots:
    void spansTheOfferedWidth_data();
    void spansTheOfferedWidth();
    void outlineFollowsState_data();
    void outlineFollowsState();
    void clickFarFromTheLabel();
};

void SingleBorderButtonStyleTest::spansTheOfferedWidth_data()
{
    QTest::addColumn<int>("columnWidth");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("expectedWidth");
    // The result is the smaller of column width and limit: 500 and 200 give 200, 150 and 200 give
    // 150.
    QTest::newRow("wide column") << 500 << int(QWIDGETSIZE_MAX) << 500;
    QTest::newRow("limited to 200") << 500 << 200 << 200;
    QTest::newRow("narrow column") << 150 << 200 << 150;
}

void SingleBorderButtonStyleTest::spansTheOfferedWidth()
{
    QFETCH(int, columnWidth);
    QFETCH(int, limit);
    QFETCH(int, expectedWidth);
    Column column(columnWidth, limit);
    QCOMPARE(column.button->width(), expectedWidth);
    // The label's height padded by 10 above and below.
    QCOMPARE(column.button->height(), column.button->fontMetrics().height() + 2 * SingleBorderButtonStyle::padding);
}

void SingleBorderButtonStyleTest::outlineFollowsState_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("pressed");
    QTest::addColumn<QColor>("outline");
    QTest::newRow("normal") << true << false << QColor(Qt::black);
    QTest::newRow("pressed") << true << true << QColor(255, 120, 0);
    // Black at 30 % over white.
    QTest::newRow("disabled") << false << false << QColor(178, 178, 178);
}

void SingleBorderButtonStyleTest::outlineFollowsState()
{
    QFETCH(bool, enabled);
    QFETCH(bool, pressed);
    QFETCH(QColor, outline);
    Column column(400);
    column.button->setEnabled(enabled);
    // Gives the pressed look without a mouse press or a clicked signal.
    column.button->setDown(pressed);
    const QImage image = column.render();
    // Renders are looked at by hand: TOLVERA_RENDER_DIR=/tmp keeps them.
    if (const QString dir = qEnvironmentVariable("TOLVERA_RENDER_DIR"); !dir.isEmpty())
        image.save(QDir(dir).filePath(QStringLiteral("single-border-%1.png").arg(QTest::currentDataTag())));
    const QRect r = column.button->geometry();
    const int middle = r.center().y();

    // The outline runs along the edge; inside it and beside the short label nothing is filled.
    const QColor edge = image.pixelColor(r.left(), middle);
    // In a 400 pixel button the centre is x = 199, so this samples the top line at x = 299, away
    // from the corners.
    const QColor top = image.pixelColor(r.center().x() + 100, r.top());
    for (const QColor &c : {edge, top}) {
        // Leaves room for rounding and antialiasing: 30 % black over white is 178.5, listed as
        // 178, and 166 to 190 passes.
        QVERIFY2(qAbs(c.red() - outline.red()) <= 12 && qAbs(c.green() - outline.green()) <= 12 &&
                     qAbs(c.blue() - outline.blue()) <= 12,
                 qPrintable(c.name()));
    }
    QCOMPARE(image.pixelColor(r.left() + 5, middle), QColor(Qt::white));
    QCOMPARE(image.pixelColor(r.right() - 5, middle), QColor(Qt::white));

    // The label keeps its own colour when pressed, and is dimmed with the outline when disabled.
    int darkest = 255;
    QColor darkestColour;
    // The insets of 20 and 5 pixels keep the outline out of the search, so the darkest pixel found
    // belongs to the label.
    for (int x = r.left() + 20; x < r.right() - 20; ++x) {
        for (int y = r.top() + 5; y < r.bottom() - 5; ++y) {
            const QColor c = image.pixelColor(x, y);
            if (brightness(c) < darkest) {
                darkest = brightness(c);
                darkestColour = c;
            }
        }
    }
    if (enabled) {
        // The label's (0, 0, 160) passes; an orange label fails on red, a black one on blue.
        QVERIFY2(darkestColour.blue() > 100 && darkestColour.red() < 60, qPrintable(darkestColour.name()));
    } else {
        // The full label colour has a mean of 53; at 30 % over white it is near (178, 178, 226), a
        // mean of 194.
        QVERIFY2(darkest > 150, qPrintable(darkestColour.name()));
    }
}

void SingleBorderButtonStyleTest::clickFarFromTheLabel()
{
    Column column(500);
    QSignalSpy clicks(column.button, &QPushButton::clicked);
    // Lands 4 pixels from the right and top edges, so the area beyond the text has to react too.
    QTest::mouseClick(column.button, Qt::LeftButton, {}, QPoint(column.button->width() - 4, 4));
    QCOMPARE(clicks.size(), 1);
}

QTEST_MAIN(SingleBorderButtonStyleTest)
#include "tst_singleborderbuttonstyle.moc"
