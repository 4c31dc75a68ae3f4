/*
 * Builds the feedback card only for a bad rating; for another rating m_card, m_text and m_button
 * stay null and the widget asks for no height. One button serves two steps, with m_didCopy
 * deciding whether a click copies the address or opens the web-mail page. slideIn and slideOut
 * both hand over to animateSlide, whose animation writes m_slideOffset, and placeCard turns that
 * offset into the card's position. The owner has to wait for slidOut before it removes the widget.
 */
#include "views/sidebar/RatingConfirmation.h"

#include "views/common/SpringEasing.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace tolvera {

RatingConfirmation::RatingConfirmation(ResultRating rating, QString feedbackEmail, QUrl webmailUrl, QWidget *parent)
    : QWidget(parent),
      m_rating(rating),
      m_feedbackEmail(std::move(feedbackEmail)),
      m_webmailUrl(std::move(webmailUrl)),
      m_slide(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("ratingConfirmation"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    QEasingCurve curve;
    curve.setCustomType(defaultSpring::easing);
    m_slide->setEasingCurve(curve);
    m_slide->setDuration(defaultSpring::durationMs);
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_slideOffset = value.toReal();
        placeCard();
    });
    // An animation reports finished only when it reaches its end, not on stop(), so a slide-out
    // turned round by slideIn never emits slidOut.
    connect(m_slide, &QVariantAnimation::finished, this, [this] {
        if (m_slidingOut)
            emit slidOut();
    });

    // The slide is already connected here, so slideIn and slideOut can also be called on a widget
    // without a card.
    if (m_rating != ResultRating::bad)
        return;

    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("card"));
    m_card->setAutoFillBackground(true);
    // Black at 30 % over a dark panel; over a light one that leaves the white text unreadable,
    // so the card is darker there and its text stronger.
    const bool darkPanel = palette().color(QPalette::Window).lightnessF() < 0.5;
    QPalette cardPalette = m_card->palette();
    // The cast cuts the alpha down: 0.3 * 255 = 76.5 gives 76, and 0.62 * 255 = 158.1 gives 158.
    cardPalette.setColor(QPalette::Window, QColor(0, 0, 0, int((darkPanel ? 0.3 : 0.62) * 255)));
    m_card->setPalette(cardPalette);

    auto *layout = new QVBoxLayout(m_card);
    m_text = new QLabel(tr("Mind sharing your input image and a few words on how we could improve?"), m_card);
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignCenter);
    QPalette textPalette = m_text->palette();
    textPalette.setColor(QPalette::WindowText, QColor(255, 255, 255, int((darkPanel ? 0.5 : 0.85) * 255)));
    m_text->setPalette(textPalette);
    m_button = new QPushButton(m_card);
    m_button->setAutoDefault(false);
    layout->addWidget(m_text);
    layout->addWidget(m_button, 0, Qt::AlignHCenter);
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_didCopy)
            openWebMail();
        else
            copyFeedbackAddress();
    });
    updateButton();
}

RatingConfirmation::~RatingConfirmation() = default;

void RatingConfirmation::updateButton()
{
    m_button->setText(m_didCopy ? tr("Open Gmail") : tr("Copy email"));
    // Each step depends on its own value: a card with an address but no web-mail URL starts
    // enabled and is disabled once the address is copied.
    m_button->setEnabled(m_didCopy ? m_webmailUrl.isValid() && !m_webmailUrl.isEmpty() : !m_feedbackEmail.isEmpty());
}

void RatingConfirmation::copyFeedbackAddress()
{
    if (m_feedbackEmail.isEmpty())
        return;
    // Set before updateButton, which reads it. The method is public and also works without a card,
    // hence the test for the button.
    m_didCopy = true;
    if (m_button)
        updateButton();
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_feedbackEmail);
}

void RatingConfirmation::openWebMail()
{
    if (m_webmailUrl.isEmpty() || !m_webmailUrl.isValid())
        return;
    QDesktopServices::openUrl(m_webmailUrl);
}

void RatingConfirmation::slideIn()
{
    m_slidingOut = false;
    animateSlide(0);
}

void RatingConfirmation::slideOut()
{
    m_slidingOut = true;
    // With nothing to see move, the end state is set at once and slidOut is emitted inside this
    // call, so a directly connected owner hears of it before slideOut returns.
    if (!m_card || !isVisible()) {
        m_slide->stop();
        m_slideOffset = 1;
        emit slidOut();
        return;
    }
    animateSlide(1);
}

void RatingConfirmation::animateSlide(qreal to)
{
    m_slide->stop();
    // A slide starts where the card stands: turned round at 0.4, it goes back from 0.4 without a
    // jump. Offset 0 is also the value of a new card, so a slide-in from 0 starts at 1, fully
    // below the frame.
    const qreal from = m_slidingOut ? m_slideOffset : (m_slideOffset == 0 ? 1 : m_slideOffset);
    m_slideOffset = from;
    m_slide->setStartValue(from);
    m_slide->setEndValue(to);
    placeCard();
    m_slide->start();
}

bool RatingConfirmation::hasHeightForWidth() const
{
    return true;
}

int RatingConfirmation::heightForWidth(int width) const
{
    if (!m_card)
        return 0;
    return m_card->layout()->totalHeightForWidth(width);
}

QSize RatingConfirmation::sizeHint() const
{
    if (!m_card)
        return {0, 0};
    // Layouts above take the hint's height whatever width they give, so the hint is for the
    // width the card has (or, before its first layout, the sidebar's inner width).
    const int width = this->width() > 0 && testAttribute(Qt::WA_Resized) ? this->width() : defaultWidth;
    return {std::min(m_card->sizeHint().width(), width), heightForWidth(width)};
}

QSize RatingConfirmation::minimumSizeHint() const
{
    if (!m_card)
        return {0, 0};
    return {m_card->minimumSizeHint().width(), 0};
}

void RatingConfirmation::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The wrapped text makes the height depend on the width, so only a new width calls for another
    // layout pass.
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
    placeCard();
}

// The card keeps its full size and only moves: at offset 0.25 and height 80 its top is at 20 and
// its lowest 20 pixels are cut off.
void RatingConfirmation::placeCard()
{
    if (!m_card)
        return;
    // Child widgets are clipped to this frame, so the part of the card below it is hidden.
    m_card->setGeometry(0, qRound(m_slideOffset * height()), width(), height());
}

} // namespace tolvera
