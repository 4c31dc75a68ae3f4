#include "views/window/ContentView.h"

#include "views/crop/CroppableImage.h"
#include "views/drop/DropHandler.h"
#include "views/drop/DropInvitationView.h"
#include "views/crop/LegacyImageView.h"
#include "views/preview/CountingSizeLabel.h"
#include "views/preview/OutputImageView.h"
#include "views/sidebar/SidebarView.h"
#include "views/preview/SizeLabel.h"

#include "image/ImageCrop.h"
#include "store/UpscaleStore.h"
#include "store/UsageEvents.h"
#include "system/PlatformCapabilities.h"

#include <QDragEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>

// The views' icons live in a static library, whose resources are not registered by themselves.
static void registerViewResources()
{
    Q_INIT_RESOURCE(views);
}

namespace tolvera {

namespace {
// The start-up progress bar under its label, as wide as the column allows up to 200.
class GettingReadyBox : public QWidget
{
public:
    static constexpr int maximumWidth = 200;

    explicit GettingReadyBox(QWidget *parent) : QWidget(parent)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *label = new QLabel(QStringLiteral("Getting ready..."), this);
        auto *bar = new QProgressBar(this);
        bar->setRange(0, 0); // indeterminate
        bar->setTextVisible(false);
        layout->addWidget(label);
        layout->addWidget(bar);
        setMaximumWidth(maximumWidth);
        setObjectName(QStringLiteral("gettingReady"));
    }

    // Centred in the column, the box takes this width where there is room for it.
    QSize sizeHint() const override { return {maximumWidth, QWidget::sizeHint().height()}; }
};

// The invitation fades in when loading ends, about as fast as a stiff spring settles.
void fadeIn(QWidget *widget)
{
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0.0);
    widget->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(250);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The invitation leaves the same way when an image arrives: it stays where it was, above the
// new content and blind to the pointer, while it fades, and then goes.
void fadeOutAndDelete(QWidget *widget)
{
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
    widget->raise();
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(1.0);
    widget->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(250);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, &QObject::deleteLater);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
} // namespace

ContentView::ContentView(UpscaleStore &store, const Configuration &configuration, QWidget *parent)
    : QWidget(parent), m_store(store), m_dropHandler(new DropHandler(this)), m_imageColumn(new QWidget(this)),
      m_imageColumnLayout(new QVBoxLayout(m_imageColumn)),
      m_sizeLabel(new SizeLabel(store, std::nullopt, std::nullopt, false, m_imageColumn)),
      m_outputColumn(new OutputImageView(store, this)),
      m_sidebarColumn(new SidebarView(store, configuration, this))
{
    registerViewResources();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);

    m_imageColumn->setObjectName(QStringLiteral("imageColumn"));
    m_imageColumn->setAcceptDrops(true);
    m_imageColumn->installEventFilter(this);
    m_imageColumnLayout->setAlignment(Qt::AlignCenter);
    m_sizeLabel->setObjectName(QStringLiteral("sizeLabel"));
    m_sizeLabel->hide();

    // The preview and the sidebar take their own widths; the image column takes the rest.
    m_outputColumn->setObjectName(QStringLiteral("outputColumn"));
    m_outputColumn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_sidebarColumn->setObjectName(QStringLiteral("sidebarColumn"));

    row->addWidget(m_imageColumn, 1);
    row->addWidget(m_outputColumn, 1);
    row->addWidget(m_sidebarColumn, 0);

    installDropCompletion();
    setMinimumSize(measureMinimumSize());

    for (auto signal : {&UpscaleStore::inputImageChanged, &UpscaleStore::modelsLoadedChanged})
        connect(&m_store, signal, this, &ContentView::updateImageArea);
    for (auto signal : {&UpscaleStore::isRunningChanged, &UpscaleStore::outputImageChanged,
                        &UpscaleStore::outputImageNoBackgroundChanged, &UpscaleStore::removeBgChanged,
                        &UpscaleStore::inputImageChanged, &UpscaleStore::inputImageCropRectChanged})
        connect(&m_store, signal, this, &ContentView::updateOutputColumn);
    connect(&m_store, &UpscaleStore::inputImageChanged, this, &ContentView::updateSizeLabel);
    connect(&m_store, &UpscaleStore::targetSizeChanged, this, [this] {
        if (auto *legacy = qobject_cast<LegacyImageView *>(m_imageArea))
            legacy->setTargetSize(m_store.targetSize());
    });

    updateImageArea();
    updateOutputColumn();
    updateSizeLabel();
}

ContentView::~ContentView() = default;

QSize ContentView::measureMinimumSize()
{
    // Each column at the least size that keeps its controls whole, measured from the widgets
    // themselves; the preview counts although it comes and goes, so that the window does not
    // change its minimum when a run starts.
    const QMargins imageMargins = m_imageColumnLayout->contentsMargins();
    DropInvitationView invitation(*m_dropHandler);
    GettingReadyBox gettingReady(nullptr);
    SizeLabel inputLabel(m_store, QSizeF(8888, 8888), std::nullopt, false);
    QSize image =
        invitation.minimumSizeHint().expandedTo(gettingReady.minimumSizeHint()).expandedTo(inputLabel.minimumSizeHint());
    // Room for the disc above the button as well.
    image.rheight() += minimumDiscRoom;
    image += QSize(imageMargins.left() + imageMargins.right(), imageMargins.top() + imageMargins.bottom());

    CountingSizeLabel outputLabel(QSizeF(8888, 8888));
    outputLabel.setDragImage(QImage(1, 1, QImage::Format_ARGB32));
    outputLabel.setIsRunning(false);
    const QSize output = outputLabel.minimumSizeHint();

    const QSize sidebar = m_sidebarColumn->neededSize();
    auto *row = static_cast<QHBoxLayout *>(layout());
    const QMargins rowMargins = row->contentsMargins();
    const int spacing = std::max(0, row->spacing());
    const int width =
        image.width() + output.width() + sidebar.width() + 2 * spacing + rowMargins.left() + rowMargins.right();
    const int height =
        std::max({image.height(), output.height(), sidebar.height()}) + rowMargins.top() + rowMargins.bottom();
    return {width, height};
}

void ContentView::installDropCompletion()
{
    // Called on a pool thread, possibly after this view is gone: it holds only the store,
    // which lives as long as the application.
    UpscaleStore *store = &m_store;
    m_dropHandler->setCompletion([store](const QImage &image, const QUrl &url) { handleDroppedImage(*store, image, url); });
}

void ContentView::handleDroppedImage(const QImage &image, const QUrl &url)
{
    handleDroppedImage(m_store, image, url);
}

void ContentView::handleDroppedImage(UpscaleStore &store, const QImage &image, const QUrl &url)
{
    // The run starts on the GUI thread; the event goes out at once from the caller's.
    QMetaObject::invokeMethod(
        &store, [&store, image, url] { store.process(image, url, true); }, Qt::QueuedConnection);
    logImport(QStringLiteral("drag"), image, url);
}

void ContentView::cropToSelection(const QImage &image)
{
    const std::optional<QRectF> rect = m_store.inputImageCropRect();
    if (!rect)
        return;
    // Always a cut of the whole input, never of an earlier crop.
    m_store.process(cropImageInRect(image, *rect), QUrl(), false);
    logEvent(QStringLiteral("crop"), {{QStringLiteral("width"), rect->width()}, {QStringLiteral("height"), rect->height()}});
}

void ContentView::setImageChooser(ImageChooser chooser)
{
    m_imageChooser = std::move(chooser);
    if (auto *invitation = qobject_cast<DropInvitationView *>(m_imageArea))
        invitation->setImageChooser(m_imageChooser);
}

void ContentView::toggleUnscaledInputImage()
{
    m_showUnscaledInputImage = !m_showUnscaledInputImage;
    if (auto *legacy = qobject_cast<LegacyImageView *>(m_imageArea))
        legacy->setShowUnscaledInputImage(m_showUnscaledInputImage);
}

void ContentView::updateImageArea()
{
    const QImage input = m_store.inputImage();
    enum class Kind { image, invitation, gettingReady };
    const Kind kind = !input.isNull() ? Kind::image : m_store.modelsLoaded() ? Kind::invitation : Kind::gettingReady;
    const char *wanted = kind == Kind::image ? (PlatformCapabilities::cropOffered() ? "croppable" : "legacy")
                         : kind == Kind::invitation ? "invitation"
                                                    : "gettingReady";
    if (m_imageArea && m_imageArea->property("kind").toByteArray() == wanted &&
        (kind != Kind::image || m_shownInputKey == input.cacheKey()))
        return;

    QWidget *leavingInvitation = nullptr;
    if (m_imageArea) {
        m_imageColumnLayout->removeWidget(m_imageArea);
        if (qobject_cast<DropInvitationView *>(m_imageArea) && m_imageArea->isVisible())
            leavingInvitation = m_imageArea;
        else
            m_imageArea->deleteLater();
        m_imageArea = nullptr;
    }
    m_shownInputKey = kind == Kind::image ? input.cacheKey() : -1;

    QWidget *area = nullptr;
    if (kind == Kind::image && PlatformCapabilities::cropOffered()) {
        auto *croppable = new CroppableImage(m_imageColumn);
        croppable->setImage(input);
        croppable->setCropRect([this](const std::optional<QRectF> &rect) { m_store.setInputImageCropRect(rect); });
        croppable->setDidCrop([this, input] { cropToSelection(input); });
        // Never more than one point per pixel.
        croppable->setMaximumSize(input.size());
        area = croppable;
    } else if (kind == Kind::image) {
        auto *legacy = new LegacyImageView(m_imageColumn);
        legacy->setImage(input);
        legacy->setTargetSize(m_store.targetSize());
        legacy->setShowUnscaledInputImage(m_showUnscaledInputImage);
        connect(legacy, &LegacyImageView::clicked, this, &ContentView::toggleUnscaledInputImage);
        area = legacy;
    } else if (kind == Kind::invitation) {
        auto *invitation = new DropInvitationView(*m_dropHandler, m_imageColumn);
        if (m_imageChooser)
            invitation->setImageChooser(m_imageChooser);
        fadeIn(invitation);
        area = invitation;
    } else {
        area = new GettingReadyBox(m_imageColumn);
    }
    area->setProperty("kind", QByteArray(wanted));
    m_imageArea = area;
    if (kind == Kind::invitation) {
        // The invitation takes the whole column; its disc and block are laid out from that.
        area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        m_imageColumnLayout->addWidget(area, 1);
    } else if (kind == Kind::gettingReady) {
        area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        m_imageColumnLayout->addWidget(area, 0, Qt::AlignCenter);
    } else {
        area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        m_imageColumnLayout->addWidget(area, 0, Qt::AlignCenter);
    }
    if (leavingInvitation)
        fadeOutAndDelete(leavingInvitation);
    m_sizeLabel->raise();
}

void ContentView::updateOutputColumn()
{
    // The cut is made once per change: a crop of a large input is a copy.
    const bool active = m_store.isRunning() || !m_store.displayedOutputImage().isNull();
    const QImage cropped = active ? m_store.croppedInputImage() : QImage();
    const bool shown = !cropped.isNull();
    if (shown)
        m_outputColumn->setInputImage(cropped);
    m_outputColumn->setVisible(shown);
}

void ContentView::updateSizeLabel()
{
    const QImage input = m_store.inputImage();
    m_sizeLabel->setVisible(!input.isNull());
    if (input.isNull())
        return;
    // Always the whole input's size, also after a crop. The label covers the column and
    // places its capsule itself.
    m_sizeLabel->setSize(QSizeF(input.width(), input.height()));
    m_sizeLabel->setGeometry(m_imageColumn->rect());
    m_sizeLabel->raise();
}

bool ContentView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_imageColumn) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            return m_dropHandler->handleDragEvent(event);
        case QEvent::Resize:
            updateSizeLabel();
            break;
        case QEvent::Show:
            installDropCompletion();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tolvera
