#pragma once

#include "views/crop/SavePanel.h"

#include "store/ExportMetadata.h"
#include "store/UsageEvents.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QVariantAnimation;

namespace tolvera {

class Configuration;
class FinderDraggable;
class RatingConfirmation;
class UpscaleStore;

// The 100-point box of the exportable image: a faint rounded background, a checkerboard over
// it when the background is removed, the image fitted inside, and a spinner while a run goes
// on. Appearing, disappearing and swapping images fade; so does the checkerboard.
class ExportablePreview : public QWidget
{
    Q_OBJECT

public:
    static constexpr int boxHeight = 100;
    static constexpr qreal cornerRadius = 5;
    static constexpr qreal backgroundOpacity = 0.1;
    static constexpr qreal checkerboardOpacity = 0.1;
    static constexpr int checkerboardRows = 10;
    static constexpr int checkerboardColumns = 15;

    explicit ExportablePreview(QWidget *parent = nullptr);

    const QImage &image() const { return m_image; }
    void setImage(const QImage &image);
    bool showsCheckerboard() const { return m_checkerboard; }
    void setShowsCheckerboard(bool shown);
    bool showsProgress() const { return m_progress; }
    void setShowsProgress(bool shown);

    // Where the image is drawn in this box: fitted, centred, its aspect ratio kept.
    QRectF imageRect() const;
    static QRectF fittedRect(const QSizeF &image, const QRectF &box);

    QSize sizeHint() const override;

signals:
    void doubleClicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void paintImage(QPainter &painter, const QImage &image, qreal opacity);
    QPixmap scaled(const QImage &image, const QRectF &target, qreal ratio);
    void updateSpinner();

    QImage m_image;
    QImage m_fadingImage; // the one being replaced, drawn fading out
    qreal m_imageProgress = 1;
    bool m_checkerboard = false;
    qreal m_checkerboardPresence = 0;
    bool m_progress = false;
    qreal m_spinnerAngle = 0;
    QVariantAnimation *m_imageFade;
    QVariantAnimation *m_checkerboardFade;
    QVariantAnimation *m_spinner;
    // One scaled copy per image and size, so repaints during animations stay cheap.
    qint64 m_scaledKey = 0;
    QSize m_scaledSize;
    QPixmap m_scaled;
    qint64 m_fadingScaledKey = 0;
    QSize m_fadingScaledSize;
    QPixmap m_fadingScaled;
};

// The sidebar's "Output" section: the header with the rating row, the card after a
// thumbs-down, and the export group (preview and "Save..."). It shows only what the store
// holds and follows every change the store announces.
class OutputSection : public QWidget
{
    Q_OBJECT

public:
    OutputSection(UpscaleStore &store, const Configuration &configuration, QWidget *parent = nullptr);
    ~OutputSection() override;

    // Where "Save..." asks for a destination; by default the application's save dialog.
    void setSaveDestinationChooser(SaveDestinationChooser chooser) { m_chooser = std::move(chooser); }

    void rateResult(ResultRating rating, const std::optional<ExportMetadata> &metadata);
    void reportDragExport();
    void openOutputInDefaultApp();
    void saveOutputImage();

    // The pieces, for tests.
    QLabel *header() const { return m_header; }
    QWidget *ratingRow() const { return m_ratingRow; }
    QAbstractButton *thumbsUpButton() const { return m_thumbsUp; }
    QAbstractButton *thumbsDownButton() const { return m_thumbsDown; }
    // The shown card; null while none is, also while an earlier one slides out.
    RatingConfirmation *ratingConfirmation() const;
    QWidget *exportGroup() const { return m_exportGroup; }
    ExportablePreview *exportablePreview() const { return m_preview; }
    QPushButton *saveButton() const { return m_saveButton; }
    FinderDraggable *draggable() const { return m_draggable; }

private:
    void refresh();
    void updateCard();

    UpscaleStore &m_store;
    QString m_feedbackEmail;
    QUrl m_webmailUrl;
    SaveDestinationChooser m_chooser;
    std::optional<ExportMetadata> m_ratingMetadata;

    QVBoxLayout *m_layout;
    QLabel *m_header;
    QWidget *m_ratingRow;
    QAbstractButton *m_thumbsUp;
    QAbstractButton *m_thumbsDown;
    QPointer<RatingConfirmation> m_card;
    QWidget *m_exportGroup;
    ExportablePreview *m_preview;
    QPushButton *m_saveButton;
    FinderDraggable *m_draggable;
};

} // namespace tolvera
