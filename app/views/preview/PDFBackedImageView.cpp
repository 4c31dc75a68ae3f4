#include "views/preview/PDFBackedImageView.h"

#include "concurrency/TaskPools.h"
#include "diagnostics/Print.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfPageRenderer>
#include <QPdfView>
#include <QPdfWriter>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace tolvera {

namespace {

// The PDF view with three things of the window's own: the page stays centred in the view and
// keeps its centre while zooming; between a zoom step and the renderer's fresh picture of the
// page, the last picture is drawn smoothly scaled instead of a blank page; and a page larger
// than the view can be moved with the pointer.
class PageView : public QPdfView
{
public:
    explicit PageView(QWidget *parent) : QPdfView(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setPageMode(PageMode::SinglePage);
        setZoomMode(ZoomMode::Custom);
        setDocumentMargins(QMargins());
        // One page only: the spacing after it would only push a fitting page into scrolling.
        setPageSpacing(0);
        // The view scales points by the primary screen's dots per inch, as it does itself.
        m_pointsToPixels = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 72.0;
        if (auto *renderer = findChild<QPdfPageRenderer *>()) {
            connect(renderer, &QPdfPageRenderer::pageRendered, this,
                    [this](int, QSize requestedSize, const QImage &image, QPdfDocumentRenderOptions, quint64) {
                        m_lastPicture = image;
                        m_pictureIsCurrent = requestedSize == expectedRenderSize();
                        viewport()->update();
                        pictureArrived();
                        renderEnded();
                    });
        }
        m_renderWait.setSingleShot(true);
        connect(&m_renderWait, &QTimer::timeout, this, &PageView::renderEnded);
        m_pictureWait.setSingleShot(true);
        connect(&m_pictureWait, &QTimer::timeout, this, &PageView::pictureArrived);
        m_afterDrawingWait.setSingleShot(true);
        connect(&m_afterDrawingWait, &QTimer::timeout, this, &PageView::runAfterDrawing);
        auto stale = [this] { m_pictureIsCurrent = false; };
        connect(this, &QPdfView::zoomFactorChanged, this, stale);
        connect(this, &QPdfView::documentChanged, this, [this] {
            m_pictureIsCurrent = false;
            m_pagePoints = readPagePoints();
        });
        connect(this, &QPdfView::documentMarginsChanged, this, stale);
    }

    qreal pointsToPixels() const { return m_pointsToPixels; }

    // Whether the renderer's thread is drawing a page for this view: it holds the document's
    // lock meanwhile, and loading another page would wait for it on this thread.
    bool drawing() const { return m_rendering || m_awaitingPicture; }

    // Runs work once the drawing under way is done (or has taken a second), at once when none
    // is; a later call replaces work still waiting, which then never runs.
    void afterDrawing(std::function<void()> work)
    {
        m_afterDrawing = std::move(work);
        if (!drawing())
            runAfterDrawing();
        else if (!m_afterDrawingWait.isActive())
            m_afterDrawingWait.start(afterDrawingWaitMs);
    }

    // Called when the document was given another page.
    void pageReplaced()
    {
        // Read once here: the document's lock is also held by the renderer's thread while it
        // draws a page, so asking at every paint would wait for it.
        m_pagePoints = readPagePoints();
        // A picture of another shape would show distorted until the new page is rendered.
        const QSizeF points = pagePoints();
        if (!m_lastPicture.isNull() && !points.isEmpty()) {
            const qreal oldAspect = qreal(m_lastPicture.width()) / m_lastPicture.height();
            if (std::abs(oldAspect - points.width() / points.height()) > 0.01 * oldAspect)
                m_lastPicture = QImage();
        }
        m_pictureIsCurrent = false;
        relayout(0.5, 0.5);
    }

    // The document's lock is held by the renderer's thread for as long as it draws a page, and
    // the view's layout asks the document for the page's size at every zoom step. So while a
    // picture is being drawn, a zoom step only moves the last picture; the latest step is
    // applied to the view once the drawing is done.
    void applyZoom(qreal zoom)
    {
        if (m_rendering) {
            m_pendingZoom = zoom;
            viewport()->update();
            return;
        }
        const QPointF centre = relativeCentre();
        setZoomFactor(zoom);
        relayout(centre.x(), centre.y());
        m_rendering = document() && isVisible(); // a hidden view draws nothing
        m_renderWait.start(renderWaitMs);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (m_pendingZoom && !m_lastPicture.isNull()) {
            // Only the last picture, at the size of the step not yet applied.
            QPainter painter(viewport());
            painter.fillRect(viewport()->rect(), palette().brush(QPalette::Dark));
            QRect target(QPoint(0, 0), QSizeF(pagePoints() * m_pointsToPixels * *m_pendingZoom).toSize());
            target.moveCenter(pageRect().center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, m_lastPicture);
            return;
        }
        QPdfView::paintEvent(event);
        // Without a current picture the view has asked its renderer for one: a large page may
        // take a while, and its drawing is waited for.
        if (m_rendering && !m_pictureIsCurrent)
            m_renderWait.start(requestedRenderWaitMs);
        if (!m_pictureIsCurrent && !m_awaitingPicture && document() &&
            document()->status() == QPdfDocument::Status::Ready) {
            m_awaitingPicture = true;
            m_pictureWait.start(requestedRenderWaitMs);
        }
        if (m_pictureIsCurrent || m_lastPicture.isNull())
            return;
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(pageRect(), m_lastPicture);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        const QPointF centre = relativeCentre();
        QPdfView::resizeEvent(event);
        relayout(centre.x(), centre.y());
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton || !canPan())
            return QPdfView::mousePressEvent(event);
        m_panFrom = event->position().toPoint();
        m_panScroll = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
        viewport()->setCursor(Qt::ClosedHandCursor);
        event->accept();
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!m_panFrom)
            return QPdfView::mouseMoveEvent(event);
        const QPoint moved = event->position().toPoint() - *m_panFrom;
        horizontalScrollBar()->setValue(m_panScroll.x() - moved.x());
        verticalScrollBar()->setValue(m_panScroll.y() - moved.y());
        event->accept();
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (!m_panFrom || event->button() != Qt::LeftButton)
            return QPdfView::mouseReleaseEvent(event);
        m_panFrom.reset();
        viewport()->unsetCursor();
        event->accept();
    }

private:
    // How long a zoom step waits for a picture: briefly when the view has not asked for one
    // yet (a view that is not painted asks for none), longer once it has.
    static constexpr int renderWaitMs = 400;
    static constexpr int requestedRenderWaitMs = 3000;
    static constexpr int afterDrawingWaitMs = 1000;

    void pictureArrived()
    {
        m_awaitingPicture = false;
        m_pictureWait.stop();
        if (!drawing())
            runAfterDrawing();
    }

    void runAfterDrawing()
    {
        m_afterDrawingWait.stop();
        if (auto work = std::exchange(m_afterDrawing, nullptr))
            work();
    }

    void renderEnded()
    {
        m_rendering = false;
        m_renderWait.stop();
        if (!drawing())
            runAfterDrawing();
        if (const std::optional<qreal> zoom = std::exchange(m_pendingZoom, std::nullopt))
            applyZoom(*zoom);
    }

    QSizeF pagePoints() const { return document() ? m_pagePoints : QSizeF(); }

    QSizeF readPagePoints() const
    {
        QPdfDocument *doc = document();
        if (!doc || doc->status() != QPdfDocument::Status::Ready || doc->pageCount() < 1)
            return {};
        return doc->pagePointSize(0);
    }

    // The page's size on screen, rounded as the view rounds it.
    QSize pageSize() const { return QSizeF(pagePoints() * m_pointsToPixels * zoomFactor()).toSize(); }
    QSize expectedRenderSize() const { return pageSize() * devicePixelRatioF(); }

    QRect pageRect() const
    {
        const QSize size = pageSize();
        const QMargins margins = documentMargins();
        const int totalWidth = size.width() + margins.left() + margins.right();
        const int x = (std::max(totalWidth, viewport()->width()) - size.width()) / 2;
        return QRect(QPoint(x - horizontalScrollBar()->value(), margins.top() - verticalScrollBar()->value()), size);
    }

    bool canPan() const { return horizontalScrollBar()->maximum() > 0 || verticalScrollBar()->maximum() > 0; }

    // The point of the page at the view's centre, as fractions of the document's size.
    QPointF relativeCentre() const
    {
        auto fraction = [](const QScrollBar *bar, int visible) {
            const int documentLength = bar->maximum() + visible;
            if (bar->maximum() <= 0 || documentLength <= 0)
                return 0.5;
            return (bar->value() + visible / 2.0) / documentLength;
        };
        return {fraction(horizontalScrollBar(), viewport()->width()), fraction(verticalScrollBar(), viewport()->height())};
    }

    // Centres a page smaller than the view vertically (the view itself centres only across)
    // and scrolls a larger one so that the given point of it sits at the view's centre.
    void relayout(qreal centreX, qreal centreY)
    {
        const QSize size = pageSize();
        const int spare = std::max(0, viewport()->height() - size.height());
        setDocumentMargins(QMargins(0, spare / 2, 0, spare - spare / 2));
        auto scrollTo = [](QScrollBar *bar, int visible, qreal centre) {
            const int documentLength = bar->maximum() + visible;
            bar->setValue(int(std::lround(centre * documentLength - visible / 2.0)));
        };
        scrollTo(horizontalScrollBar(), viewport()->width(), centreX);
        scrollTo(verticalScrollBar(), viewport()->height(), centreY);
    }

    qreal m_pointsToPixels = 1.0;
    QSizeF m_pagePoints;
    bool m_rendering = false;
    std::optional<qreal> m_pendingZoom;
    QTimer m_renderWait;
    QImage m_lastPicture;
    bool m_pictureIsCurrent = false;
    // A picture asked of the renderer and not yet drawn, and what waits for it.
    bool m_awaitingPicture = false;
    QTimer m_pictureWait;
    std::function<void()> m_afterDrawing;
    QTimer m_afterDrawingWait;
    std::optional<QPoint> m_panFrom;
    QPoint m_panScroll;
};

} // namespace

PDFBackedImageView::Coordinator::Coordinator() = default;

void PDFBackedImageView::Coordinator::setDocument(std::unique_ptr<QPdfDocument> document)
{
    m_document = std::move(document);
}

PDFBackedImageView::Coordinator::~Coordinator() = default;

void PDFBackedImageView::Coordinator::requestPage(const QImage &image)
{
    if (!m_document || image.isNull())
        return;
    const qint64 key = image.cacheKey();
    if (key == m_pageKey && !m_pageBytes.isEmpty()) {
        m_pending.reset();
        loadWhenIdle(m_pageBytes, key);
        return;
    }
    if (m_pending && m_pendingKey == key)
        return;
    // Encoding a large page takes long enough to be seen; the GUI thread only loads the bytes.
    auto job = std::make_unique<QFutureWatcher<QByteArray>>();
    QFutureWatcher<QByteArray> *raw = job.get();
    QObject::connect(raw, &QFutureWatcherBase::finished, raw, [this, raw, key] { pageEncoded(raw, key); });
    raw->setFuture(QtConcurrent::run(&userInitiatedPool(), [image] { return makePagePDF(image); }));
    m_pending = std::move(job);
    m_pendingKey = key;
}

void PDFBackedImageView::Coordinator::pageEncoded(QFutureWatcher<QByteArray> *job, qint64 key)
{
    if (m_pending.get() != job)
        return;
    // The watcher is inside its own signal here.
    m_pending.release()->deleteLater();
    m_pendingKey = -1;
    const QByteArray bytes = job->result();
    if (bytes.isEmpty())
        return;
    loadWhenIdle(bytes, key);
}

void PDFBackedImageView::Coordinator::loadWhenIdle(const QByteArray &bytes, qint64 key)
{
    auto load = [this, bytes, key] {
        if (loadPage(bytes))
            m_pageKey = key;
    };
    // Loading takes the document's lock, which the renderer's thread holds while it draws.
    if (auto *view = dynamic_cast<PageView *>(m_pdfView))
        view->afterDrawing(load);
    else
        load();
}

bool PDFBackedImageView::Coordinator::loadPage(const QByteArray &bytes)
{
    auto device = std::make_unique<QBuffer>();
    device->setData(bytes);
    device->open(QIODevice::ReadOnly);
    // Loading closes the previous page first, so its device may go only afterwards.
    m_document->load(device.get());
    if (m_document->status() != QPdfDocument::Status::Ready) {
        m_document->close();
        m_pageDevice.reset();
        m_pageBytes.clear();
        m_pageKey = -1;
        return false;
    }
    m_pageDevice = std::move(device);
    m_pageBytes = bytes;
    ++m_pagesBuilt;
    if (auto *view = dynamic_cast<PageView *>(m_pdfView))
        view->pageReplaced();
    return true;
}

void PDFBackedImageView::Coordinator::setImage(const QImage &image)
{
    const qint64 hash = image.cacheKey();
    if (hash == m_lasthImageHash.value_or(-1) || !m_pdfView || !m_document) {
        printLine("pdf: Not updating ");
        return;
    }
    requestPage(image);
    // Also when no page could be made: the same image is not tried again.
    m_lasthImageHash = hash;
}

QByteArray PDFBackedImageView::makePagePDF(const QImage &image)
{
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        // One device unit per point, so the page is the image's pixel size in points.
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(image.size()), QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        // Without this hint the writer stores images as JPEG, with visible artefacts at 1x.
        painter.setRenderHint(QPainter::LosslessImageRendering);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(image.size())), image);
    }
    return bytes;
}

PDFBackedImageView::PDFBackedImageView(const QImage &image, qreal scaleFactor, QWidget *parent)
    : QWidget(parent), m_coordinator(std::make_unique<Coordinator>()), m_animation(new QVariantAnimation(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *view = new PageView(this);
    layout->addWidget(view);

    m_coordinator->setDocument(std::make_unique<QPdfDocument>());
    view->setDocument(m_coordinator->document());
    m_coordinator->setPdfView(view);
    m_coordinator->requestPage(image);

    // The factor it is made with shows at once; only later changes animate.
    m_scaleFactor = std::clamp(scaleFactor, minScaleFactor, maxScaleFactor);
    view->applyZoom(pdfZoomFactor(m_scaleFactor));

    // About as long as the platform's implicit view animations; a decelerating curve keeps
    // the motion even when a new factor arrives every 0.1 s before the last one is reached.
    m_animation->setDuration(250);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        if (auto *pageView = static_cast<PageView *>(m_coordinator->pdfView()))
            pageView->applyZoom(pdfZoomFactor(value.toReal()));
    });
}

PDFBackedImageView::~PDFBackedImageView()
{
    m_animation->stop();
    // The view goes before the document it shows.
    if (QPdfView *view = m_coordinator->pdfView()) {
        view->setDocument(nullptr);
        delete view;
        m_coordinator->setPdfView(nullptr);
    }
}

qreal PDFBackedImageView::pdfZoomFactor(qreal scaleFactor) const
{
    auto *view = static_cast<PageView *>(m_coordinator->pdfView());
    return scaleFactor / (view ? view->pointsToPixels() : 1.0);
}

void PDFBackedImageView::update(const QImage &image, qreal scaleFactor)
{
    if (!m_coordinator->pdfView())
        return;
    setScaleFactor(scaleFactor);
    m_coordinator->setImage(image);
}

void PDFBackedImageView::setScaleFactor(qreal scaleFactor)
{
    const qreal target = std::clamp(scaleFactor, minScaleFactor, maxScaleFactor);
    if (target == m_scaleFactor)
        return;
    // From wherever the running animation is now.
    const qreal from = m_animation->state() == QAbstractAnimation::Running ? m_animation->currentValue().toReal()
                                                                           : m_scaleFactor;
    m_scaleFactor = target;
    m_animation->stop();
    m_animation->setStartValue(from);
    m_animation->setEndValue(target);
    m_animation->start();
}

} // namespace tolvera
