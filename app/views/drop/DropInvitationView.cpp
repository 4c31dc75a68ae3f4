/*
 * Paints the disc and arrow itself, while the button and hint are child widgets inside one block
 * placed at the bottom on each resize. When the drop handler's active flag flips, updateDragLook()
 * restarts two animations from the current values: the spring drives the arrow's presence and the
 * disc's layout progress, which paintEvent() reads, and the fade drives the opacity effect on the
 * block. A button press takes a separate path, through the signal and then the chooser to the
 * handler's completion. The handler is held by reference, so it must outlive the view.
 */
#include "views/drop/DropInvitationView.h"

#include "views/drop/DropHandler.h"
#include "views/common/SingleBorderButtonStyle.h"
#include "views/common/SpringEasing.h"

#include "diagnostics/Print.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace tolvera {

namespace {

// The block's fade: the platform's default animation, an ease in and out over 0.35 s.
constexpr int fadeDurationMs = 350;

qreal mix(qreal from, qreal to, qreal amount)
{
    // The amount is not clamped, so a value past 1 runs beyond the end: mix(1, 0, 1.1) gives -0.1.
    return from + (to - from) * amount;
}

QRectF mix(const QRectF &from, const QRectF &to, qreal amount)
{
    return QRectF(QPointF(mix(from.left(), to.left(), amount), mix(from.top(), to.top(), amount)),
                  QSizeF(mix(from.width(), to.width(), amount), mix(from.height(), to.height(), amount)));
}

std::string describePoint(const QPointF &point)
{
    return "(" + describeDouble(point.x()) + ", " + describeDouble(point.y()) + ")";
}

// A bold downward arrow, as tall as a glyph of the given font size, centred on the point.
void paintArrow(QPainter &painter, const QPointF &centre, qreal size, const QColor &colour)
{
    // For size 100 the shaft is 82 tall and each head stroke runs 33 sideways and 33 up from the
    // tip; the pen is 12 wide, and its round caps bring the height to 94.
    const qreal halfHeight = 0.41 * size;
    const qreal head = 0.33 * size;
    QPainterPath path;
    path.moveTo(centre.x(), centre.y() - halfHeight);
    path.lineTo(centre.x(), centre.y() + halfHeight);
    path.moveTo(centre.x() - head, centre.y() + halfHeight - head);
    path.lineTo(centre.x(), centre.y() + halfHeight);
    path.lineTo(centre.x() + head, centre.y() + halfHeight - head);
    painter.setPen(QPen(colour, 0.12 * size, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

} // namespace

// The header must keep m_block declared before m_button and m_hint, since members are initialised
// in that order and both take it as their parent.
DropInvitationView::DropInvitationView(DropHandler &dropHandler, QWidget *parent)
    : QWidget(parent),
      m_dropHandler(dropHandler),
      m_block(new QWidget(this)),
      m_button(new QPushButton(tr("Open Image..."), m_block)),
      m_hint(new QLabel(tr("Or drag an image anywhere"), m_block)),
      m_springAnimation(new QVariantAnimation(this)),
      m_fadeAnimation(new QVariantAnimation(this))
{
    SingleBorderButtonStyle::apply(m_button);
    m_button->setMaximumWidth(maximumButtonWidth);
    connect(m_button, &QPushButton::clicked, this, &DropInvitationView::openImageAction);

    QPalette hintPalette = m_hint->palette();
    QColor hintColour = hintPalette.color(QPalette::WindowText);
    hintColour.setAlphaF(0.5f);
    hintPalette.setColor(QPalette::WindowText, hintColour);
    m_hint->setPalette(hintPalette);
    m_hint->setAlignment(Qt::AlignCenter);

    auto *effect = new QGraphicsOpacityEffect(m_block);
    effect->setEnabled(false); // kept off while fully opaque, so the block renders crisply
    m_block->setGraphicsEffect(effect);

    // The disc and the arrow move on the spring.
    QEasingCurve spring;
    spring.setCustomType(defaultSpring::easing);
    m_springAnimation->setEasingCurve(spring);
    m_springAnimation->setDuration(defaultSpring::durationMs);
    m_fadeAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    m_fadeAnimation->setDuration(fadeDurationMs);
    // Hiding the block at zero also depends on m_dragLook: a fade back in can begin at 0, and that
    // value must not hide the block just shown.
    connect(m_fadeAnimation, &QVariantAnimation::valueChanged, this, [this, effect](const QVariant &value) {
        m_blockOpacity = value.toReal();
        effect->setOpacity(m_blockOpacity);
        effect->setEnabled(m_blockOpacity < 1);
        if (m_blockOpacity <= 0 && m_dragLook)
            m_block->hide();
        emit appearanceChanged();
    });

    connect(&m_dropHandler, &DropHandler::isActiveChanged, this, &DropInvitationView::updateDragLook);
    connect(&m_dropHandler, &DropHandler::mousePointChanged, this, &DropInvitationView::reportMousePoint);
    // A drag may already be active here, and no change signal would follow for it, so the end
    // state is set directly without animation.
    m_dragLook = m_dropHandler.isActive();
    if (m_dragLook) {
        m_blockOpacity = 0;
        m_arrowPresence = 0;
        m_layoutProgress = 1;
        m_block->hide();
    }
}

DropInvitationView::~DropInvitationView() = default;

qreal DropInvitationView::discFrameWidth(qreal viewWidth)
{
    return std::min(0.5 * viewWidth, 400.0);
}

qreal DropInvitationView::arrowSize(qreal viewWidth, qreal viewHeight)
{
    return std::min((viewWidth + viewHeight) * 0.1, 100.0);
}

QRectF DropInvitationView::discRectFor(QSizeF viewSize, qreal blockHeight, bool blockShown)
{
    // Example: a 600 by 400 view with a 60 high block has an inner area of 568 by 368. With the
    // block shown the outline is 300 high, the diameter 300 - 32 = 268 and the centre at (300,
    // 166); without it the diameter stays 268 and the centre drops to (300, 200).
    const QRectF inner = QRectF(QPointF(0, 0), viewSize).adjusted(padding, padding, -padding, -padding);
    // The disc takes the height the block leaves; its frame's width is fixed, its own padding
    // lies inside that frame.
    const qreal outlineHeight = blockShown ? inner.height() - blockHeight - spacing : inner.height();
    // An outline under 32 high would give a negative diameter; zero leaves an empty disc instead.
    const qreal diameter = std::max(0.0, std::min(discFrameWidth(viewSize.width()), outlineHeight) - 2 * padding);
    const QPointF centre(inner.center().x(), inner.top() + outlineHeight / 2);
    return QRectF(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter);
}

QRectF DropInvitationView::discRect() const
{
    const qreal height = blockHeight();
    return mix(discRectFor(size(), height, true), discRectFor(size(), height, false), m_layoutProgress);
}

qreal DropInvitationView::blockHeight() const
{
    // Uses size hints rather than the block's geometry, so the result does not depend on whether
    // the block is laid out or hidden.
    return m_button->sizeHint().height() + spacing + m_hint->sizeHint().height();
}

QSize DropInvitationView::sizeHint() const
{
    return {600, 400};
}

QSize DropInvitationView::minimumSizeHint() const
{
    const int width = std::max(m_button->sizeHint().width(), m_hint->sizeHint().width());
    // This reserves nothing for the disc: at the minimum height the outline is less than a pixel
    // high, so its diameter is 0.
    return {width + 2 * padding, int(std::ceil(blockHeight())) + 2 * padding + spacing};
}

void DropInvitationView::openImageAction()
{
    emit openImageRequested();
    if (!m_chooser)
        return;
    const std::optional<std::pair<QImage, QUrl>> chosen = m_chooser();
    if (!chosen)
        return;
    // An empty completion tests as false, and the chosen image is then dropped.
    if (const DropHandler::Completion &completion = m_dropHandler.completion())
        completion(chosen->first, chosen->second);
}

void DropInvitationView::updateDragLook()
{
    const bool dragLook = m_dropHandler.isActive();
    if (dragLook == m_dragLook)
        return;
    m_dragLook = dragLook;

    // The slot below captures these by value, so a change of direction midway continues from what
    // is on screen: an arrow at 0.4 grows from 0.4 to 1.
    const qreal arrowFrom = m_arrowPresence;
    const qreal layoutFrom = m_layoutProgress;
    const qreal target = dragLook ? 1 : 0;
    m_springAnimation->stop();
    // Removes the previous run's slot, which would otherwise keep writing values mixed from its
    // old starting points.
    m_springAnimation->disconnect(this);
    m_springAnimation->setStartValue(0.0);
    m_springAnimation->setEndValue(1.0);
    connect(m_springAnimation, &QVariantAnimation::valueChanged, this, [=, this](const QVariant &value) {
        const qreal amount = value.toReal();
        // The arrow heads for the opposite of the layout. Its presence scales a size, so an
        // overshoot below zero is cut off, while the layout progress may overshoot and carry the
        // disc past its place.
        m_arrowPresence = std::max(0.0, mix(arrowFrom, 1 - target, amount));
        m_layoutProgress = mix(layoutFrom, target, amount);
        emit appearanceChanged();
        update();
    });
    m_springAnimation->start();

    m_fadeAnimation->stop();
    m_fadeAnimation->setStartValue(m_blockOpacity);
    m_fadeAnimation->setEndValue(dragLook ? 0.0 : 1.0);
    // The finished fade out hid the block, so it has to be visible again before fading in.
    if (!dragLook)
        m_block->show();
    m_fadeAnimation->start();
    emit dragLookChanged();
}

void DropInvitationView::reportMousePoint()
{
    // No point counts as the origin, which is also the initial reported point, so a first position
    // at the origin prints nothing.
    const QPointF point = m_dropHandler.mousePoint().value_or(QPointF(0, 0));
    if (point == m_reportedPoint)
        return;
    m_reportedPoint = point;
    print("new point", describePoint(m_dropHandler.mousePoint().value_or(QPointF(0, 0))));
}

void DropInvitationView::layoutBlock()
{
    // The block keeps its place while it fades; only the disc moves.
    const QRectF inner = QRectF(rect()).adjusted(padding, padding, -padding, -padding);
    const int height = int(blockHeight());
    // In a 600 by 400 view a 60 high block lands at (16, 324), 568 wide, and a 200 wide button
    // starts at x = 184 within it.
    m_block->setGeometry(QRectF(inner.left(), inner.bottom() - height, inner.width(), height).toRect());
    // The button takes the width it is offered, up to its limit, centred like the hint.
    const int buttonWidth = std::min(maximumButtonWidth, m_block->width());
    const int buttonHeight = m_button->sizeHint().height();
    m_button->setGeometry((m_block->width() - buttonWidth) / 2, 0, buttonWidth, buttonHeight);
    m_hint->setGeometry(0, buttonHeight + spacing, m_block->width(), m_hint->sizeHint().height());
}

void DropInvitationView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutBlock();
}

void DropInvitationView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc = discRect();
    painter.save();
    painter.setOpacity(0.1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(disc);
    painter.restore();

    if (m_arrowPresence > 0) {
        // Presence scales both opacity and size: at 0.5 a 100 point arrow is drawn at 50 with
        // opacity 0.15. Above 1 only the size keeps growing.
        painter.setOpacity(0.3 * std::min(1.0, m_arrowPresence));
        paintArrow(painter, disc.center(), arrowSize(width(), height()) * m_arrowPresence,
                   palette().color(QPalette::WindowText));
    }
}

} // namespace tolvera
