// tolvera-stallprobe: the window as the application builds it, with the models it ships, and
// a timer on the GUI thread that measures its own lateness. It opens a large image through
// File ▸ Open, waits for the enlargement and the background-free copy to be shown, then drags
// the sidebar's exportable image out, and prints the longest stall of each phase.
//
//   tolvera-stallprobe [--size WxH | --min] [--model photo|graphic] [--image FILE]
//                      [--shots DIR] [--tag NAME] [--no-run] [--trace]
//
// Without --image a 4000 × 3000 picture is made and written to the temporary folder first.
// --shots saves pictures of the window (while loading, with the invitation, 4 s into the run,
// with the result)
// as DIR/TAG-WxH-STAGE.png. --no-run stops after the invitation.

#include "shell/AppCommands.h"
#include "shell/MainWindow.h"
#include "views/crop/OpenPanel.h"
#include "views/dragout/FinderDraggable.h"
#include "views/window/ContentView.h"

#include "analytics/Configuration.h"
#include "image/ImageLoader.h"
#include "store/UpscaleStore.h"
#include "system/ThreadWaiting.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QDrag>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tolvera;

namespace {

// Ticks every few milliseconds; whatever keeps the GUI thread busy shows as a late tick.
class StallMeter : public QObject
{
public:
    static constexpr int intervalMs = 4;

    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        connect(&m_timer, &QTimer::timeout, this, &StallMeter::tick);
    }

    void start()
    {
        m_stalls.clear();
        m_ticks = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }

    void stop() { m_timer.stop(); }

    // Leaves out the time since the last tick: the probe's own work, such as a picture of the
    // window, is no stall of the application's.
    void skip() { m_last = m_clock.elapsed(); }

    qint64 longest() const { return m_stalls.empty() ? 0 : std::max_element(m_stalls.begin(), m_stalls.end(), byLength)->length; }

    void report(const char *phase) const
    {
        std::vector<Stall> worst = m_stalls;
        std::sort(worst.begin(), worst.end(), [](const Stall &a, const Stall &b) { return byLength(b, a); });
        std::printf("stall %s: longest %lld ms over %.1f s (%lld ticks)", phase, static_cast<long long>(longest()),
                    m_clock.elapsed() / 1000.0, static_cast<long long>(m_ticks));
        if (!worst.empty()) {
            std::printf("; worst at");
            for (size_t i = 0; i < std::min<size_t>(5, worst.size()); ++i)
                std::printf(" %.2fs:%lldms", worst[i].at / 1000.0, static_cast<long long>(worst[i].length));
        }
        std::printf("\n");
        std::fflush(stdout);
    }

private:
    struct Stall {
        qint64 at;
        qint64 length;
    };
    static bool byLength(const Stall &a, const Stall &b) { return a.length < b.length; }

    void tick()
    {
        const qint64 now = m_clock.elapsed();
        const qint64 late = now - m_last - intervalMs;
        if (late > 0)
            m_stalls.push_back({m_last, late});
        m_last = now;
        ++m_ticks;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_ticks = 0;
    std::vector<Stall> m_stalls;
};

// With --trace, every event whose delivery takes longer than the target is printed with its
// receiver, innermost first, so that a stall can be traced to the widget that caused it.
class ProbeApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool trace = false;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!trace)
            return QApplication::notify(receiver, event);
        QElapsedTimer clock;
        clock.start();
        const int type = event->type();
        const char *className = receiver->metaObject()->className();
        QString name = receiver->objectName();
        if (name.isEmpty() && receiver->parent())
            name = QStringLiteral("in ") + QLatin1String(receiver->parent()->metaObject()->className());
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        --m_depth;
        if (clock.elapsed() > 50)
            std::printf("slow event: %lld ms, type %d, %s \"%s\", depth %d\n", static_cast<long long>(clock.elapsed()),
                        type, className, qPrintable(name), m_depth);
        return result;
    }

private:
    int m_depth = 0;
};

// Runs an event loop, as the application's own would, until done() or the timeout; deferred
// deletions and the rest happen as they do there.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    bool reached = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            reached = true;
            loop.quit();
        } else if (clock.elapsed() > timeoutMs) {
            loop.quit();
        }
    });
    poll.start();
    loop.exec();
    return reached;
}

void settle(int ms)
{
    waitFor([] { return false; }, ms);
}

// A photograph-like test picture: smooth colour fields with texture, so that it compresses
// and scales like a real photo rather than like a flat fill.
QImage makePicture(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(70, 120, 190));
    sky.setColorAt(0.6, QColor(200, 210, 220));
    sky.setColorAt(1, QColor(90, 70, 50));
    painter.fillRect(image.rect(), sky);
    QRandomGenerator random(7);
    for (int i = 0; i < 300; ++i) {
        const QColor colour = QColor::fromHsv(random.bounded(360), 80 + random.bounded(150), 80 + random.bounded(170), 160);
        const int r = 20 + random.bounded(size.width() / 10);
        painter.setBrush(colour);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(random.bounded(size.width()), random.bounded(size.height())), r, r);
    }
    painter.end();
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = int(random.bounded(17)) - 8;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + n, 0, 255), std::clamp(qGreen(p) + n, 0, 255), std::clamp(qBlue(p) + n, 0, 255));
        }
    }
    return image;
}

void shoot(QWidget &window, const QString &dir, const QString &tag, const char *stage)
{
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    const QString name = QStringLiteral("%1/%2-%3x%4-%5.png")
                             .arg(dir, tag)
                             .arg(window.width())
                             .arg(window.height())
                             .arg(QLatin1String(stage));
    window.grab().save(name);
    std::printf("shot %s\n", qPrintable(name));
}

void sendMouse(QWidget *widget, QEvent::Type type, QPoint at, Qt::MouseButtons buttons)
{
    const QPointF local(at);
    const QPointF global(widget->mapToGlobal(at));
    QMouseEvent event(type, local, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

} // namespace

int main(int argc, char **argv)
{
    tolvera::shortenThreadWaiting(argv);
    // Counters and queues of this run stay out of the user's own settings.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toLocal8Bit());

    ProbeApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvera"));
    QCoreApplication::setApplicationName(QStringLiteral("Tolvera"));

    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Window size"), QStringLiteral("WxH"),
                                  QStringLiteral("1100x720"));
    QCommandLineOption minOption(QStringLiteral("min"), QStringLiteral("Use the window's minimum size"));
    QCommandLineOption modelOption(QStringLiteral("model"), QStringLiteral("photo or graphic"), QStringLiteral("kind"),
                                   QStringLiteral("graphic"));
    QCommandLineOption imageOption(QStringLiteral("image"), QStringLiteral("Image to open"), QStringLiteral("file"));
    QCommandLineOption shotsOption(QStringLiteral("shots"), QStringLiteral("Folder for pictures"), QStringLiteral("dir"));
    QCommandLineOption tagOption(QStringLiteral("tag"), QStringLiteral("Name prefix of the pictures"), QStringLiteral("name"),
                                 QStringLiteral("window"));
    QCommandLineOption noRunOption(QStringLiteral("no-run"), QStringLiteral("Stop after the invitation"));
    QCommandLineOption traceOption(QStringLiteral("trace"), QStringLiteral("Print every event slower than 50 ms"));
    parser.addOptions({sizeOption, minOption, modelOption, imageOption, shotsOption, tagOption, noRunOption, traceOption});
    parser.process(app);
    app.trace = parser.isSet(traceOption);
    const QString shots = parser.value(shotsOption);
    const QString tag = parser.value(tagOption);

    QString imagePath = parser.value(imageOption);
    if (imagePath.isEmpty()) {
        imagePath = home.filePath(QStringLiteral("probe-4000x3000.png"));
        if (!makePicture(QSize(4000, 3000)).save(imagePath)) {
            std::fprintf(stderr, "stallprobe: could not write %s\n", qPrintable(imagePath));
            return 1;
        }
    }

    UpscaleStore store;
    const Configuration configuration;
    AppCommands commands(store, nullptr);
    MainWindow window(store, commands, configuration);
    if (parser.isSet(minOption)) {
        const QSize least = window.minimumSize().isEmpty() ? window.minimumSizeHint() : window.minimumSize();
        window.resize(least);
    } else {
        const QStringList wh = parser.value(sizeOption).split(QLatin1Char('x'));
        window.resize(wh.value(0).toInt(), wh.value(1).toInt());
    }
    window.show();
    // Before the event loop has run, so before the models' loading can have been reported.
    shoot(window, shots, tag, "loading");
    settle(50);
    std::printf("window %dx%d (minimum %dx%d, minimum hint %dx%d)\n", window.width(), window.height(),
                window.minimumWidth(), window.minimumHeight(), window.minimumSizeHint().width(),
                window.minimumSizeHint().height());

    if (!waitFor([&] { return store.modelsLoaded(); }, 120000)) {
        std::fprintf(stderr, "stallprobe: the models did not load\n");
        return 1;
    }
    settle(800);
    shoot(window, shots, tag, "invitation");
    if (parser.isSet(noRunOption))
        return 0;

    store.setUpscalerModel(parser.value(modelOption) == QLatin1String("photo") ? AvailableModel::photoUpscaler
                                                                               : AvailableModel::graphicUpscaler);
    settle(200);

    {
        // What the loader alone costs, wherever it runs.
        QElapsedTimer decode;
        decode.start();
        const QImage decoded = loadImage(imagePath).image;
        std::printf("decode: %lld ms for %dx%d\n", static_cast<long long>(decode.elapsed()), decoded.width(),
                    decoded.height());
    }

    // Open, run and show: from the menu command to a settled window with both results.
    // The application's own chooser, with the file already picked in its dialog.
    commands.setImageChooser([imagePath] { return chooseImage([imagePath](const OpenPanelOptions &) { return imagePath; }); });
    StallMeter meter;
    QElapsedTimer clock;
    meter.start();
    clock.start();
    // A picture while the model runs and the preview zooms.
    QTimer::singleShot(4000, &window, [&] {
        shoot(window, shots, tag, "running");
        meter.skip();
    });
    commands.openAction()->trigger();
    if (!waitFor([&] { return !store.isRunning() && !store.outputImageNoBackground().isNull(); }, 300000)) {
        std::fprintf(stderr, "stallprobe: the run did not end\n");
        return 1;
    }
    const qint64 runMs = clock.elapsed();
    settle(1500);
    meter.stop();
    std::printf("run: %lld ms from the open command to both results\n", static_cast<long long>(runMs));
    meter.report("open-run-show");
    const qint64 openStall = meter.longest();
    shoot(window, shots, tag, "result");

    // Drag the exportable image out. The drag loop itself is the platform's; here it ends at
    // once, after checking what it was handed.
    auto *preview = window.findChild<QWidget *>(QStringLiteral("exportablePreview"));
    auto *draggable = preview ? preview->findChild<FinderDraggable *>() : nullptr;
    if (!draggable) {
        std::fprintf(stderr, "stallprobe: no exportable image to drag\n");
        return 1;
    }
    qint64 dragStartedAt = -1;
    bool fileReady = false;
    qint64 fileBytes = 0;
    draggable->setDragExecutor([&](QDrag &drag) {
        dragStartedAt = clock.elapsed();
        const QList<QUrl> urls = drag.mimeData() ? drag.mimeData()->urls() : QList<QUrl>();
        const QFileInfo file(urls.value(0).toLocalFile());
        fileReady = file.isFile();
        fileBytes = file.size();
        return Qt::CopyAction;
    });
    meter.start();
    clock.start();
    const QPoint centre = preview->rect().center();
    sendMouse(preview, QEvent::MouseButtonPress, centre, Qt::LeftButton);
    for (int step = 1; step <= 10; ++step) {
        sendMouse(preview, QEvent::MouseMove, centre + QPoint(3 * step, 2 * step), Qt::LeftButton);
        settle(5);
    }
    sendMouse(preview, QEvent::MouseButtonRelease, centre + QPoint(30, 20), Qt::NoButton);
    settle(1000);
    meter.stop();
    std::printf("drag: started after %lld ms, file %s (%lld bytes)\n", static_cast<long long>(dragStartedAt),
                fileReady ? "written" : "missing", static_cast<long long>(fileBytes));
    meter.report("drag");
    const qint64 dragStall = meter.longest();

    const bool ok = openStall <= 50 && dragStall <= 50 && dragStartedAt >= 0 && fileReady;
    std::printf("stallprobe: %s (target 50 ms each)\n", ok ? "within target" : "over target");
    return ok ? 0 : 2;
}
