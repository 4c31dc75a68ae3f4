#pragma once

#include "store/UsageEvents.h"

#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;
class QVariantAnimation;

namespace tolvera {

// The card shown under the rating row after a thumbs-down: it asks for the input image and a
// few words by e-mail, first offering to copy the feedback address, then to open the web-mail
// page. It slides in from its bottom edge and out to it, clipped to its own frame. A card for
// a good rating shows nothing. An empty address disables the button that would use it.
class RatingConfirmation : public QWidget
{
    Q_OBJECT

public:
    // The width its height is first worked out for: the sidebar's, less its padding.
    static constexpr int defaultWidth = 180;

    RatingConfirmation(ResultRating rating, QString feedbackEmail, QUrl webmailUrl, QWidget *parent = nullptr);
    ~RatingConfirmation() override;

    ResultRating rating() const { return m_rating; }
    bool didCopy() const { return m_didCopy; }
    QPushButton *button() const { return m_button; }
    QWidget *card() const { return m_card; }

    void copyFeedbackAddress();
    void openWebMail();

    // The card's move: 0 in place, 1 fully below the frame.
    qreal slideOffset() const { return m_slideOffset; }
    void slideIn();
    // Emits slidOut once the card has left; the owner then removes it.
    void slideOut();
    bool isSlidingOut() const { return m_slidingOut; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void slidOut();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateButton();
    void placeCard();
    void animateSlide(qreal to);

    ResultRating m_rating;
    QString m_feedbackEmail;
    QUrl m_webmailUrl;
    bool m_didCopy = false;
    bool m_slidingOut = false;
    qreal m_slideOffset = 0;
    QWidget *m_card = nullptr;
    QLabel *m_text = nullptr;
    QPushButton *m_button = nullptr;
    QVariantAnimation *m_slide = nullptr;
};

} // namespace tolvera
