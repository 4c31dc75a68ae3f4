/*
 * Shows a pixel size in a centred capsule and, for an output label, a busy bar or a draggable
 * result icon beside it. The timer drives advanceCount(), which moves the counters towards the
 * target and rewrites the text; setSize() only moves the target. Store signals lead to
 * updateOutputLabelIcon(), which compares what should be there with what exists and creates or
 * deletes the difference. The widget is masked to the capsule, so the mask has to follow the
 * capsule's geometry.
 */
#include "views/preview/SizeLabel.h"

#include "views/common/CapsuleBackground.h"
#include "views/dragout/FinderDraggable.h"
#include "views/preview/NumberView.h"
#include "views/common/PngFileIcon.h"

#include "store/UpscaleStore.h"
#include "store/UsageEvents.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>

namespace tolvera {

// m_text takes m_capsule as its parent, which works because the class declares m_capsule first;
// keep that order in the header.
SizeLabel::SizeLabel(UpscaleStore &store, const std::optional<QSizeF> &size, const std::optional<QSizeF> &originalSize,
                     bool isOutputLabel, QWidget *parent)
    : QWidget(parent), m_store(store), m_size(size), m_originalSize(originalSize), m_isOutputLabel(isOutputLabel),
      m_targetSize(size.value_or(QSizeF(0, 0))), m_capsule(new CapsuleBackground(this)), m_text(new QLabel(m_capsule)),
      m_timer(new QTimer(this))
{
    const QSizeF start = originalSize ? *originalSize : size ? *size : QSizeF(0, 0);
    m_currentWidth = start.width();
    m_currentHeight = start.height();

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    outer->addStretch(1);
    outer->addWidget(m_capsule, 0, Qt::AlignHCenter);

    auto *row = new QHBoxLayout(m_capsule);
    const int padding = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    row->setContentsMargins(padding + 6, padding, padding + 6, padding);
    if (m_isOutputLabel) {
        m_outputRow = new QWidget(m_capsule);
        m_outputRow->setMaximumWidth(30);
        m_outputRowLayout = new QHBoxLayout(m_outputRow);
        m_outputRowLayout->setContentsMargins(0, 0, 0, 0);
        row->addWidget(m_outputRow);
        for (auto signal : {&UpscaleStore::isRunningChanged, &UpscaleStore::outputImageChanged,
                            &UpscaleStore::outputImageNoBackgroundChanged, &UpscaleStore::removeBgChanged,
                            &UpscaleStore::droppedURLChanged})
            connect(&m_store, signal, this, &SizeLabel::updateOutputLabelIcon);
        // Signals report only later changes, so the state at construction is read once here.
        updateOutputLabelIcon();
    }
    QFont font = largeTitleFont();
    font.setBold(true);
    m_text->setFont(font);
    row->addWidget(m_text);
    m_capsule->installEventFilter(this);

    m_timer->setInterval(50);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &SizeLabel::advanceCount);

    updateText();
}

SizeLabel::~SizeLabel() = default;

// Without a size the target becomes 0 × 0; a counter at 500 is already past that, so the next tick
// shows 0 × 0.
void SizeLabel::setSize(const std::optional<QSizeF> &size)
{
    m_size = size;
    m_targetSize = size.value_or(QSizeF(0, 0));
    updateText();
}

QString SizeLabel::text() const
{
    return m_text->text();
}

void SizeLabel::updateText()
{
    const qreal width = m_originalSize ? m_currentWidth : m_targetSize.width();
    const qreal height = m_originalSize ? m_currentHeight : m_targetSize.height();
    m_text->setText(QString::asprintf("%lld × %lld", (long long)truncatedToWhole(width), (long long)truncatedToWhole(height)));
}

void SizeLabel::advanceCount()
{
    if (!m_originalSize)
        return;
    // Steps are 70 to just under 100, drawn separately for each side, and the first side to arrive
    // ends the count for both. From 100 × 100 to 400 × 200, two ticks give at least 240 × 240 and
    // the third snaps to 400 × 200.
    if (m_currentWidth >= m_targetSize.width() || m_currentHeight >= m_targetSize.height()) {
        m_currentWidth = m_targetSize.width();
        m_currentHeight = m_targetSize.height();
    } else {
        m_currentWidth += QRandomGenerator::global()->bounded(30.0) + 70.0;
        m_currentHeight += QRandomGenerator::global()->bounded(30.0) + 70.0;
    }
    updateText();
}

void SizeLabel::updateOutputLabelIcon()
{
    // During a run the image counts as missing, so the icon goes and the bar takes its place; the
    // two are never there together.
    const QImage displayed = m_store.isRunning() ? QImage() : m_store.displayedOutputImage();
    const bool wantBar = m_store.isRunning();
    const bool wantIcon = !wantBar && !displayed.isNull();
    if (!wantBar && m_progressBar) {
        delete m_progressBar;
        m_progressBar = nullptr;
    }
    if (!wantIcon && m_icon) {
        delete m_icon; // takes its drag source with it
        m_icon = nullptr;
        m_iconDrag = nullptr;
    }
    if (wantBar && !m_progressBar) {
        m_progressBar = new QProgressBar(m_outputRow);
        m_progressBar->setRange(0, 0);
        m_progressBar->setTextVisible(false);
        m_outputRowLayout->addWidget(m_progressBar);
    }
    if (wantIcon && !m_icon) {
        m_icon = new PngFileIconView(30, m_outputRow);
        m_iconDrag = new FinderDraggable(m_icon);
        // Read when the drag starts, so the export describes the result of that moment.
        m_iconDrag->setPerform([store = &m_store] { logExport(store->exportMetadata()); });
        m_outputRowLayout->addWidget(m_icon);
    }
    m_outputRow->setVisible(wantBar || wantIcon);
    // Done on every call, also for an icon that already existed, so a changed result reaches the
    // drag source without a new icon.
    if (m_iconDrag) {
        m_iconDrag->setImage(displayed);
        m_iconDrag->setPreferredFilename(m_store.suggestedFilename());
    }
}

bool SizeLabel::eventFilter(QObject *watched, QEvent *event)
{
    // The mask depends on the capsule's position as well as its size, so a mere move needs a new
    // mask too.
    if (watched == m_capsule && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        updateMask();
    return QWidget::eventFilter(watched, event);
}

void SizeLabel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateMask();
}

void SizeLabel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Counting pauses while the label is hidden and resumes from the same numbers.
    m_timer->start();
}

void SizeLabel::hideEvent(QHideEvent *event)
{
    m_timer->stop();
    QWidget::hideEvent(event);
}

void SizeLabel::updateMask()
{
    // The geometry is in this widget's coordinates, as setMask() expects.
    setMask(QRegion(m_capsule->geometry()));
}

} // namespace tolvera
