/*
 * Shows a size as two numbers that count towards each new value, in a capsule with one indicator
 * beside them. A new size restarts an animation whose steps pass through showSize to the two
 * number views, while m_size already holds the end value. The setters for the run state, the
 * progress and the drag image store what they are given and meet in updateIndicator, which decides
 * on the one indicator widget. The capsule's geometry in turn becomes the label's mask.
 */
#include "views/preview/CountingSizeLabel.h"

#include "views/common/CapsuleBackground.h"
#include "views/preview/DimensionView.h"
#include "views/dragout/FinderDraggable.h"
#include "views/common/PngFileIcon.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tolvera {

namespace {

// A determinate ring: the done fraction as an arc over a faint full circle.
class CircularProgress : public QWidget
{
public:
    explicit CircularProgress(QWidget *parent) : QWidget(parent) { setFixedSize(22, 22); }
    void setFraction(double fraction)
    {
        m_fraction = std::clamp(fraction, 0.0, 1.0);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The inset of 2 leaves room for the pen, which is 3 wide and reaches 1.5 to either side
        // of the line.
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        painter.setPen(QPen(QColor(255, 255, 255, 70), 3));
        painter.drawEllipse(ring);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 3, Qt::SolidLine, Qt::RoundCap));
        // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. So 90
        // * 16 starts at the top and a negative span runs clockwise: a fraction of 0.25 gives
        // -1440, a quarter turn.
        painter.drawArc(ring, 90 * 16, -int(std::lround(m_fraction * 360 * 16)));
    }

private:
    double m_fraction = 0;
};

} // namespace

CountingSizeLabel::CountingSizeLabel(const QSizeF &size, QWidget *parent)
    : QWidget(parent), m_size(size), m_capsule(new CapsuleBackground(this)), m_indicatorLayout(new QHBoxLayout),
      m_widthView(new DimensionView(size.width())), m_heightView(new DimensionView(size.height())),
      m_animation(new QVariantAnimation(this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    outer->addStretch(1);
    outer->addWidget(m_capsule, 0, Qt::AlignHCenter);

    auto *row = new QHBoxLayout(m_capsule);
    row->setSpacing(10);
    const int padding = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    row->setContentsMargins(padding + 6, padding, padding + 6, padding);
    m_indicatorLayout->setContentsMargins(0, 0, 0, 0);
    row->addLayout(m_indicatorLayout);

    auto *numbers = new QWidget(m_capsule);
    auto *numbersLayout = new QHBoxLayout(numbers);
    numbersLayout->setContentsMargins(0, 0, 0, 0);
    numbersLayout->setSpacing(10);
    // Both views were made without a parent; as children of numbers they take on the font set on
    // it below.
    m_widthView->setParent(numbers);
    m_heightView->setParent(numbers);
    numbersLayout->addWidget(m_widthView);
    numbersLayout->addWidget(new QLabel(QStringLiteral("×"), numbers));
    numbersLayout->addWidget(m_heightView);
    // Digits of one width, so the capsule keeps its size while counting.
    QFont font = largeTitleFont();
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    numbers->setFont(font);
    row->addWidget(numbers);

    // The layout can move or resize the capsule while the label keeps its size, for instance when
    // an indicator comes or goes, so the capsule's own events must update the mask too.
    m_capsule->installEventFilter(this);

    // The default animation, a short ease that follows a size that keeps changing.
    m_animation->setDuration(350);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { showSize(value.toSizeF()); });

    updateIndicator();
}

CountingSizeLabel::~CountingSizeLabel() = default;

void CountingSizeLabel::setSize(const QSizeF &size)
{
    if (size == m_size)
        return;
    // Read from the views, not from m_size, so a change in mid-count goes on without a jump:
    // stopped at 1500 on the way from 1000 to 2000, the next count starts at 1500.
    const QSizeF from(m_widthView->value(), m_heightView->value());
    m_size = size;
    // start() does nothing on a running animation, so it is stopped first to begin again from time
    // zero.
    m_animation->stop();
    m_animation->setStartValue(from);
    m_animation->setEndValue(size);
    m_animation->start();
}

void CountingSizeLabel::showSize(const QSizeF &size)
{
    m_widthView->setValue(size.width());
    m_heightView->setValue(size.height());
}

void CountingSizeLabel::setDragImage(const QImage &image)
{
    // Cache keys compare the images' data by identity, not by pixels, so a deep copy of the same
    // picture counts as new.
    if (image.cacheKey() == m_dragImage.cacheKey() && image.isNull() == m_dragImage.isNull())
        return;
    m_dragImage = image;
    updateIndicator();
}

void CountingSizeLabel::setIsRunning(bool running)
{
    if (running == m_isRunning)
        return;
    m_isRunning = running;
    updateIndicator();
}

void CountingSizeLabel::setExactProgress(const std::optional<double> &progress)
{
    m_exactProgress = progress;
    updateIndicator();
}

// Running takes precedence over the drag image: with a progress of 0.4 it gives the ring, without
// a progress the bar. When idle, an image gives the icon, and a null image gives nothing.
void CountingSizeLabel::updateIndicator()
{
    enum class Kind { none, bar, ring, icon };
    const Kind wanted = m_isRunning ? (m_exactProgress ? Kind::ring : Kind::bar)
                        : !m_dragImage.isNull() ? Kind::icon
                                                : Kind::none;
    // The kind on show is read back from the pointers, so each must be null whenever its widget is
    // gone.
    const Kind shown = m_progressBar ? Kind::bar : m_circularProgress ? Kind::ring : m_icon ? Kind::icon : Kind::none;
    // Only a change of kind replaces the widget; a progress going from 0.4 to 0.5 keeps the ring
    // and just repaints it.
    if (wanted != shown) {
        delete m_progressBar;
        delete m_circularProgress;
        delete m_icon; // takes its drag source with it
        m_progressBar = nullptr;
        m_circularProgress = nullptr;
        m_icon = nullptr;
        m_iconDrag = nullptr;
        switch (wanted) {
        case Kind::bar:
            m_progressBar = new QProgressBar(m_capsule);
            // A range of 0 to 0 puts the bar in its busy state, as no fraction is known.
            m_progressBar->setRange(0, 0);
            m_progressBar->setTextVisible(false);
            m_progressBar->setFixedWidth(30);
            m_indicatorLayout->addWidget(m_progressBar);
            break;
        case Kind::ring:
            m_circularProgress = new CircularProgress(m_capsule);
            m_indicatorLayout->addWidget(m_circularProgress);
            break;
        case Kind::icon:
            m_icon = new PngFileIconView(32, m_capsule);
            m_iconDrag = new ImageObjectDraggable(m_icon);
            m_indicatorLayout->addWidget(m_icon);
            break;
        case Kind::none:
            break;
        }
    }
    // Done outside the switch, so a new image also reaches an icon that is already on show.
    if (m_iconDrag)
        m_iconDrag->setImage(m_dragImage);
    if (auto *ring = static_cast<CircularProgress *>(m_circularProgress))
        ring->setFraction(m_exactProgress.value_or(0));
}

bool CountingSizeLabel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_capsule && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        updateMask();
    return QWidget::eventFilter(watched, event);
}

void CountingSizeLabel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateMask();
}

// The capsule is a direct child, so its geometry is already in the label's coordinates, as the
// mask needs. The mask clips painting as well as the pointer.
void CountingSizeLabel::updateMask()
{
    // The label covers the preview; the pointer reaches the image everywhere but the capsule.
    setMask(QRegion(m_capsule->geometry()));
}

} // namespace tolvera
