/*
 * Builds the column once in the constructor, then keeps its controls in step with the store. A
 * click on the picker or the switch writes to the store, the store's signal calls refresh, and
 * refresh sets just those controls that differ, which ends the round. A change of the model kind
 * also starts a new run of the input. The links take no part in this: their handlers read the
 * address from the configuration and open it.
 */
#include "views/sidebar/SidebarView.h"

#include "views/sidebar/OutputSection.h"
#include "views/common/VisualEffectBackground.h"

#include "store/UpscaleStore.h"
#include "store/UsageEvents.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace tolvera {

namespace {

QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(float(colour.alphaF() * alpha));
    return colour;
}

// A button that is only its text, left-aligned, in the text colour at reduced opacity; it
// dims a little more while pressed.
class PlainTextButton : public QAbstractButton
{
public:
    PlainTextButton(const QString &text, QWidget *parent) : QAbstractButton(parent)
    {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the button but a click does not focus it, so the focus frame drawn below
        // does not appear after a mouse click.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics = fontMetrics();
        // The two extra pixels of width make up for the one-pixel inset on each side in
        // paintEvent; without them the end of the text would be cut.
        return {metrics.horizontalAdvance(text()) + 2, metrics.height() + 2};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Disabled is tested first, so it wins over pressed. The pen takes the Active colour group
        // in every state, which leaves this opacity as the only thing that dims the text.
        const qreal opacity = !isEnabled() ? 0.3 : isDown() ? 0.5 : SidebarView::linkOpacity;
        painter.setPen(withAlpha(palette().color(QPalette::Active, QPalette::WindowText), opacity));
        painter.drawText(rect().adjusted(1, 0, -1, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
            // A one-pixel outline reaches one pixel past the rectangle's width and height, so the
            // rectangle is made smaller to keep the right and bottom edges inside the widget.
            painter.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }
};

QFrame *makeDivider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    // A plain frame line is drawn in the WindowText colour, so fading that role fades the divider.
    palette.setColor(QPalette::WindowText, withAlpha(palette.color(QPalette::WindowText), 0.15));
    line->setPalette(palette);
    return line;
}

// Used both for the state of the link buttons and by the handlers that open the addresses, so the
// two agree on what counts as an address.
bool isUsable(const QUrl &url)
{
    return url.isValid() && !url.isEmpty();
}

} // namespace

SidebarView::SidebarView(UpscaleStore &store, const Configuration &configuration, QWidget *parent)
    : QWidget(parent),
      m_store(store),
      m_configuration(configuration),
      m_background(new VisualEffectBackground(VisualEffectBackground::Material::sidebar,
                                              VisualEffectBackground::BlendingMode::behindWindow, false, this))
{
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(columnWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    const int standardPadding = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);

    // The image section scrolls; everything below sits at the bottom at its natural height.
    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setObjectName(QStringLiteral("imageScroll"));
    m_scrollArea->setFrameShape(QFrame::NoFrame);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content follows the viewport's width and fills spare height; it scrolls once the
    // viewport is lower than the content's minimum height.
    m_scrollArea->setWidgetResizable(true);
    // Lets the panel background show through.
    m_scrollArea->viewport()->setAutoFillBackground(false);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    auto *scrolled = new QWidget;
    auto *scrolledLayout = new QVBoxLayout(scrolled);
    scrolledLayout->setContentsMargins(0, 0, 0, 0);
    scrolledLayout->addSpacing(topSpace);

    auto *imageSection = new QWidget(scrolled);
    imageSection->setObjectName(QStringLiteral("imageSection"));
    auto *imageLayout = new QVBoxLayout(imageSection);
    imageLayout->setContentsMargins(standardPadding, standardPadding, standardPadding, standardPadding);
    auto *heading = new QLabel(tr("Image"), imageSection);
    QFont headingFont = heading->font();
    headingFont.setWeight(QFont::Bold);
    heading->setFont(headingFont);
    QPalette headingPalette = heading->palette();
    headingPalette.setColor(QPalette::WindowText, withAlpha(headingPalette.color(QPalette::WindowText), 0.5));
    heading->setPalette(headingPalette);
    imageLayout->addWidget(heading);

    auto *pickerLabel = new QLabel(tr("Image type"), imageSection);
    pickerLabel->setObjectName(QStringLiteral("imageTypeLabel"));
    imageLayout->addWidget(pickerLabel);
    m_modelGroup = new QButtonGroup(this);
    m_modelGroup->setExclusive(true);
    // m_modelButtons uses the same index as offeredModels, and modelButton relies on that. Its
    // size is written out separately in the header, so both have to change together when a kind is
    // added.
    for (std::size_t i = 0; i < offeredModels.size(); ++i) {
        auto *button = new QRadioButton(QString::fromUtf8(displayName(offeredModels[i])), imageSection);
        button->setObjectName(QString::fromUtf8(displayName(offeredModels[i])));
        // The enum value serves as the button's id, which lets the toggle handler cast the id
        // straight back to a kind.
        m_modelGroup->addButton(button, int(offeredModels[i]));
        m_modelButtons[i] = button;
        imageLayout->addWidget(button);
    }
    pickerLabel->setBuddy(m_modelButtons[0]);
    // The result of this lookup is used without a test, so photoUpscaler has to remain among the
    // offered models.
    m_modelGroup->button(int(AvailableModel::photoUpscaler))->setAccessibleDescription(tr("Image type"));
    connect(m_modelGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // Switching kinds toggles two buttons, the old one off and the new one on; only the second
        // is written to the store. A setChecked from refresh also arrives here and writes back the
        // value just read.
        if (checked)
            m_store.setUpscalerModel(AvailableModel(id));
    });

    imageLayout->addSpacing(4);
    m_removeBackground = new QCheckBox(tr("Remove background"), imageSection);
    m_removeBackground->setObjectName(QStringLiteral("removeBackground"));
    imageLayout->addWidget(m_removeBackground);
    connect(m_removeBackground, &QCheckBox::toggled, this, [this](bool on) { m_store.setRemoveBg(on); });

    scrolledLayout->addWidget(imageSection);
    // Takes up spare height below the section, so the section stays at the top of a tall window.
    scrolledLayout->addStretch(1);
    m_scrollArea->setWidget(scrolled);
    // setWidget turns the fill on; the panel background is to show through instead.
    scrolled->setAutoFillBackground(false);
    column->addWidget(m_scrollArea, 1);

    column->addWidget(makeDivider(this));
    m_outputSection = new OutputSection(m_store, m_configuration, this);
    auto *outputBox = new QWidget(this);
    auto *outputLayout = new QVBoxLayout(outputBox);
    outputLayout->setContentsMargins(standardPadding, standardPadding, standardPadding, standardPadding);
    outputLayout->addWidget(m_outputSection);
    column->addWidget(outputBox);
    column->addWidget(makeDivider(this));

    auto *links = new QWidget(this);
    links->setObjectName(QStringLiteral("helpLinks"));
    auto *linksLayout = new QVBoxLayout(links);
    linksLayout->setContentsMargins(standardPadding, standardPadding, standardPadding, standardPadding);
    linksLayout->setSpacing(linkSpacing);
    m_surveyButton = addLink(tr("Take the 1-min survey"), m_configuration.surveyUrl(), &SidebarView::openSurvey, links);
    m_featureRequestButton =
        addLink(tr("Request a feature"), m_configuration.featureRequestUrl(), &SidebarView::openFeatureRequest, links);
    m_helpButton = addLink(tr("Help"), m_configuration.helpUrl(), &SidebarView::openHelp, links);
    column->addWidget(links);

    // The background is not part of the column layout: it lies behind the other children, and
    // resizeEvent keeps it as large as the panel.
    m_background->lower();

    // Written by the picker and the switch, and by anyone else; the picker follows either way.
    connect(&m_store, &UpscaleStore::upscalerModelChanged, this, [this] {
        // The buttons show the new kind before the run is requested. This is the only store signal
        // that starts a run from here; those below just refresh.
        refresh();
        rerunWithModel();
    });
    // The image, run, rating and URL signals change nothing that the picker or switch shows, but
    // they give refresh further moments to decide on the survey link. The list deduces one pointer
    // type, so a signal added to it needs the same signature.
    for (auto signal :
         {&UpscaleStore::removeBgChanged, &UpscaleStore::inputImageChanged, &UpscaleStore::outputImageChanged,
          &UpscaleStore::isRunningChanged, &UpscaleStore::ratingChanged, &UpscaleStore::droppedURLChanged})
        connect(&m_store, signal, this, &SidebarView::refresh);
    // No radio button is checked yet, so this call makes the first selection from the store. It
    // has to come after the links are built, as refresh uses the survey button.
    refresh();
}

SidebarView::~SidebarView() = default;

// The URL only decides whether the button is enabled; a click runs the action, which looks up its
// address itself. The parent must already have a layout.
QAbstractButton *SidebarView::addLink(const QString &text, const QUrl &url, void (SidebarView::*action)(),
                                      QWidget *parent)
{
    auto *button = new PlainTextButton(text, parent);
    // The links stay in their place; one without an address is shown disabled and says why.
    // The survey's presence is decided in refresh().
    const bool usable = isUsable(url);
    button->setEnabled(usable);
    if (!usable)
        button->setToolTip(tr("No address is configured"));
    connect(button, &QAbstractButton::clicked, this, action);
    parent->layout()->addWidget(button);
    return button;
}

// The column's minimum counts the scroll area at its shrunken height, so that part is swapped for
// the content's full height. With a minimum of 400, a shrunken height of 70 and content of 220 the
// result is 400 - 70 + 220 = 550; content of 50 would leave it at 400.
QSize SidebarView::neededSize() const
{
    const int scrolled = m_scrollArea->widget() ? m_scrollArea->widget()->sizeHint().height() : 0;
    const int shrunk = m_scrollArea->minimumSizeHint().height();
    const QSize least = minimumSizeHint();
    return {columnWidth, least.height() - shrunk + std::max(shrunk, scrolled)};
}

// Returns null for a kind that is not offered, so callers have to test the result.
QRadioButton *SidebarView::modelButton(AvailableModel kind) const
{
    for (std::size_t i = 0; i < offeredModels.size(); ++i) {
        if (offeredModels[i] == kind)
            return m_modelButtons[i];
    }
    return nullptr;
}

void SidebarView::refresh()
{
    // The group is exclusive, so checking one button unchecks the other. If the store holds a kind
    // that is not offered, the selection stays as it is.
    if (QRadioButton *selected = modelButton(m_store.upscalerModel()); selected && !selected->isChecked())
        selected->setChecked(true);
    if (m_removeBackground->isChecked() != m_store.removeBg())
        m_removeBackground->setChecked(m_store.removeBg());
    // Decided again at each change, as nothing announces the values behind it.
    m_surveyButton->setVisible(shouldOfferSurvey() && isUsable(m_configuration.surveyUrl()));
}

// The kind is not passed along, so the store must hold the new one before this is called, as it
// does when upscalerModelChanged arrives.
void SidebarView::rerunWithModel()
{
    // The whole input, also after a crop; with no input nothing runs.
    m_store.process(m_store.inputImage(), m_store.droppedURL(), false);
}

// This and the two handlers below are public and can be called without their button, so each tests
// its address again and does nothing without one.
void SidebarView::openSurvey()
{
    if (isUsable(m_configuration.surveyUrl()))
        QDesktopServices::openUrl(m_configuration.surveyUrl());
}

void SidebarView::openFeatureRequest()
{
    if (isUsable(m_configuration.featureRequestUrl()))
        QDesktopServices::openUrl(m_configuration.featureRequestUrl());
}

void SidebarView::openHelp()
{
    if (isUsable(m_configuration.helpUrl()))
        QDesktopServices::openUrl(m_configuration.helpUrl());
}

void SidebarView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_background->setGeometry(rect());
}

} // namespace tolvera
