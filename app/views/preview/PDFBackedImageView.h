#pragma once

#include <QByteArray>
#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>

class QBuffer;
template <typename T>
class QFutureWatcher;
class QPdfDocument;
class QPdfView;
class QVariantAnimation;

namespace tolvera {

// One bitmap as the single page of an in-memory PDF, zoomed by the PDF view's scale factor.
// The scale factor is in the window's own units: 1.0 shows one image pixel per
// device-independent pixel, whatever the screen's dots per inch. A page is encoded on a worker
// thread and swapped in when it is ready; until then the view keeps showing the previous one.
class PDFBackedImageView : public QWidget
{
    Q_OBJECT

public:
    static constexpr qreal minScaleFactor = 0.0001;
    static constexpr qreal maxScaleFactor = 2.0;

    // Holds the view, the document and the identity of the image last put into the page, so
    // that only a different image rebuilds the page.
    class Coordinator
    {
    public:
        Coordinator();
        ~Coordinator();
        Coordinator(const Coordinator &) = delete;
        Coordinator &operator=(const Coordinator &) = delete;

        QPdfView *pdfView() const { return m_pdfView; }
        void setPdfView(QPdfView *view) { m_pdfView = view; }
        QPdfDocument *document() const { return m_document.get(); }
        void setDocument(std::unique_ptr<QPdfDocument> document);
        const std::optional<qint64> &lasthImageHash() const { return m_lasthImageHash; }

        // Puts the image into page 0 unless it is the image already shown.
        void setImage(const QImage &image);
        // Replaces page 0 with the image once its page is encoded; the document keeps its page
        // when none can be made. The page of the image shown last is reused without encoding,
        // and a request for another image drops one still being encoded.
        void requestPage(const QImage &image);

        // How many pages were put into the document, for the view's tests.
        int pagesBuilt() const { return m_pagesBuilt; }
        // Whether a page is being encoded.
        bool pagePending() const { return bool(m_pending); }

    private:
        void pageEncoded(QFutureWatcher<QByteArray> *job, qint64 key);
        bool loadPage(const QByteArray &bytes);
        // Loads the page once the view's drawing under way, if any, is done.
        void loadWhenIdle(const QByteArray &bytes, qint64 key);

        QPdfView *m_pdfView = nullptr; // owned by the widget tree
        std::unique_ptr<QPdfDocument> m_document;
        // The document reads its bytes from this device for as long as it is loaded.
        std::unique_ptr<QBuffer> m_pageDevice;
        QByteArray m_pageBytes;
        qint64 m_pageKey = -1; // the image whose page m_pageBytes holds
        std::unique_ptr<QFutureWatcher<QByteArray>> m_pending;
        qint64 m_pendingKey = -1;
        std::optional<qint64> m_lasthImageHash;
        int m_pagesBuilt = 0;
    };

    // Makes the view and its document with the image as the page, at the given factor.
    PDFBackedImageView(const QImage &image, qreal scaleFactor, QWidget *parent = nullptr);
    ~PDFBackedImageView() override;

    // Applies a new factor (animated) and image to the existing view.
    void update(const QImage &image, qreal scaleFactor);

    // The factor the view shows, or is animating to, within its limits.
    qreal scaleFactor() const { return m_scaleFactor; }
    // The PDF view's own zoom factor for a factor of this view (the PDF view counts in points
    // of 1/72 inch).
    qreal pdfZoomFactor(qreal scaleFactor) const;

    Coordinator &coordinator() const { return *m_coordinator; }
    QVariantAnimation *scaleAnimation() const { return m_animation; }

    // The page as one PDF: a page of the image's pixel size in points, no margins, the image
    // drawn at full resolution and encoded losslessly. Empty for a null image.
    static QByteArray makePagePDF(const QImage &image);

private:
    void setScaleFactor(qreal scaleFactor);

    std::unique_ptr<Coordinator> m_coordinator;
    QVariantAnimation *m_animation;
    qreal m_scaleFactor = 1.0;
};

} // namespace tolvera
