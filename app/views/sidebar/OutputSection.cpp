/*
 * Presents the current result in the sidebar, lets the user rate, save, drag or open it, and
 * reports ratings and exports. The store's change signals lead to refresh(), which reads the store
 * again and pushes the image, checkerboard, progress, thumbs and card into the widgets. Clicks go
 * the other way, through handlers that change the store, write a file or log. The preview keeps an
 * incoming and an outgoing image, each with its own scaled copy, so an animation frame only
 * changes a number and asks for a repaint.
 */
#include "views/sidebar/OutputSection.h"

#include "views/dragout/FinderDraggable.h"
#include "views/sidebar/RatingConfirmation.h"
#include "views/common/SingleBorderButtonStyle.h"

#include "analytics/Configuration.h"
#include "store/UpscaleStore.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "views/common/Checkerboard.h"

// Resources of a static library are registered by hand, outside any namespace.
static void initViewResources()
{
    // The initialiser of a local static runs once, so later sections do not register the resources
    // again.
    static const bool done = [] {
        Q_INIT_RESOURCE(views);
        return true;
    }();
    Q_UNUSED(done);
}

namespace tolvera {

namespace {

// The platform's default animation: ease in and out over 0.35 s.
constexpr int defaultAnimationMs = 350;
constexpr int symbolSize = 18;
constexpr int spinnerDiameter = 24;

// A plain button whose label is one of the project's monochrome symbols, drawn at the screen's
// pixel ratio in the palette's text colour, so it is crisp and follows light and dark themes.
class SymbolButton : public QAbstractButton
{
public:
    SymbolButton(const QString &resource, const QString &name, QWidget *parent)
        : QAbstractButton(parent), m_renderer(resource)
    {
        setObjectName(name);
        // Tab reaches the button but a click does not focus it, so clicking leaves no focus ring
        // behind.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    // 18 + 4 leaves 2 on each side of the symbol. The focus ring's 1.5 pen, centred 1 inside the
    // edge, covers 0.25 to 1.75 and so stays clear of the symbol.
    QSize sizeHint() const override { return {symbolSize + 4, symbolSize + 4}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const qreal ratio = devicePixelRatioF();
        // Rendering happens in device pixels: at a ratio of 2 the image is 36 × 36 for a symbol of
        // 18 × 18.
        const QSize pixels = (QSizeF(symbolSize, symbolSize) * ratio).toSize();
        QImage symbol(pixels, QImage::Format_ARGB32_Premultiplied);
        symbol.fill(Qt::transparent);
        {
            QPainter painter(&symbol);
            m_renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
            // SourceIn keeps the alpha just rendered and replaces the colour, so only the shape of
            // the SVG matters. The Active group is named so that a disabled button keeps the same
            // colour and is dimmed by opacity alone.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(symbol.rect(), palette().color(QPalette::Active, QPalette::WindowText));
        }
        // Set only after painting: with the ratio already on the image, the painter would work in
        // logical units and the pixel-sized rectangle above would come out too large.
        symbol.setDevicePixelRatio(ratio);

        QPainter painter(this);
        // The platform's plain buttons: dimmed while pressed, faint once disabled.
        painter.setOpacity(!isEnabled() ? 0.35 : isDown() ? 0.55 : 0.85);
        const QRectF target((width() - symbolSize) / 2.0, (height() - symbolSize) / 2.0, symbolSize, symbolSize);
        painter.drawImage(target, symbol);
        if (hasFocus()) {
            painter.setOpacity(1);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }

private:
    QSvgRenderer m_renderer;
};

QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(float(colour.alphaF() * alpha));
    return colour;
}

QLabel *makeHeading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::Bold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, withAlpha(palette.color(QPalette::WindowText), 0.5));
    label->setPalette(palette);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

} // namespace

// MARK: the preview

ExportablePreview::ExportablePreview(QWidget *parent)
    : QWidget(parent),
      m_imageFade(new QVariantAnimation(this)),
      m_checkerboardFade(new QVariantAnimation(this)),
      m_spinner(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("exportablePreview"));
    setFixedHeight(boxHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    for (QVariantAnimation *animation : {m_imageFade, m_checkerboardFade}) {
        animation->setDuration(defaultAnimationMs);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
    }
    connect(m_imageFade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_imageProgress = value.toReal();
        update();
    });
    // Frees the outgoing image once it is invisible. Stopping the fade midway does not emit
    // finished, so setImage() still finds that image and can go on fading it.
    connect(m_imageFade, &QVariantAnimation::finished, this, [this] {
        m_fadingImage = QImage();
        m_fadingScaled = QPixmap();
    });
    connect(m_checkerboardFade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_checkerboardPresence = value.toReal();
        update();
    });

    // With the default linear curve the jump from 360 back to 0 degrees does not show; a loop
    // count of -1 runs until stop().
    m_spinner->setStartValue(0.0);
    m_spinner->setEndValue(360.0);
    m_spinner->setDuration(1000);
    m_spinner->setLoopCount(-1);
    connect(m_spinner, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_spinnerAngle = value.toReal();
        update();
    });
}

QSize ExportablePreview::sizeHint() const
{
    return {150, boxHeight};
}

void ExportablePreview::setImage(const QImage &image)
{
    // refresh() passes the image on every store change, so without this check an unrelated signal
    // would restart the fade. Cache keys identify the image data without comparing pixels; an
    // equal picture held in separate data counts as new.
    if (image.cacheKey() == m_image.cacheKey() && image.isNull() == m_image.isNull())
        return;
    m_imageFade->stop();
    // What is on screen now fades out, whichever of the two that mostly is.
    if (m_imageProgress >= 0.5 || m_fadingImage.isNull()) {
        // If C arrives while A fades to B, a progress of 0.3 keeps A as the outgoing image and
        // drops B, while 0.7 makes B the outgoing one. The scaled copy moves along with its key
        // and size, so it need not be made again.
        m_fadingImage = m_image;
        m_fadingScaled = m_scaled;
        m_fadingScaledKey = m_scaledKey;
        m_fadingScaledSize = m_scaledSize;
    }
    m_image = image;
    // A null copy makes scaled() build a new one at the next paint.
    m_scaled = QPixmap();
    m_scaledKey = 0;
    setAccessibleName(m_image.isNull() ? QString() : tr("Exportable image"));
    if (!isVisible()) {
        // While hidden there is nothing to animate, so the state jumps to the end of the fade and
        // the old image is released.
        m_imageProgress = 1;
        m_fadingImage = QImage();
        m_fadingScaled = QPixmap();
        update();
        return;
    }
    m_imageProgress = 0;
    m_imageFade->setStartValue(0.0);
    m_imageFade->setEndValue(1.0);
    m_imageFade->start();
}

void ExportablePreview::setShowsCheckerboard(bool shown)
{
    if (shown == m_checkerboard)
        return;
    m_checkerboard = shown;
    m_checkerboardFade->stop();
    if (!isVisible()) {
        m_checkerboardPresence = shown ? 1 : 0;
        update();
        return;
    }
    // Starts from the present value, so a switch in mid-fade does not jump: turned off at 0.4, it
    // runs from 0.4 to 0.
    m_checkerboardFade->setStartValue(m_checkerboardPresence);
    m_checkerboardFade->setEndValue(shown ? 1.0 : 0.0);
    m_checkerboardFade->start();
}

void ExportablePreview::setShowsProgress(bool shown)
{
    if (shown == m_progress)
        return;
    m_progress = shown;
    updateSpinner();
    update();
}

// Called when progress is switched and when the widget is shown or hidden. Starting a spinner that
// already runs has no effect.
void ExportablePreview::updateSpinner()
{
    // Turns only while someone can see it.
    if (m_progress && isVisible())
        m_spinner->start();
    else
        m_spinner->stop();
}

void ExportablePreview::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateSpinner();
}

void ExportablePreview::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateSpinner();
}

void ExportablePreview::changeEvent(QEvent *event)
{
    // Colours are read from the palette while painting, so a repaint is enough to follow a new
    // theme.
    if (event->type() == QEvent::PaletteChange)
        update();
    QWidget::changeEvent(event);
}

// Fits the image into the box with its proportions kept, centred, enlarging small ones too. A 200
// × 100 image in a 150 × 100 box gives 150 × 75 at (0, 12.5). An empty image or box gives an empty
// rectangle.
QRectF ExportablePreview::fittedRect(const QSizeF &image, const QRectF &box)
{
    if (image.isEmpty() || box.isEmpty())
        return {};
    const QSizeF size = image.scaled(box.size(), Qt::KeepAspectRatio);
    return QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                  size.height());
}

// The area that answers a double click; without an image it is empty and contains no point.
QRectF ExportablePreview::imageRect() const
{
    return fittedRect(m_image.size(), rect());
}

// Chooses the cache by the address of the image, not by its content. Callers must pass m_image or
// m_fadingImage itself; a copy of the outgoing image would be taken for the current one and
// overwrite its cache.
QPixmap ExportablePreview::scaled(const QImage &image, const QRectF &target, qreal ratio)
{
    const QSize pixels = (target.size() * ratio).toSize();
    const bool fading = &image == &m_fadingImage;
    QPixmap &cache = fading ? m_fadingScaled : m_scaled;
    qint64 &key = fading ? m_fadingScaledKey : m_scaledKey;
    QSize &size = fading ? m_fadingScaledSize : m_scaledSize;
    // The size is compared in device pixels, so a screen with another ratio also causes a rebuild:
    // a 150 × 75 target needs 300 × 150 pixels at a ratio of 2.
    if (cache.isNull() || key != image.cacheKey() || size != pixels) {
        // The full-size result is scaled once per size here, not at every frame.
        cache = QPixmap::fromImage(image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        // Makes the pixmap count as its logical size, so paintImage() can draw it at a point
        // without scaling it again.
        cache.setDevicePixelRatio(ratio);
        key = image.cacheKey();
        size = pixels;
    }
    return cache;
}

void ExportablePreview::paintImage(QPainter &painter, const QImage &image, qreal opacity)
{
    if (image.isNull() || opacity <= 0)
        return;
    const QRectF target = fittedRect(image.size(), rect());
    if (target.isEmpty())
        return;
    // The opacity and the clip must not reach the layers painted afterwards.
    painter.save();
    painter.setOpacity(opacity);
    QPainterPath clip;
    clip.addRoundedRect(target, cornerRadius, cornerRadius);
    painter.setClipPath(clip);
    painter.drawPixmap(target.topLeft(), scaled(image, target, devicePixelRatioF()));
    painter.restore();
}

void ExportablePreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = palette().color(QPalette::Active, QPalette::WindowText);
    const QRectF box = rect();

    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(primary, backgroundOpacity));
    painter.drawRoundedRect(box, cornerRadius, cornerRadius);
    // Painted beneath the images, so the pattern shows through their transparent parts. It follows
    // the animated presence, not the flag, and so stays until its fade-out ends.
    if (m_checkerboardPresence > 0) {
        painter.save();
        QPainterPath clip;
        clip.addRoundedRect(box, cornerRadius, cornerRadius);
        painter.setClipPath(clip);
        // The cells meet edge to edge; smoothing would leave hairlines between them.
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setBrush(withAlpha(primary, checkerboardOpacity * m_checkerboardPresence));
        Checkerboard{checkerboardRows, checkerboardColumns}.paint(painter, box);
        painter.restore();
    }

    // The two opacities add up to 1: at a progress of 0.25 the outgoing image has 0.75 and the
    // incoming one 0.25. After the fade the outgoing image is null and paintImage() returns at
    // once.
    paintImage(painter, m_fadingImage, 1 - m_imageProgress);
    paintImage(painter, m_image, m_imageProgress);

    if (m_progress) {
        // An indeterminate ring: a three-quarter arc turning once a second.
        const QRectF ring(box.center().x() - spinnerDiameter / 2.0, box.center().y() - spinnerDiameter / 2.0,
                          spinnerDiameter, spinnerDiameter);
        painter.setBrush(Qt::NoBrush);
        // A wider ring in the window colour lies under the arc and keeps it readable on an image
        // of similar colour; 4.5 against 2.5 leaves an edge of 1 on both sides.
        painter.setPen(QPen(withAlpha(palette().color(QPalette::Window), 0.6), 4.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawEllipse(ring);
        painter.setPen(QPen(withAlpha(primary, 0.65), 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise. The negated start therefore
        // turns the arc clockwise: an angle of 90 starts it at -1440.
        painter.drawArc(ring, int(-m_spinnerAngle * 16), 270 * 16);
    }
}

void ExportablePreview::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The empty margins beside a fitted image do not count as the image; other double clicks go to
    // the base class.
    if (event->button() == Qt::LeftButton && imageRect().contains(event->position())) {
        emit doubleClicked();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

// MARK: the section

OutputSection::OutputSection(UpscaleStore &store, const Configuration &configuration, QWidget *parent)
    : QWidget(parent),
      m_store(store),
      m_feedbackEmail(configuration.feedbackEmail()),
      m_webmailUrl(configuration.webmailUrl()),
      m_layout(new QVBoxLayout(this))
{
    // Has to come before the thumbs are made, because their constructors load the SVG files from
    // these resources.
    initViewResources();
    setObjectName(QStringLiteral("outputSection"));
    m_layout->setContentsMargins(0, 0, 0, 0);

    auto *headerRow = new QHBoxLayout;
    m_header = makeHeading(tr("Output"), this);
    m_ratingRow = new QWidget(this);
    m_ratingRow->setObjectName(QStringLiteral("ratingRow"));
    auto *ratingLayout = new QHBoxLayout(m_ratingRow);
    ratingLayout->setContentsMargins(0, 0, 0, 0);
    m_thumbsUp =
        new SymbolButton(QStringLiteral(":/views/icons/hand.thumbsup.svg"), QStringLiteral("thumbsUp"), m_ratingRow);
    m_thumbsUp->setToolTip(tr("Good result"));
    m_thumbsUp->setAccessibleName(tr("Thumbs up"));
    m_thumbsDown = new SymbolButton(QStringLiteral(":/views/icons/hand.thumbsdown.svg"), QStringLiteral("thumbsDown"),
                                    m_ratingRow);
    m_thumbsDown->setToolTip(tr("Bad result"));
    m_thumbsDown->setAccessibleName(tr("Thumbs down"));
    ratingLayout->addWidget(m_thumbsUp);
    ratingLayout->addWidget(m_thumbsDown);
    // The lambdas read m_ratingMetadata at the click, so they use what the latest refresh()
    // stored, not the value at construction.
    connect(m_thumbsUp, &QAbstractButton::clicked, this, [this] { rateResult(ResultRating::good, m_ratingMetadata); });
    connect(m_thumbsDown, &QAbstractButton::clicked, this, [this] { rateResult(ResultRating::bad, m_ratingMetadata); });
    headerRow->addWidget(m_header, 1);
    headerRow->addWidget(m_ratingRow, 0);
    // Keeps the row's height whether or not the thumbs are there.
    m_header->setMinimumHeight(m_thumbsUp->sizeHint().height());
    m_layout->addLayout(headerRow);

    m_exportGroup = new QWidget(this);
    m_exportGroup->setObjectName(QStringLiteral("exportGroup"));
    auto *group = new QVBoxLayout(m_exportGroup);
    group->setContentsMargins(0, 0, 0, 0);
    m_preview = new ExportablePreview(m_exportGroup);
    m_saveButton = new QPushButton(tr("Save..."), m_exportGroup);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    SingleBorderButtonStyle::apply(m_saveButton);
    group->addWidget(m_preview);
    group->addWidget(m_saveButton);
    m_layout->addWidget(m_exportGroup);
    connect(m_saveButton, &QPushButton::clicked, this, &OutputSection::saveOutputImage);
    connect(m_preview, &ExportablePreview::doubleClicked, this, &OutputSection::openOutputInDefaultApp);

    m_draggable = new FinderDraggable(m_preview);
    m_draggable->setPerform([this] { reportDragExport(); });

    for (auto signal :
         {&UpscaleStore::inputImageChanged, &UpscaleStore::outputImageChanged,
          &UpscaleStore::outputImageNoBackgroundChanged, &UpscaleStore::upscaleTookMSChanged,
          &UpscaleStore::upscalerModelChanged, &UpscaleStore::removeBgChanged, &UpscaleStore::ratingChanged,
          &UpscaleStore::isRunningChanged, &UpscaleStore::droppedURLChanged})
        connect(&m_store, signal, this, &OutputSection::refresh);
    // Fills the widgets for the first time, since the signals tell only of later changes. It uses
    // the thumbs, the preview and the drag source, so it must stay after their creation.
    refresh();
}

OutputSection::~OutputSection() = default;

// Null when no card is wanted, and already null while an old card is still sliding out.
RatingConfirmation *OutputSection::ratingConfirmation() const
{
    return m_card;
}

void OutputSection::refresh()
{
    m_ratingMetadata = m_store.exportMetadata();
    const std::optional<ResultRating> rating = m_store.rating();
    m_ratingRow->setVisible(m_ratingMetadata.has_value());
    // Both thumbs show until there is a rating; then only the chosen one stays, disabled with its
    // row. After a bad rating that is the thumb down, drawn at 0.35 opacity.
    m_thumbsUp->setVisible(!rating || *rating == ResultRating::good);
    m_thumbsDown->setVisible(!rating || *rating == ResultRating::bad);
    m_ratingRow->setEnabled(!rating);

    updateCard();

    const QImage displayed = m_store.displayedOutputImage();
    // Disabling the group covers the save button and the preview together, so neither takes clicks
    // without a result.
    m_exportGroup->setEnabled(!displayed.isNull());
    m_preview->setShowsCheckerboard(m_store.removeBg());
    m_preview->setImage(displayed);
    m_preview->setShowsProgress(m_store.isRunning());
    m_draggable->setImage(displayed);
    m_draggable->setPreferredFilename(m_store.suggestedFilename());
}

void OutputSection::updateCard()
{
    // A missing rating compares unequal to bad, so it wants no card either.
    const bool wanted = m_store.rating() == ResultRating::bad;
    // refresh() comes here on every store change; only a real change may add or remove a card.
    if (wanted == bool(m_card))
        return;
    if (!wanted) {
        // The member is cleared before the slide begins, so a new bad rating in the meantime gets
        // a card of its own. The lambda holds the old pointer and removes exactly that card.
        RatingConfirmation *leaving = m_card;
        m_card = nullptr;
        connect(leaving, &RatingConfirmation::slidOut, this, [this, leaving] {
            m_layout->removeWidget(leaving);
            // The card is still emitting slidOut at this point, so it must not be deleted
            // directly.
            leaving->deleteLater();
        });
        leaving->slideOut();
        return;
    }
    // A new card each time, so it starts again with "Copy email".
    m_card = new RatingConfirmation(ResultRating::bad, m_feedbackEmail, m_webmailUrl, this);
    // Index 0 is the header row, so the card goes between it and the export group.
    m_layout->insertWidget(1, m_card);
    m_card->show();
    m_card->slideIn();
}

void OutputSection::rateResult(ResultRating rating, const std::optional<ExportMetadata> &metadata)
{
    m_store.setRating(rating);
    // The metadata is a reference and the thumbs pass m_ratingMetadata itself, so the log gets
    // what that member holds once setRating() has returned.
    logRating(rating, metadata);
}

// Reads the metadata when the drag is reported, independently of the copy kept for the thumbs.
void OutputSection::reportDragExport()
{
    logExport(m_store.exportMetadata());
}

void OutputSection::openOutputInDefaultApp()
{
    const QImage image = m_store.displayedOutputImage();
    if (image.isNull())
        return;
    // Written, then handed over; the PNG is the one encoded for dragging when it is this
    // image's.
    const std::optional<QUrl> url = m_draggable->writeFile(image, m_store.suggestedFilename());
    // No URL means there is no file to hand over, so nothing is opened.
    if (!url)
        return;
    QDesktopServices::openUrl(*url);
}

void OutputSection::saveOutputImage()
{
    try {
        // A chooser that has been set is handed on to saveImage(); otherwise saveImage() is called
        // without one.
        if (m_chooser)
            saveImage(m_store.displayedOutputImage(), m_store.suggestedFilename(), m_chooser);
        else
            saveImage(m_store.displayedOutputImage(), m_store.suggestedFilename());
    } catch (const SaveError &error) {
        // Only a failed write is told; a cancel or a missing image ends silently.
        showSaveFailure(error, window());
        // Leaves before logExport(), so a failed write is not counted as an export.
        return;
    }
    logExport(m_store.exportMetadata());
}

} // namespace tolvera
