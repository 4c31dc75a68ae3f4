#pragma once

#include "views/common/ViewMetrics.h"

#include "analytics/Configuration.h"
#include "models/ModelStore.h"

#include <QWidget>

#include <array>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QRadioButton;
class QScrollArea;

namespace tolvera {

class OutputSection;
class UpscaleStore;
class VisualEffectBackground;

// The window's right-hand column, exactly 200 wide: the model kind and the "Remove background"
// switch, the output section and the help links, on a panel background. It keeps no state of
// its own; everything follows the store.
class SidebarView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int columnWidth = viewMetrics::sidebarWidth;
    static constexpr int topSpace = 40;
    static constexpr int linkSpacing = 10;
    static constexpr qreal linkOpacity = 0.8;
    static constexpr std::array<AvailableModel, 2> offeredModels{AvailableModel::photoUpscaler,
                                                                 AvailableModel::graphicUpscaler};

    SidebarView(UpscaleStore &store, const Configuration &configuration, QWidget *parent = nullptr);
    ~SidebarView() override;

    // The picker's change action: a run of the whole input with the newly chosen kind.
    void rerunWithModel();
    void openSurvey();
    void openFeatureRequest();
    void openHelp();

    // The least size that shows every part whole: the image section unscrolled, the output
    // section and the links. Less height makes the image section scroll.
    QSize neededSize() const;

    // The pieces, for the window and for tests.
    VisualEffectBackground *background() const { return m_background; }
    QScrollArea *scrollArea() const { return m_scrollArea; }
    QRadioButton *modelButton(AvailableModel kind) const;
    QCheckBox *removeBackgroundSwitch() const { return m_removeBackground; }
    OutputSection *outputSection() const { return m_outputSection; }
    QAbstractButton *surveyButton() const { return m_surveyButton; }
    QAbstractButton *featureRequestButton() const { return m_featureRequestButton; }
    QAbstractButton *helpButton() const { return m_helpButton; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    QAbstractButton *addLink(const QString &text, const QUrl &url, void (SidebarView::*action)(), QWidget *parent);

    UpscaleStore &m_store;
    Configuration m_configuration;
    VisualEffectBackground *m_background;
    QScrollArea *m_scrollArea = nullptr;
    QButtonGroup *m_modelGroup = nullptr;
    std::array<QRadioButton *, 2> m_modelButtons{};
    QCheckBox *m_removeBackground = nullptr;
    OutputSection *m_outputSection = nullptr;
    QAbstractButton *m_surveyButton = nullptr;
    QAbstractButton *m_featureRequestButton = nullptr;
    QAbstractButton *m_helpButton = nullptr;
};

} // namespace tolvera
