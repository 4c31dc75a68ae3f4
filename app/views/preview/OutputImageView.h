#pragma once

#include <QImage>
#include <QWidget>

namespace tolvera {

class CountingSizeLabel;
class PDFBackedImageView;
class UpscaleStore;

// The preview pane: the result when there is one, else the store's input at the run's zoom
// factor, with the counting size label over its bottom edge. Everything shown comes from the
// store.
class OutputImageView : public QWidget
{
    Q_OBJECT

public:
    explicit OutputImageView(UpscaleStore &store, QWidget *parent = nullptr);
    ~OutputImageView() override;

    // The cropped input that the content view hands over. The pane shows the store's own
    // images, so a crop run shows the whole input until its result arrives.
    const QImage &inputImage() const { return m_inputImage; }
    void setInputImage(const QImage &image) { m_inputImage = image; }

    PDFBackedImageView *imageView() const { return m_imageView; }
    CountingSizeLabel *sizeLabel() const { return m_sizeLabel; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    UpscaleStore &m_store;
    QImage m_inputImage;
    PDFBackedImageView *m_imageView = nullptr;
    CountingSizeLabel *m_sizeLabel = nullptr;
};

} // namespace tolvera
