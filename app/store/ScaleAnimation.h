#pragma once

#include <QEasingCurve>

namespace tolvera {

// The one shared animation of sizes: a cubic timing curve over 1.5 seconds that dips a
// little below its start before it rises.
struct ScaleAnimation {
    QEasingCurve curve;
    int durationMs;
};

const ScaleAnimation &scaleAnimation();

} // namespace tolvera
