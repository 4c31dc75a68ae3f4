#pragma once

#include <QImage>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class QVBoxLayout;

namespace tolvera {

class Configuration;
class CroppableImage;
class DropHandler;
class DropInvitationView;
class LegacyImageView;
class OutputImageView;
class SidebarView;
class SizeLabel;
class UpscaleStore;

// The window's content: one row of the image column, the output preview while a run goes on
// or a result exists, and the sidebar. The image column is the drop target for images.
class ContentView : public QWidget
{
    Q_OBJECT
public:
    // The configuration gives the sidebar its help, survey and feedback addresses.
    ContentView(UpscaleStore &store, const Configuration &configuration, QWidget *parent = nullptr);
    ~ContentView() override;

    DropHandler &dropHandler() const { return *m_dropHandler; }

    using ImageChooser = std::function<std::optional<std::pair<QImage, QUrl>>()>;
    // The open dialog behind the invitation's "Open Image...".
    void setImageChooser(ImageChooser chooser);

    // What the drop handler and the invitation's "Open Image..." call, on any thread.
    void handleDroppedImage(const QImage &image, const QUrl &url);
    static void handleDroppedImage(UpscaleStore &store, const QImage &image, const QUrl &url);
    // The croppable image's didCrop: a run on the cut of the whole input.
    void cropToSelection(const QImage &image);

    // The pieces, for the window's own tests.
    QWidget *imageColumn() const { return m_imageColumn; }
    OutputImageView *outputColumn() const { return m_outputColumn; }
    SidebarView *sidebarColumn() const { return m_sidebarColumn; }
    QWidget *imageArea() const { return m_imageArea; }
    SizeLabel *sizeLabel() const { return m_sizeLabel; }

    // Where the disc above "Open Image..." stays visible at the window's least size.
    static constexpr int minimumDiscRoom = 120;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QSize measureMinimumSize();
    void installDropCompletion();
    void updateImageArea();
    void updateOutputColumn();
    void updateSizeLabel();
    void toggleUnscaledInputImage();

    UpscaleStore &m_store;
    DropHandler *m_dropHandler;
    bool m_showUnscaledInputImage = false;

    QWidget *m_imageColumn;
    QVBoxLayout *m_imageColumnLayout;
    QWidget *m_imageArea = nullptr;
    SizeLabel *m_sizeLabel;
    OutputImageView *m_outputColumn;
    SidebarView *m_sidebarColumn;
    qint64 m_shownInputKey = -1;
    ImageChooser m_imageChooser;
};

} // namespace tolvera
