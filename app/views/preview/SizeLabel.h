#pragma once

#include <QSizeF>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QTimer;

namespace tolvera {

class FinderDraggable;
class PngFileIconView;
class UpscaleStore;

// The capsule with a pixel size, width "×" height. With a starting size it counts up to its
// size in random steps on its own 0.05 s timer; as an output label it carries a progress bar
// while a run goes on, or the PNG icon that drags the shown result out as a file and counts
// as an export. Made to cover the area it labels; only the capsule takes the pointer.
class SizeLabel : public QWidget
{
    Q_OBJECT

public:
    SizeLabel(UpscaleStore &store, const std::optional<QSizeF> &size, const std::optional<QSizeF> &originalSize,
              bool isOutputLabel, QWidget *parent = nullptr);
    ~SizeLabel() override;

    // A later label at the same place: only the target changes, so a counting label goes on
    // from what it shows and a plain one shows the new size at once.
    void setSize(const std::optional<QSizeF> &size);

    const std::optional<QSizeF> &size() const { return m_size; }
    const std::optional<QSizeF> &originalSize() const { return m_originalSize; }
    bool isOutputLabel() const { return m_isOutputLabel; }
    const QSizeF &targetSize() const { return m_targetSize; }
    qreal currentWidth() const { return m_currentWidth; }
    qreal currentHeight() const { return m_currentHeight; }
    QString text() const;

    // One tick of the counting timer.
    void advanceCount();

    // The pieces, for tests.
    QTimer *timer() const { return m_timer; }
    QWidget *capsule() const { return m_capsule; }
    QProgressBar *progressBar() const { return m_progressBar; }
    PngFileIconView *icon() const { return m_icon; }
    FinderDraggable *iconDrag() const { return m_iconDrag; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateText();
    void updateOutputLabelIcon();
    void updateMask();

    UpscaleStore &m_store;
    std::optional<QSizeF> m_size;
    std::optional<QSizeF> m_originalSize;
    bool m_isOutputLabel;
    QSizeF m_targetSize;
    qreal m_currentWidth = 0;
    qreal m_currentHeight = 0;

    QWidget *m_capsule;
    QWidget *m_outputRow = nullptr;
    QHBoxLayout *m_outputRowLayout = nullptr;
    QLabel *m_text;
    QProgressBar *m_progressBar = nullptr;
    PngFileIconView *m_icon = nullptr;
    FinderDraggable *m_iconDrag = nullptr;
    QTimer *m_timer;
};

} // namespace tolvera
